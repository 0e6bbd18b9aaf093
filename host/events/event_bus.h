#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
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

// The JSON lines on a file (standard output): never drops a line. Started, it writes from its own thread,
// so that a slow reader of the pipe holds up nobody else; otherwise it writes as lines are delivered.
class JsonLinesWriter : public EventConsumer {
 public:
  explicit JsonLinesWriter(int fd) : fd_(fd) {}
  ~JsonLinesWriter() override;
  void Start();
  void Deliver(const std::string& lines) override;
  // Writes what is queued, then ends the thread.
  void Close() override;

 private:
  void Run();
  void Write(const std::string& lines) const;

  const int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string queued_;
  bool closed_ = false;
  bool started_ = false;
  std::thread thread_;
};
