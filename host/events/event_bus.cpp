#include "events/event_bus.h"

#include "common/console.h"

#include "events/events.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

void EventBus::Subscribe(std::shared_ptr<EventConsumer> consumer) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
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
  for (const auto& consumer : consumers_) consumer->DeliverLines(lines);
}

void EventBus::Close() {
  std::vector<std::shared_ptr<EventConsumer>> consumers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    consumers.swap(consumers_);
  }
  for (const auto& consumer : consumers) consumer->Close();
}

JsonLinesWriter::~JsonLinesWriter() { Close(); }

void JsonLinesWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || closed_) return;
  started_ = true;
  thread_ = std::thread(&JsonLinesWriter::Run, this);
}

void JsonLinesWriter::Deliver(const std::string& lines) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    lock.unlock();
    Write(lines);
    return;
  }
  queued_ += lines;
  ready_.notify_one();
}

void JsonLinesWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void JsonLinesWriter::Run() {
  NameThread("vadid-events");
  std::string lines;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !queued_.empty(); });
      if (queued_.empty()) return;
      lines.clear();
      lines.swap(queued_);
    }
    Write(lines);
  }
}

// Output errors are not the devices' business: a closed pipe ends the process the usual way (SIGPIPE).
void JsonLinesWriter::Write(const std::string& lines) const { WriteAll(fd_, lines.data(), lines.size()); }
