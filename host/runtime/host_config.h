#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/host_error.h"
#include "framework/zade_vdevice.h"


struct BusConfig {
  std::string port;     // serial device path; empty for TCP
  std::string tcp;      // "host:port" of a Modbus TCP peer; empty otherwise
  std::string rtu_tcp;  // "host:port" of a serial server that passes RTU frames as they are; empty otherwise
  int baud = 0;      // 0: the device's own baud rate
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  int slave = 1;
  int timeout_ms = 500;
  int gap_ms = -1;  // pause between requests on the line; -1: the transport's default
  int backoff_max_ms = 8000;
  // A device that has not answered silent_polls polls in a row (0: never) is polled less often, the pause
  // doubling up to silent_backoff_max_ms, until it answers again.
  int silent_polls = 3;
  int silent_backoff_max_ms = 60000;
  // The line settings this device gave ("baud", "parity", "dataBits", "stopBits", "gapMs", "backoffMaxMs"):
  // devices sharing a line must agree on these.
  std::set<std::string> line_keys;
};

// An alarm rule for one id as CheckThreshold receives it. A limit is crossed when the value goes past it,
// and the alarm clears when the value comes back by more than the hysteresis; the crossing must hold for
// delaySeconds before the alarm is raised.
struct ThresholdRule {
  bool has_high = false;
  double high = 0;
  bool has_low = false;
  double low = 0;
  double hysteresis = 0;
  int level = 1;
  double delay_seconds = 0;
};

struct DeviceConfig {
  std::string name;
  std::string plugin;       // path to open; relative paths already resolved
  std::string device_type;  // which provider's device; empty: the plug-in's first
  std::uint32_t data_id = 0;
  int interval_ms = -1;  // time from the start of one poll to the next; -1: the host's --interval
  BusConfig bus;
  std::map<std::string, ZadeVDevice::BAOSetting> ao;
  std::map<std::string, ThresholdRule> thresholds;
  Json::Value setting{Json::objectValue};
};

// Where every record goes besides the history: an MQTT broker.
struct UpstreamConfig {
  bool enabled = false;
  bool tls = false;
  std::string host;
  int port = 1883;
  std::string topic_prefix = "vadid";
  std::string client_id;  // empty: the machine's host name
  std::string username;
  std::string password_file;
  std::string ca_file;
  std::string cert_file;  // the client's certificate and key, for brokers that require one; both or neither
  std::string key_file;
  int qos = 1;
  int keepalive_s = 30;
  int inflight = 100;          // messages offered and not yet acknowledged
  int backlog_rate = 2000;     // delayed messages a second, at most
  long backlog_max = 1000000;  // messages kept for the broker; beyond it the oldest are dropped
  bool commands = false;       // take register writes and control calls over MQTT
  int offline_polls = 3;       // a device's status turns "offline" after this many unanswered polls in a row
};

// How long the history file (--history) keeps its rows: sized for a small board's SD card.
struct HistoryConfig {
  int keep_days = 30;  // 0: no bound by age
  int max_mb = 256;    // the file's pages in use; 0: no bound by size
};

struct HostConfig {
  std::vector<DeviceConfig> devices;
  UpstreamConfig upstream;
  HistoryConfig history;
};

// Reads and checks the host configuration. Relative plug-in paths are taken from plugin_dir when it is
// not empty, else from the configuration file's folder. Throws HostError naming the file and the field.
HostConfig LoadHostConfig(const std::string& path, const std::string& plugin_dir);
// The same from the configuration's text; path names it in the messages and its folder is where relative
// files are. With read_files false a "setting" that names a file is checked but not read (the device keeps
// an empty setting): for text from anywhere, such as a fuzzer's, that must not open what it names.
// With errors given, every fault that leaves the rest checkable is added there, "FILE: PATH: message"
// with PATH the JSON path of the object at fault, and checking goes on; what cannot be read as a whole
// (not JSON, no "devices") still throws.
HostConfig ParseHostConfig(const std::string& text, const std::string& path, const std::string& plugin_dir,
                           bool read_files = true, std::vector<std::string>* errors = nullptr);
// Every fault of the file, as ParseHostConfig collects them, a file that cannot be read or parsed as
// one; empty when it is good, and then *config (when given) is what it holds.
std::vector<std::string> CheckHostConfig(const std::string& path, const std::string& plugin_dir,
                                         HostConfig* config = nullptr);

// Field by field: what a reload compares to tell a changed device.
bool operator==(const BusConfig& a, const BusConfig& b);
bool operator==(const ThresholdRule& a, const ThresholdRule& b);
bool operator==(const DeviceConfig& a, const DeviceConfig& b);
inline bool operator!=(const DeviceConfig& a, const DeviceConfig& b) { return !(a == b); }

// The AO report setting of one "ao" entry: the checks whose keys are present are enabled.
ZadeVDevice::BAOSetting ParseAoSetting(const Json::Value& entry, const std::string& where);
