#include "lines/line_set.h"

#include <map>

namespace {

constexpr int kSerialGapMs = 10;  // well over 3.5 characters at 9600 baud

std::string Quoted(const std::string& name) { return "device \"" + name + "\""; }

LineSettings SettingsOf(const BusConfig& bus, int device_baud) {
  LineSettings line;
  if (bus.port.empty()) {
    line.rtu_frames = !bus.rtu_tcp.empty();
    const std::string& where = line.rtu_frames ? bus.rtu_tcp : bus.tcp;
    const std::size_t colon = where.rfind(':');
    line.host = where.substr(0, colon);
    if (line.host.size() > 2 && line.host.front() == '[' && line.host.back() == ']') {
      line.host = line.host.substr(1, line.host.size() - 2);
    }
    line.service = where.substr(colon + 1);
  } else {
    line.path = bus.port;
  }
  line.baud = bus.baud > 0 ? bus.baud : (device_baud > 0 ? device_baud : 9600);
  line.parity = bus.parity;
  line.data_bits = bus.data_bits;
  line.stop_bits = bus.stop_bits;
  // Behind a serial server the bus is still RS-485 and wants its quiet time.
  line.gap_ms = bus.gap_ms >= 0 ? bus.gap_ms : (line.rtu() ? kSerialGapMs : 0);
  line.backoff_max_ms = bus.backoff_max_ms;
  return line;
}

std::string Key(const LineSettings& line) {
  return (line.rtu_frames ? "rtu-tcp:" : line.tcp() ? "tcp:" : "serial:") + line.name();
}

// The device's own baud rate, the default of its line.
class BaudOf : public ZadeController {
 public:
  static int Of(const ZadeSPDevice& device) { return BaudRate(device); }
};

}  // namespace

LineSet::LineSet(const HostConfig& config, PluginLoader& plugins, HistoryWriter& history,
                 std::chrono::steady_clock::duration interval, long polls, const std::vector<Alarm>& active) {
  std::map<std::string, std::size_t> by_key;
  for (const DeviceConfig& d : config.devices) {
    std::unique_ptr<ZadeSPDevice> device(plugins.Create(d));
    const LineSettings settings = SettingsOf(d.bus, BaudOf::Of(*device));
    const std::string key = Key(settings);
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      found = by_key.emplace(key, lines_.size()).first;
      lines_.push_back(std::make_unique<LineWorker>(settings, history));
      owners_.push_back(d.name);
    } else {
      const LineSettings& have = lines_[found->second]->settings();
      const std::map<std::string, bool> agrees{
          {"baud", have.baud == settings.baud},
          {"parity", have.parity == settings.parity},
          {"dataBits", have.data_bits == settings.data_bits},
          {"stopBits", have.stop_bits == settings.stop_bits},
          {"gapMs", have.gap_ms == settings.gap_ms},
          {"backoffMaxMs", have.backoff_max_ms == settings.backoff_max_ms}};
      for (const std::string& given : d.bus.line_keys) {
        if (!agrees.at(given)) {
          throw HostError(Quoted(d.name) + ": shares line " + settings.name() + " with " +
                          Quoted(owners_[found->second]) + " but gives it another \"" + given + "\"");
        }
      }
    }
    LineWorker& line = *lines_[found->second];
    const auto period = d.interval_ms >= 0 ? std::chrono::milliseconds(d.interval_ms) : interval;
    const std::size_t index = line.Add(device.release(), d, period, polls, active);
    const Place place{&line, index};
    devices_.push_back(place);
    names_.emplace_back(d.name, place);
  }
}

void LineSet::Open() {
  for (auto& line : lines_) line->OpenAtStart();
}

const LineSet::Place* LineSet::Find(const std::string& name) const {
  for (const auto& entry : names_)
    if (entry.first == name) return &entry.second;
  return nullptr;
}
