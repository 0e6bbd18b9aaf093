/*
 * Carries the outbox rows that the history writer commits to a SQLite file over to an MQTT broker
 * at QoS 1, and deletes each row only after the broker acknowledges its message id. Two threads
 * share the object. Net drives libmosquitto's loop and reconnects with back-off; its callbacks
 * record the connection state, acknowledged ids, errors and incoming commands under mutex_. Run
 * wakes on wake_ at least every 50 ms, turns acknowledgements into deletes, publishes new and
 * backlog rows within the in-flight window, trims the outbox and publishes device availability.
 * Attach must come before Start, and Stop ends Run before Net, so Run's last statuses still pass
 * through a running loop.
 */
#include "uplink/uplink.h"

#include "common/console.h"

#include <mosquitto.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "common/json_text.h"
#include "lines/line_set.h"
#include "uplink/commands.h"
#include "uplink/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

// Only the first line counts, with trailing carriage returns and spaces removed, so "secret \r"
// becomes "secret". An empty result throws rather than connecting with no password.
std::string ReadPassword(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError("cannot read upstream password file " + path + ": " + std::strerror(errno));
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) throw HostError("upstream password file " + path + " holds no password");
  return text;
}

std::string HostName() {
  char name[256] = {};
  // The size passed is one short of the zeroed buffer, so the name always ends in a zero byte. A
  // failed call or an empty name falls back to "devhost".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "devhost";
  return name;
}

// A device name as one topic level: no separators or wildcards in it.
std::string Level(std::string text) {
  // Each separator or wildcard becomes '_', so "a/b#" turns into "a_b_", and an empty name becomes
  // "_" so that the topic keeps a level.
  for (char& c : text)
    if (c == '/' || c == '+' || c == '#') c = '_';
  return text.empty() ? "_" : text;
}

}  // namespace

Uplink::Uplink(UpstreamConfig config, std::string history_path, HistoryWriter& writer)
    : config_(std::move(config)), history_path_(std::move(history_path)), writer_(writer) {
  // The client id must be settled here, because both mosquitto_new and StatusTopic below use it.
  if (config_.client_id.empty()) config_.client_id = Level(HostName());
  if (!config_.password_file.empty()) password_ = ReadPassword(config_.password_file);
  // The clean-session flag is true, and this object is the user data that every static callback
  // casts back to Uplink.
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) throw HostError("cannot make an MQTT client: " + std::string(std::strerror(errno)));
  mosquitto_connect_callback_set(mosq_, &Uplink::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &Uplink::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &Uplink::OnPublish);
  mosquitto_log_callback_set(mosq_, &Uplink::OnLog);
  mosquitto_message_callback_set(mosq_, &Uplink::OnMessage);
  // The loop runs on this class's network thread, publishing on another.
  mosquitto_threaded_set(mosq_, true);
  // Run keeps at most inflight outbox messages offered at once. The two extra slots leave room for
  // the status and reply messages published beside them.
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(config_.inflight) + 2);
  const std::string status = StatusTopic();
  // The will is the retained "offline" (7 bytes) at QoS 1 on the host's status topic, which the
  // broker sends if the connection drops without a clean disconnect.
  if (mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
    throw HostError("cannot set the MQTT last will on " + status);
  }
  if (!config_.username.empty() &&
      mosquitto_username_pw_set(mosq_, config_.username.c_str(), password_.empty() ? nullptr : password_.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    throw HostError("cannot set the MQTT user name");
  }
  if (config_.tls) {
    const auto file = [](const std::string& f) { return f.empty() ? nullptr : f.c_str(); };
    // With no CA file, the system directory /etc/ssl/certs serves as the CA path. Empty
    // certificate and key paths become null, so no client certificate is sent.
    const int rc = mosquitto_tls_set(mosq_, file(config_.ca_file), config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                                     file(config_.cert_file), file(config_.key_file), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      const std::string files =
          config_.cert_file.empty() ? "" : " (certFile " + config_.cert_file + ", keyFile " + config_.key_file + ")";
      throw HostError("upstream TLS: " + std::string(mosquitto_strerror(rc)) + files);
    }
  }
  OpenDb();
  // The reader and the compact writer are used only by Publish, for lines that SplicePayload
  // refuses.
  reader_.reset(Json::CharReaderBuilder().newCharReader());
  json_writer_ = CompactJsonWriter(kJsonFullPrecision);
}

Uplink::~Uplink() {
  // A zero drain makes Run stop on its first turn after the stop, and a second Stop returns at
  // once. Both threads are joined before the statements, the connection and the client are freed.
  Stop(std::chrono::milliseconds(0));
  for (sqlite3_stmt* s : {next_, delete_, begin_, commit_, rollback_}) sqlite3_finalize(s);
  sqlite3_close(db_);
  mosquitto_destroy(mosq_);
}

void Uplink::OpenDb() {
  std::string error;
  if (!OpenOutbox(&error)) throw HostError("upstream: cannot open the outbox in " + history_path_ + ": " + error);
}

// Into a new connection, which replaces the one there only once it is ready: the thread never works on none.
bool Uplink::OpenOutbox(std::string* error) {
  sqlite3* db = nullptr;
  // Starting null lets the failure path finalize all five slots; sqlite3_finalize of a null
  // statement does nothing.
  sqlite3_stmt* made[5] = {};
  const bool ready =
      sqlite3_open_v2(history_path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      // A delivered mark lost to a power cut only sends a message again.
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT id, record_id, device, event, line FROM outbox WHERE id > ?1 AND (?2 = 0 OR id <= ?2) "
                         "ORDER BY id LIMIT ?3",
                         -1, &made[0], nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "DELETE FROM outbox WHERE id >= ?1 AND id <= ?2", -1, &made[1], nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &made[2], nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "COMMIT", -1, &made[3], nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "ROLLBACK", -1, &made[4], nullptr) == SQLITE_OK;
  if (!ready) {
    *error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    for (sqlite3_stmt* s : made) sqlite3_finalize(s);
    sqlite3_close(db);
    return false;
  }
  // The old statements and connection are freed only after every new statement has been prepared,
  // so a failed reopen leaves the old ones in use.
  for (sqlite3_stmt* s : {next_, delete_, begin_, commit_, rollback_}) sqlite3_finalize(s);
  sqlite3_close(db_);
  db_ = db;
  next_ = made[0];
  delete_ = made[1];
  begin_ = made[2];
  commit_ = made[3];
  rollback_ = made[4];
  return true;
}

// As the history writer's connection: one that found the file read-only stays so after the file is writable
// again. Replaced, at most once a second.
void Uplink::Spoilt(int rc) {
  // Extended result codes are cut to their primary code, so every READONLY or CANTOPEN variant
  // triggers a reopen. Any other failure keeps the connection.
  const int code = rc & 0xff;
  if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN) return;
  const Clock::time_point now = Clock::now();
  // reopen_at_ limits attempts to one a second; a failed attempt is only printed, and the old
  // connection stays.
  if (now < reopen_at_) return;
  reopen_at_ = now + std::chrono::seconds(1);
  std::string error;
  if (!OpenOutbox(&error)) std::fprintf(stderr, "devhost: upstream: cannot reopen the outbox: %s\n", error.c_str());
}

std::string Uplink::StatusTopic() const { return config_.topic_prefix + "/" + config_.client_id + "/status"; }

// The topic is built in topic_, and the reference stays valid until the next call. Only the device
// level is cleaned: prefix "p", client "h", device "a/b", event "record" give "p/h/a_b/record".
const std::string& Uplink::Topic(const std::string& device, const std::string& event) {
  topic_.assign(config_.topic_prefix).append(1, '/').append(config_.client_id).append(1, '/');
  const std::size_t level = topic_.size();
  topic_ += device.empty() ? std::string_view("_") : std::string_view(device);
  for (std::size_t i = level; i < topic_.size(); ++i) {
    if (topic_[i] == '/' || topic_[i] == '+' || topic_[i] == '#') topic_[i] = '_';
  }
  topic_.append(1, '/').append(event);
  return topic_;
}

void Uplink::Attach(const LineSet* lines, Commands* commands) {
  lines_ = lines;
  commands_ = commands;
}

void Uplink::Reply(const std::string& topic, const std::string& payload) {
  // No message id is kept, so the acknowledgement finds no in-flight slot in Run and is skipped.
  // The return value is ignored, so a reply sent while disconnected is lost.
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

void Uplink::Availability(bool all) {
  if (lines_ == nullptr) return;
  std::shared_ptr<const LineSnapshot> now = lines_->snapshot();
  // A new snapshot after a reload is compared by pointer, and the states are carried over in
  // Rewatch before the counters are read.
  if (now != watched_) Rewatch(now);
  const std::vector<LineSet::Place>& devices = watched_->devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const LineSet::Place& p = devices[i];
    const DeviceCounters& c = p.line->counters(p.index);
    const long silent = c.silent.load(std::memory_order_relaxed);
    const long rounds = c.rounds.load(std::memory_order_relaxed);
    int state = available_[i];
    // When a told or untold device turns offline, its round count is noted. A device already
    // offline keeps the count it had.
    if (!p.line->up() || silent >= config_.offline_polls) {
      if (state != 0) rounds_offline_[i] = rounds;
      state = 0;
    } else if (silent == 0 && rounds > rounds_offline_[i]) {
      state = 1;
    }
    // Unchanged states are skipped unless all is set. A device still at -1 (not told yet) is never
    // published, even with all.
    if (state == available_[i] && !(all && state >= 0)) continue;
    available_[i] = state;
    if (state < 0) continue;
    PublishStatus(p.line->device_name(p.index), state == 1 ? "online" : "offline", nullptr);
  }
}

// After a reload: a device kept on its line keeps its state; one on a line made anew keeps what was told
// but counts its rounds from the new line's start; one removed is told offline, as nothing watches it now.
void Uplink::Rewatch(std::shared_ptr<const LineSnapshot> now) {
  // Devices are matched by name, each against every old one. A match keeps its told state, and
  // keeps its round count only when its line object is the same, otherwise it starts from 0.
  std::vector<int> available(now->devices().size(), -1);
  std::vector<long> rounds_offline(now->devices().size(), 0);
  std::vector<bool> kept(available_.size(), false);
  for (std::size_t i = 0; i < now->devices().size(); ++i) {
    const LineSet::Place& p = now->devices()[i];
    const std::string name = p.line->device_name(p.index);
    for (std::size_t j = 0; watched_ && j < available_.size(); ++j) {
      const LineSet::Place& q = watched_->devices()[j];
      if (q.line->device_name(q.index) != name) continue;
      kept[j] = true;
      available[i] = available_[j];
      if (q.line == p.line) rounds_offline[i] = rounds_offline_[j];
      break;
    }
  }
  for (std::size_t j = 0; j < kept.size(); ++j) {
    // Only removed devices last told "online" get "offline"; those already offline or never told
    // are left as they are.
    if (kept[j] || available_[j] != 1) continue;
    const LineSet::Place& q = watched_->devices()[j];
    PublishStatus(q.line->device_name(q.index), "offline", nullptr);
  }
  // The old snapshot is released only here, after the old devices' names have been read.
  watched_ = std::move(now);
  available_ = std::move(available);
  rounds_offline_ = std::move(rounds_offline);
}

bool Uplink::PublishStatus(const std::string& device, const char* text, int* mid) {
  const std::string topic = Topic(device, "status");
  // Retained at QoS 1, so the broker gives a new subscriber the last state. mid is null except
  // during Run's final statuses, which wait for their acknowledgements.
  return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(std::strlen(text)), text, 1, true) ==
         MOSQ_ERR_SUCCESS;
}

void Uplink::Start() {
  // Both threads start here, so lines_ and commands_ must already be set by Attach.
  net_ = std::thread(&Uplink::Net, this);
  thread_ = std::thread(&Uplink::Run, this);
}

void Uplink::Stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call counts; later ones, including the destructor's, return here at once.
    if (stop_) return;
    stop_ = true;
    drain_ = drain;
  }
  wake_.notify_one();
  // Run is joined before net_stop_ is set, so its drain and final "offline" statuses are sent
  // through a network loop that is still running.
  if (thread_.joinable()) thread_.join();
  net_stop_.store(true);
  if (net_.joinable()) net_.join();
  // The lines' workers are the line set's to free, while their plug-ins are still loaded.
  watched_.reset();
}

std::string Uplink::DeadSocket(int sock) {
  if (sock < 0) return "";
  pollfd p{sock, POLLOUT, 0};
  // A zero timeout only looks at the socket. A socket that is writable with no error or hang-up
  // may still finish connecting, so it gets an empty reason.
  if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) return "";
  // What the broker sent before it closed (a TLS alert naming the fault) is the library's to read first.
  int pending = 0;
  if (ioctl(sock, FIONREAD, &pending) == 0 && pending > 0) return "";
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR gives the system's reason when the connect itself failed.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) return std::strerror(error);
  sockaddr_storage peer{};
  size = sizeof peer;
  // OpenSSL took the error; a socket that never had a peer was refused.
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0 && errno == ENOTCONN) {
    return std::strerror(ECONNREFUSED);
  }
  return "the broker closed the connection during the TLS handshake";
}

// Back-off runs 1, 2, 4, 8, then 10 s between attempts, and goes back to 1 s once a session is up.
void Uplink::Net() {
  NameThread("vadid-mqtt");
  using std::chrono::milliseconds;
  // An attempt that has neither failed nor been answered in this time is given up (a broker that takes
  // the connection and says nothing).
  const auto patience = std::chrono::seconds(10);
  bool open = false;  // the library has a socket (connecting or connected)
  bool was_up = false;
  auto back_off = std::chrono::seconds(1);
  Clock::time_point attempt_at = Clock::now();
  Clock::time_point opened_at{};
  // fail keeps a refusal or library error line already recorded, wakes Run so the state is
  // reported, and schedules the next attempt.
  const auto fail = [&](const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
      // The library's own line (a TLS handshake's, say) or the broker's refusal says more.
      if (refused_.empty() && last_error_.empty()) last_error_ = why;
    }
    wake_.notify_one();
    open = false;
    attempt_at = Clock::now() + back_off;
    back_off = std::min<std::chrono::seconds>(back_off * 2, std::chrono::seconds(10));
  };
  while (!net_stop_.load()) {
    if (!open) {
      if (Clock::now() < attempt_at) {
        // Waiting in 50 ms steps lets net_stop_ end the thread during a long back-off.
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reasons from the previous attempt are cleared so that they are not reported for this
        // one.
        refused_.clear();
        last_error_.clear();
      }
      // OnConnect removes the log callback for an established session; each attempt puts it back
      // to catch handshake errors.
      mosquitto_log_callback_set(mosq_, &Uplink::OnLog);
      // Each attempt from the start: one whose address could not be taken leaves nothing to reconnect to.
      const int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
      if (rc != MOSQ_ERR_SUCCESS) {
        fail(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        continue;
      }
      open = true;
      was_up = false;
      opened_at = Clock::now();
    }
    const int rc = mosquitto_loop(mosq_, 100, 1);
    bool up = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      up = connected_;
    }
    if (up) {
      was_up = true;
      back_off = std::chrono::seconds(1);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      // After a session has been up, the cause is always reported as "connection lost", not as the
      // library's error.
      fail(was_up ? "connection lost"
                  : rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
      continue;
    }
    if (!up && !was_up) {
      // While the connection is still pending, a dead socket or 10 s without an answer ends the
      // attempt.
      std::string why = DeadSocket(mosquitto_socket(mosq_));
      if (why.empty() && Clock::now() - opened_at >= patience) why = "no answer from the broker within 10 s";
      if (!why.empty()) fail(why);
    } else if (!up && was_up) {
      // OnDisconnect cleared connected_ even though the loop itself reported no error.
      fail("connection lost");
    }
  }
  if (open) {
    // A clean end, so that the broker keeps the "offline" it has rather than the will; briefly.
    if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
      for (int i = 0; i < 10 && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) break;
      }
    }
  }
}

// The lines are not used: setting more_ only ends Run's wait early, and Run reads the new rows
// from the outbox.
void Uplink::Deliver(const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    more_ = true;
  }
  wake_.notify_one();
}

void Uplink::OnConnect(mosquitto* mosq, void* self, int rc) {
  Uplink& u = *static_cast<Uplink*>(self);
  // The library formats a log line for every packet it sends or takes in, for nothing while the session is
  // up: what its error lines explain (a handshake, a refusal) happens before.
  if (rc == 0) mosquitto_log_callback_set(mosq, nullptr);
  // A clean session each time: the subscriptions are made again.
  if (rc == 0 && u.commands_ != nullptr) {
    const std::string base = u.TopicBase();
    for (const char* kind : {"+/cmd/registers/+", "+/cmd/control/+"}) {
      // Both subscriptions are at QoS 1. A "+" matches one level, so "+/cmd/registers/+" covers
      // every device and register name.
      mosquitto_subscribe(mosq, nullptr, (base + kind).c_str(), 1);
    }
  }
  {
    std::lock_guard<std::mutex> lock(u.mutex_);
    if (rc == 0) {
      u.connected_ = true;
      // The rise in generation_ is how Run learns of a new session, including a reconnect that
      // came between two of its turns.
      ++u.generation_;
      u.refused_.clear();
      u.last_error_.clear();
    } else {
      u.refused_ = std::string("refused: ") + mosquitto_connack_string(rc);
    }
  }
  u.wake_.notify_one();
}

void Uplink::OnDisconnect(mosquitto* mosq, void* self, int) {
  Uplink& u = *static_cast<Uplink*>(self);
  // Restored so that the error lines of the next attempt are caught.
  mosquitto_log_callback_set(mosq, &Uplink::OnLog);
  {
    std::lock_guard<std::mutex> lock(u.mutex_);
    u.connected_ = false;
  }
  u.wake_.notify_one();
}

void Uplink::OnPublish(mosquitto*, void* self, int mid) {
  Uplink& u = *static_cast<Uplink*>(self);
  {
    std::lock_guard<std::mutex> lock(u.mutex_);
    // Every acknowledged id is queued, including statuses and replies; Run ignores those that
    // match no in-flight slot.
    u.acked_.push_back(mid);
  }
  u.wake_.notify_one();
}

void Uplink::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  Uplink& u = *static_cast<Uplink*>(self);
  if (u.commands_ == nullptr || m == nullptr || m->topic == nullptr) return;
  const char* payload = static_cast<const char*>(m->payload);
  // The payload is copied by its length, so it need not end in a zero byte; a missing payload
  // becomes an empty string. Offer runs on the network thread.
  u.commands_->Offer(m->topic, payload == nullptr ? std::string()
                                                  : std::string(payload, static_cast<std::size_t>(m->payloadlen)));
}

void Uplink::OnLog(mosquitto*, void* self, int level, const char* text) {
  // Only error-level lines are kept, and each one replaces the previous.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  Uplink& u = *static_cast<Uplink*>(self);
  std::lock_guard<std::mutex> lock(u.mutex_);
  u.last_error_ = text;
}

// One line on standard error and an "upstream" event, each time the state or its reason changes.
void Uplink::Report(const std::string& state, const std::string& reason, long dropped) {
  const std::string key = state + ":" + reason;
  // Run calls this on every turn while disconnected; the "state:reason" key lets each pair through
  // once. A report of dropped rows always passes and leaves the key unchanged.
  if (dropped == 0 && key == reported_) return;
  if (dropped == 0) reported_ = key;
  Json::Value event;
  event["state"] = state;
  event["broker"] = std::string(config_.tls ? "mqtts://" : "mqtt://") + config_.host + ":" + std::to_string(config_.port);
  event["clientId"] = config_.client_id;
  if (!reason.empty()) event["reason"] = reason;
  if (dropped > 0) {
    event["dropped"] = static_cast<Json::Int64>(dropped);
    event["droppedTotal"] = static_cast<Json::Int64>(dropped_total_);
  }
  std::fprintf(stderr, "devhost: upstream %s %s%s%s\n", event["broker"].asCString(), state.c_str(),
               reason.empty() ? "" : ": ", reason.c_str());
  EventSink sink;
  // The event also goes through the history writer, beside the line on standard error.
  sink.Emit("upstream", event);
  LineOutput output;
  output.events = sink.Take();
  writer_.Submit(std::move(output));
}

std::size_t Uplink::Fetch(std::int64_t after, std::int64_t upto, int limit) {
  sqlite3_stmt* s = next_;
  sqlite3_bind_int64(s, 1, after);
  sqlite3_bind_int64(s, 2, upto);
  sqlite3_bind_int(s, 3, limit);
  const auto text = [s](int column, std::string& into) {
    const unsigned char* t = sqlite3_column_text(s, column);
    if (t == nullptr) {
      into.clear();
      return;
    }
    into.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
  };
  std::size_t n = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    // batch_ only grows, so its strings keep their capacity across calls; only the first n entries
    // belong to this call.
    if (n == batch_.size()) batch_.emplace_back();
    Entry& e = batch_[n++];
    e.id = sqlite3_column_int64(s, 0);
    e.record_id = sqlite3_column_int64(s, 1);
    text(2, e.device);
    text(3, e.event);
    text(4, e.line);
  }
  // The reset comes before Spoilt, which may finalize this statement when it replaces the
  // connection. Rows read before a failure are still returned.
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) Spoilt(rc);
  return n;
}

Uplink::Sent Uplink::Publish(const Entry& e, bool delayed) {
  const bool record = e.event == "record";
  // -1 tells SplicePayload to leave out "delayed" for events other than records.
  if (!SplicePayload(e.line, e.record_id, record ? (delayed ? 1 : 0) : -1, &payload_)) {
    // Not the host's own writing: read and written again, as jsoncpp takes it.
    Json::Value payload;
    std::string errors;
    if (!reader_->parse(e.line.data(), e.line.data() + e.line.size(), &payload, &errors) || !payload.isObject()) {
      return Sent::kUnparsable;
    }
    payload["recordId"] = static_cast<Json::Int64>(e.record_id);
    // On a non-const jsoncpp value, a missing "delayed" is created as null, and asBool reads it as
    // false.
    if (record) payload["delayed"] = delayed || payload["delayed"].asBool();
    text_.str("");
    json_writer_->write(payload, &text_);
    payload_ = text_.str();
  }
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, Topic(e.device, e.event).c_str(), static_cast<int>(payload_.size()),
                                   payload_.data(), 1, false);
  // kLater leaves the entry unmarked; the caller stops its batch before moving its cursor, so the
  // entry is fetched again.
  if (rc != MOSQ_ERR_SUCCESS) return Sent::kLater;
  // The slot is the low 16 bits of the message id, so 65537 maps to slot 1. An occupied slot is
  // replaced: the count stays the same and the old entry's backlog flag is taken back.
  Inflight& slot = inflight_[static_cast<std::size_t>(mid) & 0xFFFF];
  if (slot.id == 0) ++inflight_count_;
  if (slot.backlog) --backlog_inflight_;
  slot.id = e.id;
  slot.backlog = delayed;
  if (delayed) ++backlog_inflight_;
  return Sent::kOffered;
}

// Kept, it would be offered again after every reconnect and never leave the outbox.
void Uplink::Unparsable(const Entry& e, std::vector<std::int64_t>& done) {
  // Added to done, the entry is deleted in the same transaction as the acknowledged ones.
  done.push_back(e.id);
  unparsable_.fetch_add(1, std::memory_order_relaxed);
  std::fprintf(stderr, "devhost: upstream outbox entry %lld (record %lld, %s %s) is not a JSON object; deleted\n",
               static_cast<long long>(e.id), static_cast<long long>(e.record_id), e.device.c_str(), e.event.c_str());
}

void Uplink::ClearInflight() {
  inflight_.assign(0x10000, Inflight{});
  inflight_count_ = 0;
  backlog_inflight_ = 0;
}

// Sorted ids 5, 6, 7, 9 take two deletes, 5..7 and 9..9. BEGIN IMMEDIATE takes the write lock
// before the first delete.
void Uplink::Forget(std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  int rc = sqlite3_step(begin_);
  sqlite3_reset(begin_);
  // Acknowledgements come nearly in order: a run of consecutive ids goes with one statement.
  for (std::size_t i = 0; rc == SQLITE_DONE && i < ids.size();) {
    std::size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[j - 1] + 1) ++j;
    sqlite3_bind_int64(delete_, 1, ids[i]);
    sqlite3_bind_int64(delete_, 2, ids[j - 1]);
    rc = sqlite3_step(delete_);
    sqlite3_reset(delete_);
    i = j;
  }
  if (rc == SQLITE_DONE) {
    rc = sqlite3_step(commit_);
    sqlite3_reset(commit_);
  }
  if (rc != SQLITE_DONE) {
    // A failed BEGIN leaves no transaction open, so rollback only runs when one is open.
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_step(rollback_);
      sqlite3_reset(rollback_);
    }
    // Kept for the next turn: once the file takes writes again they leave the outbox, and meanwhile a
    // restart would only send them again.
    Spoilt(rc);
    return;
  }
  ids.clear();
}

// The bound on what waits for the broker: beyond backlogMax the oldest go, counted and reported.
void Uplink::Trim() {
  sqlite3_stmt* count = nullptr;
  long rows = 0;
  // The count is prepared again each second, on whatever connection is current after a reopen.
  int rc = sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM outbox", -1, &count, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(count);
  if (rc == SQLITE_ROW) rows = static_cast<long>(sqlite3_column_int64(count, 0));
  sqlite3_finalize(count);
  if (rc != SQLITE_ROW) {
    Spoilt(rc);
    return;
  }
  backlog_.store(rows, std::memory_order_relaxed);
  if (rows <= config_.backlog_max) return;
  // With 1050 rows and backlogMax 1000, the 50 lowest ids are deleted. A later acknowledgement for
  // one of them deletes nothing.
  const long drop = rows - config_.backlog_max;
  sqlite3_stmt* trim = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox ORDER BY id LIMIT ?)", -1, &trim,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(trim, 1, drop);
    if (sqlite3_step(trim) == SQLITE_DONE) {
      const long dropped = static_cast<long>(sqlite3_changes(db_));
      dropped_total_ += dropped;
      sqlite3_finalize(trim);
      Report("dropped", "backlog over backlogMax " + std::to_string(config_.backlog_max) + ", oldest dropped", dropped);
      return;
    }
  }
  sqlite3_finalize(trim);
}

void Uplink::Run() {
  NameThread("vadid-uplink");
  long seen_generation = 0;
  bool was_connected = false;
  Clock::time_point next_trim = Clock::now();
  Clock::time_point next_availability{};
  Clock::time_point drain_end{};
  double tokens = 0;
  Clock::time_point tokens_at = Clock::now();
  std::vector<std::int64_t> done;
  Clock::time_point forgot_at = Clock::now();
  ClearInflight();
  for (;;) {
    std::vector<int> acked;
    bool connected = false;
    bool stopping = false;
    long generation = 0;
    std::string refused;
    std::string error;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 50 ms bound keeps the trim, availability and drain checks running when nothing wakes
      // the thread.
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_ || more_ || !acked_.empty(); });
      more_ = false;
      acked.swap(acked_);
      connected = connected_;
      generation = generation_;
      stopping = stop_;
      refused = refused_;
      error = last_error_;
      // drain_end is fixed on the first turn that sees the stop, and later turns do not move it.
      if (stopping && drain_end == Clock::time_point{}) drain_end = Clock::now() + drain_;
    }
    for (int mid : acked) {
      Inflight& slot = inflight_[static_cast<std::size_t>(mid) & 0xFFFF];
      // Acknowledgements for statuses, replies, or ids already cleared by a new session have no
      // slot entry.
      if (slot.id == 0) continue;
      done.push_back(slot.id);
      deliveries_.fetch_add(1, std::memory_order_relaxed);
      --inflight_count_;
      if (slot.backlog) --backlog_inflight_;
      slot = Inflight{};
    }
    // A delete's transaction serves many acknowledgements; one that is lost to a crash only sends its
    // message again.
    if (done.size() >= 1000 || (!done.empty() && Clock::now() - forgot_at >= std::chrono::milliseconds(20)) ||
        generation != seen_generation) {
      Forget(done);
      forgot_at = Clock::now();
    }

    if (generation != seen_generation) {
      // A new session: what it did not acknowledge is backlog now, with everything stored so far.
      seen_generation = generation;
      ClearInflight();
      sqlite3_stmt* top = nullptr;
      std::int64_t last = 0;
      if (sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(id), 0) FROM outbox", -1, &top, nullptr) == SQLITE_OK &&
          sqlite3_step(top) == SQLITE_ROW) {
        last = sqlite3_column_int64(top, 0);
      }
      sqlite3_finalize(top);
      backlog_after_ = 0;
      backlog_upto_ = last;
      live_after_ = last;
      // The retained "online" replaces the will's "offline" on the host's status topic.
      mosquitto_publish(mosq_, nullptr, StatusTopic().c_str(), 6, "online", 1, true);
      Availability(true);
      Report("connected", "");
    }
    // A refusal from the broker is preferred over the library's error line.
    const std::string& reason = !refused.empty() ? refused : error;
    if (connected != was_connected) {
      if (!connected) Report("disconnected", !reason.empty() ? reason : "connection lost");
      was_connected = connected;
    } else if (!connected && !reason.empty()) {
      Report("disconnected", reason);
    }
    if (connected && Clock::now() >= next_availability) {
      // Often enough for a person; the loop itself turns with every commit of the history.
      Availability(false);
      next_availability = Clock::now() + std::chrono::milliseconds(100);
    }
    if (connected) {
      const std::size_t window = static_cast<std::size_t>(config_.inflight);
      // Rounds stored since the connection came up go first.
      if (inflight_count_ < window) {
        // Live rows take whatever the window has free before the backlog does.
        const std::size_t n = Fetch(live_after_, 0, static_cast<int>(window - inflight_count_));
        for (std::size_t i = 0; i < n; ++i) {
          const Sent sent = Publish(batch_[i], false);
          if (sent == Sent::kLater) break;
          if (sent == Sent::kUnparsable) Unparsable(batch_[i], done);
          // An unparsable entry also moves the cursor, so it is not fetched again.
          live_after_ = batch_[i].id;
        }
      }
      // The backlog: at most half the window, at most backlogRate a second.
      const Clock::time_point now = Clock::now();
      // A token bucket capped at backlogRate: at 20 a second, a 50 ms turn adds one token.
      tokens = std::min<double>(config_.backlog_rate,
                                tokens + config_.backlog_rate * std::chrono::duration<double>(now - tokens_at).count());
      tokens_at = now;
      // A window of 1 still allows one backlog message in flight.
      const std::size_t half = std::max<std::size_t>(1, window / 2);
      if (backlog_after_ < backlog_upto_ && backlog_inflight_ < half && tokens >= 1 && inflight_count_ < window) {
        const std::size_t room = std::min({half - backlog_inflight_, window - inflight_count_,
                                           static_cast<std::size_t>(tokens)});
        const std::size_t n = Fetch(backlog_after_, backlog_upto_, static_cast<int>(room));
        // An empty fetch means no row is left in the range, which ends the backlog.
        if (n == 0) backlog_after_ = backlog_upto_;
        for (std::size_t i = 0; i < n; ++i) {
          const Sent sent = Publish(batch_[i], true);
          if (sent == Sent::kLater) break;
          if (sent == Sent::kUnparsable) Unparsable(batch_[i], done);
          backlog_after_ = batch_[i].id;
          tokens -= 1;
        }
      }
    }
    // The trim also runs while disconnected, keeping the outbox within backlogMax.
    if (Clock::now() >= next_trim) {
      Trim();
      next_trim = Clock::now() + std::chrono::seconds(1);
    }
    if (stopping) {
      bool drained = !connected;
      // Drained means nothing is in flight and no live row is left to send; the backlog is not
      // waited for.
      if (connected && inflight_count_ == 0) drained = Fetch(live_after_, 0, 1) == 0;
      if (drained || Clock::now() >= drain_end) break;
    }
  }
  Forget(done);
  if (was_connected) {
    // The devices are not watched any more: none is left "online" on the broker.
    std::vector<int> mids;
    // Every device told online or offline gets "offline"; a status whose publish fails is not
    // waited for.
    for (std::size_t i = 0; watched_ && i < available_.size(); ++i) {
      if (available_[i] < 0) continue;
      const LineSet::Place& p = watched_->devices()[i];
      int mid = 0;
      if (PublishStatus(p.line->device_name(p.index), "offline", &mid)) mids.push_back(mid);
    }
    int mid = 0;
    mosquitto_publish(mosq_, &mid, StatusTopic().c_str(), 7, "offline", 1, true);
    mids.push_back(mid);
    // A moment for the broker to take the statuses before the connection closes.
    std::vector<int> acked;
    // At most 20 waits of 50 ms, about a second. The acknowledgements collected build up across
    // turns until every status id is among them.
    for (int i = 0; i < 20; ++i) {
      std::unique_lock<std::mutex> lock(mutex_);
      acked.insert(acked.end(), acked_.begin(), acked_.end());
      acked_.clear();
      bool all = true;
      for (int m : mids) all = all && std::find(acked.begin(), acked.end(), m) != acked.end();
      if (all) break;
      wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}
