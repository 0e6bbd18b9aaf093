/*
 * Keeps the high and low alarm limits of threshold rules for one device. StepAlarm handles each
 * configured limit separately: a limit goes from idle to pending when the value passes it, becomes
 * active once the rule's delay has elapsed, and returns to idle once the value comes back past the
 * hysteresis. Each raise or clear is appended as an AlarmEvent. AlarmRules holds the rules and a
 * state per id, and passes each check to StepAlarm. It restores alarms stored as active, and parks
 * the ones with no matching rule or limit until TakeStale turns them into clears.
 */
#include "lines/alarm_rules.h"

#include <cstdio>
#include <limits>

namespace {

// Indexed like AlarmState::limits: 0 is the high limit, 1 the low one. The text becomes the raised
// alarm's kind, and Restore maps it back to the same index.
const char* const kLimitKinds[2] = {"high", "low"};

}  // namespace

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool StepAlarm(const ThresholdRule& r, const AlarmCheck& c, AlarmState& state, std::vector<AlarmEvent>& events) {
  const double v = c.value;
  bool in_alarm = false;
  for (std::size_t k = 0; k < 2; ++k) {
    if (!(k == 0 ? r.has_high : r.has_low)) continue;
    const double limit = k == 0 ? r.high : r.low;
    const bool past = k == 0 ? v > limit : v < limit;
    // Example: with high 80 and hysteresis 2, a value of 81 is past the limit, 79 is not yet back,
    // and 77.9 is back and clears an active alarm.
    const bool back = k == 0 ? v < limit - r.hysteresis : v > limit + r.hysteresis;
    AlarmState::Limit& l = state.limits[k];
    if (l.active) {
      if (back) {
        l.active = false;
        l.pending = false;
        events.push_back(AlarmEvent{false, l.raised, v});
      }
    } else if (past) {
      if (!l.pending) {
        l.pending = true;
        // since is set only on the first crossing, so the delay counts from when the value first
        // went past. A zero delay raises on that same check.
        l.since = c.now;
      }
      if (c.now - l.since >= std::chrono::duration<double>(r.delay_seconds)) {
        l.pending = false;
        l.active = true;
        l.raised.device = c.device;
        l.raised.signal_id = c.id;
        l.raised.kind = kLimitKinds[k];
        l.raised.name = c.name;
        l.raised.value = v;
        l.raised.limit = limit;
        l.raised.level = r.level;
        l.raised.time = LocalTimeText(c.wall);
        events.push_back(AlarmEvent{true, l.raised, v});
      }
    } else {
      // Dropping back inside the limit before the delay is up cancels the wait, so the next
      // crossing starts the delay anew.
      l.pending = false;
    }
    in_alarm = in_alarm || l.active;
  }
  return in_alarm;
}

void AlarmRules::Restore(const std::string& device, const std::vector<Alarm>& active) {
  for (const Alarm& a : active) {
    if (a.device != device) continue;
    const auto rule = rules_.find(a.signal_id);
    const int k = a.kind == "high" ? 0 : a.kind == "low" ? 1 : -1;
    if (rule == rules_.end() || k < 0 || !(k == 0 ? rule->second.has_high : rule->second.has_low)) {
      stale_.push_back(a);
      continue;
    }
    // Indexing states_ creates the id's state on first use. A restored limit is active and not
    // pending, so it clears only when a value returns past the hysteresis.
    AlarmState::Limit& limit = states_[a.signal_id].limits[static_cast<std::size_t>(k)];
    limit.active = true;
    limit.raised = a;
  }
}

bool AlarmRules::Check(const AlarmCheck& check, std::vector<AlarmEvent>& events) {
  const auto rule = rules_.find(check.id);
  if (rule == rules_.end()) return false;
  return StepAlarm(rule->second, check, states_[check.id], events);
}

void AlarmRules::TakeStale(std::vector<AlarmEvent>& events) {
  for (const Alarm& a : stale_) events.push_back(AlarmEvent{false, a, std::numeric_limits<double>::quiet_NaN()});
  stale_.clear();
}
