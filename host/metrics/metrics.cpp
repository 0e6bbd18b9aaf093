#include "metrics/metrics.h"

#include <sys/stat.h>

#include <cstdio>

#include <yaml-cpp/yaml.h>

namespace {

// The readings' signal ids as the plug-in maps them: "AI" of ./ini/DATAID.yaml (or ./ini/unicom/), reading
// name to "SIGNAL_ID,SIGNAL NAME". Nothing when there is no such regular file or it does not parse.
std::map<std::string, std::string> SignalIds(std::uint32_t data_id) {
  std::map<std::string, std::string> ids;
  for (const char* dir : {"./ini/", "./ini/unicom/"}) {
    const std::string file = dir + std::to_string(data_id) + ".yaml";
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return ids;
    try {
      const YAML::Node ai = YAML::LoadFile(file)["AI"];
      if (!ai.IsMap()) return ids;
      for (auto entry = ai.begin(); entry != ai.end(); ++entry) {
        const std::string value = entry->second.as<std::string>();
        ids[entry->first.as<std::string>()] = value.substr(0, value.find(','));
      }
    } catch (const std::exception&) {
      ids.clear();
    }
    return ids;
  }
  return ids;
}

std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

void Head(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

std::string PrometheusLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Metrics::Metrics(const LineSet& lines) : lines_(lines), reader_(Json::CharReaderBuilder().newCharReader()) {
  for (const LineSet::Place& place : lines_.devices()) {
    signal_ids_[place.line->device_name(place.index)] = SignalIds(place.line->data_id(place.index));
  }
}

void Metrics::Deliver(const std::string& lines) {
  static const std::string kReadings = "{\"event\":\"readings\"";
  static const std::string kAlarm = "{\"event\":\"alarm";
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(at, kReadings.size(), kReadings) == 0 || lines.compare(at, kAlarm.size(), kAlarm) == 0) {
      Json::Value event;
      std::string errors;
      if (reader_->parse(lines.data() + at, lines.data() + end, &event, &errors) && event.isObject()) Take(event);
    }
    at = end + 1;
  }
}

void Metrics::Take(const Json::Value& event) {
  const std::string kind = event["event"].asString();
  if (!event["device"].isString()) return;
  const std::string device = event["device"].asString();
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceState& state = devices_[device];
  if (kind == "readings") {
    const Json::Value& readings = event["readings"];
    if (!readings.isObject()) return;
    const auto& ids = signal_ids_[device];
    for (auto member = readings.begin(); member != readings.end(); ++member) {
      if (!member->isNumeric()) continue;
      Reading& r = state.readings[member.name()];
      r.value = member->asDouble();
      const auto id = ids.find(member.name());
      r.signal_id = id == ids.end() ? "" : id->second;
    }
  } else if (kind == "alarm" || kind == "alarm_clear") {
    // An alarm is one signal of the device; its id as the alarm events give it.
    const Json::Value& id = event.isMember("signalId") ? event["signalId"] : event["id"];
    state.alarms[id.isString() ? id.asString() : id.toStyledString()] = kind == "alarm";
  }
}

std::string Metrics::Render() const {
  std::string out;
  const auto& devices = lines_.devices();
  const auto labels = [](const LineSet::Place& p) {
    return "device=\"" + PrometheusLabel(p.line->device_name(p.index)) + "\",line=\"" +
           PrometheusLabel(p.line->name()) + "\"";
  };
  struct Counter {
    const char* name;
    const char* help;
    const std::atomic<long> DeviceCounters::*field;
  };
  static const Counter kCounters[] = {
      {"vadid_device_polls_total", "Polls of the device, answered or not.", &DeviceCounters::polls},
      {"vadid_device_rounds_total", "Polls that completed with a record.", &DeviceCounters::rounds},
      {"vadid_device_errors_total", "Errors of the device (the \"error\" events).", &DeviceCounters::errors},
      {"vadid_device_ao_reports_total", "AO reports of the device.", &DeviceCounters::reports},
  };
  for (const Counter& c : kCounters) {
    Head(out, c.name, "counter", c.help);
    for (const LineSet::Place& p : devices) {
      const long value = (p.line->counters(p.index).*c.field).load(std::memory_order_relaxed);
      out += std::string(c.name) + "{" + labels(p) + "} " + std::to_string(value) + "\n";
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Head(out, "vadid_device_reading", "gauge", "The last value of each reading of the device.");
    for (const auto& d : devices_) {
      for (const auto& r : d.second.readings) {
        out += "vadid_device_reading{device=\"" + PrometheusLabel(d.first) + "\",reading=\"" +
               PrometheusLabel(r.first) + "\",signal_id=\"" + PrometheusLabel(r.second.signal_id) + "\"} " +
               Number(r.second.value) + "\n";
      }
    }
    Head(out, "vadid_device_alarms_active", "gauge", "Alarms of the device raised and not cleared.");
    for (const LineSet::Place& p : devices) {
      long active = 0;
      const auto d = devices_.find(p.line->device_name(p.index));
      if (d != devices_.end()) {
        for (const auto& a : d->second.alarms) active += a.second ? 1 : 0;
      }
      out += "vadid_device_alarms_active{" + labels(p) + "} " + std::to_string(active) + "\n";
    }
  }
  Head(out, "vadid_line_exchange_duration_seconds", "histogram", "Modbus exchanges of the line, request to reply or time-out.");
  for (const auto& line : lines_.lines()) {
    const LineCounters& c = line->line_counters();
    const std::string name = "line=\"" + PrometheusLabel(line->name()) + "\"";
    long cumulative = 0;
    for (std::size_t i = 0; i < LineCounters::kBuckets; ++i) {
      cumulative += c.buckets[i].load(std::memory_order_relaxed);
      const std::string le = i + 1 < LineCounters::kBuckets ? Number(LineCounters::kBounds[i]) : "+Inf";
      out += "vadid_line_exchange_duration_seconds_bucket{" + name + ",le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += "vadid_line_exchange_duration_seconds_sum{" + name + "} " +
           Number(static_cast<double>(c.duration_us.load(std::memory_order_relaxed)) / 1e6) + "\n";
    out += "vadid_line_exchange_duration_seconds_count{" + name + "} " + std::to_string(cumulative) + "\n";
  }
  Head(out, "vadid_line_reopen_attempts_total", "counter", "Attempts to reopen the line after it was lost.");
  for (const auto& line : lines_.lines()) {
    out += "vadid_line_reopen_attempts_total{line=\"" + PrometheusLabel(line->name()) + "\"} " +
           std::to_string(line->line_counters().reopens.load(std::memory_order_relaxed)) + "\n";
  }
  if (uplink_ != nullptr) {
    Head(out, "vadid_upstream_backlog_records", "gauge", "Records stored and not yet acknowledged upstream.");
    out += "vadid_upstream_backlog_records " + std::to_string(uplink_->backlog()) + "\n";
    Head(out, "vadid_upstream_deliveries_total", "counter", "Messages acknowledged upstream.");
    out += "vadid_upstream_deliveries_total " + std::to_string(uplink_->deliveries()) + "\n";
  }
  return out;
}
