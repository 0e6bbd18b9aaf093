// The host's configuration file as text: refused with a HostError or taken, and what is taken keeps the
// limits the rest of the host counts on. No file it names is opened.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HostConfig config;
  try {
    config = ParseHostConfig(text, "/nonexistent/host.json", "", false);
  } catch (const HostError&) {
    return 0;
  }
  if (config.devices.empty()) std::abort();
  for (const DeviceConfig& d : config.devices) {
    const BusConfig& b = d.bus;
    if (d.name.empty() || d.plugin.empty() || b.port.empty() == b.tcp.empty()) std::abort();
    if (b.slave < 1 || b.slave > 255 || b.timeout_ms < 1 || b.backoff_max_ms < 1 || d.interval_ms < -1) std::abort();
    // A TCP line takes no serial settings.
    for (const char* key : {"baud", "parity", "dataBits", "stopBits"}) {
      if (!b.tcp.empty() && b.line_keys.count(key) != 0) std::abort();
    }
    for (const auto& rule : d.thresholds) {
      if (!rule.second.has_high && !rule.second.has_low) std::abort();
      if (rule.second.has_high && rule.second.has_low && rule.second.low > rule.second.high) std::abort();
    }
  }
  const UpstreamConfig& up = config.upstream;
  if (up.enabled && (up.host.empty() || up.port < 1 || up.port > 65535)) std::abort();
  return 0;
}
