/*
 * Sends published event lines to subscribed consumers, and writes JSON lines to an output fd from
 * one thread. EventBus hands each batch to every consumer while holding its lock; once closed, it
 * closes any new subscriber at once. JsonLinesWriter queues delivered text up to kMaxQueued bytes,
 * and its thread swaps the queue into a batch that it writes without blocking for long. A full or
 * failed output starts a counted run of dropped lines, reported to report_fd once when it starts
 * and once when it ends.
 */
#include "events/event_bus.h"

#include "common/console.h"

#include "events/events.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void EventBus::Subscribe(std::shared_ptr<EventConsumer> consumer) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
    // The lock is released first so that the consumer's Close does not run under the bus's mutex.
    lock.unlock();
    consumer->Close();
    return;
  }
  consumers_.push_back(std::move(consumer));
}

void EventBus::Unsubscribe(const EventConsumer* consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumers_.erase(std::remove_if(consumers_.begin(), consumers_.end(),
                                  [consumer](const auto& c) { return c.get() == consumer; }),
                   consumers_.end());
}

void EventBus::Publish(const EventLines& lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Consumers are called under the lock, so Unsubscribe and Close wait for each delivery to
  // return, and a consumer that calls back into the bus from here would deadlock.
  for (const auto& consumer : consumers_) consumer->DeliverLines(lines);
}

void EventBus::Close() {
  std::vector<std::shared_ptr<EventConsumer>> consumers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // The list is emptied under the lock and the consumers are closed outside it, so later Publish
    // calls reach no one.
    consumers.swap(consumers_);
  }
  for (const auto& consumer : consumers) consumer->Close();
}

namespace {

long CountLines(std::string_view text) { return static_cast<long>(std::count(text.begin(), text.end(), '\n')); }

// How often the writer looks up from a stalled output.
constexpr std::chrono::milliseconds kPollSlice{100};

}  // namespace

JsonLinesWriter::JsonLinesWriter(int fd, int report_fd) : fd_(fd), report_fd_(report_fd) {
  struct stat st {};
  // A regular file is written without poll and without the PIPE_BUF cap.
  regular_file_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

JsonLinesWriter::~JsonLinesWriter() { Close(); }

void JsonLinesWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does nothing once started or after Stop.
  if (started_ || closed_) return;
  started_ = true;
  thread_ = std::thread(&JsonLinesWriter::Run, this);
}

void JsonLinesWriter::Deliver(const std::string& lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    dropped_.fetch_add(CountLines(lines), std::memory_order_relaxed);
    return;
  }
  // While a run of drops is going on, new lines join the run rather than the queue, so the run
  // ends only when the thread switches back to kTaking.
  if (output_ != Output::kTaking) {
    Drop(lines, output_);
    return;
  }
  // taken_ is the part of the thread's batch not yet written, so the bound covers both: 1000
  // queued plus 500 taken plus 100 new means 1600 bytes checked against kMaxQueued.
  if (queued_.size() + taken_ + lines.size() > kMaxQueued) {
    Drop(lines, Output::kFull);
    // Wakes the thread so it can report the start of the run.
    ready_.notify_one();
    return;
  }
  queued_ += lines;
  ready_.notify_one();
}

void JsonLinesWriter::Drop(std::string_view text, Output why) {
  const long lines = CountLines(text);
  // The first drop after taking lines begins a new run, with a zero count and its start not yet
  // reported.
  if (output_ == Output::kTaking) {
    run_dropped_ = 0;
    run_reported_ = false;
  }
  // kGone is final: a later full queue does not turn a failed output back into a full one.
  if (output_ != Output::kGone) output_ = why;
  run_dropped_ += lines;
  dropped_.fetch_add(lines, std::memory_order_relaxed);
}

void JsonLinesWriter::Stop(std::chrono::steady_clock::time_point by) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // An earlier deadline from a previous Stop is kept.
    give_up_ = std::min(give_up_, by);
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void JsonLinesWriter::Run() {
  NameThread("vadid-events");
  using Clock = std::chrono::steady_clock;
  std::string batch;
  std::size_t at = 0;  // written of batch
  Clock::time_point progress = Clock::now();
  int gone_error = 0;
  for (;;) {
    std::string report;
    bool stop = false;
    Clock::time_point give_up;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A new batch is taken only after the last one is fully written.
      if (at == batch.size()) {
        batch.clear();
        at = 0;
        // Drained means the queue emptied during a full-output run whose start was reported, so
        // lines are taken again and the run's end is reported. A kGone run never reaches this,
        // because it keeps queued_ empty.
        const bool drained = queued_.empty() && output_ == Output::kFull && run_reported_;
        // Waking on !run_reported_ lets a run's start be reported even when nothing is queued.
        if (!drained) ready_.wait(lock, [this] { return closed_ || !queued_.empty() || !run_reported_; });
        batch.swap(queued_);
        progress = Clock::now();
        if (drained) {
          output_ = Output::kTaking;
          report = "devhost: event lines dropped: " + std::to_string(run_dropped_) +
                   ", until standard output took them again\n";
        }
      }
      // After Stop, the rest is dropped once give_up_ has passed or nothing was written for
      // kStallLimit.
      if (closed_ && at < batch.size()) {
        const Clock::time_point now = Clock::now();
        if (now >= give_up_ || now - progress >= kStallLimit) {
          Drop(std::string_view(batch).substr(at), Output::kFull);
          at = batch.size();
          Drop(queued_, Output::kFull);
          queued_.clear();
        }
      }
      if (!run_reported_) {
        run_reported_ = true;
        report += output_ == Output::kGone
                      ? std::string("devhost: event lines dropped from now on: standard output failed (") +
                            std::strerror(gone_error) + ")\n"
                      : "devhost: event lines dropped from now on: standard output is not taking them\n";
      }
      // The thread ends only after Stop with its batch done, and a run still open gets its end
      // report here.
      stop = closed_ && at == batch.size();
      if (stop && output_ != Output::kTaking) {
        report += "devhost: event lines dropped: " + std::to_string(run_dropped_) + ", until devhost stopped\n";
      }
      taken_ = batch.size() - at;
      give_up = give_up_;
    }
    if (!report.empty()) Report(report);
    if (stop) return;
    if (at == batch.size()) continue;
    auto wait = kPollSlice;
    // The poll wait is cut to the time left before the deadline, and never goes below zero.
    if (give_up != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    const long n = WriteSome(batch.data() + at, batch.size() - at, wait);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      progress = Clock::now();
    } else if (n < 0) {
      gone_error = errno;
      std::lock_guard<std::mutex> lock(mutex_);
      Drop(std::string_view(batch).substr(at), Output::kGone);
      output_ = Output::kGone;
      Drop(queued_, Output::kGone);
      queued_.clear();
      at = batch.size();
    }
  }
}

long JsonLinesWriter::WriteSome(const char* data, std::size_t size, std::chrono::milliseconds wait) const {
  if (!regular_file_) {
    // A descriptor left blocking (it may be shared with the shell's terminal) takes PIPE_BUF bytes
    // without blocking once it polls writable.
    pollfd p{fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(wait.count()));
    // EINTR counts as no progress and the loop tries again; any other poll error is a failed
    // output.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    size = std::min<std::size_t>(size, PIPE_BUF);
  }
  const ssize_t n = write(fd_, data, size);
  if (n >= 0) return static_cast<long>(n);
  // EAGAIN and EINTR mean no progress, not failure; any other error marks the output gone.
  return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

void JsonLinesWriter::Report(const std::string& message) const {
  // A negative report_fd_ turns reports off.
  if (report_fd_ >= 0) WriteAll(report_fd_, message.data(), message.size());
}
