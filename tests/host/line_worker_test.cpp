// The line worker's exchanges in process: the sensor device on a scripted port, its rounds, failures,
// foreign frames, a lost line and register writes, as they come out in event lines, counters and history.
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "events/event_bus.h"
#include "fake_port.h"
#include "history/history.h"
#include "history/history_writer.h"
#include "lines/line_worker.h"
#include "scratch_dir.h"
#include "vadid_ev7/vadid_ev7.h"

namespace {

using namespace std::chrono_literals;

class Collect : public EventConsumer {
 public:
  void Deliver(const std::string& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += lines;
  }
  void Close() override {}
  // The lines of one event, in order.
  std::vector<Json::Value> Events(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> found;
    std::istringstream in(text_);
    std::string line;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    while (std::getline(in, line)) {
      Json::Value v;
      if (!reader->parse(line.data(), line.data() + line.size(), &v, nullptr)) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      if (v["event"].asString() == event) found.push_back(v);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

std::vector<long> Rounds(const std::vector<Json::Value>& events) {
  std::vector<long> rounds;
  for (const Json::Value& e : events) rounds.push_back(e["round"].asInt64());
  return rounds;
}

// The sensor's registers: humidity 39.3 %, 21.8 degrees, PM2.5 49, PM10 70, PM1.0 33.
const std::vector<std::uint16_t> kRegisters = {393, 218, 49, 70, 33};

class LineWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.Subscribe(events);
    writer.Start();
    auto owned = std::make_unique<FakePort>();
    port = owned.get();
    LineSettings settings;
    settings.host = "fake";
    settings.service = "502";
    line = std::make_unique<LineWorker>(settings, writer, std::move(owned));
  }
  // Every event line out.
  void Finish() {
    line->RequestStop();
    line->Join();
    writer.Stop();
  }
  void TearDown() override {
    line.reset();
    writer.Stop();
  }

  std::size_t AddSensor(long polls, std::chrono::milliseconds interval = 0ms) {
    DeviceConfig config;
    config.name = "room-1";
    config.data_id = 1201;
    config.bus.slave = 3;
    config.bus.timeout_ms = 250;
    config.setting["appSetting"]["b_mode"] = "3";
    return line->Add(new VADID_EV7(), config, interval, polls);
  }

  ScratchDir dir;  // the device's ./ini/, empty
  History history{":memory:"};
  EventBus bus;
  HistoryWriter writer{history, bus};
  std::shared_ptr<Collect> events = std::make_shared<Collect>();
  FakePort* port = nullptr;  // the line's
  std::unique_ptr<LineWorker> line;
};

TEST_F(LineWorkerTest, EachPollIsOneExchangeAndItsOutcomeComesOutAsItsRound) {
  AddSensor(6);
  port->Reply(kRegisters)
      .Timeout()
      .Foreign(7)
      .Timeout()
      .Foreign(7)
      .Reply(kRegisters)
      .Lost()
      .Reply({393, 218, 49, 71, 33});
  line->Start();
  line->Join();
  Finish();

  ASSERT_EQ(port->exchanges().size(), 6u);
  for (const FakePort::Exchange& e : port->exchanges()) {
    EXPECT_EQ(e.slave, 3);
    EXPECT_EQ(e.timeout_ms, 250);
    EXPECT_EQ(e.request.Describe(), "read of registers 0-4");
  }
  const std::vector<Json::Value> errors = events->Events("error");
  ASSERT_EQ(Rounds(errors), (std::vector<long>{2, 3, 5}));
  EXPECT_EQ(errors[0]["what"].asString(), "read of registers 0-4 failed: Connection timed out");
  EXPECT_EQ(errors[1]["what"].asString(),
            "read of registers 0-4 failed: Connection timed out (a frame from slave 7 passed over)");
  EXPECT_EQ(errors[2]["what"].asString(),
            "read of registers 0-4 failed: Connection reset by peer; line fake:502 closed, to be reopened");
  EXPECT_EQ(errors[0]["line"].asString(), "fake:502");
  EXPECT_EQ(errors[0]["device"].asString(), "room-1");

  const std::vector<Json::Value> records = events->Events("record");
  ASSERT_EQ(Rounds(records), (std::vector<long>{1, 4, 6}));
  // PM10, bytes 10-11 of the record, as each round read it.
  EXPECT_EQ(records[0]["hex"].asString().substr(20, 4), "4600");
  EXPECT_EQ(records[2]["hex"].asString().substr(20, 4), "4700");
  const std::vector<Json::Value> readings = events->Events("readings");
  ASSERT_EQ(Rounds(readings), (std::vector<long>{1, 4, 6}));
  EXPECT_EQ(readings[0]["readings"]["PM10"].asDouble(), 70);
  EXPECT_EQ(history.rows_added(), 3);

  const DeviceCounters& counters = line->counters(0);
  EXPECT_EQ(counters.polls.load(), 6);
  EXPECT_EQ(counters.rounds.load(), 3);
  EXPECT_EQ(counters.errors.load(), 3);
  const LineCounters& figures = line->line_counters();
  EXPECT_EQ(figures.exchanges.load(), 6);
  long bucketed = 0;
  for (const auto& b : figures.buckets) bucketed += b.load();
  EXPECT_EQ(bucketed, 6);
  // The exchange after the lost line found it closed and opened it again.
  EXPECT_EQ(figures.reopens.load(), 1);
  EXPECT_EQ(port->opens(), 1u);
}

TEST_F(LineWorkerTest, AWriteIsExchangedAtOnceAndItsOutcomeReadFromTheEcho) {
  AddSensor(0);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> values;
    std::function<void(FakePort&)> script;
    int outcome;
    const char* request;
  } cases[] = {
      {"one register, echoed", {300}, [](FakePort& p) { p.Echo(); }, 1, "write of register 5"},
      {"several registers, echoed", {7, 8}, [](FakePort& p) { p.Echo(); }, 1, "write of registers 5-6"},
      {"one register, echoed wrongly", {300}, [](FakePort& p) { p.Reply({301}); }, 3, "write of register 5"},
      {"several registers, echoed wrongly", {7, 8}, [](FakePort& p) { p.Reply({16, 3}); }, 3, "write of registers 5-6"},
      {"no reply", {300}, [](FakePort& p) { p.Foreign(2).Timeout(); }, -1, "write of register 5"},
  };
  std::size_t exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*port);
    LineCommand command;
    command.kind = LineCommand::Kind::kWrite;
    command.address = 5;
    command.values = c.values;
    const LineAnswer answer = line->Perform(command);
    EXPECT_TRUE(answer.done);
    EXPECT_EQ(answer.result, 0);
    ASSERT_TRUE(answer.outcome.has_value());
    EXPECT_EQ(*answer.outcome, c.outcome);
    ASSERT_EQ(port->exchanges().size(), ++exchanges);
    const FakePort::Exchange& e = port->exchanges().back();
    EXPECT_EQ(e.request.Describe(), c.request);
    EXPECT_EQ(e.request.values, c.values);
    EXPECT_EQ(e.slave, 3);
  }
  Finish();
  const std::vector<Json::Value> control = events->Events("control");
  ASSERT_EQ(control.size(), std::size(cases));
  for (std::size_t i = 0; i < control.size(); ++i) {
    EXPECT_EQ(control[i]["code"].asInt(), cases[i].values.size() == 1 ? 206 : 210);
    EXPECT_EQ(control[i]["outcome"].asInt(), cases[i].outcome);
    EXPECT_EQ(control[i]["address"].asInt(), 5);
  }
  // A failed exchange is an error, not an outcome.
  const std::vector<Json::Value> errors = events->Events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["what"].asString(),
            "write of register 5 failed: Connection timed out (a frame from slave 2 passed over)");
}

TEST_F(LineWorkerTest, ACommandPostedWhileTheLineRunsGoesBetweenItsPolls) {
  AddSensor(-1, 1h);
  port->Reply(kRegisters).Echo();
  line->Start();
  // After the line's first poll, which is due at once.
  for (int i = 0; i < 1000 && line->counters(0).polls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  LineCommand command;
  command.kind = LineCommand::Kind::kWrite;
  command.address = 5;
  command.values = {300};
  LineWorker::Ticket ticket = line->Post(command);
  ASSERT_EQ(ticket.answer.wait_for(10s), std::future_status::ready);
  const LineAnswer answer = ticket.answer.get();
  EXPECT_TRUE(answer.done);
  EXPECT_EQ(answer.outcome, std::optional<int>(1));
  Finish();
  EXPECT_TRUE(line->finished());
  // Once stopped, the line answers at once, not done.
  EXPECT_FALSE(line->Post(command).answer.get().done);
  ASSERT_EQ(port->exchanges().size(), 2u);
  EXPECT_EQ(port->exchanges()[0].request.Describe(), "read of registers 0-4");
  EXPECT_EQ(port->exchanges()[1].request.Describe(), "write of register 5");
}

}  // namespace
