#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "common/console.h"
#include "events/event_bus.h"
#include "history/history_writer.h"
#include "lines/line_set.h"

// The uplink's figures, for the metrics: the uplink hands itself to Metrics::SetUplink, and its figures show as
// vadid_upstream_*.
class UplinkFigures {
 public:
  virtual ~UplinkFigures() = default;
  virtual long backlog() const = 0;     // messages stored and not yet acknowledged by the broker
  virtual long deliveries() const = 0;  // messages the broker acknowledged
  virtual long unparsable() const = 0;  // outbox entries deleted unsent: no payload could be made of them
};

// What the metrics take from the event lines: each device's last readings and its alarms. Fed by the bus
// on the publishing thread; read from any thread. The values are taken where the lines' writer put them;
// a line it knows nothing of is read as JSON. Lines that are not JSON objects of the expected shape are
// passed over.
class FollowedFigures : public EventConsumer {
 public:
  struct Reading {
    std::string signal_id;  // from the device's signal map; empty when it has none for the reading
    double value = 0;
  };
  struct Device {
    std::map<std::string, Reading> readings;  // by reading name
    std::map<std::string, bool> alarms;       // by alarm id: active
    long active_alarms() const;
  };
  // The uplink's connection as its last "upstream" event told it.
  struct Upstream {
    bool told = false;  // an "upstream" event came
    bool connected = false;
    std::string reason;  // why it is not connected
  };
  // Per device: reading name to signal id.
  explicit FollowedFigures(std::map<std::string, std::map<std::string, std::string>> signal_ids = {});

  // The alarms the history kept as active when the host started: counted until their "alarm_clear", since
  // no second "alarm" comes for them. Before the bus delivers; an event already taken stands.
  void TakeActive(const std::vector<Alarm>& active);
  // After a reload, the devices as they are now, taken when its "config" event comes by, after the last
  // events of the lines it stopped: a device gone is forgotten, one whose signal map changed starts its
  // readings afresh.
  void SetSignalIds(std::map<std::string, std::map<std::string, std::string>> signal_ids);
  void Deliver(const std::string& lines) override;
  void DeliverLines(const EventLines& lines) override;
  void Close() override {}
  std::map<std::string, Device> Snapshot() const;
  Upstream upstream() const;

 private:
  void Take(const Json::Value& event);
  void TakeText(const char* begin, const char* end);
  // From the values the writer placed; false when they are not of the plain shape this reads.
  bool TakeValues(const EventLines& lines, const EventLines::Line& line);
  void SetReading(Device& device, const std::string& device_name, const std::string& reading, double value);

  void TakeConfig();
  std::map<std::string, std::map<std::string, std::string>> signal_ids_;  // under mutex_
  std::optional<std::map<std::string, std::map<std::string, std::string>>> pending_ids_;  // under mutex_
  std::unique_ptr<Json::CharReader> reader_;  // the publishing thread's
  // The publishing thread's.
  std::vector<std::pair<std::string_view, double>> values_;
  std::string device_;
  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  Upstream upstream_;
};

// The host's figures in the Prometheus text format. Counters are the lines' own atomics, read without a
// lock the lines take; the last readings and the active alarms are followed on the event bus, on the
// publishing thread, under a lock of this object's own.
class Metrics {
 public:
  // Reads each device's signal map (ini/DATAID.yaml, as the plug-in finds it from the working folder).
  explicit Metrics(const LineSet& lines);
  // Before anything renders; the uplink outlives this object.
  void SetUplink(const UplinkFigures* uplink) { uplink_ = uplink; }
  // Before anything renders, when the history is kept; the writer outlives this object.
  void SetHistory(const HistoryWriter* history) { history_ = history; }
  // Before anything renders; the writer outlives this object.
  void SetEventOutput(const JsonLinesWriter* output) { event_output_ = output; }
  // Before anything renders; the console outlives this object.
  void SetConsole(const ConsoleDrain* console) { console_ = console; }
  // To be subscribed to the event bus.
  const std::shared_ptr<FollowedFigures>& followed() const { return followed_; }
  // After a reload: follows the devices as they are now.
  void Reloaded();
  const UplinkFigures* uplink() const { return uplink_; }
  std::string Render() const;

 private:
  const LineSet& lines_;
  const UplinkFigures* uplink_ = nullptr;
  const HistoryWriter* history_ = nullptr;
  const JsonLinesWriter* event_output_ = nullptr;
  const ConsoleDrain* console_ = nullptr;
  std::shared_ptr<FollowedFigures> followed_;
};

// A label value with backslash, double quote and line feed escaped.
std::string PrometheusLabel(const std::string& value);
