#pragma once

#include <atomic>
#include <cstdint>

// A worker thread's sign of life for the service watchdog: the thread beats as it goes and says while it
// waits by design (for work, or for a time); another thread reads both without a lock. A thread that neither
// beats nor waits between two looks is stuck in a call.
class Heartbeat {
 public:
  void Beat() { beats_.fetch_add(1, std::memory_order_relaxed); }
  void Waiting(bool waiting) {
    Beat();
    waiting_.store(waiting, std::memory_order_relaxed);
  }
  std::uint64_t beats() const { return beats_.load(std::memory_order_relaxed); }
  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> beats_{0};
  std::atomic<bool> waiting_{false};
};
