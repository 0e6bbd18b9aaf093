// devhost's /health against real simulators and a real broker: 200 while everything works, and 503 with
// the reason for each way it does not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>

#include "e2e_broker.h"
#include "e2e_fixture.h"
#include "immutable.h"

namespace e2e {
namespace {

struct HealthCase {
  const char* name;
  bool missing_port;   // a second device on a serial port that does not exist
  bool silent_device;  // a second device on a slave id the simulator does not serve
  bool broker;         // "upstream": a broker that listens (true) or a port nobody listens on (false)
  int status;
  std::set<std::string> reasons;
  std::string state_of_b;  // the second device's state, when there is one
  bool history_read_only = false;  // the history file and its log made read-only once device "a" has readings
};

// Writable again however the test ends, so that its folder can be removed.
class Writable {
 public:
  ~Writable() {
    for (const fs::path& f : files_) SetImmutable(f, false);
  }
  bool Freeze(const fs::path& f) {
    files_.push_back(f);
    return SetImmutable(f, true);
  }

 private:
  std::vector<fs::path> files_;
};

class HealthE2E : public HostE2E, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(HealthE2E, StatusAndReasonsFollowWhatFails) {
  const HealthCase& c = GetParam();
  auto sim = StartTcpSim({"--slave", "1"});
  ASSERT_FALSE(tcp_.empty());
  const int broker_port = FreePort();
  std::unique_ptr<Broker> broker;
  if (c.broker) {
    BrokerOptions o;
    o.port = broker_port;
    broker = std::make_unique<Broker>(dir_.path(), o);
    ASSERT_TRUE(broker->Start()) << broker->Log();
  }
  Json::Value root;
  root["devices"].append(Device("a", 1201, TcpBus(1, 200)));
  if (c.missing_port) root["devices"].append(Device("b", 1201, SerialBus(200, "missing.pty")));
  if (c.silent_device) root["devices"].append(Device("b", 1201, TcpBus(2, 200)));
  root["upstream"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(broker_port);
  root["upstream"]["clientId"] = "health";
  WriteFile(dir_ / "host.json", Json::writeString(Json::StreamWriterBuilder(), root));
  auto devhost = StartDevhost(dir_ / "host.json", {"--listen", "0", "--interval", "0.1"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  httplib::Client client(base);
  Writable writable;
  if (c.history_read_only) {
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto res = client.Get("/health");
          return res && !ParseJsonText(res->body)["devices"][0]["readings"].empty();
        },
        kPatience));
    // Not the shared-memory index: SQLite maps it, and a write to a mapping of an immutable file is a SIGBUS.
    for (const fs::path& f : {history(), fs::path(history().string() + "-wal")}) {
      if (!writable.Freeze(f)) GTEST_SKIP() << "cannot set the immutable flag on " << f << ": " << std::strerror(errno);
    }
  }

  // Waited for until the reasons are the expected ones and device "a" has shown its readings.
  int status = 0;
  Json::Value body;
  std::set<std::string> reasons;
  const bool settled = WaitFor(
      [&] {
        const auto res = client.Get("/health");
        if (!res) return false;
        status = res->status;
        body = ParseJsonText(res->body);
        reasons.clear();
        for (const Json::Value& r : body["reasons"]) reasons.insert(r["reason"].asString());
        return reasons == c.reasons && !body["devices"][0]["readings"].empty();
      },
      kPatience);
  ASSERT_TRUE(settled) << body << ReadFile(err());
  EXPECT_EQ(status, c.status) << body;
  EXPECT_EQ(body["status"].asString(), c.status == 200 ? "ok" : "failing");
  EXPECT_EQ(body["devices"][0]["name"].asString(), "a");
  EXPECT_EQ(body["devices"][0]["state"].asString(), "online");
  if (!c.state_of_b.empty()) {
    EXPECT_EQ(body["devices"][1]["name"].asString(), "b");
    EXPECT_EQ(body["devices"][1]["state"].asString(), c.state_of_b) << body;
  }
  for (const Json::Value& r : body["reasons"]) {
    EXPECT_FALSE(r["text"].asString().empty()) << r;
    if (r["reason"] == "line_down") {
      EXPECT_EQ(r["line"].asString(), (dir_ / "missing.pty").string());
    }
    if (r["reason"] == "device_silent") {
      EXPECT_EQ(r["device"].asString(), "b");
    }
  }
  // The process keeps serving whatever is down.
  EXPECT_TRUE(devhost->Running());
}

const HealthCase kHealthCases[] = {
    {"Healthy", false, false, true, 200, {}, ""},
    {"LineDown", true, false, true, 503, {"line_down"}, "line down"},
    {"DeviceSilent", false, true, true, 503, {"device_silent"}, "backing off"},
    {"UpstreamDisconnected", false, false, false, 503, {"upstream_disconnected"}, ""},
    {"LineDownAndUpstreamDisconnected", true, false, false, 503, {"line_down", "upstream_disconnected"}, "line down"},
    {"HistoryFailing", false, false, true, 503, {"history_failing"}, "", true},
};

INSTANTIATE_TEST_SUITE_P(Health, HealthE2E, ::testing::ValuesIn(kHealthCases),
                         [](const ::testing::TestParamInfo<HealthCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
