// The framework's functions, once for every host: the stand-in host, the recording test host, the bench's
// null host and the fuzz host link them (library zade_base) and differ only in their ZadeController.
// Construction is in zade_base.cpp.
#include <algorithm>
#include <iterator>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/framework.h"
#include "runtime/zade_controller.h"
#include "zade_base.h"

namespace {

// The framework's answers for a device that has no host: nothing is sent, recorded or stored.
class Detached final : public ZadeController {
 public:
  bool Park(const ZadeVDevice*, const ModbusRequest&) override { return false; }
  ModbusReply Exchange(const ZadeVDevice*) override { return {}; }
  bool HasParked(const ZadeVDevice*) const override { return false; }
  void OnRecord(ZadeVDevice*, int, const unsigned char*, unsigned int, bool) override {}
  bool OnThresholdCheck(ZadeVDevice*, const std::string&, const std::string&, float, int) override { return false; }
  void OnBatchCheck(ZadeVDevice*, std::size_t) override {}
  void OnAOReport(ZadeVDevice*, const std::string&, float) override {}
  int OnHistory(ZadeVDevice*, const unsigned char*, unsigned int) override { return -1; }
  void OnControl(ZadeVDevice*, int, const void*, int, int) override {}
  int Record(ZadeVDevice*, int, const unsigned char*, unsigned int, bool) override { return -1; }
};

// Both constant-initialized, so that no call pays for a guard. The process's controller is set before main
// (by a test double's static object) or never; every line thread reads it after.
Detached detached;
ZadeController* process_controller = &detached;

ZadeController& ProcessHost() { return *process_controller; }

ZadeController& HostOf(ZadeController* own) { return own != nullptr ? *own : ProcessHost(); }

// "useControllerDb" (bool) is the one key the host's part of a device configuration reads.
bool ReadHostKeys(const Json::Value& config, bool& use_controller_db) {
  if (!config.isObject()) return config.isNull();
  const Json::Value& db = config["useControllerDb"];
  if (db.isBool()) use_controller_db = db.asBool();
  return db.isNull() || db.isBool();
}

}  // namespace

void ZadeController::SetProcessController(ZadeController* controller) {
  process_controller = controller != nullptr ? controller : &detached;
}
ZadeController* ZadeController::ProcessController() { return process_controller == &detached ? nullptr : process_controller; }
void ZadeController::Stamp(const boost::posix_time::ptime& t, ttime& stamp) { stamp = ttime_of(t); }

ttime get_ttime(boost::posix_time::ptime t) {
  ttime stamp;
  ProcessHost().Stamp(t, stamp);
  return stamp;
}

// ---- ZadeVDevice

// The record type is the device's; a plain virtual device has none to restore.
bool ZadeVDevice::LoadFromCache(const unsigned char*, int length) {
  HostOf(controller_).Watch(this, "ZadeVDevice::LoadFromCache", {length});
  return false;
}

int ZadeVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) {
  return HostOf(controller_).Control(this, code, in, in_len, out, out_cap, out_len);
}

void ZadeVDevice::RoundDone() {
  HostOf(controller_).Watch(this, "ZadeVDevice::RoundDone", {});
  data_status_ = true;
  update_time_ = boost::posix_time::second_clock::local_time();
}

void ZadeVDevice::Reset() { HostOf(controller_).Watch(this, "ZadeVDevice::Reset", {}); }

bool ZadeVDevice::InitV(ZadeController* controller, unsigned int data_id) {
  HostOf(controller_).Watch(this, "InitV", {data_id});
  controller_ = controller;
  data_id_ = data_id;
  return true;
}

bool ZadeVDevice::Init() {
  HostOf(controller_).Watch(this, "Init", {});
  return true;
}

bool ZadeVDevice::InitSetting(const Json::Value& config) {
  const bool settled = ReadHostKeys(config, use_controller_db_);
  return HostOf(controller_).Settings(this, "ZadeVDevice::InitSetting", settled);
}

bool ZadeVDevice::IsSupportDevice(const std::string& device_type) const { return device_type == device_type_; }

int ZadeVDevice::SendSP(int data_type, const unsigned char* data, unsigned int length, bool delayed) {
  return HostOf(controller_).Record(this, data_type, data, length, delayed);
}

int ZadeVDevice::SendDelayData(int data_type, const unsigned char* data, unsigned int length) {
  return HostOf(controller_).DelayedRecord(this, data_type, data, length);
}

int ZadeVDevice::SendDoData(int channel, int value) { return HostOf(controller_).DigitalOut(this, channel, value); }
int ZadeVDevice::ReadDi(int channel) { return HostOf(controller_).DigitalIn(this, channel); }
float ZadeVDevice::ReadAi(int channel) { return HostOf(controller_).AnalogIn(this, channel); }
float ZadeVDevice::Get_SP_Value(const std::string& name) { return HostOf(controller_).SPValue(this, name); }

// The host evaluates its rules for the id at once; the round's flag is set while the id is in alarm.
void ZadeVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value, int kind) {
  if (HostOf(controller_).OnThresholdCheck(this, id, name, value, kind)) threshold_flag_ = true;
}

bool ZadeVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  return HostOf(controller_).BatchCheck(this, rules);
}

void ZadeVDevice::CheckAOReport(const std::string& signal_id, float value) {
  HostOf(controller_).OnAOReport(this, signal_id, value);
}

int ZadeVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  return HostOf(controller_).OnHistory(this, data, length);
}

// ---- ZadeSPDevice

// Nothing of the host's outlives an exchange: it is over when process() returns.
void ZadeSPDevice::Reset() { HostOf(controller_).Watch(this, "ZadeSPDevice::Reset", {}); }

int ZadeSPDevice::RefreshStatus() { return HostOf(controller_).RefreshPort(this); }

// A plain serial device has no requests of its own to exchange.
int ZadeSPDevice::process() {
  HostOf(controller_).Watch(this, "ZadeSPDevice::process", {});
  return 0;
}

bool ZadeSPDevice::IsProcessing() const { return HostOf(controller_).HasParked(this); }
bool ZadeSPDevice::IsStalled() const { return HostOf(controller_).PortStalled(this); }

int ZadeSPDevice::SendData(const unsigned char* data, unsigned int length) {
  return HostOf(controller_).SendBytes(this, data, length, false);
}

int ZadeSPDevice::SendParityData(const unsigned char* data, unsigned int length) {
  return HostOf(controller_).SendBytes(this, data, length, true);
}

bool ZadeSPDevice::OpenPort() { return HostOf(controller_).OpenPort(this); }
void ZadeSPDevice::ClosePort() { HostOf(controller_).ClosePort(this); }

// ---- SPModbus

bool SPModbus::InitSetting(const Json::Value& config) {
  const bool settled = ReadHostKeys(config, use_controller_db_);
  return HostOf(controller_).Settings(this, "SPModbus::InitSetting", settled);
}

// The reply's words go to reg_buf_ (the rest zeroed) before process_payload sees them.
int SPModbus::process() {
  const std::optional<ModbusReply> reply = HostOf(controller_).Perform(this);
  if (!reply) return 0;
  if (!reply->ok) {
    on_error();
    return -1;
  }
  std::fill(std::begin(reg_buf_), std::end(reg_buf_), 0);
  const std::size_t words = std::min(reply->words.size(), static_cast<std::size_t>(kMaxReadRegisters));
  std::copy_n(reply->words.begin(), words, reg_buf_);
  process_payload(tab_, static_cast<unsigned int>(words));
  return 1;
}

int SPModbus::modbus_read_registers(int address, int count) {
  DeviceRequest r;
  r.kind = ModbusRequest::Kind::kReadRegisters;
  r.address = address;
  r.count = count;
  return HostOf(controller_).Request(this, r);
}

int SPModbus::modbus_write_register(int address, int value) {
  DeviceRequest r;
  r.kind = ModbusRequest::Kind::kWriteRegister;
  r.address = address;
  r.count = 1;
  r.value = value;
  return HostOf(controller_).Request(this, r);
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  DeviceRequest r;
  r.kind = ModbusRequest::Kind::kWriteRegisters;
  r.address = address;
  r.count = count;
  r.values = values;
  return HostOf(controller_).Request(this, r);
}
