// devhost under a service manager, played by the test: NOTIFY_SOCKET names a datagram socket the test
// binds. READY=1 comes once the API listens, then a status line and WATCHDOG=1 every half of the
// watchdog's time while the line and the history writer make progress; a device that hangs in a call stops
// the watchdog's food until it returns. The API's token and the broker's password come from the credentials
// directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include <httplib.h>

#include "e2e_broker.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback port free now, and whether something accepts there.
int LoopbackPort(int port = 0) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof a;
  int found = -1;
  if (port == 0) {
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      found = ntohs(a.sin_port);
    }
  } else if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    found = port;
  }
  close(s);
  return found;
}

struct Notice {
  Clock::time_point at;
  std::string text;
};

class NotifyE2E : public HostE2E {
 protected:
  void SetUp() override {
    HostE2E::SetUp();
    socket_path_ = (dir_ / "notify.sock").string();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size());
    ASSERT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  // devhost with the service manager's environment; WATCHDOG_PID is its own pid (the shell's, which it
  // replaces).
  std::unique_ptr<Process> StartNotified(const fs::path& config, const std::vector<std::string>& args,
                                         long watchdog_usec, const fs::path& credentials) const {
    std::vector<std::string> argv{"/usr/bin/env",
                                  "NOTIFY_SOCKET=" + socket_path_,
                                  "WATCHDOG_USEC=" + std::to_string(watchdog_usec),
                                  "CREDENTIALS_DIRECTORY=" + credentials.string(),
                                  "/bin/sh",
                                  "-c",
                                  "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$@\"",
                                  "sh",
                                  DEVHOST,
                                  "-C",
                                  dir_.path().string(),
                                  "--config",
                                  config.string(),
                                  "--history",
                                  history().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, out(), err());
  }

  // The next datagram, or nothing after timeout.
  std::optional<Notice> Receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    Notice notice{Clock::now(), std::string(buffer, static_cast<std::size_t>(n))};
    notices_.push_back(notice);
    return notice;
  }

  // Every datagram for the time given.
  std::vector<Notice> ReceiveFor(std::chrono::milliseconds span) {
    std::vector<Notice> got;
    const Clock::time_point end = Clock::now() + span;
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms;
      if (std::optional<Notice> n = Receive(left)) got.push_back(*n);
    }
    return got;
  }

  static bool Has(const Notice& n, const std::string& line) {
    return ("\n" + n.text + "\n").find("\n" + line) != std::string::npos;
  }
  static long Count(const std::vector<Notice>& notices, const std::string& line) {
    return std::count_if(notices.begin(), notices.end(), [&](const Notice& n) { return Has(n, line); });
  }
  std::string Transcript() const {
    std::string text;
    for (const Notice& n : notices_) text += "[" + n.text + "]\n";
    return text + ReadFile(err());
  }

  std::string socket_path_;
  int fd_ = -1;
  std::vector<Notice> notices_;
};

TEST_F(NotifyE2E, ReadyWhenListeningWatchdogFedWhileTheLineMovesTokenFromCredentials) {
  auto sim = StartSim({"--slave", "1,2", "--values", "523,251,35,40,20"});
  Json::Value room = Device("room-1", 1201, SerialBus());
  Json::Value gauge = Device("gauge-1", 3301, SerialBus());
  gauge["plugin"] = VADID_GAUGE_PLUGIN;
  gauge["bus"]["slave"] = 2;
  WriteFile(dir_ / "credentials/token", "credential-token\n");
  // A watchdog of 1 s: a look every 0.5 s.
  auto devhost =
      StartNotified(Config({room, gauge}), {"--interval", "0.2", "--listen", "0"}, 1000000, dir_ / "credentials");

  std::optional<Notice> ready;
  while (!ready) {
    const std::optional<Notice> n = Receive(kPatience);
    ASSERT_TRUE(n) << "no READY=1\n" << Transcript();
    if (Has(*n, "READY=1")) ready = n;
  }
  EXPECT_TRUE(Has(*ready, "STATUS=")) << ready->text;
  // Ready means listening: the API answers at once, and only with the credential's token.
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << Transcript();
  httplib::Client client(base);
  client.set_read_timeout(10, 0);
  auto r = client.Get("/devices");
  ASSERT_TRUE(r) << Transcript();
  EXPECT_EQ(r->status, 401);
  client.set_bearer_token_auth("credential-token");
  r = client.Get("/devices");
  ASSERT_TRUE(r) << Transcript();
  EXPECT_EQ(r->status, 200);

  // Healthy: a status line and WATCHDOG=1 every half second, the rounds counted.
  std::vector<Notice> healthy = ReceiveFor(2500ms);
  EXPECT_GE(Count(healthy, "WATCHDOG=1"), 3) << Transcript();
  EXPECT_GE(Count(healthy, "STATUS="), 3) << Transcript();
  EXPECT_TRUE(std::any_of(healthy.begin(), healthy.end(), [](const Notice& n) {
    return n.text.find("rounds/s, 0 of 1 lines down") != std::string::npos && n.text.find("STATUS=0.0 ") == std::string::npos;
  })) << Transcript();

  // The gauge hangs in a call for 4 s: the line's thread makes no progress and the watchdog goes hungry.
  auto hung = std::async(std::launch::async, [&] {
    httplib::Client c(base);
    c.set_bearer_token_auth("credential-token");
    c.set_read_timeout(20, 0);
    return c.Post("/devices/gauge-1/control/903", "4000", "text/plain");
  });
  std::vector<Notice> during = ReceiveFor(3000ms);
  const auto stuck = std::find_if(during.begin(), during.end(),
                                  [](const Notice& n) { return n.text.find("stuck: line ") != std::string::npos; });
  ASSERT_NE(stuck, during.end()) << Transcript();
  EXPECT_FALSE(Has(*stuck, "WATCHDOG=1")) << stuck->text;
  // From the first look that found it stuck, nothing feeds the watchdog while the call lasts.
  const Clock::time_point hungry_from = stuck->at;
  for (auto n = stuck; n != during.end(); ++n) {
    if (n->at - hungry_from < 1500ms) {
      EXPECT_FALSE(Has(*n, "WATCHDOG=1")) << Transcript();
    }
  }
  EXPECT_NE(ReadFile(err()).find("has made no progress"), std::string::npos) << Transcript();
  ASSERT_EQ(hung.wait_for(kPatience), std::future_status::ready);

  // The call returned: fed again.
  std::vector<Notice> after = ReceiveFor(2000ms);
  EXPECT_GE(Count(after, "WATCHDOG=1"), 2) << Transcript();

  devhost->Signal(SIGTERM);
  bool stopping = false;
  while (!stopping) {
    const std::optional<Notice> n = Receive(kPatience);
    ASSERT_TRUE(n) << "no STOPPING=1\n" << Transcript();
    stopping = Has(*n, "STOPPING=1");
  }
  const std::optional<int> status = devhost->Wait(kPatience);
  ASSERT_TRUE(status && WIFEXITED(*status)) << Transcript();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << Transcript();
}

// mosquitto on a free loopback port that takes only "site" with password "secret"; the credential is the
// password, and the configuration names no "passwordFile".
TEST_F(NotifyE2E, TheBrokerPasswordComesFromTheCredential) {
  const int port = LoopbackPort();
  ASSERT_GT(port, 0);
  BrokerOptions o;
  o.users = {{"site", "secret"}};
  o.port = port;
  Broker broker(dir_.path(), o);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  Json::Value root;
  root["devices"].append(Device("room-1", 1201, TcpBus(1)));
  root["upstream"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(port);
  root["upstream"]["clientId"] = "site-1";
  root["upstream"]["username"] = "site";
  const fs::path config = dir_ / "host.json";
  WriteFile(config, Json::writeString(Json::StreamWriterBuilder(), root));
  WriteFile(dir_ / "credentials/mqtt-password", "secret\n");
  auto devhost = StartNotified(config, {"--interval", "0.1"}, 1000000, dir_ / "credentials");

  const auto upstream_state = [&] {
    std::vector<Json::Value> reports = Events(out(), "upstream");
    return reports.empty() ? std::string() : reports.back()["state"].asString();
  };
  ASSERT_TRUE(WaitFor([&] { return !upstream_state().empty(); }, kPatience)) << Transcript();
  EXPECT_EQ(upstream_state(), "connected") << ReadFile(out());
  // With an uplink, the status line counts the outbox too.
  bool outbox = false;
  for (const Clock::time_point end = Clock::now() + kPatience; !outbox && Clock::now() < end;) {
    const std::optional<Notice> n = Receive(1000ms);
    outbox = n && n->text.find(" outbox messages waiting") != std::string::npos;
  }
  EXPECT_TRUE(outbox) << Transcript();
  devhost->Signal(SIGTERM);
  EXPECT_TRUE(devhost->Wait(kPatience)) << Transcript();
}

// A reload is told as RELOADING=1 (with the time it began) and READY=1; the watchdog then follows the
// lines as they are after it, the restarted one and the new one, and is fed on.
TEST_F(NotifyE2E, AReloadIsToldAndTheWatchdogFollowsTheNewLines) {
  auto sim_a = StartTcpSim({}, 0, "a.log");
  const std::string line_a = tcp_;
  auto sim_b = StartTcpSim({}, 0, "b.log");
  Json::Value room = Device("room-1", 1201, TcpBus(1));
  room["bus"]["tcp"] = line_a;
  const fs::path config = Config({room});
  auto devhost = StartNotified(config, {"--interval", "0.1"}, 1000000, dir_ / "credentials");
  for (bool ready = false; !ready;) {
    const std::optional<Notice> n = Receive(kPatience);
    ASSERT_TRUE(n) << "no READY=1\n" << Transcript();
    ready = Has(*n, "READY=1");
  }
  room["intervalMs"] = 150;
  Config({room, Device("room-2", 1201, TcpBus(1))});
  devhost->Signal(SIGHUP);
  std::optional<Notice> reloading;
  for (bool ready = false; !ready;) {
    const std::optional<Notice> n = Receive(kPatience);
    ASSERT_TRUE(n) << "no READY=1 after the reload\n" << Transcript();
    if (Has(*n, "RELOADING=1")) reloading = n;
    ready = reloading && Has(*n, "READY=1");
  }
  EXPECT_TRUE(Has(*reloading, "MONOTONIC_USEC=")) << reloading->text;
  const std::vector<Notice> after = ReceiveFor(2000ms);
  EXPECT_GE(Count(after, "WATCHDOG=1"), 3) << Transcript();
  EXPECT_GE(Count(after, "STATUS="), 3) << Transcript();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const Notice& n) {
    return n.text.find("0 of 2 lines down") != std::string::npos;
  })) << Transcript();
  devhost->Signal(SIGTERM);
  EXPECT_TRUE(devhost->Wait(kPatience)) << Transcript();
}

}  // namespace
}  // namespace e2e
