#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

// A test double of the host framework: the framework's own functions (host/runtime/zade_host.cpp) with a
// controller, installed for the whole process, that appends every host call a device makes to a log, in
// order, with its arguments; the answers are scripted.
namespace rec {

struct Call {
  std::string fn;                    // e.g. "SendSP", "ZadeSPDevice::Reset"
  const void* device = nullptr;      // the device the call was made on
  std::vector<std::string> args;     // arguments as text
  std::vector<unsigned char> bytes;  // record or register words, where the call carries them; the
                                     // out_cap bytes of out as the base DeviceIoControl finds them
  float value = 0.0f;                // the value of CheckThreshold and CheckAOReport
};

struct Script {
  bool batch_result = false;
  bool init_setting_result = true;
  int base_ioctl_result = 0;
  int refresh_result = 0;
  int modbus_result = 0;
  bool open_port_result = true;
  std::optional<ttime> stamp;  // get_ttime's answer; the real conversion when empty
  // Runs inside every host call, after it is logged: a test looks at the device from within the call.
  std::function<void(const Call&)> during;
};

std::vector<Call>& log();
Script& script();
// Clears the log and the script.
void reset();
// The function names of the log, in order.
std::vector<std::string> names();
// The calls named fn.
std::vector<Call> calls(const std::string& fn);

// Logs a call that is not the host's (a test's hook inside the device), in order with the host's calls.
void note(const void* device, const std::string& fn);

// The host's Modbus layer performs the exchanges it has queued: the values of a queued multiple-register
// write are read now, through the pointer the device gave, into its logged call's bytes. The stack below the
// caller is overwritten first, so that a pointer into a frame that has returned shows.
void perform();

// The process's standard output goes into the log while captured: one "stdout" call per line (the line
// without its line feed in args[0]), in order with the host calls. Release adds an unfinished line.
void capture_console();
void release_console();

// The local-time conversion the recording get_ttime uses when nothing is scripted.
ttime to_ttime(const boost::posix_time::ptime& t);

}  // namespace rec
