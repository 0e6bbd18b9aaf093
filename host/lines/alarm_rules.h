#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "history/history.h"
#include "runtime/host_config.h"

// The alarm state of one signal id: [0] its high limit, [1] its low one, each on its own.
struct AlarmState {
  struct Limit {
    bool active = false;
    bool pending = false;  // crossed, waiting out the rule's delay
    std::chrono::steady_clock::time_point since{};
    Alarm raised;  // while active
  };
  std::array<Limit, 2> limits;
};

// A change to announce. value is NaN for the clear of an alarm whose rule is gone.
struct AlarmEvent {
  bool raised = true;
  Alarm alarm;
  double value = 0;
};

// What a checked value does to an id's alarms.
struct AlarmCheck {
  const std::string& device;
  const std::string& id;
  const std::string& name;  // the signal's, as the device checks it
  double value;
  std::chrono::steady_clock::time_point now;  // for the rule's delay
  std::time_t wall;                           // when an alarm raised now is said to be raised
};

// The step of the alarm rules: the new state of the id's limits and the changes, high before low, appended
// to events. True while either limit is in alarm. A limit is past when the value goes beyond it, back when
// the value returns by more than the hysteresis; a NaN is neither.
bool StepAlarm(const ThresholdRule& rule, const AlarmCheck& check, AlarmState& state, std::vector<AlarmEvent>& events);

// The rules and alarm states of one device.
class AlarmRules {
 public:
  AlarmRules() = default;
  explicit AlarmRules(std::map<std::string, ThresholdRule> rules) : rules_(std::move(rules)) {}

  // Takes up the device's alarms stored as active: raised already where their rule and limit still
  // exist; cleared on the first poll (TakeStale) where they do not.
  void Restore(const std::string& device, const std::vector<Alarm>& active);
  // An unknown id: false, and nothing changes.
  bool Check(const AlarmCheck& check, std::vector<AlarmEvent>& events);
  // The clears of the stored alarms that no rule covers any more, once.
  void TakeStale(std::vector<AlarmEvent>& events);

 private:
  std::map<std::string, ThresholdRule> rules_;
  std::map<std::string, AlarmState> states_;
  std::vector<Alarm> stale_;
};

// Local time as the events and the history have it: "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::time_t t);
