#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/reader.h>

#include "events/event_bus.h"
#include "lines/line_set.h"

// The uplink's figures, for the metrics. The uplink itself is not part of this host yet: whatever implements
// it hands an instance to Metrics::SetUplink, and its figures show as vadid_upstream_*.
class UplinkFigures {
 public:
  virtual ~UplinkFigures() = default;
  virtual long backlog() const = 0;     // records stored and not yet acknowledged by the broker
  virtual long deliveries() const = 0;  // messages the broker acknowledged
};

// The host's figures in the Prometheus text format. Counters are the lines' own atomics, read without a
// lock the lines take; the last readings and the active alarms are followed on the event bus, on the
// publishing thread, under a lock of this object's own.
class Metrics : public EventConsumer {
 public:
  explicit Metrics(const LineSet& lines);
  // Before anything renders; the uplink outlives this object.
  void SetUplink(const UplinkFigures* uplink) { uplink_ = uplink; }

  void Deliver(const std::string& lines) override;
  void Close() override {}
  std::string Render() const;

 private:
  struct Reading {
    std::string signal_id;  // from the device's signal map; empty when it has none for the reading
    double value = 0;
  };
  struct DeviceState {
    std::map<std::string, Reading> readings;  // by reading name
    std::map<std::string, bool> alarms;       // by alarm id: active
  };
  void Take(const Json::Value& event);

  const LineSet& lines_;
  const UplinkFigures* uplink_ = nullptr;
  // Per device: reading name to signal id, from the plug-in's ini/DATAID.yaml "AI" map.
  std::map<std::string, std::map<std::string, std::string>> signal_ids_;
  std::unique_ptr<Json::CharReader> reader_;  // the publishing thread's
  mutable std::mutex mutex_;
  std::map<std::string, DeviceState> devices_;
};

// A label value with backslash, double quote and line feed escaped.
std::string PrometheusLabel(const std::string& value);
