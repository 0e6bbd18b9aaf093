// The poll schedule on synthetic time: fixed rate, the spread of a period's devices, no burst after a
// stall, the poll limit, and the back-off for a device that does not answer.
#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "lines/poll_schedule.h"

namespace {

using namespace std::chrono_literals;
using Clock = PollSchedule::Clock;
using ms = std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + 1000s;
using Outcome = PollSchedule::Outcome;
// The back-off that suits an RS-485 line, devhost's default.
const PollSchedule::Backoff kRs485{PollSchedule::kBackoffAfter, PollSchedule::kBackoffLongest};

long At(Clock::time_point t) { return static_cast<long>(std::chrono::duration_cast<ms>(t - t0).count()); }

// Runs the schedule as the line's worker does, one poll at a time: each poll begins when it is due (or
// when the one before ended, if later) and takes took(device, n) of the line's time.
struct Line {
  explicit Line(PollSchedule& s) : schedule(s) {}
  PollSchedule& schedule;
  std::function<Clock::duration(std::size_t, int)> took = [](std::size_t, int) { return Clock::duration(1ms); };
  std::function<Outcome(std::size_t, int)> outcome = [](std::size_t, int) { return Outcome::kAnswered; };
  Clock::time_point now = t0;
  std::vector<std::vector<long>> starts;  // per device, its polls' start, in ms from t0

  void Polls(int total) {
    for (int i = 0; i < total; ++i) {
      const auto next = schedule.Next();
      if (!next) return;
      const std::size_t d = *next;
      if (starts.size() <= d) starts.resize(d + 1);
      const int n = static_cast<int>(starts[d].size());
      now = std::max(now, schedule.due(d));
      schedule.Began(d, now);
      starts[d].push_back(At(now));
      const Clock::duration poll = took(d, n);
      now += poll;
      schedule.Ended(d, outcome(d, n), poll);
    }
  }
};

TEST(PollSchedule, KeepsItsRateWhenPollsTakeTimeOrStartLate) {
  PollSchedule schedule;
  schedule.Add(100ms, -1);
  schedule.Start(t0);
  Line run(schedule);
  // The third poll takes 160 ms: the fourth starts late, and the fifth is back on the grid.
  run.took = [](std::size_t, int n) { return n == 2 ? Clock::duration(160ms) : Clock::duration(30ms); };
  run.Polls(6);
  EXPECT_EQ(run.starts[0], (std::vector<long>{0, 100, 200, 360, 400, 500}));
}

TEST(PollSchedule, StartsAnewAfterFallingAWholePeriodBehindRatherThanCatchingUp) {
  PollSchedule schedule;
  schedule.Add(100ms, -1);
  schedule.Start(t0);
  Line run(schedule);
  run.took = [](std::size_t, int n) { return n == 1 ? Clock::duration(350ms) : Clock::duration(10ms); };
  run.Polls(5);
  // The poll at 100 ran until 450: no polls at 450, 460, 470 to make up for 200, 300, 400.
  EXPECT_EQ(run.starts[0], (std::vector<long>{0, 100, 450, 550, 650}));
}

TEST(PollSchedule, SpreadsDevicesOfAPeriodInGroupsOfTen) {
  PollSchedule schedule;
  for (int i = 0; i < 25; ++i) schedule.Add(900ms, 1);
  schedule.Add(200ms, 1);                     // a period of its own: at once
  schedule.Add(Clock::duration::zero(), 1);  // no period: never waits
  schedule.Start(t0);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(At(schedule.due(i)), static_cast<long>(i / 10) * 300) << "device " << i;
  }
  EXPECT_EQ(At(schedule.due(25)), 0);
  EXPECT_LT(schedule.due(26), t0);
  EXPECT_EQ(schedule.Next(), std::optional<std::size_t>(26));
}

TEST(PollSchedule, TakesTheFirstAddedAmongEqualsAndStopsAtEachDevicesPollLimit) {
  PollSchedule schedule;
  schedule.Add(100ms, 2);
  schedule.Add(100ms, 3);
  schedule.Add(100ms, 0);  // no polls at all
  schedule.Start(t0);
  Line run(schedule);
  run.Polls(100);
  ASSERT_EQ(run.starts.size(), 2u);
  EXPECT_EQ(run.starts[0], (std::vector<long>{0, 100}));
  EXPECT_EQ(run.starts[1], (std::vector<long>{1, 101, 200}));
  EXPECT_FALSE(schedule.Next().has_value());
}

TEST(PollSchedule, BacksOffASilentDeviceAndReturnsToItsRateAtItsFirstAnswer) {
  PollSchedule schedule;
  schedule.Add(1s, -1, kRs485);
  schedule.Add(1s, -1, kRs485);  // answers every time: keeps its rate throughout
  schedule.Start(t0);
  Line run(schedule);
  // Device 0 answers none of its first eight polls, then answers.
  run.outcome = [](std::size_t d, int n) { return d == 1 || n >= 8 ? Outcome::kAnswered : Outcome::kSilent; };
  run.Polls(300);
  ASSERT_GE(run.starts[0].size(), 11u);
  const std::vector<long> silent(run.starts[0].begin(), run.starts[0].begin() + 11);
  // Three misses at its own rate, then 2, 4, 8, 16, 32, 60 (the longest) s apart, each after the poll of
  // device 1 due with it; the ninth poll is answered, and the tenth comes first again, a second after it.
  EXPECT_EQ(silent, (std::vector<long>{0, 1001, 2001, 4001, 8001, 16001, 32001, 64001, 124001, 125000, 126000}));
  // Its second's poll, never pushed out of it by the silent one.
  for (std::size_t i = 0; i < run.starts[1].size(); ++i) {
    EXPECT_EQ(run.starts[1][i] / 1000, static_cast<long>(i)) << "poll " << i;
  }
}

// Ten devices due together every second, the fifth silent with a 1 s time-out: polled after the others
// due before its poll would end, it holds up their next round by no more than their own polls took, never
// by its time-out, and keeps its back-off's pace.
TEST(PollSchedule, ASilentDeviceGoesAfterTheOthersDueBeforeItsPollWouldEnd) {
  PollSchedule schedule;
  for (int i = 0; i < 10; ++i) schedule.Add(1s, -1, kRs485);
  schedule.Start(t0);
  Line run(schedule);
  constexpr std::size_t kSilent = 4;
  run.took = [](std::size_t d, int) { return d == kSilent ? Clock::duration(1000ms) : Clock::duration(20ms); };
  run.outcome = [](std::size_t d, int) { return d == kSilent ? Outcome::kSilent : Outcome::kAnswered; };
  run.Polls(1000);

  const std::vector<long>& silent = run.starts[kSilent];
  ASSERT_GE(silent.size(), 7u);
  long period = 1000;
  for (std::size_t n = 1; n < silent.size(); ++n) {
    if (static_cast<int>(n) >= kRs485.after) period *= 2;
    EXPECT_LE(silent[n] - silent[n - 1], period + 1000 + 9 * 20) << "silent poll " << n;
  }
  for (std::size_t d = 0; d < 10; ++d) {
    if (d == kSilent) continue;
    // Once its first poll has shown it silent (that one holds up those after it), every other poll begins
    // late by at most the others' polls of a round or two; a time-out would make it 1000 or more.
    for (std::size_t n = 2; n < run.starts[d].size(); ++n) {
      const long late = run.starts[d][n] - run.starts[d][n - 1] - 1000;
      EXPECT_LE(late, 2 * 9 * 20) << "device " << d << ", poll " << n;
    }
  }
}

TEST(PollSchedule, BacksOffOnlyWhenAskedAndNeverBelowADevicesOwnPeriod) {
  PollSchedule off;
  off.Add(1s, -1);
  off.Start(t0);
  Line plain(off);
  plain.outcome = [](std::size_t, int) { return Outcome::kSilent; };
  plain.Polls(6);
  EXPECT_EQ(plain.starts[0], (std::vector<long>{0, 1000, 2000, 3000, 4000, 5000}));

  PollSchedule slow;
  slow.Add(90s, -1, kRs485);  // longer than the longest back-off
  slow.Start(t0);
  Line run(slow);
  run.outcome = [](std::size_t, int) { return Outcome::kSilent; };
  run.Polls(5);
  EXPECT_EQ(run.starts[0], (std::vector<long>{0, 90000, 180000, 270000, 360000}));
}

// What a line's configuration sets: after how many misses, and up to what, a device backs off; polls its
// line could not carry count neither as misses nor as answers; and the state shown while it backs off.
TEST(PollSchedule, BacksOffAsConfiguredAndOnlyForTheDevicesOwnSilence) {
  const Outcome S = Outcome::kSilent;
  const Outcome A = Outcome::kAnswered;
  const Outcome D = Outcome::kLineDown;
  const struct {
    const char* name;
    PollSchedule::Backoff backoff;
    std::vector<Outcome> outcomes;  // of its polls in turn; answered after them
    std::vector<long> starts;
  } cases[] = {
      {"after one miss, up to 5 s", {1, 5s}, {S, S, S, S, S}, {0, 2000, 6000, 11000, 16000, 21000}},
      {"after two misses, up to 3 s", {2, 3s}, {S, S, S, S}, {0, 1000, 3000, 6000, 9000, 10000}},
      {"never", {0, 60s}, {S, S, S, S}, {0, 1000, 2000, 3000, 4000, 5000}},
      {"the line down between misses", {2, 60s}, {S, D, D, S, S}, {0, 1000, 2000, 3000, 5000, 9000}},
      {"an answer starts the count anew", {2, 60s}, {S, A, S, S, A}, {0, 1000, 2000, 3000, 5000, 6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollSchedule schedule;
    schedule.Add(1s, static_cast<long>(c.starts.size()), c.backoff);
    schedule.Start(t0);
    Line run(schedule);
    const std::vector<Outcome> outcomes = c.outcomes;
    run.outcome = [&](std::size_t, int n) { return n < static_cast<int>(outcomes.size()) ? outcomes[n] : A; };
    run.Polls(100);
    EXPECT_EQ(run.starts[0], c.starts);
  }

  PollSchedule schedule;
  schedule.Add(1s, -1, {2, 60s});
  schedule.Start(t0);
  const std::vector<std::pair<Outcome, bool>> steps = {{S, false}, {S, true}, {D, true}, {S, true}, {A, false}};
  int silent = 0;
  for (const auto& [outcome, backing_off] : steps) {
    schedule.Began(0, schedule.due(0));
    schedule.Ended(0, outcome);
    silent = outcome == A ? 0 : silent + (outcome == S ? 1 : 0);
    EXPECT_EQ(schedule.backing_off(0), backing_off);
    EXPECT_EQ(schedule.silent(0), silent);
  }
}

}  // namespace
