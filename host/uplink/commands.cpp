/*
 * Runs MQTT commands through a bounded queue and one worker thread: Offer queues from the client's
 * thread, and Run hands each message in order to Execute, publishing its reply on the topic plus
 * "/reply". Execute parses, replays a remembered reply for a known id, checks expiry and the
 * device, then writes registers or runs a control. The queue and stop_ are shared under mutex_;
 * answered_ belongs to Execute's caller alone.
 */
#include "uplink/commands.h"

#include <chrono>
#include <cstdio>

#include "api/device_commands.h"
#include "common/console.h"
#include "common/json_text.h"
#include "uplink/command_message.h"

namespace {

std::string ReplyText(CommandAnswer answer, const std::string& id) {
  if (!id.empty()) answer.body["id"] = id;
  answer.body["status"] = answer.status;
  return CompactJson(answer.body);
}

}  // namespace

Commands::Commands(const LineSet& lines, std::string base, Send send)
    : lines_(lines), base_(std::move(base)), send_(std::move(send)) {}

Commands::~Commands() { Stop(); }

void Commands::Start() { thread_ = std::thread(&Commands::Run, this); }

// Setting stop_ under the lock keeps Run's wait from missing it. The join is skipped when Start
// never ran or Stop already joined, so the destructor's call after an explicit Stop does nothing
// more.
void Commands::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Commands::Offer(std::string topic, std::string payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (queue_.size() < kCommandQueue) {
      queue_.emplace_back(std::move(topic), std::move(payload));
      wake_.notify_one();
      return;
    }
  }
  // With the queue full, the message is parsed only to learn its id, so that the 503 reply can
  // carry it; parse errors are ignored here.
  if (topic.compare(0, base_.size(), base_) != 0) return;
  std::string id;
  try {
    ParseCommandMessage(topic.substr(base_.size()), payload, &id);
  } catch (const ApiInputError&) {
  }
  send_(topic + "/reply",
        ReplyText(CommandError(503, "too many commands waiting (at most " + std::to_string(kCommandQueue) + ")"), id));
}

void Commands::Run() {
  NameThread("vadid-commands");
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // A stop wins over messages still waiting, which stay unrun in the queue.
      if (stop_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string reply = Execute(next.first, next.second);
    if (!reply.empty()) send_(next.first + "/reply", reply);
  }
}

void Commands::Remember(const std::string& id, const std::string& reply) {
  // A repeated id neither replaces the stored reply nor moves in the order, so eviction goes by
  // first answer.
  if (id.empty() || !answered_.emplace(id, reply).second) return;
  answered_order_.push_back(id);
  if (answered_order_.size() > kCommandsRemembered) {
    answered_.erase(answered_order_.front());
    answered_order_.pop_front();
  }
}

std::string Commands::Execute(const std::string& topic, const std::string& payload) {
  if (topic.compare(0, base_.size(), base_) != 0) return "";
  std::string id;
  CommandMessage m;
  std::optional<CommandAnswer> refused;
  try {
    m = ParseCommandMessage(topic.substr(base_.size()), payload, &id);
  } catch (const ApiInputError& e) {
    refused = CommandError(400, e.what());
  }
  // A redelivery, or a client asking again: the first answer, and the command not run twice.
  if (!id.empty()) {
    const auto known = answered_.find(id);
    if (known != answered_.end()) return known->second;
  }
  if (!refused && m.expires_ms) {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    if (*m.expires_ms <= now) {
      refused = CommandError(410, "the command expired " + std::to_string(now - *m.expires_ms) + " ms ago");
    }
  }
  // The snapshot keeps the device's line alive while the command uses it, whatever a reload does.
  const std::shared_ptr<const LineSnapshot> snapshot = lines_.snapshot();
  const LineSet::Place* place = nullptr;
  if (!refused) {
    place = snapshot->Find(m.device);
    if (place == nullptr) refused = NoSuchDevice(m.device);
  }
  std::string reply;
  if (refused) {
    reply = ReplyText(*refused, id);
  } else if (m.kind == CommandMessage::Kind::kRegisters) {
    reply = ReplyText(WriteRegisters(*place, m.target, m.body), id);
  } else {
    reply = ReplyText(RunControl(*place, m.target, m.body), id);
  }
  // Refusals are remembered as well, whenever the message had an id.
  Remember(id, reply);
  return reply;
}
