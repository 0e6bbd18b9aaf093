#include "uplink/uplink.h"

#include "common/console.h"

#include <mosquitto.h>
#include <sqlite3.h>
#include <unistd.h>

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

namespace {

using Clock = std::chrono::steady_clock;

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
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "devhost";
  return name;
}

// A device name as one topic level: no separators or wildcards in it.
std::string Level(std::string text) {
  for (char& c : text)
    if (c == '/' || c == '+' || c == '#') c = '_';
  return text.empty() ? "_" : text;
}

}  // namespace

Uplink::Uplink(UpstreamConfig config, std::string history_path, HistoryWriter& writer)
    : config_(std::move(config)), history_path_(std::move(history_path)), writer_(writer) {
  if (config_.client_id.empty()) config_.client_id = Level(HostName());
  if (!config_.password_file.empty()) password_ = ReadPassword(config_.password_file);
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) throw HostError("cannot make an MQTT client: " + std::string(std::strerror(errno)));
  mosquitto_connect_callback_set(mosq_, &Uplink::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &Uplink::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &Uplink::OnPublish);
  mosquitto_log_callback_set(mosq_, &Uplink::OnLog);
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(config_.inflight) + 2);
  mosquitto_reconnect_delay_set(mosq_, 1, 10, true);
  const std::string status = Topic("", "status");
  if (mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
    throw HostError("cannot set the MQTT last will on " + status);
  }
  if (!config_.username.empty() &&
      mosquitto_username_pw_set(mosq_, config_.username.c_str(), password_.empty() ? nullptr : password_.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    throw HostError("cannot set the MQTT user name");
  }
  if (config_.tls) {
    const int rc = mosquitto_tls_set(mosq_, config_.ca_file.empty() ? nullptr : config_.ca_file.c_str(),
                                     config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw HostError("upstream TLS: " + std::string(mosquitto_strerror(rc)));
  }
  OpenDb();
  reader_.reset(Json::CharReaderBuilder().newCharReader());
  json_writer_ = CompactJsonWriter(kJsonFullPrecision);
}

Uplink::~Uplink() {
  Stop(std::chrono::milliseconds(0));
  sqlite3_finalize(next_);
  sqlite3_finalize(delete_);
  sqlite3_close(db_);
  mosquitto_destroy(mosq_);
}

void Uplink::OpenDb() {
  std::string error;
  if (sqlite3_open_v2(history_path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
      // A delivered mark lost to a power cut only sends a message again.
      sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_,
                         "SELECT id, record_id, device, event, line FROM outbox WHERE id > ?1 AND (?2 = 0 OR id <= ?2) "
                         "ORDER BY id LIMIT ?3",
                         -1, &next_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM outbox WHERE id = ?", -1, &delete_, nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    throw HostError("upstream: cannot open the outbox in " + history_path_ + ": " + error);
  }
}

std::string Uplink::Topic(const std::string& device, const std::string& event) const {
  std::string topic = config_.topic_prefix + "/" + config_.client_id + "/";
  if (!device.empty()) topic += Level(device) + "/";
  return topic + event;
}

void Uplink::Start() {
  const int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The library's own error line (a TLS handshake's, say) says more than the code.
    if (last_error_.empty()) last_error_ = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    first_connect_failed_ = true;
  }
  // The network loop takes over reconnecting a session that was up once; it never gets a first one going
  // after a failed attempt, so until then this class's thread tries, and starts the loop on success.
  if (!first_connect_failed_) mosquitto_loop_start(mosq_);
  thread_ = std::thread(&Uplink::Run, this);
}

void Uplink::Stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
    drain_ = drain;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
}

void Uplink::Deliver(const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    more_ = true;
  }
  wake_.notify_one();
}

void Uplink::OnConnect(mosquitto*, void* self, int rc) {
  Uplink& u = *static_cast<Uplink*>(self);
  {
    std::lock_guard<std::mutex> lock(u.mutex_);
    if (rc == 0) {
      u.connected_ = true;
      ++u.generation_;
      u.refused_.clear();
    } else {
      u.refused_ = std::string("refused: ") + mosquitto_connack_string(rc);
    }
  }
  u.wake_.notify_one();
}

void Uplink::OnDisconnect(mosquitto*, void* self, int) {
  Uplink& u = *static_cast<Uplink*>(self);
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
    u.acked_.push_back(mid);
  }
  u.wake_.notify_one();
}

void Uplink::OnLog(mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  Uplink& u = *static_cast<Uplink*>(self);
  std::lock_guard<std::mutex> lock(u.mutex_);
  u.last_error_ = text;
}

// One line on standard error and an "upstream" event, each time the state or its reason changes.
void Uplink::Report(const std::string& state, const std::string& reason, long dropped) {
  const std::string key = state + ":" + reason;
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
  sink.Emit("upstream", event);
  LineOutput output;
  output.events = sink.Take();
  writer_.Submit(std::move(output));
}

bool Uplink::Fetch(sqlite3_stmt* s, std::int64_t after, std::int64_t upto, int limit, std::vector<Entry>* out) {
  sqlite3_bind_int64(s, 1, after);
  sqlite3_bind_int64(s, 2, upto);
  sqlite3_bind_int(s, 3, limit);
  const auto text = [s](int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                        : std::string();
  };
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Entry e;
    e.id = sqlite3_column_int64(s, 0);
    e.record_id = sqlite3_column_int64(s, 1);
    e.device = text(2);
    e.event = text(3);
    e.line = text(4);
    out->push_back(std::move(e));
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

bool Uplink::Publish(const Entry& e, bool delayed) {
  Json::Value payload;
  std::string errors;
  if (!reader_->parse(e.line.data(), e.line.data() + e.line.size(), &payload, &errors) || !payload.isObject()) {
    return true;  // cannot be sent in any form; it is let go like an acknowledged one
  }
  payload["recordId"] = static_cast<Json::Int64>(e.record_id);
  if (e.event == "record") payload["delayed"] = delayed || payload["delayed"].asBool();
  text_.str("");
  json_writer_->write(payload, &text_);
  const std::string text = text_.str();
  const std::string topic = Topic(e.device, e.event);
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  inflight_[mid] = e.id;
  inflight_backlog_[mid] = delayed;
  return true;
}

void Uplink::Forget(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (std::int64_t id : ids) {
    sqlite3_bind_int64(delete_, 1, id);
    sqlite3_step(delete_);
    sqlite3_reset(delete_);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// The bound on what waits for the broker: beyond backlogMax the oldest go, counted and reported.
void Uplink::Trim() {
  sqlite3_stmt* count = nullptr;
  long rows = 0;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM outbox", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = static_cast<long>(sqlite3_column_int64(count, 0));
  }
  sqlite3_finalize(count);
  backlog_.store(rows, std::memory_order_relaxed);
  if (rows <= config_.backlog_max) return;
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
  Clock::time_point drain_end{};
  double tokens = 0;
  Clock::time_point tokens_at = Clock::now();
  std::vector<Entry> batch;
  std::vector<std::int64_t> done;
  // The network loop reconnects a session that was up once; until the first socket connects, this thread
  // tries again, backing off.
  bool retrying = first_connect_failed_;
  auto retry_wait = std::chrono::seconds(1);
  Clock::time_point retry_at = Clock::now() + retry_wait;
  for (;;) {
    std::vector<int> acked;
    bool connected = false;
    bool stopping = false;
    long generation = 0;
    std::string refused;
    std::string error;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_ || more_ || !acked_.empty(); });
      more_ = false;
      acked.swap(acked_);
      connected = connected_;
      generation = generation_;
      stopping = stop_;
      refused = refused_;
      error = last_error_;
      if (stopping && drain_end == Clock::time_point{}) drain_end = Clock::now() + drain_;
    }
    if (retrying && !stopping && Clock::now() >= retry_at) {
      const int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
      if (rc == MOSQ_ERR_SUCCESS) {
        retrying = false;
        mosquitto_loop_start(mosq_);
      } else {
        error = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        retry_wait = std::min<std::chrono::seconds>(retry_wait * 2, std::chrono::seconds(30));
        retry_at = Clock::now() + retry_wait;
      }
    }
    done.clear();
    for (int mid : acked) {
      const auto found = inflight_.find(mid);
      if (found == inflight_.end()) continue;
      done.push_back(found->second);
      deliveries_.fetch_add(1, std::memory_order_relaxed);
      inflight_.erase(found);
      inflight_backlog_.erase(mid);
    }
    Forget(done);

    if (generation != seen_generation) {
      // A new session: what it did not acknowledge is backlog now, with everything stored so far.
      seen_generation = generation;
      inflight_.clear();
      inflight_backlog_.clear();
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
      mosquitto_publish(mosq_, nullptr, Topic("", "status").c_str(), 6, "online", 1, true);
      Report("connected", "");
    }
    if (connected != was_connected || (!connected && !refused.empty())) {
      if (!connected) Report("disconnected", !refused.empty() ? refused : !error.empty() ? error : "connection lost");
      was_connected = connected;
    } else if (!connected && seen_generation == 0 && !error.empty()) {
      Report("disconnected", error);
    }

    if (connected) {
      const std::size_t window = static_cast<std::size_t>(config_.inflight);
      // Rounds stored since the connection came up go first.
      if (inflight_.size() < window) {
        batch.clear();
        Fetch(next_, live_after_, 0, static_cast<int>(window - inflight_.size()), &batch);
        for (const Entry& e : batch) {
          if (!Publish(e, false)) break;
          live_after_ = e.id;
        }
      }
      // The backlog: at most half the window, at most backlogRate a second.
      const Clock::time_point now = Clock::now();
      tokens = std::min<double>(config_.backlog_rate,
                                tokens + config_.backlog_rate * std::chrono::duration<double>(now - tokens_at).count());
      tokens_at = now;
      std::size_t backlog_inflight = 0;
      for (const auto& b : inflight_backlog_) backlog_inflight += b.second ? 1 : 0;
      const std::size_t half = std::max<std::size_t>(1, window / 2);
      if (backlog_after_ < backlog_upto_ && backlog_inflight < half && tokens >= 1 && inflight_.size() < window) {
        const std::size_t room = std::min({half - backlog_inflight, window - inflight_.size(),
                                           static_cast<std::size_t>(tokens)});
        batch.clear();
        Fetch(next_, backlog_after_, backlog_upto_, static_cast<int>(room), &batch);
        if (batch.empty()) backlog_after_ = backlog_upto_;
        for (const Entry& e : batch) {
          if (!Publish(e, true)) break;
          backlog_after_ = e.id;
          tokens -= 1;
        }
      }
    }
    if (Clock::now() >= next_trim) {
      Trim();
      next_trim = Clock::now() + std::chrono::seconds(1);
    }
    if (stopping) {
      bool drained = !connected;
      if (connected && inflight_.empty()) {
        batch.clear();
        Fetch(next_, live_after_, 0, 1, &batch);
        drained = batch.empty();
      }
      if (drained || Clock::now() >= drain_end) break;
    }
  }
  if (was_connected) {
    int mid = 0;
    mosquitto_publish(mosq_, &mid, Topic("", "status").c_str(), 7, "offline", 1, true);
    // A moment for the broker to take the status before the connection closes.
    for (int i = 0; i < 20; ++i) {
      std::unique_lock<std::mutex> lock(mutex_);
      bool acked = false;
      for (int m : acked_) acked = acked || m == mid;
      if (acked) break;
      wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}
