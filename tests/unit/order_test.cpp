// Where the device's console lines fall among its host calls, and what it holds locked while the host runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "probe.h"
#include "recording_host.h"
#include "scratch_dir.h"

namespace {

using Names = std::vector<std::string>;

// The log as one sequence: host calls by name, console lines as "> " and the line.
Names sequence() {
  // Comparing one merged sequence catches a console line that moved to the other side of a host
  // call.
  Names out;
  for (const rec::Call& c : rec::log()) out.push_back(c.fn == "stdout" ? "> " + c.args[0] : c.fn);
  return out;
}

// Whether another thread finds the mutex taken. try_lock from the holder's own thread would be undefined.
bool held(std::mutex& m) {
  // The std::launch::async policy guarantees a thread other than the caller. A successful try_lock
  // is undone at once so the probe leaves the mutex as it found it.
  return !std::async(std::launch::async, [&m] {
            const bool got = m.try_lock();
            if (got) m.unlock();
            return got;
          }).get();
}

// Probe that records the lock's state on each GenJsonData call and can make a later reader wait
// for the lock.
struct LockProbe : Probe {
  std::vector<bool> held_in_gen;  // json_mutex_ as each GenJsonData call found it
  bool slow_writer = false;       // after GenJsonData, another thread holds the lock and adds a member

  void GenJsonData() override {
    held_in_gen.push_back(held(json_mutex_));
    Probe::GenJsonData();
    if (!slow_writer) return;
    std::promise<void> locked;
    // Waiting for the promise means GenJsonData returns only once the writer holds the lock.
    // Whatever reads json_data_ next must then wait about 100 ms for it.
    writer_ = std::thread([this, &locked] {
      std::lock_guard<std::mutex> lock(json_mutex_);
      locked.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      json_data_["written while locked"] = 1;
    });
    locked.get_future().wait();
  }
  // The writer must be joined before the probe is destroyed, since destroying a joinable
  // std::thread calls std::terminate.
  void join() {
    if (writer_.joinable()) writer_.join();
  }

 private:
  std::thread writer_;
};

// Standard output goes into the log around the device's calls only, so that a failing check is still shown.
class Order : public ::testing::Test {
 protected:
  // Each test starts from an empty log and script.
  void SetUp() override { rec::reset(); }
};

TEST_F(Order, RoundChecksUnderTheLockThenCountsBeforeTheBatch) {
  LockProbe dev;
  // Setting the fourth character to '6' and the ninth to '1' derives the id: 0418101001 becomes
  // 0416101011, the key of the first report setting below.
  dev.ai_signals_["温度"] = {"0418101001", "temperature"};
  dev.ai_signals_["湿度"] = {"0418102001", "humidity"};
  ZadeVDevice::BAOSetting every_round;
  every_round.period_enabled = true;
  dev.bao_settings_["0416101011"] = every_round;
  dev.bao_settings_["0416102011"] = every_round;
  std::vector<std::string> lock_in_host;
  // The hook runs as each host call is recorded, so it sees the lock as the host would during that
  // call.
  rec::script().during = [&](const rec::Call& c) {
    if (c.fn == "CheckThreshold" || c.fn == "CheckAOReport" || c.fn == "DoBatchCheckThreshold" ||
        c.fn == "SaveDeviceHistory" || c.fn == "SendSP") {
      lock_in_host.push_back(c.fn + (held(dev.json_mutex_) ? " locked" : " free"));
    }
  };
  dev.tab_ = VADID_EV7::kPollTag;
  rec::capture_console();
  dev.reply({523, 251, 35, 40, 20});
  rec::release_console();
  // The two CheckThreshold and CheckAOReport pairs are the two configured signals, one pair each.
  EXPECT_EQ(sequence(), (Names{"get_ttime", "SendSP", "ZadeSPDevice::Reset", "RunCheckThreshold", "GenJsonData",
                               "CheckThreshold", "CheckAOReport", "CheckThreshold", "CheckAOReport", "> rvSize is 0",
                               "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  // Only the per-signal checks run with json_mutex_ held; the round's other host calls run with it
  // free.
  EXPECT_EQ(lock_in_host, (Names{"SendSP free", "CheckThreshold locked", "CheckAOReport locked", "CheckThreshold locked",
                                 "CheckAOReport locked", "DoBatchCheckThreshold free", "SaveDeviceHistory free"}));
  // GenJsonData takes the lock itself, so the round calls it with the lock free. The mutex is not
  // recursive, so calling it while held would deadlock.
  EXPECT_EQ(dev.held_in_gen, (std::vector<bool>{false}));
}

TEST_F(Order, ReadingsTextIsWrittenUnderTheLock) {
  LockProbe dev;
  dev.tab_ = VADID_EV7::kPollTag;
  char out[1024];
  int out_len = 0;
  rec::capture_console();
  dev.reply({523, 251, 35, 40, 20});
  // The flag is set after the round, so only the 801 request's GenJsonData starts the writer.
  dev.slow_writer = true;
  const int result = dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, out_len);
  dev.join();
  rec::release_console();
  ASSERT_EQ(result, 0);
  // 801 waited for the lock that the other thread held while it added its member.
  EXPECT_NE(std::string(out, static_cast<std::size_t>(out_len)).find("written while locked"), std::string::npos);
  // Two calls: one from the round in reply, one from the 801 request.
  EXPECT_EQ(dev.held_in_gen, (std::vector<bool>{false, false}));
}

// Each control code prints its line before its first host call.
TEST_F(Order, ControlLineComesFirst) {
  struct Row {
    int code;
    std::string input;
    Names expected;
  };
  const std::vector<Row> rows = {
      {310, "{}", {"> VADID_EV7::DeviceIoControl 310", "OpenPort", "ZadeVDevice::DeviceIoControl"}},
      {320, "{}", {"> VADID_EV7::DeviceIoControl 320", "OpenPort", "ZadeVDevice::DeviceIoControl"}},
      {206, std::string("\x05\x00\x2c\x01", 4), {"> VADID_EV7::DeviceIoControl 206", "OpenPort", "modbus_write_register"}},
      {802, "", {"> VADID_EV7::DeviceIoControl 802", "ZadeVDevice::DeviceIoControl"}},
      {801, "", {"> VADID_EV7::DeviceIoControl 801", "GenJsonData"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Probe dev;
    // The log is cleared after the probe is built, so only the request's own entries are compared.
    rec::log().clear();
    char out[256];
    int out_len = 0;
    rec::capture_console();
    dev.DeviceIoControl(row.code, row.input.data(), static_cast<int>(row.input.size()), out, sizeof out, out_len);
    rec::release_console();
    EXPECT_EQ(sequence(), row.expected);
  }
}

// A failed exchange returns 0 and prints its one line with no host call.
TEST_F(Order, FailedExchangePrintsItsLineAlone) {
  Probe dev;
  rec::log().clear();
  rec::capture_console();
  const int result = dev.on_error();
  rec::release_console();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sequence(), (Names{"> SPModbus get error"}));
}

TEST_F(Order, ConfigurationLinesBeforeTheHostsInitSetting) {
  ScratchDir dir;
  // The comma splits the entry into signal id 0418101001 and name temperature, as the expected
  // line shows.
  dir.write("ini/1201.yaml", "AI:\n  温度: 0418101001,temperature\n");
  struct Row {
    const char* what;
    Json::Value config;
    Names expected;
  };
  Json::Value mode1;
  mode1["appSetting"]["b_mode"] = "1";
  Json::Value mode3;
  // In mode 3 no device file is read; the 101 entry has no ID, so the ids become "A01" + ";" + ""
  // + ";" + "1" + ";", which is A01;;1;.
  mode3["appSetting"]["b_mode"] = 3;
  mode3["thresholdSetting"]["101"]["NMAlarmID"] = "A01";
  mode3["thresholdSetting"]["101"]["SignalNumber"] = 1;
  const std::vector<Row> rows = {
      {"mode 1", mode1,
       {"> InitSetting 1201 b_mode_:1", "> parse ini/yaml filename:./ini/1201.yaml", "> AI 1201",
        "> first:温度 second:0418101001 name:temperature", "SPModbus::InitSetting"}},
      {"mode 3", mode3,
       {"> InitSetting 1201 b_mode_:3", "> here 1", "> here 2", "> here 101", "> 1201 ID is missing",
        "> mobile:101:A01;;1; level:0 value:0", "SPModbus::InitSetting"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Probe dev;
    dev.data_id_ = 1201;
    std::uint32_t stamped = 0;
    // The data id is recorded as the host's InitSetting runs, which shows it was stamped into the
    // record before the host was called.
    rec::script().during = [&](const rec::Call& c) {
      if (c.fn == "SPModbus::InitSetting") stamped = dev.data_.data_id;
    };
    rec::log().clear();
    rec::capture_console();
    dev.InitSetting(row.config);
    rec::release_console();
    EXPECT_EQ(sequence(), row.expected);
    EXPECT_EQ(stamped, 1201u);
  }
}

}  // namespace
