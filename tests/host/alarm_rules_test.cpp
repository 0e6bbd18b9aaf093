// The alarm rules as a step: each case feeds one id's values at given times, after the alarms stored as
// active were taken up, and names the changes every value makes.
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lines/alarm_rules.h"

namespace {

using Clock = std::chrono::steady_clock;

// A quiet NaN fed as a reading; the NaN case shows it raises nothing, clears nothing and leaves
// Check returning the state from before it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A missing bound clears its has_high or has_low flag and leaves that limit at 0. The level is
// always 2, which the second test expects on the raised alarm. A delay of 0 lets the first
// crossing raise at once.
ThresholdRule Rule(std::optional<double> high, std::optional<double> low, double hysteresis, double delay = 0) {
  ThresholdRule r;
  r.has_high = high.has_value();
  r.high = high.value_or(0);
  r.has_low = low.has_value();
  r.low = low.value_or(0);
  r.hysteresis = hysteresis;
  r.level = 2;
  r.delay_seconds = delay;
  return r;
}

// An alarm as Restore takes it back, on "room-1" unless changed. The table's cases vary only its
// id, kind, limit and, once, its device.
Alarm Stored(const std::string& id, const std::string& kind, double limit) {
  Alarm a;
  a.device = "room-1";
  a.signal_id = id;
  a.kind = kind;
  a.name = "stored name";
  a.value = 99;
  a.limit = limit;
  a.level = 3;
  a.time = "2026-01-02 03:04:05";
  return a;
}

// "+high 22 (limit 21.7)", "-low 30 (limit 5)", "-high - (limit 60)" for a clear without a value.
std::string Text(const AlarmEvent& e) {
  // The sign follows raised, and a NaN value prints as '-'. That is how the stale clears show,
  // since they carry no reading.
  std::ostringstream out;
  out << (e.raised ? '+' : '-') << e.alarm.kind << ' ';
  if (std::isnan(e.value)) {
    out << '-';
  } else {
    out << e.value;
  }
  out << " (limit " << e.alarm.limit << ")";
  return out.str();
}

// One reading at seconds past t0, the event texts it must give in order, and what Check must
// return for it.
struct Step {
  double seconds;
  double value;
  std::vector<std::string> changes;
  bool in_alarm;
};

// The stale texts are what TakeStale must give right after Restore, before any Check.
struct Case {
  const char* name;
  ThresholdRule rule;
  std::vector<Alarm> stored;
  std::vector<std::string> stale;  // the clears of the first poll
  std::vector<Step> steps;
};

// The only id with a rule in every case.
const std::string kId = "0416102011";

TEST(AlarmRules, StepTable) {
  // In the first case the limit is 21.7 with hysteresis 0.05: 21.7 itself does not raise, 21.9
  // does, 21.66 stays raised as it is above 21.65, and 21.6 clears. In the delay case (3 s), 59 at
  // 2.5 s undoes the crossing, so the one begun at 3 s raises at 6 s, not 5.9 s. The low crossing
  // at 7 s raises at 10 s. With hysteresis 2, a low alarm holds at 6 (below 7) and clears at 30.
  const std::vector<Case> cases = {
      {"raised past the limit, held within the hysteresis, cleared beyond it",
       Rule(21.7, std::nullopt, 0.05),
       {},
       {},
       {{0, 21.7, {}, false},
        {1, 21.9, {"+high 21.9 (limit 21.7)"}, true},
        {2, 22.5, {}, true},
        {3, 21.66, {}, true},
        {4, 21.6, {"-high 21.6 (limit 21.7)"}, false},
        {5, 21.6, {}, false}}},
      {"high and low each on their own, high first",
       Rule(60, 5, 2),
       {},
       {},
       {{0, 70, {"+high 70 (limit 60)"}, true},
        {1, 2, {"-high 2 (limit 60)", "+low 2 (limit 5)"}, true},
        {2, 6, {}, true},
        {3, 30, {"-low 30 (limit 5)"}, false}}},
      {"a crossing must hold for the delay; a return restarts it",
       Rule(60, 5, 2, 3),
       {},
       {},
       {{0, 61, {}, false},
        {2, 62, {}, false},
        {2.5, 59, {}, false},
        {3, 61, {}, false},
        {5.9, 61, {}, false},
        {6, 63, {"+high 63 (limit 60)"}, true},
        {7, 1, {"-high 1 (limit 60)"}, false},
        {10, 1, {"+low 1 (limit 5)"}, true}}},
      {"a NaN neither raises nor clears",
       Rule(60, 5, 2),
       {},
       {},
       {{0, kNaN, {}, false}, {1, 70, {"+high 70 (limit 60)"}, true}, {2, kNaN, {}, true}}},
      {"a restored alarm is not raised again and clears as stored",
       Rule(60, 5, 2),
       {Stored(kId, "high", 60)},
       {},
       {{0, 61, {}, true}, {1, 40, {"-high 40 (limit 60)"}, false}, {2, 61, {"+high 61 (limit 60)"}, true}}},
      {"stored alarms whose rule or limit is gone clear once, without a value; another device's are not ours",
       Rule(60, std::nullopt, 2),
       {Stored(kId, "low", 5), Stored("0416109011", "high", 80), Stored(kId, "sideways", 1),
        [] {
          Alarm a = Stored(kId, "high", 60);
          a.device = "room-2";
          return a;
        }()},
       {"-low - (limit 5)", "-high - (limit 80)", "-sideways - (limit 1)"},
       {{0, 40, {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh rules holding only kId's rule, so no alarm state carries over
    // between cases.
    AlarmRules rules({{kId, c.rule}});
    // Restore comes before TakeStale, since the stale clears are worked out from what was
    // restored.
    rules.Restore("room-1", c.stored);
    std::vector<AlarmEvent> events;
    rules.TakeStale(events);
    std::vector<std::string> stale;
    for (const AlarmEvent& e : events) stale.push_back(Text(e));
    EXPECT_EQ(stale, c.stale);
    events.clear();
    // A second call must give nothing: each stale alarm is cleared once only.
    rules.TakeStale(events);
    EXPECT_TRUE(events.empty()) << "stale alarms cleared twice";

    // Steps are offsets from a fixed t0 rather than the real clock, so the delay boundaries land
    // exactly.
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.seconds) + " s, value " + std::to_string(step.value));
      events.clear();
      // Fractional seconds such as 2.5 and 5.9 are turned into clock ticks.
      const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.seconds));
      // The wall time is 0 here because the table's texts show no time.
      const bool in_alarm = rules.Check({"room-1", kId, "temperature", step.value, now, 0}, events);
      std::vector<std::string> changes;
      for (const AlarmEvent& e : events) changes.push_back(Text(e));
      EXPECT_EQ(changes, step.changes);
      EXPECT_EQ(in_alarm, step.in_alarm);
    }
  }
}

TEST(AlarmRules, ARaisedAlarmCarriesTheCheckAndTheRuleAndItsClearRepeatsIt) {
  AlarmRules rules({{kId, Rule(21.7, std::nullopt, 0.05)}});
  std::vector<AlarmEvent> events;
  // A fixed wall time, so the alarm's time text can be compared with LocalTimeText of the same
  // value.
  const std::time_t wall = 1700000000;
  const auto now = Clock::now();
  // The reading is the float 21.9f. The alarm keeps it widened to double, not the double 21.9.
  ASSERT_TRUE(rules.Check({"room-1", kId, "temperature", 21.9f, now, wall}, events));
  ASSERT_EQ(events.size(), 1u);
  const Alarm a = events[0].alarm;  // a copy: events grows below
  EXPECT_EQ(a.device, "room-1");
  EXPECT_EQ(a.signal_id, kId);
  EXPECT_EQ(a.kind, "high");
  EXPECT_EQ(a.name, "temperature");
  EXPECT_EQ(a.value, static_cast<double>(21.9f));
  EXPECT_EQ(a.limit, 21.7);
  EXPECT_EQ(a.level, 2);
  // The time text is the local time of the wall clock passed in, and 19 characters long.
  EXPECT_EQ(a.time, LocalTimeText(wall));
  EXPECT_EQ(a.time.size(), 19u);

  // The clear names the alarm as it was raised, with the value that cleared it.
  ASSERT_FALSE(rules.Check({"room-1", kId, "renamed", 20, now, wall + 60}, events));
  // The clear is appended to the same vector, so it sits at index 1 behind the raise.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].raised);
  EXPECT_EQ(events[1].value, 20);
  EXPECT_EQ(events[1].alarm.time, a.time);
  // The clear keeps the name from the raise even though this check passes "renamed".
  EXPECT_EQ(events[1].alarm.name, "temperature");

  // An id without a rule changes nothing.
  events.clear();
  // Even a value of 1e9 changes nothing for an id without a rule, and Check returns false.
  EXPECT_FALSE(rules.Check({"room-1", "0416999011", "other", 1e9, now, wall}, events));
  EXPECT_TRUE(events.empty());
}

}  // namespace
