#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/events.h"

// Where finished event lines go: every consumer gets every chunk of whole lines, in the order published.
// One thread publishes (the history writer); consumers come and go from any thread.
class EventConsumer {
 public:
  virtual ~EventConsumer() = default;
  // Called on the publishing thread; must not block for long.
  virtual void Deliver(const std::string& lines) = 0;
  // The same lines with what their writer knew of them; a consumer that wants more than the text takes
  // them here.
  virtual void DeliverLines(const EventLines& lines) { Deliver(lines.text); }
  // No more lines will come.
  virtual void Close() = 0;
};

class EventBus {
 public:
  void Subscribe(std::shared_ptr<EventConsumer> consumer);
  void Unsubscribe(const EventConsumer* consumer);
  void Publish(const EventLines& lines);
  // Closes every consumer; later subscribers are closed at once.
  void Close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventConsumer>> consumers_;
  bool closed_ = false;
};

// The JSON lines on standard output, written from a thread of their own so that the reader of the pipe
// holds up nobody: at most kMaxQueued bytes of lines wait for it. Lines that do not fit, and every line
// once the output is closed (EPIPE), are dropped and counted; dropping waits for the queue to drain
// before it takes lines again, so each gap in the output is one run of dropped lines. When dropping
// starts and when it ends the writer says so, one line each, on report_fd.
class JsonLinesWriter : public EventConsumer {
 public:
  static constexpr std::size_t kMaxQueued = std::size_t{4} << 20;
  // How long Close waits for an output that takes nothing.
  static constexpr std::chrono::milliseconds kStallLimit{500};

  // Writes to fd, which may block (it is polled first); it must not be shared with other writers.
  JsonLinesWriter(int fd, int report_fd);
  ~JsonLinesWriter() override;
  void Start();
  // Never blocks on the output.
  void Deliver(const std::string& lines) override;
  // Writes what is queued as long as the output takes some of it every kStallLimit, then ends the thread;
  // what is left is dropped.
  void Close() override { Stop(std::chrono::steady_clock::time_point::max()); }
  // As Close, giving up at by at the latest.
  void Stop(std::chrono::steady_clock::time_point by);
  // Lines dropped so far.
  long dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  enum class Output { kTaking, kFull, kGone };
  void Run();
  // What of [data, data + size) the output takes within wait; -1 once it is gone.
  long WriteSome(const char* data, std::size_t size, std::chrono::milliseconds wait) const;
  // Counts the lines of text as dropped and starts a run of them; under mutex_.
  void Drop(std::string_view text, Output why);
  void Report(const std::string& message) const;

  const int fd_;
  const int report_fd_;
  bool regular_file_ = false;  // never blocks: written whole
  std::atomic<long> dropped_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string queued_;
  std::size_t taken_ = 0;  // bytes the thread holds and has not written yet
  Output output_ = Output::kTaking;
  long run_dropped_ = 0;   // lines dropped since the run began
  bool run_reported_ = true;  // the start of the current run is on report_fd
  bool closed_ = false;
  std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::time_point::max();
  bool started_ = false;
  std::thread thread_;
};
