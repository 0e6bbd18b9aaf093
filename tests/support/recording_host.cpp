#include "recording_host.h"

#include "zade_base.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace rec {
namespace {

// Rounds may run on another thread than the test's.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

struct Console {
  int saved_fd = -1;
  int file_fd = -1;
  off_t read_to = 0;
  std::string partial;
} console;

struct QueuedWrite {
  std::size_t call;  // index in the log
  const unsigned short* values;
  std::size_t count;
};
std::vector<QueuedWrite> queued_writes;

// Moves what the process has printed so far into the log, whole lines only. Called with the log locked.
void take_console() {
  if (console.file_fd < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  char buffer[4096];
  for (;;) {
    const ssize_t n = pread(console.file_fd, buffer, sizeof buffer, console.read_to);
    if (n <= 0) break;
    console.read_to += n;
    console.partial.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  for (std::size_t end; (end = console.partial.find('\n', start)) != std::string::npos; start = end + 1) {
    Call c;
    c.fn = "stdout";
    c.args = {console.partial.substr(start, end - start)};
    log().push_back(std::move(c));
  }
  console.partial.erase(0, start);
}

}  // namespace

std::vector<Call>& log() {
  static std::vector<Call> calls;
  return calls;
}

Script& script() {
  static Script s;
  return s;
}

void reset() {
  std::lock_guard<std::mutex> lock(log_mutex());
  log().clear();
  queued_writes.clear();
  script() = Script();
}

namespace {
__attribute__((noinline)) void overwrite_stack() {
  volatile unsigned char scratch[16384];
  for (auto& b : scratch) b = 0x5A;
}
}  // namespace

void perform() {
  overwrite_stack();
  std::lock_guard<std::mutex> lock(log_mutex());
  for (const QueuedWrite& w : queued_writes) {
    if (w.call >= log().size()) continue;  // the test cleared the log since
    const auto* p = reinterpret_cast<const unsigned char*>(w.values);
    log()[w.call].bytes.assign(p, p + w.count * sizeof(unsigned short));
  }
  queued_writes.clear();
}

void capture_console() {
  std::lock_guard<std::mutex> lock(log_mutex());
  std::cout.flush();
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  console.file_fd = dup(fileno(file));
  std::fclose(file);
  console.saved_fd = dup(STDOUT_FILENO);
  dup2(console.file_fd, STDOUT_FILENO);
  console.read_to = 0;
  console.partial.clear();
}

void release_console() {
  std::lock_guard<std::mutex> lock(log_mutex());
  if (console.file_fd < 0) return;
  take_console();
  if (!console.partial.empty()) {
    Call c;
    c.fn = "stdout";
    c.args = {console.partial};
    log().push_back(std::move(c));
  }
  dup2(console.saved_fd, STDOUT_FILENO);
  close(console.saved_fd);
  close(console.file_fd);
  console = Console();
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const Call& c : log()) out.push_back(c.fn);
  return out;
}

std::vector<Call> calls(const std::string& fn) {
  std::vector<Call> out;
  for (const Call& c : log())
    if (c.fn == fn) out.push_back(c);
  return out;
}

ttime to_ttime(const boost::posix_time::ptime& t) {
  return ttime_of(t);
}

namespace {

std::string ptr(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::vector<unsigned char> bytes_of(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  return p == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(p, p + length);
}

// Logs one host call, after whatever the process printed before it; then runs the script's probe.
void record(const void* device, std::string fn, std::vector<std::string> args = {},
            std::vector<unsigned char> bytes = {}, float value = 0.0f, const unsigned short* queued = nullptr,
            std::size_t queued_count = 0) {
  Call c;
  c.fn = std::move(fn);
  c.device = device;
  c.args = std::move(args);
  c.bytes = std::move(bytes);
  c.value = value;
  {
    std::lock_guard<std::mutex> lock(log_mutex());
    take_console();
    log().push_back(c);
    if (queued != nullptr) queued_writes.push_back({log().size() - 1, queued, queued_count});
  }
  if (script().during) script().during(c);
}

}  // namespace

void note(const void* device, const std::string& fn) { record(device, fn); }

}  // namespace rec

using rec::record;
using std::to_string;

ttime get_ttime(boost::posix_time::ptime t) {
  record(nullptr, "get_ttime", {boost::posix_time::to_simple_string(t)});
  return rec::script().stamp ? *rec::script().stamp : rec::to_ttime(t);
}

bool ZadeVDevice::LoadFromCache(const unsigned char*, int length) {
  record(this, "ZadeVDevice::LoadFromCache", {to_string(length)});
  return false;
}

int ZadeVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) {
  record(this, "ZadeVDevice::DeviceIoControl",
         {to_string(code), rec::ptr(in), to_string(in_len), rec::ptr(out), to_string(out_cap), rec::ptr(&out_len)},
         rec::bytes_of(out, out_cap > 0 ? static_cast<std::size_t>(out_cap) : 0));
  return rec::script().base_ioctl_result;
}

void ZadeVDevice::RoundDone() { record(this, "ZadeVDevice::RoundDone"); }
void ZadeVDevice::Reset() { record(this, "ZadeVDevice::Reset"); }

bool ZadeVDevice::InitV(ZadeController* controller, unsigned int data_id) {
  record(this, "InitV", {to_string(data_id)});
  controller_ = controller;
  data_id_ = data_id;
  return true;
}

bool ZadeVDevice::Init() {
  record(this, "Init");
  return true;
}

bool ZadeVDevice::InitSetting(const Json::Value&) {
  record(this, "ZadeVDevice::InitSetting");
  return rec::script().init_setting_result;
}

bool ZadeVDevice::IsSupportDevice(const std::string& device_type) const { return device_type == device_type_; }

int ZadeVDevice::SendSP(int data_type, const unsigned char* data, unsigned int length, bool delayed) {
  record(this, "SendSP", {to_string(data_type), to_string(length), delayed ? "true" : "false"}, rec::bytes_of(data, length));
  return 0;
}

int ZadeVDevice::SendDelayData(int data_type, const unsigned char* data, unsigned int length) {
  record(this, "SendDelayData", {to_string(data_type), to_string(length)}, rec::bytes_of(data, length));
  return 0;
}

int ZadeVDevice::SendDoData(int channel, int value) {
  record(this, "SendDoData", {to_string(channel), to_string(value)});
  return 0;
}

int ZadeVDevice::ReadDi(int channel) {
  record(this, "ReadDi", {to_string(channel)});
  return 0;
}

float ZadeVDevice::ReadAi(int channel) {
  record(this, "ReadAi", {to_string(channel)});
  return 0.0f;
}

float ZadeVDevice::Get_SP_Value(const std::string& name) {
  record(this, "Get_SP_Value", {name});
  return 0.0f;
}

void ZadeVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value, int kind) {
  record(this, "CheckThreshold", {id, name, to_string(kind)}, {}, value);
}

bool ZadeVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  record(this, "DoBatchCheckThreshold", {to_string(rules.size())});
  return rec::script().batch_result;
}

void ZadeVDevice::CheckAOReport(const std::string& signal_id, float value) {
  record(this, "CheckAOReport", {signal_id}, {}, value);
}

int ZadeVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  record(this, "SaveDeviceHistory", {to_string(length)}, rec::bytes_of(data, length));
  return 0;
}

void ZadeSPDevice::Reset() { record(this, "ZadeSPDevice::Reset"); }

int ZadeSPDevice::RefreshStatus() {
  record(this, "ZadeSPDevice::RefreshStatus");
  return rec::script().refresh_result;
}

int ZadeSPDevice::process() {
  record(this, "ZadeSPDevice::process");
  return 0;
}

bool ZadeSPDevice::IsProcessing() const { return false; }
bool ZadeSPDevice::IsStalled() const { return false; }

int ZadeSPDevice::SendData(const unsigned char* data, unsigned int length) {
  record(this, "SendData", {to_string(length)}, rec::bytes_of(data, length));
  return 0;
}

int ZadeSPDevice::SendParityData(const unsigned char* data, unsigned int length) {
  record(this, "SendParityData", {to_string(length)}, rec::bytes_of(data, length));
  return 0;
}

bool ZadeSPDevice::OpenPort() {
  record(this, "OpenPort");
  return rec::script().open_port_result;
}

void ZadeSPDevice::ClosePort() { record(this, "ClosePort"); }

bool SPModbus::InitSetting(const Json::Value&) {
  record(this, "SPModbus::InitSetting");
  return rec::script().init_setting_result;
}

int SPModbus::process() {
  record(this, "SPModbus::process");
  rec::perform();
  return 0;
}

int SPModbus::modbus_read_registers(int address, int count) {
  record(this, "modbus_read_registers", {to_string(address), to_string(count)});
  return rec::script().modbus_result;
}

int SPModbus::modbus_write_register(int address, int value) {
  record(this, "modbus_write_register", {to_string(address), to_string(value)});
  return rec::script().modbus_result;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  // The words are read when the exchange is performed (rec::perform), as a queuing Modbus layer reads them.
  record(this, "modbus_write_registers", {to_string(address), to_string(count)}, {}, 0.0f, values,
         count > 0 ? static_cast<std::size_t>(count) : 0);
  return rec::script().modbus_result;
}
