#pragma once

#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "events/event_bus.h"
#include "metrics/metrics.h"
#include "events/events.h"
#include "history/history_writer.h"
#include "runtime/host_config.h"

struct mosquitto;
struct mosquitto_message;
class Commands;
class LineSet;
class LineSnapshot;
struct sqlite3;
struct sqlite3_stmt;

// The MQTT publisher: what the history writer put in the outbox goes to the broker, oldest first, and an
// entry leaves the outbox only when the broker has acknowledged it (QoS 1), so that a message is durable
// before it is offered and a killed host resumes after the last acknowledged one.
//
// Topics: PREFIX/HOST/DEVICE/EVENT for the messages, PREFIX/HOST/status (retained) "online", or "offline"
// on a clean stop and as the last will. The payload is the event's line plus "recordId" (the round's
// history row id) and, for records, "delayed", spliced into the stored text.
//
// What was in the outbox when a connection came up is backlog: it goes out flagged delayed, at most
// backlogRate a second and in at most half the in-flight window, while rounds stored since flow as they
// come. libmosquitto's network loop runs on its own thread; this class's own thread reads and trims the
// outbox on its own SQLite connection. Polling never waits for either.
//
// Each device's availability, PREFIX/HOST/DEVICE/status (retained): "online" from its first answer,
// "offline" once its line is down or it has left offlinePolls polls in a row unanswered; published on
// change and again on each connection, and "offline" for every device on a clean stop. Read from the
// lines' counters, as /health reads them. With "commands", the command topics are subscribed to on each
// connection and what comes on them is handed to the Commands (commands.h).
class Uplink : public EventConsumer, public UplinkFigures {
 public:
  // Throws HostError when the password file cannot be read or the client cannot be made.
  Uplink(UpstreamConfig config, std::string history_path, HistoryWriter& writer);
  ~Uplink() override;
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // Before Start: the devices whose status is published, and where commands go (nullptr: none). Both
  // must outlive Stop.
  void Attach(const LineSet* lines, Commands* commands);
  void Start();
  // "PREFIX/HOST/": where the devices' topics begin.
  std::string TopicBase() const { return config_.topic_prefix + "/" + config_.client_id + "/"; }
  // A command's reply, QoS 1, from any thread; lost while disconnected (the command's id is remembered).
  void Reply(const std::string& topic, const std::string& payload);
  // Gives what is in flight and newly stored up to drain to be acknowledged, says "offline" and ends.
  void Stop(std::chrono::milliseconds drain);

  // The history writer has committed rows: there may be more in the outbox.
  void Deliver(const std::string& lines) override;
  void Close() override {}

  const std::string& client_id() const { return config_.client_id; }

  // For the metrics, from any thread: the outbox's messages as last counted (once a second), and the
  // messages the broker has acknowledged.
  long backlog() const override { return backlog_.load(std::memory_order_relaxed); }
  long deliveries() const override { return deliveries_.load(std::memory_order_relaxed); }
  long unparsable() const override { return unparsable_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::int64_t id = 0;
    std::int64_t record_id = 0;
    std::string device;
    std::string event;
    std::string line;
  };
  // A message offered and not yet acknowledged, by its message id.
  struct Inflight {
    std::int64_t id = 0;  // in the outbox; 0: none
    bool backlog = false;
  };
  void Run();
  // libmosquitto's network loop, driven here rather than by its own thread, which cannot be stopped
  // while a TLS connection is pending; connects, reconnects with back-off and gives up on a stalled attempt.
  void Net();
  // Why the attempt on sock failed, when the library only waits on it: a TLS connection whose socket
  // was refused or closed; empty while it may still succeed.
  static std::string DeadSocket(int sock);
  void OpenDb();
  bool OpenOutbox(std::string* error);
  // After a failed statement: a fresh connection when the failure may have spoilt this one.
  void Spoilt(int rc);
  // Reads up to limit entries into batch_ (its strings reused); the number read.
  std::size_t Fetch(std::int64_t after, std::int64_t upto, int limit);
  enum class Sent { kOffered, kLater, kUnparsable };
  Sent Publish(const Entry& e, bool delayed);
  // An entry no payload can be made from: deleted with the acknowledged ones, counted and told.
  void Unparsable(const Entry& e, std::vector<std::int64_t>& done);
  // Deletes the acknowledged entries in one transaction, runs of ids each with one statement.
  void Forget(std::vector<std::int64_t>& ids);
  void ClearInflight();
  const std::string& Topic(const std::string& device, const std::string& event);
  void Trim();
  void Report(const std::string& state, const std::string& reason, long dropped = 0);
  std::string StatusTopic() const;
  // Publishes each device's status that changed, or every known one when all.
  void Availability(bool all);
  void Rewatch(std::shared_ptr<const LineSnapshot> now);
  bool PublishStatus(const std::string& device, const char* text, int* mid);

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  UpstreamConfig config_;
  std::string history_path_;
  HistoryWriter& writer_;
  std::string password_;
  mosquitto* mosq_ = nullptr;
  const LineSet* lines_ = nullptr;  // set before the threads start
  Commands* commands_ = nullptr;

  // Shared with the network loop's callbacks and Deliver.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool more_ = false;
  bool connected_ = false;
  long generation_ = 0;  // connections made
  std::vector<int> acked_;
  std::string last_error_;  // the library's last error line
  std::string refused_;     // the broker's reason for refusing the connection

  // The thread's own.
  sqlite3* db_ = nullptr;
  sqlite3_stmt* next_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  std::chrono::steady_clock::time_point reopen_at_{};
  // Message ids are 16 bits and the window far smaller: a slot per id, no allocation per message.
  std::vector<Inflight> inflight_;
  std::size_t inflight_count_ = 0;
  std::size_t backlog_inflight_ = 0;
  std::vector<Entry> batch_;
  std::string topic_;
  std::string payload_;
  std::int64_t live_after_ = 0;
  std::int64_t backlog_after_ = 0;
  std::int64_t backlog_upto_ = 0;
  std::atomic<bool> net_stop_{false};
  std::thread net_;
  std::string reported_;  // the state last reported, so that a reason is told once
  // The devices as last watched (kept so that a reload's stopped workers are compared, not reused), and per
  // device of it: -1 not told yet, 0 offline, 1 online; the rounds it had when it went offline.
  std::shared_ptr<const LineSnapshot> watched_;
  std::vector<int> available_;
  std::vector<long> rounds_offline_;
  long dropped_total_ = 0;
  std::atomic<long> backlog_{0};
  std::atomic<long> deliveries_{0};
  std::atomic<long> unparsable_{0};
  std::chrono::milliseconds drain_{0};
  std::unique_ptr<Json::CharReader> reader_;  // for a line the payload cannot be spliced from
  std::unique_ptr<Json::StreamWriter> json_writer_;
  std::ostringstream text_;
  std::thread thread_;
};
