// The framework's functions, which every host shares: what they check and fill themselves, and which
// controller a device's calls reach. The controller here is a line reduced to its request slot.
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/zade_controller.h"

namespace {

// A test double of SPModbus that exposes its reg_buf_, tab_ and threshold_flag_ members and
// records each length handed to process_payload and each call to on_error.
struct Device : SPModbus {
  using SPModbus::reg_buf_;
  using SPModbus::tab_;
  using SPModbus::threshold_flag_;
  std::vector<unsigned int> payloads;  // the lengths process_payload was given
  int errors = 0;
  // Returns 0 and only records the length, so the tests can compare the recorded lengths with the
  // reply's word count.
  int process_payload(tab_type, unsigned int length) override {
    payloads.push_back(length);
    return 0;
  }
  // Returns the running count, so one failed exchange leaves errors at 1.
  int on_error() override { return ++errors; }
};

// A controller holding at most one request: Park overwrites parked, and Exchange clears it and
// returns whatever reply the test preset.
class Line : public ZadeController {
 public:
  std::optional<ModbusRequest> parked;
  ModbusReply reply;
  int exchanges = 0;
  int records = 0;
  bool in_alarm = false;

  void Attach(Device& device) { ZadeController::Attach(device, this, nullptr, 7, {}); }

  // Always accepts, so a case with parked still empty was refused by the framework before any
  // controller saw it.
  bool Park(const ZadeVDevice*, const ModbusRequest& request) override {
    parked = request;
    return true;
  }
  // Clearing parked makes HasParked false again, so one parked request is exchanged once.
  ModbusReply Exchange(const ZadeVDevice*) override {
    ++exchanges;
    parked.reset();
    return reply;
  }
  bool HasParked(const ZadeVDevice*) const override { return parked.has_value(); }
  void OnRecord(ZadeVDevice*, int, const unsigned char*, unsigned int, bool) override { ++records; }
  // Returns in_alarm as the test set it, which lets a test choose the result of each threshold
  // check.
  bool OnThresholdCheck(ZadeVDevice*, const std::string&, const std::string&, float, int) override { return in_alarm; }
  void OnBatchCheck(ZadeVDevice*, std::size_t) override {}
  void OnAOReport(ZadeVDevice*, const std::string&, float) override {}
  int OnHistory(ZadeVDevice*, const unsigned char*, unsigned int) override { return 0; }
  void OnControl(ZadeVDevice*, int, const void*, int, int) override {}
};

// One row of the table: call issues a request on a fresh device, and taken says whether it returns
// 0 and leaves a parked request. Kind and address are checked only when taken, and values only for
// writes.
struct RequestCase {
  const char* what;
  int (*call)(Device&);
  bool taken;
  ModbusRequest::Kind kind;
  int address;
  std::vector<std::uint16_t> values;
};

// Holds 124 words with only the first three set. "write three" sends those three, and "write 124"
// passes the whole array and expects a refusal.
const unsigned short kWords[124] = {10, 11, 12};

TEST(Framework, RequestsWithinOneModbusRequestAreParkedOthersRefused) {
  using K = ModbusRequest::Kind;
  // Range example: 0x10000 - 125 = 65411, and 125 registers from there end at 65535, which is
  // taken. Two registers from 0xFFFF would reach 65536, so that read is refused, as are counts of
  // 0 and 126 and start addresses below 0 or at INT_MAX.
  const std::vector<RequestCase> cases = {
      {"read 0-4", [](Device& d) { return d.modbus_read_registers(0, 5); }, true, K::kReadRegisters, 0, {}},
      {"read 125 up to the last register", [](Device& d) { return d.modbus_read_registers(0x10000 - 125, 125); }, true,
       K::kReadRegisters, 0x10000 - 125, {}},
      {"read 126", [](Device& d) { return d.modbus_read_registers(0, 126); }, false, K::kReadRegisters, 0, {}},
      {"read none", [](Device& d) { return d.modbus_read_registers(0, 0); }, false, K::kReadRegisters, 0, {}},
      {"read below 0", [](Device& d) { return d.modbus_read_registers(-1, 1); }, false, K::kReadRegisters, 0, {}},
      {"read past the last register", [](Device& d) { return d.modbus_read_registers(0xFFFF, 2); }, false,
       K::kReadRegisters, 0, {}},
      {"read at the largest int", [](Device& d) { return d.modbus_read_registers(INT_MAX, 125); }, false,
       K::kReadRegisters, 0, {}},
      {"write one", [](Device& d) { return d.modbus_write_register(5, 0xFFFF); }, true, K::kWriteRegister, 5, {0xFFFF}},
      {"write a value of 17 bits", [](Device& d) { return d.modbus_write_register(5, 0x10000); }, false,
       K::kWriteRegister, 0, {}},
      {"write a negative value", [](Device& d) { return d.modbus_write_register(5, -1); }, false, K::kWriteRegister, 0, {}},
      {"write three", [](Device& d) { return d.modbus_write_registers(9, 3, kWords); }, true, K::kWriteRegisters, 9,
       {10, 11, 12}},
      {"write 124", [](Device& d) { return d.modbus_write_registers(0, 124, kWords); }, false, K::kWriteRegisters, 0, {}},
      {"write no words", [](Device& d) { return d.modbus_write_registers(0, 1, nullptr); }, false, K::kWriteRegisters, 0,
       {}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new line and device for each case, so a parked request never carries over into the next
    // case.
    Line line;
    Device device;
    line.Attach(device);
    EXPECT_EQ(c.call(device), c.taken ? 0 : -1);
    // ASSERT rather than EXPECT, because parked is dereferenced below.
    ASSERT_EQ(line.parked.has_value(), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(line.parked->kind, c.kind);
    EXPECT_EQ(line.parked->address, c.address);
    if (c.kind != K::kReadRegisters) {
      EXPECT_EQ(line.parked->values, c.values);
    }
  }
}

TEST(Framework, ProcessHandsTheReplysWordsToTheDeviceAndFailuresToOnError) {
  Line line;
  Device device;
  line.Attach(device);
  EXPECT_EQ(device.process(), 0) << "nothing parked";
  EXPECT_EQ(line.exchanges, 0);

  // Fills the buffer with 0xEEEE so that any slot the next reply leaves unwritten would show a
  // stale word instead of 0.
  for (auto& w : device.reg_buf_) w = 0xEEEE;  // an earlier reply's words
  ASSERT_EQ(device.modbus_read_registers(0, 3), 0);
  line.reply.ok = true;
  line.reply.words = {1, 2, 3};
  // A good reply makes process return 1 and hand over 3, the reply's word count. Slot 3 and the
  // last slot read 0, so the whole buffer is cleared beyond the reply.
  EXPECT_EQ(device.process(), 1);
  EXPECT_EQ(device.payloads, (std::vector<unsigned int>{3}));
  EXPECT_EQ(device.reg_buf_[2], 3);
  EXPECT_EQ(device.reg_buf_[3], 0) << "no word of an earlier reply is left";
  EXPECT_EQ(device.reg_buf_[SPModbus::kMaxReadRegisters - 1], 0);

  ASSERT_EQ(device.modbus_read_registers(0, 3), 0);
  // A failed reply makes process return -1 and call on_error once, and no payload is recorded.
  line.reply = ModbusReply{false, "timed out", {}};
  EXPECT_EQ(device.process(), -1);
  EXPECT_EQ(device.errors, 1);
  EXPECT_EQ(device.payloads.size(), 1u);
}

TEST(Framework, AThresholdInAlarmSetsTheRoundsFlagAndNoCheckClearsIt) {
  Line line;
  Device device;
  line.Attach(device);
  device.CheckThreshold("0418101001", "humidity", 52.0f, 1);
  EXPECT_FALSE(device.threshold_flag_);
  line.in_alarm = true;
  device.CheckThreshold("0418101001", "humidity", 95.0f, 1);
  EXPECT_TRUE(device.threshold_flag_);
  line.in_alarm = false;
  device.CheckThreshold("0418101001", "humidity", 52.0f, 1);
  // A later check that is not in alarm leaves the flag set.
  EXPECT_TRUE(device.threshold_flag_) << "the round's flag is the device's to clear";
}

TEST(Framework, ADeviceReachesItsOwnControllerElseTheProcessesElseNone) {
  Device unattached;
  const unsigned char record[4] = {1, 2, 3, 4};
  ASSERT_EQ(ZadeController::ProcessController(), nullptr) << "this host installs none";
  // With neither its own controller nor a process controller, sends and saves return -1, while
  // process and RefreshStatus return 0.
  EXPECT_EQ(unattached.SendSP(5156, record, 4, false), -1);
  EXPECT_EQ(unattached.SaveDeviceHistory(record, 4), -1);
  EXPECT_EQ(unattached.modbus_read_registers(0, 5), -1);
  EXPECT_EQ(unattached.process(), 0);
  EXPECT_EQ(unattached.RefreshStatus(), 0);
  EXPECT_FALSE(unattached.OpenPort()) << "no port";

  Line process_line;
  Line own_line;
  Device attached;
  own_line.Attach(attached);
  // The unattached device now reaches process_line, and the attached one still reaches own_line,
  // so each line records exactly one record.
  ZadeController::SetProcessController(&process_line);
  EXPECT_EQ(ZadeController::ProcessController(), &process_line);
  EXPECT_EQ(unattached.SendSP(5156, record, 4, false), 0);
  EXPECT_EQ(attached.SendSP(5156, record, 4, false), 0);
  // Cleared before the checks, so the global does not keep pointing at this local line after the
  // test.
  ZadeController::SetProcessController(nullptr);
  EXPECT_EQ(process_line.records, 1);
  EXPECT_EQ(own_line.records, 1);
  EXPECT_EQ(unattached.SendSP(5156, record, 4, false), -1) << "the process's controller is gone again";
}

}  // namespace
