#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "history/history_writer.h"
#include "lines/line_worker.h"
#include "runtime/host_config.h"
#include "runtime/plugin_loader.h"

// The configured devices, made by their plug-ins and put on their lines: one worker per line (serial
// port or TCP peer); devices that name the same line share its worker and must agree on its settings.
class LineSet {
 public:
  // A device: its line and its index there.
  struct Place {
    LineWorker* line = nullptr;
    std::size_t index = 0;
  };

  // Creates and initialises every device; polls < 0: no limit. Throws HostError.
  // active: the alarms stored as active, which the devices take up again.
  LineSet(const HostConfig& config, PluginLoader& plugins, HistoryWriter& history,
          std::chrono::steady_clock::duration interval, long polls, const std::vector<Alarm>& active = {});

  // Opens every line; one that cannot be opened is reported and retried by its worker, while the others
  // are polled.
  void Open();
  const std::vector<std::unique_ptr<LineWorker>>& lines() const { return lines_; }
  // Configuration order.
  const std::vector<Place>& devices() const { return devices_; }
  const Place* Find(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<LineWorker>> lines_;
  std::vector<std::string> owners_;  // per line, the device that set its settings
  std::vector<std::pair<std::string, Place>> names_;
  std::vector<Place> devices_;
};
