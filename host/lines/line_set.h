#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "history/history_writer.h"
#include "lines/line_worker.h"
#include "runtime/host_config.h"
#include "runtime/plugin_loader.h"

// The lines and devices at one moment. A reader (the API, the metrics) keeps its copy while it uses the
// workers it names: a reload that stops a worker leaves it alive until no copy holds it.
class LineSnapshot {
 public:
  // A device: its line and its index there.
  struct Place {
    LineWorker* line = nullptr;
    std::size_t index = 0;
  };
  const std::vector<std::shared_ptr<LineWorker>>& lines() const { return lines_; }
  // Configuration order.
  const std::vector<Place>& devices() const { return devices_; }
  const Place* Find(const std::string& name) const;

 private:
  friend class LineSet;
  std::vector<std::shared_ptr<LineWorker>> lines_;
  std::vector<std::vector<DeviceConfig>> configs_;  // per line, its devices as configured
  std::vector<Place> devices_;
  std::vector<std::pair<std::string, Place>> names_;
};

// What a new configuration does to the lines, by line name: a line is changed when its devices, in order,
// are not the same in every field, so a device moved from one line to another changes both.
struct LineChanges {
  std::vector<std::string> kept;
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  std::vector<std::string> restarted;
  bool any() const { return !started.empty() || !stopped.empty() || !restarted.empty(); }
};
LineChanges DiffLines(const std::vector<DeviceConfig>& before, const std::vector<DeviceConfig>& after);

// The "alarm_clear" lines and changes for the stored active alarms of devices the configuration does not
// have: no line would ever clear them. Cleared as for a rule that is gone (no value).
LineOutput ClearAlarmsOfDevicesNotIn(const std::vector<Alarm>& active, const std::vector<DeviceConfig>& devices);

// The configured devices, made by their plug-ins and put on their lines: one worker per line (serial
// port or TCP peer); devices that name the same line share its worker and must agree on its settings.
// Reload is the main thread's; snapshot() may be called from any thread.
class LineSet {
 public:
  using Place = LineSnapshot::Place;

  // Creates and initialises every device; polls < 0: no limit. Throws HostError.
  // active: the alarms stored as active, which the devices take up again.
  LineSet(const HostConfig& config, PluginLoader& plugins, HistoryWriter& history,
          std::chrono::steady_clock::duration interval, long polls, const std::vector<Alarm>& active = {});

  // Opens every line; one that cannot be opened is reported and retried by its worker, while the others
  // are polled.
  void Open();
  std::shared_ptr<const LineSnapshot> snapshot() const;

  // Takes a new configuration: the workers of lines added or changed are made first (a device that cannot
  // be made throws HostError and changes nothing), then those of lines removed or changed are stopped
  // after their exchange in flight and joined, and the new snapshot published. Lines left as they were keep
  // their worker and its thread. The new workers (started) are the caller's to open and start, once it has
  // told what changed, so that nothing of theirs goes out before it. active: as for the constructor, for
  // the devices made anew.
  struct Reloaded {
    LineChanges changes;
    std::vector<std::shared_ptr<LineWorker>> stopped;
    std::vector<std::shared_ptr<LineWorker>> started;
  };
  // A stopped worker is freed (its devices destroyed) by whoever lets go of it last: the caller, or a
  // reader still holding an older snapshot.
  Reloaded Reload(const HostConfig& config, const std::vector<Alarm>& active);

 private:
  // The worker of one line, its devices made and added, not started.
  std::shared_ptr<LineWorker> MakeLine(const std::vector<DeviceConfig>& devices, const std::vector<Alarm>& active);
  void Publish(std::shared_ptr<const LineSnapshot> next);

  PluginLoader& plugins_;
  HistoryWriter& history_;
  std::chrono::steady_clock::duration interval_;
  long polls_;
  std::vector<DeviceConfig> config_;
  mutable std::mutex mutex_;
  std::shared_ptr<const LineSnapshot> current_;  // replaced whole under mutex_
};
