/*
 * Follows each device's readings and alarms, and the uplink's connection, from the event lines.
 * Renders them in the Prometheus text format together with the lines' counters and the optional
 * history, event output, console and uplink figures. FollowedFigures takes batches on the
 * publishing thread through Deliver (raw text) or DeliverLines (lines already classified).
 * Readings and alarms go either through TakeValues, which reads the writer's values in place, or
 * through a full JSON parse into Take. Render reads devices_ and upstream_ under mutex_, and
 * signal ids given after a reload wait in pending_ids_ until a "config" line passes.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/signal_map.h"

namespace {

// As the text format writes numbers, infinities and NaN included.
std::string Number(double value) {
  // NaN and the infinities have no printf form the format reads, so they are spelled out. Finite
  // values keep up to 15 significant digits: 0.25 gives "0.25" and 0.0000001 gives "1e-07".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Writes the HELP and TYPE lines that open a metric family. The help text goes out unescaped, so
// it must hold no line feed.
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

// The reader is made once and reused for every line that TakeText parses, on the publishing thread
// only.
FollowedFigures::FollowedFigures(std::map<std::string, std::map<std::string, std::string>> signal_ids)
    : signal_ids_(std::move(signal_ids)), reader_(Json::CharReaderBuilder().newCharReader()) {}

// Cleared alarms stay in the map with false, so the count walks the map rather than taking its
// size.
long FollowedFigures::Device::active_alarms() const {
  long active = 0;
  for (const auto& a : alarms) active += a.second ? 1 : 0;
  return active;
}

// emplace leaves a key that is already present untouched, so an alarm the bus has already raised
// or cleared keeps its state. The key has the same id/kind form that Take and TakeValues build
// when the event names a kind.
void FollowedFigures::TakeActive(const std::vector<Alarm>& active) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Alarm& a : active) devices_[a.device].alarms.emplace(a.signal_id + "/" + a.kind, true);
}

namespace {

// A reload's event: it comes after every event of the lines it stopped.
constexpr std::string_view kConfig = "{\"event\":\"config\"";

}  // namespace

// Lines are separated by line feeds, and the last may have none. The config check comes first, so
// lines that follow a reload's "config" in the same batch already see the new signal ids. kAlarm
// has no closing quote, so it matches both "alarm" and "alarm_clear"; a line shorter than a prefix
// simply compares unequal.
void FollowedFigures::Deliver(const std::string& lines) {
  // Only these events are parsed: the others are most of the lines.
  static const std::string kReadings = "{\"event\":\"readings\"";
  static const std::string kAlarm = "{\"event\":\"alarm";
  static const std::string kUpstream = "{\"event\":\"upstream\"";
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(at, kConfig.size(), kConfig) == 0) TakeConfig();
    if (lines.compare(at, kReadings.size(), kReadings) == 0 || lines.compare(at, kAlarm.size(), kAlarm) == 0 ||
        lines.compare(at, kUpstream.size(), kUpstream) == 0) {
      TakeText(lines.data() + at, lines.data() + end);
    }
    at = end + 1;
  }
}

// The reload's "config" event has no kind of its own, so it is found by its text. Upstream lines
// always take the JSON path. Readings and alarms try the in-place values first and fall back to a
// parse when TakeValues returns false, for example when the device name holds an escape.
void FollowedFigures::DeliverLines(const EventLines& lines) {
  for (const EventLines::Line& line : lines.lines) {
    if (line.kind == EventKind::kOther && lines.TextOf(line).substr(0, kConfig.size()) == kConfig) TakeConfig();
    if (line.kind != EventKind::kReadings && line.kind != EventKind::kAlarm && line.kind != EventKind::kAlarmClear &&
        line.kind != EventKind::kUpstream) {
      continue;
    }
    if (line.kind != EventKind::kUpstream && TakeValues(lines, line)) continue;
    const std::string_view text = lines.TextOf(line);
    TakeText(text.data(), text.data() + text.size());
  }
}

// A line that does not parse, makes the reader throw, or is not an object is dropped without a
// trace.
void FollowedFigures::TakeText(const char* begin, const char* end) {
  Json::Value event;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader_->parse(begin, end, &event, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed && event.isObject()) Take(event);
}

namespace {

// A string value without escapes, unquoted.
bool PlainString(std::string_view value, std::string_view* text) {
  // The view is returned without unescaping, so any backslash or inner quote refuses it. For
  // example, "pump1" (quotes included) gives pump1.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  *text = value.substr(1, value.size() - 2);
  return text->find_first_of("\\\"") == std::string_view::npos;
}

// A number as the writer puts one; a literal past a double's range (the writer's infinities) as strtod
// reads it.
bool ReadNumber(std::string_view text, double* value) {
  // Only a minus or a digit may start the text, so a sign, a space or a word is refused, and
  // from_chars must consume the whole text. On out-of-range, from_chars leaves value unchanged.
  // The literal is then copied to get a terminating null and read again by strtod, which gives an
  // infinity for 1e999.
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), *value);
  if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size()) {
    const std::string copy(text);
    *value = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The numeric members of a flat object the writer wrote (no spaces; strings, numbers and literals as
// values); false for anything else.
bool FlatNumbers(std::string_view object, std::vector<std::pair<std::string_view, double>>* out) {
  // Names stay views into object, so out is valid only while the line's text lives. Trace for
  // {"a":1,"b":"x","c":null}: "a" reads up to the comma and 1 is taken; "b" is a string, skipped
  // to its closing quote; "c" reads null, which is accepted but not taken. Reaching the brace ends
  // the walk with one pair. A nested object or array as a value fails both tests, so the line goes
  // to the JSON parse.
  out->clear();
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') return false;
  const std::size_t stop = object.size() - 1;
  if (stop == 1) return true;
  for (std::size_t at = 1;;) {
    if (object[at] != '"') return false;
    const std::size_t quote = object.find('"', at + 1);
    if (quote == std::string_view::npos || quote + 1 >= stop || object[quote + 1] != ':') return false;
    const std::string_view name = object.substr(at + 1, quote - at - 1);
    if (name.find('\\') != std::string_view::npos) return false;
    std::size_t end = quote + 2;
    // Each escaped character is stepped over, so an escaped quote does not end the string.
    if (end < stop && object[end] == '"') {
      for (++end; end < stop && object[end] != '"'; ++end) {
        if (object[end] == '\\') ++end;
      }
      if (end >= stop) return false;
      ++end;
    } else {
      while (end < stop && object[end] != ',') ++end;
      const std::string_view value = object.substr(quote + 2, end - quote - 2);
      double number = 0;
      if (ReadNumber(value, &number)) {
        out->emplace_back(name, number);
      } else if (value != "null" && value != "true" && value != "false") {
        return false;
      }
    }
    if (end == stop) return true;
    if (object[end] != ',') return false;
    at = end + 1;
    if (at >= stop) return false;
  }
}

}  // namespace

// device_, name_ and values_ are members reused line after line, so this runs on the publishing
// thread only, and the lock is taken only once the text has been read. For example, an alarm with
// signalId "s1" and kind "high" sets alarms["s1/high"] to true, and its alarm_clear sets it to
// false. Without a kind, the key is just "s1".
bool FollowedFigures::TakeValues(const EventLines& lines, const EventLines::Line& line) {
  std::string_view value;
  std::string_view device;
  if (!lines.Value(line, "device", &value) || !PlainString(value, &device)) return false;
  if (line.kind == EventKind::kReadings) {
    if (!lines.Value(line, "readings", &value) || !FlatNumbers(value, &values_)) return false;
    device_.assign(device);
    std::lock_guard<std::mutex> lock(mutex_);
    Device& state = devices_[device_];
    for (const auto& v : values_) {
      name_.assign(v.first);
      SetReading(state, device_, name_, v.second);
    }
    return true;
  }
  std::string_view id;
  std::string_view limit;
  if (!lines.Value(line, "signalId", &value) || !PlainString(value, &id)) return false;
  const bool has_limit = lines.Value(line, "kind", &value);
  if (has_limit && !PlainString(value, &limit)) return false;
  std::string key(id);
  if (has_limit) key.append(1, '/').append(limit);
  device_.assign(device);
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[device_].alarms[key] = line.kind == EventKind::kAlarm;
  return true;
}

// Runs under mutex_. The signal id is looked up only when a reading is first seen, so a changed
// signal map reaches existing readings only because TakeConfig clears them.
void FollowedFigures::SetReading(Device& state, const std::string& device, const std::string& reading, double value) {
  auto r = state.readings.find(reading);
  if (r == state.readings.end()) {
    r = state.readings.emplace(reading, Reading{}).first;
    const auto ids = signal_ids_.find(device);
    if (ids != signal_ids_.end()) {
      const auto id = ids->second.find(reading);
      if (id != ids->second.end()) r->second.signal_id = id->second;
    }
  }
  r->second.value = value;
}

// The JSON path, with the same effects as TakeValues. An upstream event needs no device. Any other
// event without a string device, or of another kind, changes nothing.
void FollowedFigures::Take(const Json::Value& event) {
  const std::string kind = event["event"].isString() ? event["event"].asString() : "";
  if (kind == "upstream") {
    // Other states ("dropped") leave the connection as it was.
    const std::string state = event["state"].isString() ? event["state"].asString() : "";
    if (state != "connected" && state != "disconnected") return;
    std::lock_guard<std::mutex> lock(mutex_);
    upstream_.told = true;
    upstream_.connected = state == "connected";
    upstream_.reason = event["reason"].isString() ? event["reason"].asString() : "";
    return;
  }
  if (!event["device"].isString()) return;
  const std::string device = event["device"].asString();
  if (kind == "readings") {
    const Json::Value& readings = event["readings"];
    if (!readings.isObject()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Device& state = devices_[device];
    for (auto member = readings.begin(); member != readings.end(); ++member) {
      // Strings, nulls and objects are skipped, as FlatNumbers skips them.
      if (!member->isNumeric()) continue;
      SetReading(state, device, member.name(), member->asDouble());
    }
  } else if (kind == "alarm" || kind == "alarm_clear") {
    // An alarm is one limit ("kind": high or low) of one signal of the device ("signalId").
    const Json::Value& id = event["signalId"];
    if (!id.isString()) return;
    const Json::Value& limit = event["kind"];
    const std::string key = id.asString() + (limit.isString() ? "/" + limit.asString() : "");
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[device].alarms[key] = kind == "alarm";
  }
}

// The whole map is copied under the lock, so Render formats it without holding the lock.
std::map<std::string, FollowedFigures::Device> FollowedFigures::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

FollowedFigures::Upstream FollowedFigures::upstream() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upstream_;
}

namespace {

std::map<std::string, std::map<std::string, std::string>> SignalIdsOf(const LineSnapshot& lines) {
  std::map<std::string, std::map<std::string, std::string>> ids;
  for (const LineSet::Place& place : lines.devices()) {
    ids[place.line->device_name(place.index)] = SignalIds(place.line->data_id(place.index));
  }
  return ids;
}

}  // namespace

// The first map is set directly: no event has come yet, so nothing has to wait for a "config"
// line.
Metrics::Metrics(const LineSet& lines)
    : lines_(lines), followed_(std::make_shared<FollowedFigures>(SignalIdsOf(*lines.snapshot()))) {}

// Only stages the new map. It takes effect when the reload's "config" event passes through the
// bus, so events of stopped lines still queued keep the old ids.
void Metrics::Reloaded() { followed_->SetSignalIds(SignalIdsOf(*lines_.snapshot())); }

// A second call before a "config" line replaces the staged map, and the first is never applied.
void FollowedFigures::SetSignalIds(std::map<std::string, std::map<std::string, std::string>> signal_ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ids_ = std::move(signal_ids);
}

// A "config" line with nothing staged changes nothing. Devices missing from the new map are erased
// along with their alarms. Devices whose map changed, or that had none before, lose their readings
// but keep their alarms. For example, old {p:{t:a}} and new {p:{t:b}} clear p's readings, so p's
// next "readings" line carries signal id b.
void FollowedFigures::TakeConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_ids_) return;
  std::map<std::string, std::map<std::string, std::string>> signal_ids = std::move(*pending_ids_);
  pending_ids_.reset();
  for (auto d = devices_.begin(); d != devices_.end();) {
    const auto now = signal_ids.find(d->first);
    if (now == signal_ids.end()) {
      d = devices_.erase(d);
      continue;
    }
    const auto before = signal_ids_.find(d->first);
    if (before == signal_ids_.end() || before->second != now->second) d->second.readings.clear();
    ++d;
  }
  signal_ids_ = std::move(signal_ids);
}

// Each family writes its head once, then one sample per device or per line, in the snapshot's
// order. Figures are read one by one with no common lock, so one render is not a consistent cut
// across counters.
std::string Metrics::Render() const {
  std::string out;
  // Held while the figures are read: a reload frees no worker this still names.
  const std::shared_ptr<const LineSnapshot> lines = lines_.snapshot();
  const auto& devices = lines->devices();
  const auto labels = [](const LineSet::Place& p) {
    return "device=\"" + PrometheusLabel(p.line->device_name(p.index)) + "\",line=\"" +
           PrometheusLabel(p.line->name()) + "\"";
  };
  // field points to an atomic member of DeviceCounters, so one loop writes all four counter
  // families.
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
  Head(out, "vadid_device_silent_polls", "gauge", "Polls of the device in a row that it did not answer.");
  for (const LineSet::Place& p : devices) {
    out += "vadid_device_silent_polls{" + labels(p) + "} " +
           std::to_string(p.line->counters(p.index).silent.load(std::memory_order_relaxed)) + "\n";
  }
  Head(out, "vadid_device_backing_off", "gauge", "1 while the device is polled less often for not answering.");
  for (const LineSet::Place& p : devices) {
    out += "vadid_device_backing_off{" + labels(p) + "} " +
           (p.line->counters(p.index).backing_off.load(std::memory_order_relaxed) ? "1" : "0") + "\n";
  }
  Head(out, "vadid_device_poll_period_seconds", "gauge", "The period the device is polled at now.");
  for (const LineSet::Place& p : devices) {
    // period_us is in microseconds, so 250000 shows as 0.25.
    out += "vadid_device_poll_period_seconds{" + labels(p) + "} " +
           Number(static_cast<double>(p.line->counters(p.index).period_us.load(std::memory_order_relaxed)) / 1e6) +
           "\n";
  }
  {
    // The followed figures are copied once for both families. Readings are labelled by device name
    // alone, and only devices that have sent some appear. The alarm gauge has a sample for every
    // device of the snapshot, 0 when nothing was followed for it.
    const std::map<std::string, FollowedFigures::Device> followed = followed_->Snapshot();
    Head(out, "vadid_device_reading", "gauge", "The last value of each reading of the device.");
    for (const auto& d : followed) {
      for (const auto& r : d.second.readings) {
        out += "vadid_device_reading{device=\"" + PrometheusLabel(d.first) + "\",reading=\"" +
               PrometheusLabel(r.first) + "\",signal_id=\"" + PrometheusLabel(r.second.signal_id) + "\"} " +
               Number(r.second.value) + "\n";
      }
    }
    Head(out, "vadid_device_alarms_active", "gauge", "Alarms of the device raised and not cleared.");
    for (const LineSet::Place& p : devices) {
      const auto d = followed.find(p.line->device_name(p.index));
      const long active = d == followed.end() ? 0 : d->second.active_alarms();
      out += "vadid_device_alarms_active{" + labels(p) + "} " + std::to_string(active) + "\n";
    }
  }
  // Each bucket holds its own count, and the running sum makes the buckets cumulative. The last
  // bucket is labelled +Inf, so kBounds is read only for the first kBuckets - 1. For example,
  // counts 3, 2, 1 with bounds 0.01 and 0.1 give 3, 5 and 6, and _count is 6.
  Head(out, "vadid_line_exchange_duration_seconds", "histogram", "Modbus exchanges of the line, request to reply or time-out.");
  for (const auto& line : lines->lines()) {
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
  for (const auto& line : lines->lines()) {
    out += "vadid_line_reopen_attempts_total{line=\"" + PrometheusLabel(line->name()) + "\"} " +
           std::to_string(line->line_counters().reopens.load(std::memory_order_relaxed)) + "\n";
  }
  Head(out, "vadid_line_up", "gauge", "1 while the line is open.");
  for (const auto& line : lines->lines()) {
    out += "vadid_line_up{line=\"" + PrometheusLabel(line->name()) + "\"} " + (line->up() ? "1" : "0") + "\n";
  }
  // Each of these sections appears only when its Set call gave an object.
  if (history_ != nullptr) {
    const HistoryWriter::Totals totals = history_->totals();
    Head(out, "vadid_history_rows_total", "counter", "Rows stored in the history.");
    out += "vadid_history_rows_total " + std::to_string(totals.rows) + "\n";
    Head(out, "vadid_history_row_errors_total", "counter", "Rows the history could not store.");
    out += "vadid_history_row_errors_total " + std::to_string(totals.errors) + "\n";
    Head(out, "vadid_history_commits_total", "counter", "Transactions that stored rows, each synced to disk.");
    out += "vadid_history_commits_total " + std::to_string(totals.commits) + "\n";
    Head(out, "vadid_history_rows_dropped_total", "counter",
         "Rows dropped unstored, oldest first, while the file could not take rows for longer than the queue holds.");
    out += "vadid_history_rows_dropped_total " + std::to_string(totals.dropped) + "\n";
    Head(out, "vadid_history_rows_deleted_total", "counter", "Rows retention deleted (keepDays, maxMB).");
    out += "vadid_history_rows_deleted_total " + std::to_string(totals.deleted) + "\n";
    Head(out, "vadid_history_fault", "gauge", "1 while rows wait for the file to take them.");
    out += std::string("vadid_history_fault ") + (totals.fault ? "1" : "0") + "\n";
    Head(out, "vadid_history_queued_bytes", "gauge", "Bytes of rounds waiting to be stored.");
    out += "vadid_history_queued_bytes " + std::to_string(totals.queued_bytes) + "\n";
  }
  if (event_output_ != nullptr) {
    Head(out, "vadid_events_dropped_lines_total", "counter",
         "Event lines dropped because standard output did not take them (a stalled reader or a closed output).");
    out += "vadid_events_dropped_lines_total " + std::to_string(event_output_->dropped()) + "\n";
  }
  if (console_ != nullptr) {
    Head(out, "vadid_console_dropped_lines_total", "counter",
         "Console lines dropped: the plug-ins' (standard error not taking them, --plugin-console off, a file "
         "that cannot be written) and devhost's own messages (standard error not taking them).");
    out += "vadid_console_dropped_lines_total{source=\"plugins\"} " + std::to_string(console_->plugin_dropped()) + "\n";
    out += "vadid_console_dropped_lines_total{source=\"devhost\"} " + std::to_string(console_->own_dropped()) + "\n";
  }
  if (uplink_ != nullptr) {
    Head(out, "vadid_upstream_backlog_messages", "gauge", "Messages stored and not yet acknowledged upstream.");
    out += "vadid_upstream_backlog_messages " + std::to_string(uplink_->backlog()) + "\n";
    Head(out, "vadid_upstream_deliveries_total", "counter", "Messages acknowledged upstream.");
    out += "vadid_upstream_deliveries_total " + std::to_string(uplink_->deliveries()) + "\n";
    Head(out, "vadid_upstream_unparsable_total", "counter", "Outbox entries deleted unsent: not JSON objects.");
    out += "vadid_upstream_unparsable_total " + std::to_string(uplink_->unparsable()) + "\n";
  }
  return out;
}
