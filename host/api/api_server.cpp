/*
 * Serves the host's HTTP API, or HTTPS when a certificate is configured, through cpp-httplib: the
 * device list, readings, register writes, controls, history, alarms, health, metrics and a
 * server-sent event stream. ApiServer builds the server, installs Routes and mounts static files.
 * Routes authorises each request in a pre-routing hook, then answers each path by posting commands
 * to the device lines, querying the history writer or subscribing a Follower to the event bus.
 * ApiInputError thrown anywhere in a handler becomes a 400 in one exception handler. Bind must
 * come before Start, which runs the listener on its own thread; Stop, also run by the destructor,
 * ends and joins it.
 */
#include "api/api_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "api/api_input.h"
#include "api/device_commands.h"
#include "common/hex.h"
#include "common/host_error.h"
#include "common/json_text.h"
#include "device/controls.h"
#include "device/records.h"
#include "metrics/metrics.h"
#include "runtime/host_config.h"

namespace {

constexpr char kJson[] = "application/json";


// Every JSON answer is the compact body followed by a newline.
void Reply(httplib::Response& res, int status, const Json::Value& body) {
  res.status = status;
  res.set_content(CompactJson(body) + "\n", kJson);
}

// Declared ahead because Awaited, defined before it, answers its timeout with it.
void Error(httplib::Response& res, int status, const std::string& what);

// The history writer's answer once it is in; false, answered with 504, when it does not come in time.
template <typename T>
bool Awaited(std::future<T>& pending, httplib::Response& res, T* answer) {
  // Waits at most kApiHistoryWait; on timeout the future is left unread and the client gets 504.
  if (pending.wait_for(kApiHistoryWait) != std::future_status::ready) {
    Error(res, 504, "the history did not answer in time");
    return false;
  }
  *answer = pending.get();
  return true;
}

void Error(httplib::Response& res, int status, const std::string& what) {
  Json::Value body;
  body["error"] = what;
  body["status"] = status;
  Reply(res, status, body);
}


// Quotes a CSV cell only when it holds a comma, quote, CR or LF, doubling inner quotes: a"b
// becomes "a""b", while plain text passes unchanged.
std::string Csv(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Seven significant digits, as the event lines print numbers from floats.
std::string Number(double value) {
  char text[32];
  // For example 23.4567891 prints as 23.45679, and 0.1f widened to double prints as 0.1 instead of
  // its longer binary expansion.
  std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

// One follower of "/events": lines wait here for its connection; a follower that falls too far behind is
// cut off rather than slowing anybody down.
class Follower : public EventConsumer {
 public:
  // kLines: text was taken; kNothingYet: the wait ran out with nothing; kOver: the bus closed the
  // follower; kCutOff: the backlog overflowed.
  enum class State { kLines, kNothingYet, kOver, kCutOff };

  // Called by the bus; after a cut-off or a close, new lines are dropped. When the queued and new
  // text together would pass kApiStreamBacklog, the whole queue is discarded and the follower
  // marked cut off, so each follower's memory stays bounded.
  void Deliver(const std::string& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut_off_ || closed_) return;
    if (queued_.size() + lines.size() > kApiStreamBacklog) {
      cut_off_ = true;
      queued_.clear();
    } else {
      queued_ += lines;
    }
    ready_.notify_one();
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }

  // Waits up to wait for text, a cut-off or a close. A cut-off wins even over queued text, while a
  // close still lets queued text out first, so kOver comes only once the queue is empty.
  State Take(std::string* lines, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return cut_off_ || closed_ || !queued_.empty(); });
    if (cut_off_) return State::kCutOff;
    if (!queued_.empty()) {
      // Swapping hands the queue over without copying; the clear then drops whatever the caller's
      // string held before.
      lines->swap(queued_);
      queued_.clear();
      return State::kLines;
    }
    return closed_ ? State::kOver : State::kNothingYet;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string queued_;
  bool cut_off_ = false;
  bool closed_ = false;
};

}  // namespace

// Each stored row becomes an object with its record in hex; a "readings" object is added only when
// DecodeRecord knows the row's data type.
Json::Value HistoryRowsJson(const std::vector<History::Stored>& stored) {
  Json::Value rows(Json::arrayValue);
  for (const History::Stored& s : stored) {
    Json::Value r;
    r["id"] = static_cast<Json::Int64>(s.id);
    r["time"] = s.row.time;
    r["device"] = s.row.device;
    r["dataId"] = s.row.data_id;
    r["dataType"] = s.row.data_type;
    r["record"] = Hex(s.row.record.data(), s.row.record.size());
    if (const std::optional<DecodedReadings> readings = DecodeRecord(s.row.data_type, s.row.record)) {
      r["readings"] = Json::Value(Json::objectValue);
      for (const auto& reading : *readings) r["readings"][reading.first] = reading.second;
    }
    rows.append(r);
  }
  return rows;
}

std::string HistoryRowsCsv(const std::vector<History::Stored>& stored) {
  // The readings' columns of every data type among the rows, in the order the types first come; types
  // that name the same reading share its column.
  std::vector<std::string> columns;
  // Each data type is looked at once: type 1 with columns t,h and type 2 with t,p give the columns
  // t,h,p.
  std::vector<int> types;
  for (const History::Stored& s : stored) {
    if (std::find(types.begin(), types.end(), s.row.data_type) != types.end()) continue;
    types.push_back(s.row.data_type);
    if (const RecordDecoder* decoder = FindRecordDecoder(s.row.data_type)) {
      for (const std::string& c : decoder->columns) {
        if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
      }
    }
  }
  std::string csv = "id,time,device,dataId,dataType,record";
  for (const std::string& c : columns) csv += "," + Csv(c);
  csv += "\r\n";
  // Reused for every row and blanked each time, so a row fills only the columns its readings name
  // and leaves the rest empty.
  std::vector<std::string> cells(columns.size());
  for (const History::Stored& s : stored) {
    csv += std::to_string(s.id) + "," + Csv(s.row.time) + "," + Csv(s.row.device) + "," +
           std::to_string(s.row.data_id) + "," + std::to_string(s.row.data_type) + "," +
           Hex(s.row.record.data(), s.row.record.size());
    std::fill(cells.begin(), cells.end(), std::string());
    if (const std::optional<DecodedReadings> readings = DecodeRecord(s.row.data_type, s.row.record)) {
      for (const auto& reading : *readings) {
        const auto at = std::find(columns.begin(), columns.end(), reading.first);
        // Each reading goes into the column that carries its name.
        cells[static_cast<std::size_t>(at - columns.begin())] = Number(reading.second);
      }
    }
    for (const std::string& cell : cells) csv += "," + cell;
    csv += "\r\n";
  }
  return csv;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool SameSecret(const std::string& a, const std::string& b) {
  // Every byte of the given text is looked at, whatever the expected one holds.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The loop runs over the given text's length and wraps the expected one with i % b.size(), so
    // the work depends only on a; a length mismatch has already set differ, so the wrapping never
    // makes unequal texts match.
    differ |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return differ == 0;
}

namespace {

// Why cert and key cannot serve TLS from ctx; empty once they are in it.
std::string LoadTls(SSL_CTX& ctx, const std::string& cert, const std::string& key) {
  // Opening each file first yields a message with the system's reason (no such file, no
  // permission) before OpenSSL's less specific failure.
  for (const auto& file : {std::make_pair("certificate", &cert), std::make_pair("key", &key)}) {
    std::FILE* f = std::fopen(file.second->c_str(), "rb");
    if (f == nullptr) return std::string("cannot read TLS ") + file.first + " " + *file.second + ": " + std::strerror(errno);
    std::fclose(f);
  }
  // An encrypted key would otherwise have OpenSSL ask for its pass phrase on the terminal, and wait.
  SSL_CTX_set_default_passwd_cb(&ctx, [](char*, int, int, void*) { return 0; });
  // Refuses protocol versions older than TLS 1.2.
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // The key first: taken after the certificate, one of another certificate would be refused as no key at all.
  std::string why;
  // Each step runs only if the one before succeeded, so why names the first failure.
  if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    why = "TLS key " + key + " holds no unencrypted PEM private key";
  } else if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) {
    why = "TLS certificate " + cert + " holds no PEM certificate";
  } else if (SSL_CTX_check_private_key(&ctx) != 1) {
    why = "TLS key " + key + " is not the key of the certificate in " + cert;
  }
  // What OpenSSL queued on the way is said above; left queued, it would be taken for a later call's error.
  ERR_clear_error();
  return why;
}

// Without a certificate this is a plain HTTP server; otherwise an SSLServer whose setup callback
// loads the files and reports success.
std::unique_ptr<httplib::Server> NewServer(const ApiOptions& options) {
  if (options.tls_cert.empty()) return std::make_unique<httplib::Server>();
  std::string why;
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    why = LoadTls(ctx, options.tls_cert, options.tls_key);
    return why.empty();
  });
  // is_valid is false when the setup failed, with why holding LoadTls's reason; an empty why falls
  // back to a generic message.
  if (!server->is_valid()) throw HostError(why.empty() ? "cannot set up TLS" : why);
  return server;
}

}  // namespace

// Loads the files into a throwaway context, freed before anything is thrown, so a bad certificate
// or key is reported as a HostError without building a server.
void CheckTlsFiles(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw HostError("cannot set up TLS");
  const std::string why = LoadTls(*ctx, cert, key);
  SSL_CTX_free(ctx);
  if (!why.empty()) throw HostError(why);
}

// Holds the handlers and what they read; the LineSet, HistoryWriter and EventBus are held by
// reference and must outlive it, and streams_ under mutex_ counts open /events streams.
class ApiServer::Routes {
 public:
  Routes(const LineSet& lines, HistoryWriter& history, EventBus& bus, const ApiOptions& options)
      : lines_(lines), history_(history), bus_(bus), token_(options.token), metrics_(options.metrics) {}

  void Install(httplib::Server& server) {
    // Unhandled lets routing continue to the path's handler; Handled ends the request with the 401
    // that Authorised has already written.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return Authorised(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
    });
    // Paths that read nothing more from a request refuse what they would ignore.
    server.Get("/devices", [this](const httplib::Request& req, httplib::Response& res) {
      ExpectNoParams(req.params);
      Devices(res);
    });
    server.Get("/devices/([^/]+)/readings", [this](const httplib::Request& req, httplib::Response& res) {
      ExpectNoParams(req.params);
      Readings(req, res);
    });
    server.Post("/devices/([^/]+)/registers/([^/]+)",
                [this](const httplib::Request& req, httplib::Response& res) { Registers(req, res); });
    server.Post("/devices/([^/]+)/control/([^/]+)",
                [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); });
    server.Get("/devices/([^/]+)/history",
               [this](const httplib::Request& req, httplib::Response& res) { History(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      ExpectNoParams(req.params);
      Events(res);
    });
    if (metrics_ != nullptr) {
      server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        ExpectNoParams(req.params);
        res.status = 200;
        res.set_content(metrics_->Render(), "text/plain; version=0.0.4; charset=utf-8");
      });
    }
    server.Get("/alarms", [this](const httplib::Request& req, httplib::Response& res) {
      ExpectNoParams(req.params);
      Alarms(res);
    });
    server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      ExpectNoParams(req.params);
      Health(res);
    });
    // What the library answers by itself (unknown paths, bad requests, bodies too large) gets a JSON body
    // too; a known path asked with another method is 405.
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // A body already present means a handler wrote its own answer, which is left as it is.
      if (!res.body.empty()) return;
      static const std::regex get_paths("/devices|/devices/[^/]+/(readings|history)|/events|/metrics|/alarms|/health");
      static const std::regex post_paths("/devices/[^/]+/(registers|control)/[^/]+");
      // The library answers a known path asked with the wrong method as 404; matching it against
      // the routes turns that into 405 with the method the path takes, e.g. GET
      // /devices/x/control/5 gets Allow: POST.
      if (res.status == 404 && std::regex_match(req.path, get_paths)) {
        res.status = 405;
        res.set_header("Allow", "GET");
      } else if (res.status == 404 && std::regex_match(req.path, post_paths)) {
        res.status = 405;
        res.set_header("Allow", "POST");
      }
      const char* what = res.status == 404   ? "no such path"
                         : res.status == 405 ? "method not allowed here"
                         : res.status == 413 ? "body too large (at most 65536 bytes)"
                         : res.status == 414 ? "request target too long"
                                             : "bad request";
      Error(res, res.status, what);
    });
    // What a request gives is checked where it is read; a refusal from there is the client's fault.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
      // Rethrown so it can be sorted by type: an ApiInputError's text becomes the 400 message,
      // anything else a 500 without details.
      try {
        std::rethrow_exception(thrown);
      } catch (const ApiInputError& e) {
        Error(res, 400, e.what());
      } catch (...) {
        Error(res, 500, "internal error");
      }
    });
  }

 private:
  // The page's own files: static, no data in them. The page sends the token with its requests.
  static bool IsPageFile(const httplib::Request& req) {
    // Matches "/", single files such as "/index.html", and scripts or styles one directory down
    // such as "/lib/chart.min.js"; paths containing ".." are excluded.
    static const std::regex files("/|/[A-Za-z0-9_-]+\\.(html|css|js|png|svg)|/[A-Za-z0-9_-]+/[A-Za-z0-9_./-]+\\.(css|js)");
    return (req.method == "GET" || req.method == "HEAD") && req.path.find("..") == std::string::npos &&
           std::regex_match(req.path, files);
  }

  bool Authorised(const httplib::Request& req, httplib::Response& res) const {
    // With no token configured every request passes; page files pass regardless of the token.
    if (token_.empty() || IsPageFile(req)) return true;
    const std::string given = req.get_header_value("Authorization");
    static const std::string kScheme = "Bearer ";
    // The scheme is matched case-sensitively: "Bearer abc" with token abc passes, "bearer abc"
    // does not.
    if (given.compare(0, kScheme.size(), kScheme) == 0 && SameSecret(given.substr(kScheme.size()), token_)) {
      return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    // A missing header is told apart from a wrong token in the message.
    Error(res, 401, given.empty() ? "missing bearer token" : "wrong bearer token");
    return false;
  }

  // The device with the snapshot it is in, which keeps its line alive while the request uses it.
  std::shared_ptr<const LineSet::Place> Device(const std::string& name, httplib::Response& res) const {
    const std::shared_ptr<const LineSnapshot> lines = lines_.snapshot();
    const LineSet::Place* place = lines->Find(name);
    if (place == nullptr) {
      const CommandAnswer missing = NoSuchDevice(name);
      Reply(res, missing.status, missing.body);
      return nullptr;
    }
    // The aliasing constructor shares ownership of the snapshot while pointing at the place inside
    // it, so the place stays valid as long as the request holds this pointer.
    return std::shared_ptr<const LineSet::Place>(lines, place);
  }

  // The line's answer, or nothing with the error status set (device_commands.h).
  std::optional<LineAnswer> Ask(const LineSet::Place& place, LineCommand command, httplib::Response& res) const {
    CommandAnswer error;
    std::optional<LineAnswer> answer = AskLine(place, std::move(command), &error);
    // On failure AskLine fills error, which is sent as it is.
    if (!answer) Reply(res, error.status, error.body);
    return answer;
  }

  void Devices(httplib::Response& res) const {
    // Asked of every line at once; answered in configuration order.
    std::vector<std::pair<const LineSet::Place*, LineWorker::Ticket>> asked;
    const std::shared_ptr<const LineSnapshot> lines = lines_.snapshot();
    for (const LineSet::Place& place : lines->devices()) {
      LineCommand command;
      command.kind = LineCommand::Kind::kDescribe;
      command.device = place.index;
      // Every line gets its describe command before any answer is awaited, so slow lines are
      // waited on together rather than one after another.
      asked.emplace_back(&place, place.line->Post(std::move(command)));
    }
    Json::Value list(Json::arrayValue);
    for (auto& a : asked) {
      const auto bound = a.first->line->CommandBound();
      // Each answer is given its own line's CommandBound; the first timeout marks every ticket
      // abandoned, including those already answered, and the whole request fails with 504.
      if (a.second.answer.wait_for(bound) != std::future_status::ready) {
        for (auto& b : asked) b.second.abandoned->store(true);
        Error(res, 504, "line " + a.first->line->name() + " did not answer in time");
        return;
      }
      const LineAnswer answer = a.second.answer.get();
      // An answer with done unset is reported as the line having stopped, with 503.
      if (!answer.done) {
        Error(res, 503, "line " + a.first->line->name() + " has stopped");
        return;
      }
      const DeviceInfo& info = answer.info;
      Json::Value d;
      d["name"] = info.name;
      d["line"] = info.line;
      d["slave"] = info.slave;
      d["dataId"] = info.data_id;
      d["polls"] = static_cast<Json::Int64>(info.totals.polls);
      d["rounds"] = static_cast<Json::Int64>(info.totals.rounds);
      d["errors"] = static_cast<Json::Int64>(info.totals.errors);
      // An empty lastRecord is sent as JSON null.
      d["lastRecord"] = info.last_record.empty() ? Json::Value() : Json::Value(info.last_record);
      d["value"] = info.value;
      d["lineUp"] = info.line_up;
      d["silentPolls"] = info.silent;
      d["backingOff"] = info.backing_off;
      d["periodMs"] = static_cast<Json::Int64>(info.period_ms);
      list.append(d);
    }
    Json::Value body;
    body["devices"] = list;
    Reply(res, 200, body);
  }

  void Readings(const httplib::Request& req, httplib::Response& res) const {
    const auto place = Device(req.matches[1], res);
    if (place == nullptr) return;
    LineCommand command;
    command.kind = LineCommand::Kind::kReadings;
    const std::optional<LineAnswer> answer = Ask(*place, std::move(command), res);
    if (!answer) return;
    // Any nonzero result of the readings control is passed on in a 502 text along with the
    // control's code.
    if (answer->result != 0) {
      Error(res, 502, "the device refused its readings (control " + std::to_string(controls::kReadingsText) + " answered " +
                          std::to_string(answer->result) + ")");
      return;
    }
    // Byte for byte as the device wrote it.
    res.status = 200;
    // The device's text is sent unparsed, under the JSON type.
    res.set_content(answer->out, kJson);
  }

  void Registers(const httplib::Request& req, httplib::Response& res) const {
    const auto place = Device(req.matches[1], res);
    if (place == nullptr) return;
    // Checked after the device is found, so an unknown device is answered as such even when stray
    // parameters come along.
    ExpectNoParams(req.params);
    const CommandAnswer answer = WriteRegisters(*place, req.matches[2], req.body);
    Reply(res, answer.status, answer.body);
  }

  void Control(const httplib::Request& req, httplib::Response& res) const {
    const auto place = Device(req.matches[1], res);
    if (place == nullptr) return;
    ExpectNoParams(req.params);
    const CommandAnswer answer = RunControl(*place, req.matches[2], req.body);
    Reply(res, answer.status, answer.body);
  }

  // The active alarms as stored, by device, signal id and kind.
  void Alarms(httplib::Response& res) const {
    // The alarms come as a future; first is false when the history could not answer.
    auto pending = history_.Alarms();
    std::pair<bool, std::vector<Alarm>> answer;
    if (!Awaited(pending, res, &answer)) return;
    if (!answer.first) {
      Error(res, 503, "the history has closed or failed");
      return;
    }
    Json::Value list(Json::arrayValue);
    for (const Alarm& a : answer.second) {
      Json::Value item;
      item["device"] = a.device;
      item["signalId"] = a.signal_id;
      item["kind"] = a.kind;
      item["name"] = a.name;
      item["value"] = a.value;
      item["limit"] = a.limit;
      item["level"] = a.level;
      item["since"] = a.time;
      list.append(item);
    }
    Reply(res, 200, list);
  }

  // 200 when every line is up, no device is silent, rows are stored and the upstream, where there is one,
  // is connected and keeping up; 503 otherwise, with why. Read from the lines' counters and the figures
  // followed on the bus: nothing waits on a line or the history.
  void Health(httplib::Response& res) const {
    Json::Value reasons(Json::arrayValue);
    const auto reason = [&reasons](const char* what, const std::string& text) -> Json::Value& {
      Json::Value r;
      r["reason"] = what;
      r["text"] = text;
      return reasons.append(r);
    };
    const std::shared_ptr<const LineSnapshot> lines = lines_.snapshot();
    for (const auto& line : lines->lines()) {
      if (!line->up()) reason("line_down", "line " + line->name() + " is down")["line"] = line->name();
    }
    std::map<std::string, FollowedFigures::Device> followed;
    // Without metrics nothing is followed, so each device reports empty readings and zero active
    // alarms.
    if (metrics_ != nullptr) followed = metrics_->followed()->Snapshot();
    Json::Value devices(Json::arrayValue);
    double rounds_per_second = 0;
    for (const LineSet::Place& p : lines->devices()) {
      const DeviceCounters& c = p.line->counters(p.index);
      const std::string name = p.line->device_name(p.index);
      const long silent = c.silent.load(std::memory_order_relaxed);
      const bool backing_off = c.backing_off.load(std::memory_order_relaxed);
      const long long period_us = c.period_us.load(std::memory_order_relaxed);
      // Each device adds its polling rate: 4 devices polled every 250 ms (250000 us) add 4 × 4 =
      // 16 rounds per second; a period of zero or less adds nothing.
      if (period_us > 0) rounds_per_second += 1e6 / static_cast<double>(period_us);
      const bool line_up = p.line->up();
      // The devices of a line that is down are told by the line's reason.
      if (line_up && (silent >= kHealthSilentPolls || backing_off)) {
        Json::Value& r = reason("device_silent", "device \"" + name + "\" left its last " + std::to_string(silent) +
                                                     " polls unanswered");
        r["device"] = name;
        r["silentPolls"] = static_cast<Json::Int64>(silent);
      }
      Json::Value d;
      d["name"] = name;
      d["line"] = p.line->name();
      // A down line wins, then backing off, then silence; otherwise the device is online.
      d["state"] = !line_up ? "line down" : backing_off ? "backing off" : silent >= kHealthSilentPolls ? "silent" : "online";
      d["silentPolls"] = static_cast<Json::Int64>(silent);
      d["readings"] = Json::Value(Json::objectValue);
      d["alarmsActive"] = 0;
      const auto f = followed.find(name);
      if (f != followed.end()) {
        for (const auto& r : f->second.readings) d["readings"][r.first] = r.second.value;
        d["alarmsActive"] = static_cast<Json::Int64>(f->second.active_alarms());
      }
      devices.append(d);
    }
    const HistoryWriter::Totals totals = history_.totals();
    // The queued bytes and dropped rows in the text show how far the fault has piled up.
    if (totals.fault) {
      reason("history_failing", "rows wait for the history file to take them (" + std::to_string(totals.queued_bytes) +
                                    " bytes queued, " + std::to_string(totals.dropped) + " rows dropped)");
    }
    const UplinkFigures* uplink = metrics_ != nullptr ? metrics_->uplink() : nullptr;
    if (uplink != nullptr) {
      const FollowedFigures::Upstream up = metrics_->followed()->upstream();
      // told false means no connection state has been reported yet, worded apart from a disconnect
      // with or without a reason.
      if (!up.connected) {
        reason("upstream_disconnected", !up.told           ? "the upstream has not connected yet"
                                        : up.reason.empty() ? "the upstream is disconnected"
                                                            : "the upstream is disconnected: " + up.reason);
      }
      const long backlog = uplink->backlog();
      // The allowed backlog grows with the poll rate: 16 rounds per second allow 16 ×
      // kHealthBacklogSeconds messages, but never fewer than kHealthBacklogMin.
      const long allowed = std::max(kHealthBacklogMin, static_cast<long>(rounds_per_second * kHealthBacklogSeconds));
      if (backlog > allowed) {
        Json::Value& r = reason("upstream_behind", std::to_string(backlog) + " messages wait for the upstream (more than " +
                                                       std::to_string(allowed) + ")");
        r["backlog"] = static_cast<Json::Int64>(backlog);
        r["allowed"] = static_cast<Json::Int64>(allowed);
      }
    }
    Json::Value body;
    body["status"] = reasons.empty() ? "ok" : "failing";
    body["reasons"] = reasons;
    body["devices"] = devices;
    // Any reason makes the status failing and the answer 503; the devices are listed either way.
    Reply(res, reasons.empty() ? 200 : 503, body);
  }

  void History(const httplib::Request& req, httplib::Response& res) const {
    const std::string name = req.matches[1];
    // Only checks that the device exists; the snapshot is released at once, since the query needs
    // only the name.
    if (Device(name, res) == nullptr) return;
    HistoryQuery query;
    query.device = name;
    // Bad parameters throw ApiInputError, which becomes a 400 through the exception handler.
    const HistoryParams asked = ParseHistoryParams(req.params);
    query.from = asked.from;
    query.to = asked.to;
    // A limit of 0, meaning none given, leaves the query's own default in place.
    if (asked.limit > 0) query.limit = asked.limit;
    std::future<HistoryAnswer> pending = history_.Query(query);
    HistoryAnswer answer;
    if (!Awaited(pending, res, &answer)) return;
    if (!answer.done) {
      Error(res, 503, "the history has closed");
      return;
    }
    // A query that ran but failed is a 500 carrying the history's error text.
    if (!answer.ok) {
      Error(res, 500, "history: " + answer.error);
      return;
    }
    // Any Accept header containing text/csv gets CSV; every other request gets JSON.
    if (req.get_header_value("Accept").find("text/csv") != std::string::npos) {
      res.status = 200;
      res.set_content(HistoryRowsCsv(answer.rows), "text/csv; charset=utf-8");
      return;
    }
    Json::Value body;
    body["device"] = name;
    body["rows"] = HistoryRowsJson(answer.rows);
    Reply(res, 200, body);
  }

  void Events(httplib::Response& res) {
    auto follower = std::make_shared<Follower>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked and counted under mutex_, so two requests cannot both take the last free slot; the
      // release callback gives the slot back.
      if (streams_ >= kApiMaxStreams) {
        Error(res, 503, "too many followers of /events (at most " + std::to_string(kApiMaxStreams) + ")");
        return;
      }
      ++streams_;
    }
    // Subscribed only after a slot is taken, so a refused request never reaches the bus.
    bus_.Subscribe(follower);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [follower](std::size_t, httplib::DataSink& sink) {
          std::string lines;
          // The library calls this again each time it returns true; each call waits up to 500 ms,
          // so a quiet stream still checks is_writable twice a second and ends once the client has
          // gone.
          switch (follower->Take(&lines, std::chrono::milliseconds(500))) {
            case Follower::State::kLines: {
              std::string out;
              // Each line becomes one event: "a\nb\n" is sent as "data: a\n\ndata: b\n\n", and a
              // last line without a newline is taken to the end.
              for (std::size_t at = 0; at < lines.size();) {
                const std::size_t end = lines.find('\n', at);
                out += "data: " + lines.substr(at, end - at) + "\n\n";
                at = end == std::string::npos ? lines.size() : end + 1;
              }
              return sink.write(out.data(), out.size());
            }
            case Follower::State::kNothingYet:
              return sink.is_writable();
            case Follower::State::kCutOff: {
              // A line starting with a colon is a comment in the event-stream format, so the
              // client can see why before the stream ends.
              static const char kCut[] = ": cut off: this follower fell too far behind\n\n";
              sink.write(kCut, sizeof kCut - 1);
              sink.done();
              return true;
            }
            case Follower::State::kOver:
              sink.done();
              return true;
          }
          // Not reached for the listed states; false ends the stream.
          return false;
        },
        [this, follower](bool) {
          // Runs once the stream ends for any reason, so the bus stops delivering to this follower
          // and the slot is freed.
          bus_.Unsubscribe(follower.get());
          std::lock_guard<std::mutex> lock(mutex_);
          --streams_;
        });
  }

  const LineSet& lines_;
  HistoryWriter& history_;
  EventBus& bus_;
  const std::string token_;
  // May be null; then /metrics is not routed and Health skips the followed figures and the
  // upstream checks.
  const Metrics* const metrics_;
  std::mutex mutex_;
  std::size_t streams_ = 0;
};

ApiServer::ApiServer(const LineSet& lines, HistoryWriter& history, EventBus& bus, ApiOptions options)
    : routes_(std::make_unique<Routes>(lines, history, bus, options)),
      server_(NewServer(options)),
      options_(std::move(options)) {
  // Requests are served by a pool of kApiThreads threads.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kApiThreads); };
  // Larger bodies are refused by the library with 413, which the error handler words.
  server_->set_payload_max_length(kApiMaxBody);
  // A client that sends nothing, or nothing more, holds a thread no longer than this.
  server_->set_read_timeout(3, 0);
  // Read and write timeouts are in seconds, the keep-alive timeout likewise.
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_timeout(2);
  routes_->Install(*server_);
  if (!options_.www.empty()) server_->set_mount_point("/", options_.www);
  for (const std::string& dir : options_.scripts) {
    // Each script directory is mounted under its last path component: "/opt/web/lib" serves at
    // "/lib"; a trailing slash leaves the name empty and that directory unmounted.
    const std::string name = dir.substr(dir.find_last_of('/') + 1);
    if (!name.empty()) server_->set_mount_point("/" + name, dir);
  }
  server_->set_file_extension_and_mimetype_mapping("js", "text/javascript; charset=utf-8");
}

ApiServer::~ApiServer() { Stop(); }

int ApiServer::Bind() {
  const std::string where = options_.host + ":" + std::to_string(options_.port);
  int port = options_.port;
  // Port 0 lets the system choose; the chosen port is returned so the caller knows where the
  // server listens.
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  // A port of zero or less means failure, with errno supplying the reason text.
  if (port <= 0) throw HostError("cannot listen on " + where + ": " + std::strerror(errno));
  return port;
}

void ApiServer::Start() {
  // Bind must have succeeded first; listen_after_bind blocks until stopped, and listened_ records
  // that it has returned, whether stopped or failed.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listened_ = true;
  });
}

void ApiServer::Stop() {
  // Never started or already joined: nothing to stop, so the destructor can run this after an
  // explicit Stop.
  if (!thread_.joinable()) return;
  // A stop before the listener runs would go unnoticed by it.
  while (!server_->is_running() && !listened_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}
