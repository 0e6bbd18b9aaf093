#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "api/api_input.h"
#include "events/event_bus.h"
#include "history/history_writer.h"
#include "lines/line_set.h"

namespace httplib {
class Server;
}
class Metrics;

struct ApiOptions {
  std::string host = "127.0.0.1";
  int port = 0;       // 0: any free port
  std::string token;  // when not empty, every request must carry "Authorization: Bearer TOKEN"
  const Metrics* metrics = nullptr;  // "/metrics", when set
  // The page's files, served at "/", and the folders of the script libraries it loads, each served at
  // "/NAME/" after its last component. Files hold no data: they are served without the token.
  std::string www;
  std::vector<std::string> scripts;
  // PEM files; when given, the API and the page are served over TLS only.
  std::string tls_cert;  // the certificate, followed by its intermediates if any
  std::string tls_key;   // its private key, unencrypted
};

// Limits of the local API.
constexpr std::size_t kApiMaxBody = 64 * 1024;       // larger bodies: 413
constexpr std::size_t kApiMaxStreams = 8;            // "/events" followers at once; more: 503
constexpr std::size_t kApiStreamBacklog = 1 << 20;   // bytes a follower may fall behind before it is cut off
constexpr int kApiThreads = 16;
constexpr std::chrono::seconds kApiHistoryWait{10};  // a history query not answered by then: 504
// "/health": a device is silent once it has left this many polls in a row unanswered (one time-out now and
// then is not); the upstream falls behind once more messages wait unacknowledged than the devices make
// rounds in kHealthBacklogSeconds at the periods they are polled at now, and at least kHealthBacklogMin.
constexpr long kHealthSilentPolls = 3;
constexpr double kHealthBacklogSeconds = 60;
constexpr long kHealthBacklogMin = 100;

// The local HTTP/JSON service: turns requests into line commands and history queries, follows the event
// bus for "/events", and never calls into a device itself. Its own threads serve the connections.
class ApiServer {
 public:
  ApiServer(const LineSet& lines, HistoryWriter& history, EventBus& bus, ApiOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the address; the port bound (a free one for port 0). Throws HostError.
  int Bind();
  void Start();
  // Closes the listener and waits for the requests in progress.
  void Stop();

 private:
  class Routes;
  std::unique_ptr<Routes> routes_;
  std::unique_ptr<httplib::Server> server_;
  ApiOptions options_;
  std::thread thread_;
  std::atomic<bool> listened_{false};  // the listener has returned
};

// The history's rows as the API serves them: each with its record in hex and, for a data type the host
// knows (device/records.h), the readings decoded from it; in CSV with a column per reading of the types
// among the rows, left empty where a row has no such reading.
Json::Value HistoryRowsJson(const std::vector<History::Stored>& rows);
std::string HistoryRowsCsv(const std::vector<History::Stored>& rows);

// Throws HostError, saying what is wrong, unless cert holds a PEM certificate and key its private key.
void CheckTlsFiles(const std::string& cert, const std::string& key);

// Whether host names a loopback address (127.0.0.0/8, ::1, "localhost").
bool IsLoopback(const std::string& host);
// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);
