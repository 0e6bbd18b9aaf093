/*
 * Records each host call a device makes, in order, into one process-wide log and answers it from
 * script(). A single Recorder, built during static initialisation, registers itself as the process
 * controller; most of its overrides turn their arguments into text and call record, which under
 * log_mutex first moves captured standard output into the log as "stdout" entries, then appends
 * the call, and afterwards runs script().during. A multiple-register write keeps only the device's
 * pointer in queued_writes until perform copies the words into that call's bytes. capture_console
 * and release_console bracket a capture and share the Console state with take_console.
 */
#include "recording_host.h"

#include "runtime/zade_controller.h"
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
  // A function-local static, built on first use, which C++ makes thread-safe; reset, perform,
  // record and both console functions hold it, so the log, queued_writes and console change under
  // one lock.
  static std::mutex m;
  return m;
}

// saved_fd is the original standard output to put back, file_fd the temporary file standard output
// points at, read_to how far that file has been read, partial the text after its last line feed;
// file_fd below zero means no capture.
struct Console {
  int saved_fd = -1;
  int file_fd = -1;
  off_t read_to = 0;
  std::string partial;
} console;

// A multiple-register write waiting for perform: values is the device's own pointer, kept without
// copying, and count is in 16-bit words.
struct QueuedWrite {
  std::size_t call;  // index in the log
  const unsigned short* values;
  std::size_t count;
};
std::vector<QueuedWrite> queued_writes;

// Moves what the process has printed so far into the log, whole lines only. Called with the log locked.
void take_console() {
  if (console.file_fd < 0) return;
  // Both the stream and C stdio buffers are flushed so that text still held in the process reaches
  // the file before it is read, ahead of the call being logged.
  std::cout.flush();
  std::fflush(stdout);
  char buffer[4096];
  for (;;) {
    // pread leaves the file offset alone; standard output is a duplicate of file_fd and shares
    // that offset, so a plain read would move where the next print is written.
    const ssize_t n = pread(console.file_fd, buffer, sizeof buffer, console.read_to);
    if (n <= 0) break;
    console.read_to += n;
    console.partial.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  // Each complete line becomes one entry: partial "a\nb\nc" logs "a" and "b" and keeps "c" for
  // later.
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
  // Queued writes go too: their indices point into the old log and would otherwise fill the new
  // log's calls.
  log().clear();
  queued_writes.clear();
  script() = Script();
}

namespace {
// noinline gives the array a frame of its own below perform's, and volatile keeps the compiler
// from dropping the 16384 stores.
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
    // Copies count words as raw bytes in native order: count 3 gives six bytes.
    log()[w.call].bytes.assign(p, p + w.count * sizeof(unsigned short));
  }
  // Each queued write is performed once.
  queued_writes.clear();
}

void capture_console() {
  std::lock_guard<std::mutex> lock(log_mutex());
  // Flushed before the switch so that output printed earlier goes to the real standard output.
  std::cout.flush();
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  // The duplicate keeps the temporary file open after the FILE is closed.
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
  // Whole lines first, then an unfinished tail as one more entry, so nothing printed is lost.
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
  // file_fd returns to -1, so take_console does nothing until the next capture.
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

// A null pointer gives no bytes whatever length is passed.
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
    // Pushed as a copy, since c is still handed to during below; the console was taken first so
    // lines printed before this call come ahead of it.
    log().push_back(c);
    // The index is that of the entry just appended.
    if (queued != nullptr) queued_writes.push_back({log().size() - 1, queued, queued_count});
  }
  // during runs after the lock is released: std::mutex is not recursive, and a probe that calls
  // note would otherwise block on it.
  if (script().during) script().during(c);
}

}  // namespace

void note(const void* device, const std::string& fn) { record(device, fn); }

}  // namespace rec

namespace rec {
namespace {

using std::to_string;

// The recording host: every framework call is logged with its arguments and answered from the script.
// No device is attached to a controller of its own, so all of them reach this one, the process's.
class Recorder final : public ZadeController {
 public:
  Recorder() { SetProcessController(this); }
  ~Recorder() override {
    // Only unregisters itself, leaving any controller installed since in place.
    if (ProcessController() == this) SetProcessController(nullptr);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Requests are answered at once and never parked: process() performs what was queued (rec::perform).
  bool Park(const ZadeVDevice*, const ModbusRequest&) override { return false; }
  ModbusReply Exchange(const ZadeVDevice*) override { return {}; }
  bool HasParked(const ZadeVDevice*) const override { return false; }

  void OnRecord(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length,
                bool delayed) override {
    // Logged as SendSP with type, length and the delayed flag as text, and a copy of the record's
    // bytes.
    record(device, "SendSP", {to_string(data_type), to_string(length), delayed ? "true" : "false"},
           bytes_of(data, length));
  }
  bool OnThresholdCheck(ZadeVDevice* device, const std::string& id, const std::string& name, float value,
                        int kind) override {
    record(device, "CheckThreshold", {id, name, to_string(kind)}, {}, value);
    return false;
  }
  void OnBatchCheck(ZadeVDevice* device, std::size_t rules) override {
    record(device, "DoBatchCheckThreshold", {to_string(rules)});
  }
  void OnAOReport(ZadeVDevice* device, const std::string& signal_id, float value) override {
    record(device, "CheckAOReport", {signal_id}, {}, value);
  }
  int OnHistory(ZadeVDevice* device, const unsigned char* data, unsigned int length) override {
    record(device, "SaveDeviceHistory", {to_string(length)}, bytes_of(data, length));
    return 0;
  }
  void OnControl(ZadeVDevice*, int, const void*, int, int) override {}

  void Watch(const ZadeVDevice* device, const char* fn, std::initializer_list<long long> args) override {
    std::vector<std::string> text;
    for (long long a : args) text.push_back(to_string(a));
    // The device's own fn becomes the logged name, each number as text.
    record(device, fn, std::move(text));
  }
  void Stamp(const boost::posix_time::ptime& t, ttime& stamp) override {
    record(nullptr, "get_ttime", {boost::posix_time::to_simple_string(t)});
    // Logged with no device; answers the scripted stamp if set, otherwise the local-time
    // conversion.
    stamp = script().stamp ? *script().stamp : to_ttime(t);
  }
  bool Settings(ZadeVDevice* device, const char* fn, bool) override {
    record(device, fn);
    return script().init_setting_result;
  }
  int Control(ZadeVDevice* device, int code, const void* in, int in_len, void* out, int out_cap,
              int& out_len) override {
    // The bytes are the first out_cap bytes of out as they are before the base answers; a zero or
    // negative out_cap, or a null out, gives none.
    record(device, "ZadeVDevice::DeviceIoControl",
           {to_string(code), ptr(in), to_string(in_len), ptr(out), to_string(out_cap), ptr(&out_len)},
           bytes_of(out, out_cap > 0 ? static_cast<std::size_t>(out_cap) : 0));
    return script().base_ioctl_result;
  }

  int Record(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length,
             bool delayed) override {
    // Goes through OnRecord, so it is logged as SendSP.
    OnRecord(device, data_type, data, length, delayed);
    return 0;
  }
  int DelayedRecord(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length) override {
    record(device, "SendDelayData", {to_string(data_type), to_string(length)}, bytes_of(data, length));
    return 0;
  }
  bool BatchCheck(ZadeVDevice* device, const std::vector<rule_value>& rules) override {
    OnBatchCheck(device, rules.size());
    return script().batch_result;
  }

  int DigitalOut(ZadeVDevice* device, int channel, int value) override {
    record(device, "SendDoData", {to_string(channel), to_string(value)});
    return 0;
  }
  int DigitalIn(ZadeVDevice* device, int channel) override {
    record(device, "ReadDi", {to_string(channel)});
    return 0;
  }
  float AnalogIn(ZadeVDevice* device, int channel) override {
    record(device, "ReadAi", {to_string(channel)});
    return 0.0f;
  }
  float SPValue(ZadeVDevice* device, const std::string& name) override {
    record(device, "Get_SP_Value", {name});
    return 0.0f;
  }

  int Request(SPModbus* device, const DeviceRequest& r) override {
    switch (r.kind) {
      case ModbusRequest::Kind::kReadRegisters:
        record(device, "modbus_read_registers", {to_string(r.address), to_string(r.count)});
        break;
      case ModbusRequest::Kind::kWriteRegister:
        record(device, "modbus_write_register", {to_string(r.address), to_string(r.value)});
        break;
      case ModbusRequest::Kind::kWriteRegisters:
        // The words are read when the exchange is performed (rec::perform), as a queuing Modbus layer reads them.
        record(device, "modbus_write_registers", {to_string(r.address), to_string(r.count)}, {}, 0.0f, r.values,
               r.count > 0 ? static_cast<std::size_t>(r.count) : 0);
        break;
    }
    return script().modbus_result;
  }
  std::optional<ModbusReply> Perform(SPModbus* device) override {
    record(device, "SPModbus::process");
    // Logged before the queued writes are performed; the reply is always empty.
    perform();
    return std::nullopt;
  }

  int RefreshPort(ZadeSPDevice* device) override {
    record(device, "ZadeSPDevice::RefreshStatus");
    return script().refresh_result;
  }
  bool OpenPort(ZadeSPDevice* device) override {
    record(device, "OpenPort");
    return script().open_port_result;
  }
  void ClosePort(ZadeSPDevice* device) override { record(device, "ClosePort"); }
  int SendBytes(ZadeSPDevice* device, const unsigned char* data, unsigned int length, bool framed) override {
    record(device, framed ? "SendParityData" : "SendData", {to_string(length)}, bytes_of(data, length));
    return 0;
  }
  bool PortStalled(const ZadeSPDevice*) override { return false; }
};

// Installed before main, so that every device of the process, a loaded plug-in's included, reaches it.
Recorder recorder;

}  // namespace
}  // namespace rec
