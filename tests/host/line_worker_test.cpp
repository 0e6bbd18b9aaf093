// The line worker's exchanges in process: the sensor device on a scripted port, its rounds, failures,
// foreign frames, a lost line, register writes and calls that throw, as they come out in event lines,
// counters, answers and history. And the serial port's wait for a late reply, against vu7-sim.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "common/console.h"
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

  std::size_t AddSensor(long polls, std::chrono::milliseconds interval = 0ms, VADID_EV7* device = nullptr,
                        const std::string& name = "room-1", const char* mode = "3") {
    DeviceConfig config;
    config.name = name;
    config.data_id = 1201;
    config.bus.slave = 3;
    config.bus.timeout_ms = 250;
    config.setting["appSetting"]["b_mode"] = mode;
    return line->Add(device != nullptr ? device : new VADID_EV7(), config, interval, polls);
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

// A silent slave on the line with an answering one: once it backs off, its requests tell the port so (no
// wait for a late reply after their time-out), writes as well as polls; the late frame it sends anyway is
// passed over by the other device's exchange, whose own answer is taken.
TEST_F(LineWorkerTest, ADeviceThatBacksOffIsNotWaitedForAndItsLateFrameTakesNothing) {
  DeviceConfig quiet;
  quiet.name = "quiet";
  quiet.data_id = 1202;
  quiet.bus.slave = 2;
  quiet.bus.silent_polls = 2;
  quiet.bus.silent_backoff_max_ms = 40;
  quiet.setting["appSetting"]["b_mode"] = "3";
  line->Add(new VADID_EV7(), quiet, 10ms, 6);
  AddSensor(-1, 10ms);
  port->Silent(2);
  for (int i = 0; i < 400; ++i) port->Reply({393, 218, 49, static_cast<std::uint16_t>(100 + i), 33});
  line->Start();
  for (int i = 0; i < 1000 && line->counters(0).polls.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  LineCommand write;
  write.kind = LineCommand::Kind::kWrite;
  write.device = 0;
  write.address = 5;
  write.values = {300};
  ASSERT_EQ(line->Post(write).answer.wait_for(10s), std::future_status::ready);
  Finish();

  std::vector<bool> flagged;  // to slave 2, in turn
  for (const FakePort::Exchange& e : port->exchanges()) {
    if (e.slave == 2) {
      flagged.push_back(e.request.to_silent_slave);
    } else {
      EXPECT_FALSE(e.request.to_silent_slave);
    }
  }
  // Its first two polls are at its own period and waited for; then it backs off, and the write goes to
  // it while it does.
  EXPECT_EQ(flagged, (std::vector<bool>{false, false, true, true, true, true, true}));

  // Every round of the other device is its own reply, the late frames passed over.
  long pm10 = 99;
  std::size_t rounds = 0;
  for (const Json::Value& r : events->Events("record")) {
    ASSERT_EQ(r["device"].asString(), "room-1") << r;
    const std::string hex = r["hex"].asString().substr(20, 4);
    const long value = std::stol(hex.substr(2, 2) + hex.substr(0, 2), nullptr, 16);
    EXPECT_EQ(value, ++pm10) << r;
    ++rounds;
  }
  EXPECT_EQ(static_cast<long>(rounds), line->counters(1).polls.load());
  EXPECT_EQ(line->counters(1).errors.load(), 0);
  EXPECT_EQ(line->counters(0).errors.load(), 7);
}

// What a plug-in may throw besides the standard exceptions.
struct Fault {
  int code;
};
class Refused : public std::exception {
 public:
  const char* what() const noexcept override { return "refused by the sensor"; }
};

// The sensor with one call that throws, once, on its poll throw_at (counted by RefreshStatus) or on the
// first command after it, having written half a console line first. A call it makes before throwing (the
// read RefreshStatus parks, the write control 206 parks) is made.
class ThrowingSensor : public VADID_EV7 {
 public:
  ThrowingSensor(std::string call, std::function<void()> thrower, int code = 0, int throw_at = 2)
      : call_(std::move(call)), thrower_(std::move(thrower)), code_(code), throw_at_(throw_at) {}
  int RefreshStatus() override {
    ++polls_;
    const int rc = VADID_EV7::RefreshStatus();
    Maybe("RefreshStatus");
    return rc;
  }
  int process_payload(tab_type tab, unsigned int length) override {
    Maybe("process_payload");
    return VADID_EV7::process_payload(tab, length);
  }
  void GenJsonData() override {
    Maybe("GenJsonData");
    VADID_EV7::GenJsonData();
  }
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) override {
    const int rc = VADID_EV7::DeviceIoControl(code, in, in_len, out, out_cap, out_len);
    if (code == code_) Maybe("DeviceIoControl");
    return rc;
  }

 private:
  void Maybe(const char* call) {
    if (thrown_ || call_ != call || polls_ < throw_at_) return;
    thrown_ = true;
    std::cout << "half a line of " << call;
    thrower_();
  }
  std::string call_;
  std::function<void()> thrower_;
  int code_;
  int throw_at_;
  int polls_ = 0;
  bool thrown_ = false;
};

std::vector<Json::Value> Of(const std::vector<Json::Value>& events, const std::string& device) {
  std::vector<Json::Value> of;
  for (const Json::Value& e : events) {
    if (e["device"].asString() == device) of.push_back(e);
  }
  return of;
}

// The console the line writes to, in a file of the test's own.
class ConsoleFile {
 public:
  ConsoleFile() : file_(std::tmpfile()), console_(fileno(file_)), guard_(std::cout, &console_) {}
  ~ConsoleFile() { std::fclose(file_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text;
    char buffer[4096];
    std::rewind(file_);
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::FILE* file_;
  LineConsole console_;
  ConsoleGuard guard_;
};

struct PollThrow {
  const char* call;
  int code;  // DeviceIoControl's
  std::function<void()> thrower;
  const char* type;
  const char* text;
  const char* what;  // the call the host made
  int throw_at;      // the poll
  long rounds;       // of the thrower's three polls
  std::vector<long> readings;
};

void PrintTo(const PollThrow& c, std::ostream* out) { *out << c.call; }

class PollThrowTest : public LineWorkerTest, public ::testing::WithParamInterface<PollThrow> {};

TEST_P(PollThrowTest, CostsThatDeviceItsRoundAndNothingMore) {
  const PollThrow& c = GetParam();
  // Mode 1: its rounds make their readings.
  AddSensor(3, 0ms, new ThrowingSensor(c.call, c.thrower, c.code, c.throw_at), "gauge-1", "1");
  AddSensor(3, 0ms, nullptr, "room-1");
  for (int i = 0; i < 6; ++i) port->Reply(kRegisters);
  std::vector<std::string> console;
  {
    const ConsoleFile file;
    line->Start();
    line->Join();
    console = file.Lines();
  }
  Finish();

  const std::vector<Json::Value> errors = events->Events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["device"].asString(), "gauge-1");
  EXPECT_EQ(errors[0]["round"].asInt(), c.throw_at);
  EXPECT_EQ(errors[0]["exception"]["type"].asString(), c.type);
  EXPECT_EQ(errors[0]["exception"]["text"].asString(), c.text);
  EXPECT_EQ(errors[0]["what"].asString(), std::string(c.what) + " threw " + c.type + ": " + c.text);
  // Polled again at its next turn; the other device never missed one.
  EXPECT_EQ(Rounds(Of(events->Events("readings"), "gauge-1")), c.readings);
  EXPECT_EQ(Rounds(Of(events->Events("readings"), "room-1")), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(line->counters(0).polls.load(), 3);
  EXPECT_EQ(line->counters(0).rounds.load(), c.rounds);
  EXPECT_EQ(line->counters(0).errors.load(), 1);
  EXPECT_EQ(line->counters(1).rounds.load(), 3);
  // One exchange for every poll that got as far.
  EXPECT_EQ(port->exchanges().size(), c.call == std::string("RefreshStatus") ? 5u : 6u);
  // The half line the device left ends there; the next line is a line of its own.
  const std::string half = std::string("half a line of ") + c.call;
  EXPECT_NE(std::find(console.begin(), console.end(), half), console.end()) << ::testing::PrintToString(console);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PollThrowTest,
    ::testing::Values(
        PollThrow{"RefreshStatus", 0, [] { throw std::runtime_error("port settings lost"); }, "std::runtime_error",
                  "port settings lost", "RefreshStatus", 2, 2, {1, 3}},
        PollThrow{"process_payload", 0, [] { throw Fault{7}; }, "(anonymous namespace)::Fault",
                  "an exception that is not a std::exception", "process", 2, 2, {1, 3}},
        PollThrow{"GenJsonData", 0, [] { throw 7; }, "int", "an exception that is not a std::exception", "process", 2,
                  2, {1, 3}},
        // After the round (readings are asked for once a second): the round counts, its readings do not
        // come, and the next round asks anew.
        PollThrow{"DeviceIoControl", 803, [] { throw Refused(); }, "(anonymous namespace)::Refused",
                  "refused by the sensor", "readings", 1, 3, {2, 3}}),
    [](const ::testing::TestParamInfo<PollThrow>& info) { return std::string(info.param.call); });

struct CommandThrow {
  const char* name;
  int code;  // the code that throws
  LineCommand::Kind kind;
  std::size_t exchanged;  // by the command that threw
};

void PrintTo(const CommandThrow& c, std::ostream* out) { *out << c.name; }

class CommandThrowTest : public LineWorkerTest, public ::testing::WithParamInterface<CommandThrow> {
 protected:
  static LineCommand Command(LineCommand::Kind kind, int code) {
    LineCommand c;
    c.kind = kind;
    c.code = code;
    c.address = 5;
    c.values = {300};
    return c;
  }
};

TEST_P(CommandThrowTest, IsAnsweredWithTheExceptionAndLeavesNothingBehind) {
  const CommandThrow& c = GetParam();
  AddSensor(0, 0ms, new ThrowingSensor("DeviceIoControl", [] { throw std::invalid_argument("no such register"); },
                                       c.code, 0));
  port->Echo().Echo();
  const std::string what = "control " + std::to_string(c.code) + " threw std::invalid_argument: no such register";
  const LineCommand command = Command(c.kind, c.code);
  const LineAnswer answer = line->Perform(command);
  EXPECT_TRUE(answer.done);
  ASSERT_TRUE(answer.thrown.has_value());
  EXPECT_EQ(*answer.thrown, what);
  EXPECT_TRUE(answer.out.empty());
  EXPECT_EQ(port->exchanges().size(), c.exchanged);
  // Then the device works: a control code is reported, with nothing of the thrown call's going out, and
  // the same command is answered.
  EXPECT_FALSE(line->Perform(Command(LineCommand::Kind::kControl, 802)).thrown.has_value());
  EXPECT_EQ(port->exchanges().size(), c.exchanged);
  const LineAnswer again = line->Perform(command);
  EXPECT_FALSE(again.thrown.has_value()) << *again.thrown;
  EXPECT_EQ(again.result, 0);
  Finish();

  const std::vector<Json::Value> errors = events->Events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["what"].asString(), what);
  EXPECT_EQ(errors[0]["exception"]["type"].asString(), "std::invalid_argument");
  std::size_t reported = 0;
  for (const Json::Value& e : events->Events("control")) reported += e["code"].asInt() == 802 ? 1 : 0;
  EXPECT_EQ(reported, 1u);
  // Only the writes asked for went out: a write parked before the throw did not go with a later command.
  const std::size_t writes = c.kind == LineCommand::Kind::kWrite ? c.exchanged + 1 : 0;
  ASSERT_EQ(port->exchanges().size(), writes);
  for (const FakePort::Exchange& e : port->exchanges()) EXPECT_EQ(e.request.Describe(), "write of register 5");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandThrowTest,
    ::testing::Values(CommandThrow{"Readings", 801, LineCommand::Kind::kReadings, 0},
                      CommandThrow{"Control", 803, LineCommand::Kind::kControl, 0},
                      // Parked, then thrown.
                      CommandThrow{"Write", 206, LineCommand::Kind::kWrite, 0},
                      // The host's own outcome query, which its "control" event is quiet about.
                      CommandThrow{"WriteOutcome", 802, LineCommand::Kind::kWrite, 1}),
    [](const ::testing::TestParamInfo<CommandThrow>& info) { return std::string(info.param.name); });

TEST_F(LineWorkerTest, TheReadingsObjectsAddressStaysOnTheLine) {
  AddSensor(1);
  port->Reply(kRegisters);
  line->Start();
  line->Join();
  LineCommand command;
  command.kind = LineCommand::Kind::kControl;
  command.code = 803;
  const LineAnswer answer = line->Perform(command);
  EXPECT_EQ(answer.result, 0);
  EXPECT_EQ(answer.out_len, static_cast<int>(sizeof(void*)));
  EXPECT_EQ(answer.out, "") << "the pointer's bytes";
  ASSERT_TRUE(answer.readings.has_value());
  Json::Value readings;
  ASSERT_TRUE(Json::Reader().parse(*answer.readings, readings));
  EXPECT_EQ(readings["PM10"].asDouble(), 70);
}

// vu7-sim on a pseudo-terminal of its own, from the build the test runs in; stopped at the end.
class Sim {
 public:
  Sim(const std::filesystem::path& link, std::vector<std::string> args) : link_(link) {
    const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "vu7-sim";
    if (!std::filesystem::exists(program)) return;
    args.insert(args.begin(), {program.string(), "--pty", link.string()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(link); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Sim() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  bool serving() const { return pid_ > 0 && std::filesystem::exists(link_); }

 private:
  std::filesystem::path link_;
  pid_t pid_ = -1;
};

// Slave 2 answers 450 ms late, after a 300 ms time-out; slave 3 in 500 ms, within its 1000. After a time-out
// of a slave that is not backing off the line is held for its late reply; after one of a slave that is, only
// a request to it again is: another slave's goes out at once, its exchange passes over the late frame that
// comes meanwhile and takes its own reply.
TEST(SerialLine, WaitsForALateReplyOnlyWhereItCouldPassForTheNextOne) {
  ScratchDir dir;
  const std::filesystem::path link = std::filesystem::current_path() / "line";
  Sim sim(link, {"--slave", "2,3", "--for", "2", "--slow-every", "1", "--slow-ms", "450", "--values",
                 "1,2,3,4,5", "--for", "3", "--slow-every", "1", "--slow-ms", "500", "--values", "6,7,8,9,10"});
  if (!sim.serving()) GTEST_SKIP() << "no vu7-sim beside the tests";
  LineSettings settings;
  settings.path = link.string();
  ModbusPort port(settings);
  std::string error;
  ASSERT_TRUE(port.Open(&error)) << error;
  ModbusRequest read;
  read.address = 0;
  read.count = 5;
  ModbusRequest silent_read = read;
  silent_read.to_silent_slave = true;
  const std::vector<std::uint16_t> two = {1, 2, 3, 4, 5};
  const std::vector<std::uint16_t> three = {6, 7, 8, 9, 10};

  const struct {
    const char* name;
    ModbusRequest first;  // to slave 2, timed out
    int next_slave;
    int next_timeout_ms;
    bool waits;  // for the late reply to the first, until 300 ms after its time-out
  } cases[] = {
      {"not backing off, then another slave", read, 3, 1000, true},
      {"backing off, then another slave", silent_read, 3, 1000, false},
      {"backing off, then itself again", silent_read, 2, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModbusReply missed = port.Transact(2, 300, c.first);
    ASSERT_FALSE(missed.ok);
    EXPECT_NE(missed.error.find("timed out"), std::string::npos) << missed.error;
    const auto start = std::chrono::steady_clock::now();
    const ModbusReply next = port.Transact(c.next_slave, c.next_timeout_ms, read);
    const long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.words, c.next_slave == 2 ? two : three);
    // Its own delay, plus the 300 ms window when it waits: 800 or 750 ms against 500 or 450.
    if (c.waits) {
      EXPECT_GE(took, 720);
    } else {
      EXPECT_LT(took, 650);
    }
    // The late reply to that one, if any, is not left for the next case.
    std::this_thread::sleep_for(600ms);
  }
}

}  // namespace
