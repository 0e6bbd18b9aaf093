#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

// When each device of a line is polled. Time is given, never read, so that the schedule runs on any
// clock. A device keeps its period: its next poll is due a period after the last one was due, not after it
// began; one that fell a whole period behind starts anew rather than catching up in a burst. Devices that
// share a period start spread over it in groups of kSpreadGroup.
//
// Back-off: a device that has not answered Backoff::after polls in a row is polled at twice its period,
// then twice that, up to Backoff::longest (or its own period, if longer), and at its own rate again from
// its first answer: on a shared RS-485 line a silent slave otherwise costs a time-out every period, which
// the devices that do answer pay for.
class PollSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSpreadGroup = 10;
  static constexpr int kBackoffAfter = 3;
  static constexpr Clock::duration kBackoffLongest = std::chrono::seconds(60);

  struct Backoff {
    int after = 0;  // polls in a row without an answer; 0: never back off
    Clock::duration longest = kBackoffLongest;
  };

  // How a poll ended. A poll the line could not carry (the line down) says nothing of the device.
  enum class Outcome { kAnswered, kSilent, kLineDown };

  // A device polled every period, polls times (< 0: no limit); its index, in adding order.
  std::size_t Add(Clock::duration period, long polls, Backoff backoff);
  // One that never backs off.
  std::size_t Add(Clock::duration period, long polls);
  // The first polls of the devices with a period, spread from begin. Once, before the first Next.
  void Start(Clock::time_point begin);

  // The device to poll next: the one due first, the first added among equals; but one that left its last
  // poll unanswered after those due before that poll, taking as long again, would end. None once every
  // device has had its polls.
  std::optional<std::size_t> Next() const;
  Clock::time_point due(std::size_t device) const { return entries_[device].due; }
  // The period the device is polled at now: its own, or longer while it backs off.
  Clock::duration period(std::size_t device) const { return entries_[device].current; }
  bool backing_off(std::size_t device) const { return entries_[device].current > entries_[device].own; }
  // Polls in a row it has not answered.
  int silent(std::size_t device) const { return entries_[device].silent; }
  long polls_left(std::size_t device) const { return entries_[device].polls_left; }

  // A poll of the device began at start: its next one is due.
  void Began(std::size_t device, Clock::time_point start);
  // How that poll ended, and how long it took.
  void Ended(std::size_t device, Outcome outcome, Clock::duration took = Clock::duration::zero());

 private:
  struct Entry {
    Clock::duration own{};
    Clock::duration current{};
    Clock::time_point due{};
    Clock::time_point base{};  // what the next poll is due a period after
    long polls_left = -1;
    int silent = 0;  // polls in a row that were not answered
    Clock::duration took{};  // the last poll
    Backoff backoff;
  };
  std::vector<Entry> entries_;
};
