#include "lines/poll_schedule.h"

#include <algorithm>
#include <map>

std::size_t PollSchedule::Add(Clock::duration period, long polls) { return Add(period, polls, Backoff{}); }

std::size_t PollSchedule::Add(Clock::duration period, long polls, Backoff backoff) {
  Entry e;
  e.backoff = backoff;
  e.own = period;
  e.current = period;
  e.polls_left = polls;
  entries_.push_back(e);
  return entries_.size() - 1;
}

void PollSchedule::Start(Clock::time_point begin) {
  // Spread in groups rather than one by one: a line of a hundred sensors polled once a second has no burst
  // of a hundred exchanges whose tail comes late whenever exchanges take longer than in the first, and
  // wakes ten times a second rather than a hundred.
  std::map<Clock::duration, std::vector<Entry*>> by_period;
  for (Entry& e : entries_) {
    if (e.own > Clock::duration::zero()) by_period[e.own].push_back(&e);
  }
  for (auto& [period, group] : by_period) {
    const long steps = static_cast<long>((group.size() + kSpreadGroup - 1) / kSpreadGroup);
    for (std::size_t j = 0; j < group.size(); ++j) {
      group[j]->due = begin + period * static_cast<long>(j / kSpreadGroup) / steps;
    }
  }
}

std::optional<std::size_t> PollSchedule::Next() const {
  // A device that left its last poll unanswered will likely take as long again (a time-out): it goes after
  // the others due before that poll would end, so that its time-out holds up none of them, only the polls
  // due after it. It waits at most that long itself, as their next polls are due a period on.
  std::optional<std::size_t> answering;
  std::optional<std::size_t> silent;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].polls_left == 0) continue;
    std::optional<std::size_t>& first = entries_[i].silent > 0 ? silent : answering;
    if (!first || entries_[i].due < entries_[*first].due) first = i;
  }
  if (!answering || !silent) return answering ? answering : silent;
  const Entry& a = entries_[*answering];
  const Entry& s = entries_[*silent];
  if (a.due <= s.due || a.due < s.due + s.took) return answering;
  return silent;
}

void PollSchedule::Began(std::size_t device, Clock::time_point start) {
  Entry& e = entries_[device];
  if (start - e.due >= e.current) {
    e.base = start;
  } else {
    e.base = e.due;
  }
  e.due = e.base + e.current;
  if (e.polls_left > 0) --e.polls_left;
}

void PollSchedule::Ended(std::size_t device, Outcome outcome, Clock::duration took) {
  Entry& e = entries_[device];
  e.took = took;
  if (outcome == Outcome::kAnswered) {
    e.silent = 0;
    e.current = e.own;
  } else if (outcome == Outcome::kSilent && ++e.silent >= e.backoff.after && e.backoff.after > 0 &&
             e.own > Clock::duration::zero()) {
    e.current = std::min(e.current * 2, std::max(e.own, e.backoff.longest));
  }
  e.due = e.base + e.current;
}
