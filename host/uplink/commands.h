#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lines/line_set.h"

constexpr std::size_t kCommandQueue = 64;         // commands waiting; more are answered 503 at once
constexpr std::size_t kCommandsRemembered = 1000;  // answered ids kept, with their replies, for redeliveries

// Register writes and control calls that come over MQTT, run one at a time on a thread of their own so
// that the MQTT client's thread never waits for a line. Each is answered on its topic + "/reply" with what
// the API answers (device_commands.h) plus "id" and "status" (the API's HTTP status). An id answered
// before (one of the last kCommandsRemembered) gets the same reply again, and the command is not run again.
class Commands {
 public:
  // Publishes a reply: topic, payload. Called from the commands' thread.
  using Send = std::function<void(const std::string&, const std::string&)>;

  // base: the topics' beginning, "PREFIX/HOST/".
  Commands(const LineSet& lines, std::string base, Send send);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  void Start();
  // Ends after the command in hand; those still waiting are dropped (the broker redelivers what a
  // session did not acknowledge, and a client asks again on no reply).
  void Stop();

  // From the MQTT client's thread: queues the message, or answers 503 at once when the queue is full.
  void Offer(std::string topic, std::string payload);

  // The reply's text for a message, running its command: on the commands' thread, or a test's own.
  // Empty for a topic not under base.
  std::string Execute(const std::string& topic, const std::string& payload);

 private:
  void Run();
  void Remember(const std::string& id, const std::string& reply);

  const LineSet& lines_;
  const std::string base_;
  const Send send_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stop_ = false;

  // The commands' thread's own (or the caller's of Execute, when no thread runs).
  std::unordered_map<std::string, std::string> answered_;
  std::deque<std::string> answered_order_;
  std::thread thread_;
};
