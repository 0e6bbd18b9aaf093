/*
 * Groups configured devices by the line they name, builds one LineWorker per line, and swaps whole
 * snapshots of the lines on reload. SettingsOf turns a device's bus configuration into
 * LineSettings, and Key names a line by its kind and name. ByLine groups devices by that key in
 * the order they first appear. DiffLines compares two configurations line by line for reporting.
 * Reload keeps the workers whose device list is unchanged, makes the rest through MakeLine, stops
 * the leftovers and publishes the new snapshot under the mutex that snapshot() reads.
 */
#include "lines/line_set.h"

#include <algorithm>
#include <map>

namespace {

constexpr int kSerialGapMs = 10;  // well over 3.5 characters at 9600 baud

std::string Quoted(const std::string& name) { return "device \"" + name + "\""; }

LineSettings SettingsOf(const BusConfig& bus, int device_baud) {
  LineSettings line;
  // An empty port means a network line: rtu_tcp, when set, is used instead of tcp and brings RTU
  // framing. The host is everything before the last colon, so a bracketed IPv6 address keeps its
  // inner colons and only loses the brackets.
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
  // The bus's own baud rate comes first, then the device's default, then 9600 when neither is
  // positive.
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
  // The prefix keeps lines of different kinds apart even when their names are the same.
  return (line.rtu_frames ? "rtu-tcp:" : line.tcp() ? "tcp:" : "serial:") + line.name();
}

// The device's own baud rate, the default of its line.
class BaudOf : public ZadeController {
 public:
  static int Of(const ZadeSPDevice& device) { return BaudRate(device); }
};

// The line a device names, known before its plug-in is loaded.
std::string LineKey(const BusConfig& bus) { return Key(SettingsOf(bus, 0)); }

// The devices of each line, in the order the lines first appear.
std::vector<std::pair<std::string, std::vector<DeviceConfig>>> ByLine(const std::vector<DeviceConfig>& devices) {
  std::vector<std::pair<std::string, std::vector<DeviceConfig>>> lines;
  std::map<std::string, std::size_t> at;
  for (const DeviceConfig& d : devices) {
    const std::string key = LineKey(d.bus);
    // emplace keeps the first index for a key, so a line stays where its first device appeared and
    // later devices are appended to it.
    const auto found = at.emplace(key, lines.size());
    if (found.second) lines.emplace_back(key, std::vector<DeviceConfig>());
    lines[found.first->second].second.push_back(d);
  }
  return lines;
}

// A group is never empty, because ByLine creates a group only when adding a device to it.
std::string NameOf(const std::vector<DeviceConfig>& devices) { return SettingsOf(devices.front().bus, 0).name(); }

}  // namespace

LineChanges DiffLines(const std::vector<DeviceConfig>& before, const std::vector<DeviceConfig>& after) {
  const auto old_lines = ByLine(before);
  const auto new_lines = ByLine(after);
  std::map<std::string, const std::vector<DeviceConfig>*> old_by_key;
  // Points into old_lines, which lives until the function returns.
  for (const auto& line : old_lines) old_by_key[line.first] = &line.second;
  LineChanges changes;
  for (const auto& line : new_lines) {
    const auto found = old_by_key.find(line.first);
    if (found == old_by_key.end()) {
      changes.started.push_back(NameOf(line.second));
    } else {
      (*found->second == line.second ? changes.kept : changes.restarted).push_back(NameOf(line.second));
      // Erasing each matched key leaves in old_by_key only the lines that the new configuration
      // dropped.
      old_by_key.erase(found);
    }
  }
  for (const auto& line : old_lines) {
    // Walking old_lines instead of the map lists stopped lines in their old configuration order
    // rather than by key.
    if (old_by_key.count(line.first) != 0) changes.stopped.push_back(NameOf(line.second));
  }
  return changes;
}

const LineSnapshot::Place* LineSnapshot::Find(const std::string& name) const {
  // A linear search; names_ holds the devices grouped line by line.
  for (const auto& entry : names_)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

LineSet::LineSet(const HostConfig& config, PluginLoader& plugins, HistoryWriter& history,
                 std::chrono::steady_clock::duration interval, long polls, const std::vector<Alarm>& active)
    : plugins_(plugins), history_(history), interval_(interval), polls_(polls) {
  Reload(config, active);
}

std::shared_ptr<LineWorker> LineSet::MakeLine(const std::vector<DeviceConfig>& devices,
                                              const std::vector<Alarm>& active) {
  std::shared_ptr<LineWorker> line;
  std::string owner;  // the device that set the line's settings
  for (const DeviceConfig& d : devices) {
    std::unique_ptr<ZadeSPDevice> device(plugins_.Create(d));
    // The device is created before its line settings are known, because its plug-in supplies the
    // default baud rate.
    const LineSettings settings = SettingsOf(d.bus, BaudOf::Of(*device));
    if (!line) {
      line = std::make_shared<LineWorker>(settings, history_);
      owner = d.name;
    } else {
      const LineSettings& have = line->settings();
      // Only the settings the device names in line_keys must match the worker's settings, which
      // the line's first device set.
      const std::map<std::string, bool> agrees{
          {"baud", have.baud == settings.baud},
          {"parity", have.parity == settings.parity},
          {"dataBits", have.data_bits == settings.data_bits},
          {"stopBits", have.stop_bits == settings.stop_bits},
          {"gapMs", have.gap_ms == settings.gap_ms},
          {"backoffMaxMs", have.backoff_max_ms == settings.backoff_max_ms}};
      for (const std::string& given : d.bus.line_keys) {
        if (!agrees.at(given)) {
          throw HostError(Quoted(d.name) + ": shares line " + settings.name() + " with " + Quoted(owner) +
                          " but gives it another \"" + given + "\"");
        }
      }
    }
    // A negative interval_ms falls back to the set-wide interval.
    const auto period = d.interval_ms >= 0 ? std::chrono::milliseconds(d.interval_ms) : interval_;
    // The worker takes the raw pointer; its destructor deletes each slot's device.
    line->Add(device.release(), d, period, polls_, active);
  }
  return line;
}

LineSet::Reloaded LineSet::Reload(const HostConfig& config, const std::vector<Alarm>& active) {
  const std::shared_ptr<const LineSnapshot> before = snapshot();
  Reloaded done;
  // Diffed against config_, the configuration last applied. On the constructor's call config_ is
  // still empty, so every line shows as started.
  done.changes = DiffLines(config_, config.devices);
  std::map<std::string, std::size_t> old_by_key;  // the lines not (yet) kept, by key
  if (before) {
    // Keyed by the first device's bus, since all devices of a line share the same key.
    for (std::size_t i = 0; i < before->lines_.size(); ++i) old_by_key[LineKey(before->configs_[i].front().bus)] = i;
  }
  // Every new worker is made before any old one stops: a device that fails leaves the lines as they are.
  auto next = std::make_shared<LineSnapshot>();
  for (auto& line : ByLine(config.devices)) {
    const auto found = old_by_key.find(line.first);
    std::shared_ptr<LineWorker> worker;
    // A worker is reused only when its devices equal the new ones in order and in every field.
    // Otherwise a fresh worker is made, and the old one stays in old_by_key to be stopped.
    if (found != old_by_key.end() && before->configs_[found->second] == line.second) {
      worker = before->lines_[found->second];
      old_by_key.erase(found);
    } else {
      worker = MakeLine(line.second, active);
      done.started.push_back(worker);
    }
    next->lines_.push_back(worker);
    next->configs_.push_back(std::move(line.second));
  }
  for (std::size_t i = 0; i < next->lines_.size(); ++i) {
    LineWorker* worker = next->lines_[i].get();
    for (std::size_t index = 0; index < next->configs_[i].size(); ++index) {
      next->names_.emplace_back(next->configs_[i][index].name, Place{worker, index});
    }
  }
  // devices_ follows the configuration order, while names_ follows line order.
  for (const DeviceConfig& d : config.devices) next->devices_.push_back(*next->Find(d.name));

  for (const auto& old : old_by_key) {
    // All stops are requested before any join, so the old lines wind down together rather than one
    // after another.
    before->lines_[old.second]->RequestStop();
    done.stopped.push_back(before->lines_[old.second]);
  }
  for (auto& old : done.stopped) old->Join();
  // Until this point readers see the old snapshot, whose shared pointers keep the stopped workers
  // alive.
  Publish(std::move(next));
  // config_ is updated last, so a throw from MakeLine leaves both config_ and the published
  // snapshot unchanged.
  config_ = config.devices;
  return done;
}

void LineSet::Publish(std::shared_ptr<const LineSnapshot> next) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(next);
}

std::shared_ptr<const LineSnapshot> LineSet::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void LineSet::Open() {
  for (auto& line : snapshot()->lines()) line->OpenAtStart();
}

LineOutput ClearAlarmsOfDevicesNotIn(const std::vector<Alarm>& active, const std::vector<DeviceConfig>& devices) {
  // The sink collects lines only for this output. Alarms of devices that are still configured are
  // skipped, because their own lines restore them.
  EventSink sink;
  LineOutput output;
  for (const Alarm& a : active) {
    const bool known = std::any_of(devices.begin(), devices.end(), [&a](const DeviceConfig& d) { return d.name == a.device; });
    if (known) continue;
    EventSink::Line(sink, "alarm_clear")
        .Text("device", a.device)
        .Text("signalId", a.signal_id)
        .Text("name", a.name)
        .Text("kind", a.kind)
        .Real("limit", a.limit)
        .Int("level", a.level)
        .Emit();
    output.alarms.push_back(AlarmChange{false, a});
  }
  output.events = sink.Take();
  return output;
}
