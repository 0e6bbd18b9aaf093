// SIGHUP reloads the configuration while devhost runs: lines whose devices changed are started anew, the
// others poll on with the same worker; a file that does not check is refused and the running one kept.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// An event's "time", local, in milliseconds.
long long Millis(const Json::Value& event) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(event["time"].asCString(), "%d-%d-%dT%d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec, &ms) != 7) {
    ADD_FAILURE() << "no time in " << event.toStyledString();
    return 0;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

class ReloadE2E : public HostE2E {
 protected:
  static Json::Value Bus(const std::string& peer, int slave) {
    Json::Value bus;
    bus["tcp"] = peer;
    bus["slave"] = slave;
    bus["timeoutMs"] = 500;
    bus["backoffMaxMs"] = 200;
    return bus;
  }

  // The device's events in out(), and where they stand among all of them.
  std::vector<std::pair<std::size_t, Json::Value>> Of(const std::string& event, const std::string& device) const {
    std::vector<std::pair<std::size_t, Json::Value>> found;
    const std::vector<Json::Value> all = Events(out());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]["event"] == event && all[i]["device"] == device) found.emplace_back(i, all[i]);
    }
    return found;
  }

  // The place of the nth "config" event (from 1), once it has come.
  std::size_t ConfigEvent(std::size_t nth, Json::Value* event) const {
    std::size_t at = 0;
    const bool came = WaitFor(
        [&] {
          const std::vector<Json::Value> all = Events(out());
          std::size_t seen = 0;
          for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]["event"] == "config" && ++seen == nth) {
              at = i;
              *event = all[i];
              return true;
            }
          }
          return false;
        },
        kPatience);
    EXPECT_TRUE(came) << ReadFile(err());
    return at;
  }

  // devhost's own lines on standard error that begin with prefix.
  std::vector<std::string> Said(const std::string& prefix) const {
    std::vector<std::string> said;
    for (const std::string& line : Lines(err())) {
      if (line.rfind(prefix, 0) == 0) said.push_back(line);
    }
    return said;
  }
};

TEST_F(ReloadE2E, OnlyTheLinesThatChangedAreStartedStoppedOrRestarted) {
  auto sim_a = StartTcpSim({"--values", "500,300,30,40,10"}, 0, "a.log");  // 30.0 degrees: above the limit
  const std::string line_a = tcp_;
  auto sim_b = StartTcpSim({"--slave", "1,2"}, 0, "b.log");
  const std::string line_b = tcp_;
  auto sim_c = StartTcpSim({}, 0, "c.log");
  const std::string line_c = tcp_;
  ASSERT_FALSE(line_a.empty() || line_b.empty() || line_c.empty());

  constexpr long long kPeriodMs = 200;
  Json::Value keep = Device("keep", 1201, Bus(line_a, 1));
  keep["thresholds"]["0416102011"]["high"] = 25;
  Json::Value changed = Device("changed", 1201, Bus(line_b, 1));
  Json::Value gone = Device("gone", 1201, Bus(line_b, 2));
  gone["thresholds"]["0416102011"]["high"] = -40;  // any temperature: an alarm the removal must clear
  const Json::Value added = Device("added", 1201, Bus(line_c, 1));
  const fs::path config = Config({keep, changed, gone});
  auto devhost = StartDevhost(config, {"--listen", "0", "--interval", "0.2"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return Of("alarm", "keep").size() == 1 && Of("alarm", "gone").size() == 1 &&
                                   Of("record", "gone").size() >= 2; }, kPatience))
      << ReadFile(err());

  changed["intervalMs"] = 300;
  Config({keep, changed, added});
  devhost->Signal(SIGHUP);
  Json::Value event;
  const std::size_t reloaded = ConfigEvent(1, &event);
  EXPECT_EQ(event["state"], "reloaded") << event.toStyledString();
  const auto names = [](const Json::Value& list) {
    std::vector<std::string> v;
    for (const Json::Value& n : list) v.push_back(n.asString());
    return v;
  };
  EXPECT_EQ(names(event["kept"]), std::vector<std::string>{line_a});
  EXPECT_EQ(names(event["started"]), std::vector<std::string>{line_c});
  EXPECT_EQ(names(event["restarted"]), std::vector<std::string>{line_b});
  EXPECT_EQ(names(event["stopped"]), std::vector<std::string>{});
  EXPECT_EQ(Said("devhost: configuration reloaded"),
            std::vector<std::string>{"devhost: configuration reloaded: lines 1 started, 0 stopped, 1 restarted, 1 kept"});

  const auto after = [reloaded](const std::vector<std::pair<std::size_t, Json::Value>>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.first > reloaded;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return after(Of("record", "keep")) >= 6 && after(Of("record", "added")) >= 2 &&
                                   after(Of("record", "changed")) >= 2; },
                      kPatience))
      << ReadFile(err());
  // Still active, listed and not raised again.
  const auto alarms = httplib::Client(base).Get("/alarms");
  ASSERT_TRUE(alarms && alarms->status == 200);
  EXPECT_NE(alarms->body.find("\"keep\""), std::string::npos) << alarms->body;
  // A removed device's alarm would otherwise stay listed for good: nothing polls it any more.
  EXPECT_EQ(alarms->body.find("\"gone\""), std::string::npos) << alarms->body;
  EXPECT_EQ(Of("alarm_clear", "gone").size(), 1u);
  // The metrics follow the devices as they are now: the added one's readings carry its signal ids.
  const auto metrics = httplib::Client(base).Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find("vadid_device_reading{device=\"added\",reading=\"温度\",signal_id=\"0418102001\"}"),
            std::string::npos)
      << metrics->body;
  EXPECT_EQ(metrics->body.find("device=\"gone\""), std::string::npos) << metrics->body;
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);

  // The kept line's worker went on: its device's rounds count on, at its period.
  const auto records = Of("record", "keep");
  for (std::size_t i = 1; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(records[i].second["round"].asInt64(), records[i - 1].second["round"].asInt64() + 1);
    EXPECT_LT(Millis(records[i].second) - Millis(records[i - 1].second), kPeriodMs + 800);
  }
  EXPECT_EQ(Of("alarm", "keep").size(), 1u);
  EXPECT_EQ(Of("alarm_clear", "keep").size(), 0u);
  // The changed line's devices were made anew: their rounds start again.
  for (const auto& r : Of("record", "changed")) {
    if (r.first > reloaded) {
      EXPECT_EQ(r.second["round"].asInt64(), 1);
      break;
    }
  }
  EXPECT_EQ(after(Of("record", "gone")), 0u);
  EXPECT_EQ(after(Of("record", "added")), Of("record", "added").size());
}

TEST_F(ReloadE2E, AFileThatDoesNotCheckIsRefusedAndRequestsDuringReloadsAreAnswered) {
  auto sim_a = StartTcpSim({}, 0, "a.log");
  const std::string line_a = tcp_;
  auto sim_b = StartTcpSim({}, 0, "b.log");
  const std::string line_b = tcp_;
  const Json::Value room1 = Device("room-1", 1201, Bus(line_a, 1));
  const fs::path config = Config({room1});
  auto devhost = StartDevhost(config, {"--listen", "0", "--interval", "0.05"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return Of("record", "room-1").size() >= 3; }, kPatience)) << ReadFile(err());

  WriteFile(config, R"({"devices": [{"name": "room-1", "dataId": -1, "bus": {"tcp": "127.0.0.1:1"}}]})");
  devhost->Signal(SIGHUP);
  Json::Value event;
  const std::size_t refused = ConfigEvent(1, &event);
  EXPECT_EQ(event["state"], "refused");
  EXPECT_NE(event["what"].asString().find("devices[0]: missing field \"plugin\""), std::string::npos) << event["what"];
  const std::vector<std::string> said = Said("devhost: reload refused: ");
  ASSERT_EQ(said.size(), 1u) << ReadFile(err());
  EXPECT_NE(said[0].find("host.json: devices[0]: \"dataId\" must be a whole number"), std::string::npos) << said[0];
  ASSERT_TRUE(WaitFor([&] { return Of("record", "room-1").back().first > refused + 3; }, kPatience)) << ReadFile(err());

  // /devices asked over and over while the lines are stopped and started by a few reloads.
  std::atomic<bool> done{false};
  std::atomic<long> asked{0};
  std::vector<std::string> failed;
  std::thread asker([&] {
    httplib::Client client(base);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < until) {
      const auto r = client.Get("/devices");
      ++asked;
      // A request that took its snapshot before a reload may find its line stopped: 503, said so.
      if (!r || (r->status != 200 && r->status != 503)) failed.push_back(r ? r->body : "no answer");
    }
  });
  Json::Value room1_faster = room1;
  room1_faster["intervalMs"] = 60;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i % 2 == 0) {
      Config({room1_faster, Device("room-2", 1201, Bus(line_b, 1))});
    } else {
      Config({room1});
    }
    devhost->Signal(SIGHUP);
    ConfigEvent(i + 2, &event);
    EXPECT_EQ(event["state"], "reloaded") << event.toStyledString();
  }
  done = true;
  asker.join();
  EXPECT_GT(asked.load(), 4);
  EXPECT_EQ(failed, std::vector<std::string>{});
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
  EXPECT_EQ(Said("devhost: reload refused: ").size(), 1u);
}

}  // namespace
}  // namespace e2e
