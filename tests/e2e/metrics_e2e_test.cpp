// devhost's /metrics and the page's files: the Prometheus text checked by promtool, its figures against the
// events of the run, and which paths the token guards.
#include <httplib.h>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

#include <json/reader.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class MetricsE2E : public HostE2E {
 protected:
  // The samples of a text in the Prometheus format: "name{labels}" to value.
  static std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const std::size_t space = line.rfind(' ');
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  }

  static long CountOf(const std::vector<Json::Value>& events, const std::string& device) {
    long n = 0;
    for (const Json::Value& e : events) n += e["device"].asString() == device ? 1 : 0;
    return n;
  }
};

TEST_F(MetricsE2E, CountersEqualTheEventsAndPromtoolAcceptsTheText) {
  // Every third request to slave 2 goes unanswered: errors, and polls that are not rounds.
  auto sim = StartTcpSim({"--slave", "1,2,3", "--for", "2", "--no-reply-every", "3"});
  ASSERT_FALSE(tcp_.empty());
  Json::Value a = Device("a", 1201, TcpBus(1, 200));
  a["intervalMs"] = 50;
  for (const char* id : {"0418101001", "0418102001", "0418103001", "0418104001", "0418105001"}) a["ao"][id]["absBand"] = 0.01;
  Json::Value b = Device("b", 1202, TcpBus(2, 200));
  b["intervalMs"] = 50;
  // Polled once, then not for an hour: devhost keeps serving after the others' polls.
  Json::Value idle = Device("idle", 1203, TcpBus(3, 200));
  idle["intervalMs"] = 3600 * 1000;
  const long kPolls = 7;
  auto devhost = StartDevhost(Config({a, b, idle}), {"--listen", "0", "--rounds", std::to_string(kPolls)});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  httplib::Client client(base);
  std::string text;
  std::map<std::string, double> m;
  const std::string la = "{device=\"a\",line=\"" + tcp_ + "\"}";
  const std::string lb = "{device=\"b\",line=\"" + tcp_ + "\"}";
  const std::string li = "{device=\"idle\",line=\"" + tcp_ + "\"}";
  // Done polling, and every event of those polls written out.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto res = client.Get("/metrics");
        if (!res || res->status != 200) return false;
        text = res->body;
        m = Samples(text);
        return m["vadid_device_polls_total" + la] == kPolls && m["vadid_device_polls_total" + lb] == kPolls &&
               m["vadid_device_polls_total" + li] == 1 &&
               CountOf(Events(out(), "record"), "b") == m["vadid_device_rounds_total" + lb] &&
               CountOf(Events(out(), "readings"), "a") == kPolls;
      },
      kPatience))
      << text << ReadFile(err());

  for (const std::string device : {"a", "b", "idle"}) {
    const std::string l = "{device=\"" + device + "\",line=\"" + tcp_ + "\"}";
    EXPECT_EQ(m["vadid_device_rounds_total" + l], CountOf(Events(out(), "record"), device)) << device;
    EXPECT_EQ(m["vadid_device_errors_total" + l], CountOf(Events(out(), "error"), device)) << device;
    EXPECT_EQ(m["vadid_device_ao_reports_total" + l], CountOf(Events(out(), "ao_report"), device)) << device;
    EXPECT_EQ(m["vadid_device_alarms_active" + l], 0) << device;
  }
  // Every round's row stored (the rows are committed before their events go out), rounds that came
  // together in one transaction.
  {
    const auto res = client.Get("/metrics");
    ASSERT_TRUE(res && res->status == 200);
    std::map<std::string, double> now = Samples(res->body);
    const double rows = now["vadid_history_rows_total"];
    EXPECT_EQ(rows, m["vadid_device_rounds_total" + la] + m["vadid_device_rounds_total" + lb] +
                        m["vadid_device_rounds_total" + li]);
    EXPECT_EQ(now["vadid_history_row_errors_total"], 0);
    EXPECT_GE(now["vadid_history_commits_total"], 1);
    EXPECT_LE(now["vadid_history_commits_total"], rows);
  }
  EXPECT_GE(m["vadid_device_errors_total" + lb], 2);
  EXPECT_LT(m["vadid_device_rounds_total" + lb], kPolls);
  EXPECT_GE(m["vadid_device_ao_reports_total" + la], 5);  // the first round reports every signal

  // The gauges hold the last readings event's values, with the signal ids of ini/1201.yaml.
  Json::Value last;
  for (const Json::Value& e : Events(out(), "readings"))
    if (e["device"].asString() == "a") last = e;
  const std::map<std::string, std::string> ids = {{"湿度", "0418101001"}, {"温度", "0418102001"},
                                                   {"PM2点5", "0418103001"}, {"PM10", "0418104001"},
                                                   {"PM1点0", "0418105001"}};
  for (const auto& [reading, id] : ids) {
    const std::string key = "vadid_device_reading{device=\"a\",reading=\"" + reading + "\",signal_id=\"" + id + "\"}";
    ASSERT_EQ(m.count(key), 1u) << key << "\n" << text;
    EXPECT_FLOAT_EQ(static_cast<float>(m[key]), last["readings"][reading].asFloat()) << reading;
  }

  // Every exchange in one bucket of the line's histogram; a request unanswered waited its 200 ms.
  const std::string line = "line=\"" + tcp_ + "\"";
  const double exchanges = m["vadid_line_exchange_duration_seconds_count{" + line + "}"];
  EXPECT_EQ(m["vadid_line_exchange_duration_seconds_bucket{" + line + ",le=\"+Inf\"}"], exchanges);
  EXPECT_GE(exchanges, 2 * kPolls + 1);
  EXPECT_LE(m["vadid_line_exchange_duration_seconds_bucket{" + line + ",le=\"0.1\"}"],
            exchanges - m["vadid_device_errors_total" + lb]);
  EXPECT_EQ(m["vadid_line_reopen_attempts_total{" + line + "}"], 0);

  if (std::string(PROMTOOL).empty()) {
    std::cout << "promtool not found (Debian package prometheus): the text is not linted" << std::endl;
  } else {
    WriteFile(dir_ / "metrics.txt", text);
    const Finished lint = RunToEnd({"/bin/sh", "-c", std::string(PROMTOOL) + " check metrics < metrics.txt"}, dir_.path(), kPatience);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "") << "promtool's lint findings";
  }
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
}

// A lost TCP line: each exchange that tries to reopen it counts once, the ones the back-off turns away do not.
TEST_F(MetricsE2E, ReopenAttemptsCountTheTriesToReopenALostLine) {
  auto sim = StartTcpSim({});
  ASSERT_FALSE(tcp_.empty());
  const int port = std::stoi(tcp_.substr(tcp_.rfind(':') + 1));
  Json::Value room = Device("room-1", 1201, TcpBus(1, 300));
  room["intervalMs"] = 50;
  auto devhost = StartDevhost(Config({room}), {"--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  httplib::Client client(base);
  const std::string reopens = "vadid_line_reopen_attempts_total{line=\"" + tcp_ + "\"}";
  const std::string rounds = "vadid_device_rounds_total{device=\"room-1\",line=\"" + tcp_ + "\"}";
  const auto scrape = [&] {
    const auto res = client.Get("/metrics");
    return res && res->status == 200 ? Samples(res->body) : std::map<std::string, double>{};
  };
  ASSERT_TRUE(WaitFor([&] { return scrape()[rounds] >= 2; }, kPatience)) << ReadFile(err());
  EXPECT_EQ(scrape()[reopens], 0);
  sim->Kill();
  ASSERT_TRUE(WaitFor([&] { return scrape()[reopens] >= 3; }, kPatience)) << ReadFile(out());
  // The simulator back on the same port: the line reopens, and stays open.
  auto again = StartTcpSim({}, port, "sim2.log");
  double settled = 0;
  const double rounds_then = scrape()[rounds];
  ASSERT_TRUE(WaitFor(
      [&] {
        auto m = scrape();
        settled = m[reopens];
        return m[rounds] >= rounds_then + 5;
      },
      kPatience))
      << ReadFile(out());
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
  // Every attempt that failed left an error of its own; the back-off's refusals say the line is down.
  long failed_attempts = 0, lost = 0;
  for (const Json::Value& e : Events(out(), "error")) {
    const std::string what = e["what"].asString();
    if (what.find("to be reopened") != std::string::npos) {
      ++lost;
    } else if (what.find(" is down (") == std::string::npos) {
      ++failed_attempts;
    }
  }
  std::cout << "reopen attempts: " << settled << " (" << failed_attempts << " failed)" << std::endl;
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(settled, failed_attempts + 1) << "the failed attempts and the one that reopened the line";
}

// An alarm the history kept active counts in the gauge from the start of the next run, as /alarms lists it,
// though that run raises no "alarm" for it.
TEST_F(MetricsE2E, TheAlarmGaugeCountsTheAlarmsKeptAcrossARestart) {
  auto sim = StartTcpSim({"--values", "500,300,30,40,10"});  // 30.0 degrees
  ASSERT_FALSE(tcp_.empty());
  Json::Value room = Device("room-1", 1201, TcpBus(1, 300));
  room["thresholds"]["0416102011"]["high"] = 25;
  const fs::path config = Config({room});
  ASSERT_EQ(RunDevhost(config, {"--rounds", "2", "--interval", "0.02"}), 0) << ReadFile(err());
  ASSERT_EQ(Count("alarm"), 1u);

  auto devhost = StartDevhost(config, {"--listen", "0", "--interval", "0.05"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  httplib::Client client(base);
  const std::string gauge = "vadid_device_alarms_active{device=\"room-1\",line=\"" + tcp_ + "\"}";
  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_EQ(Samples(metrics->body)[gauge], 1) << metrics->body;
  // Still so once rounds have come and gone.
  ASSERT_TRUE(WaitFor([&] { return Count("record") >= 3; }, kPatience)) << ReadFile(err());
  const auto alarms = client.Get("/alarms");
  ASSERT_TRUE(alarms && alarms->status == 200);
  Json::Value listed;
  std::istringstream listed_text(alarms->body);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), listed_text, &listed, nullptr)) << alarms->body;
  EXPECT_EQ(listed.size(), 1u) << alarms->body;
  const auto later = client.Get("/metrics");
  ASSERT_TRUE(later && later->status == 200);
  EXPECT_EQ(Samples(later->body)[gauge], 1) << later->body;
  EXPECT_EQ(Count("alarm"), 0u);
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);

  // The device gone from the configuration: its alarm is cleared once, not kept (and counted) for good.
  Json::Value renamed = Device("room-2", 1201, TcpBus(1, 300));
  const fs::path without = Config({renamed});
  ASSERT_EQ(RunDevhost(without, {"--rounds", "1", "--interval", "0.02"}), 0) << ReadFile(err());
  const std::vector<Json::Value> cleared = Events(out(), "alarm_clear");
  ASSERT_EQ(cleared.size(), 1u) << ReadFile(out());
  EXPECT_EQ(cleared[0]["device"], "room-1");
  ASSERT_EQ(RunDevhost(without, {"--rounds", "1", "--interval", "0.02"}), 0) << ReadFile(err());
  EXPECT_EQ(Count("alarm_clear"), 0u);
}

// With a token the page's files are served to anybody (they hold no data); the data, metrics included, are not.
TEST_F(MetricsE2E, TheTokenGuardsTheDataNotThePageFiles) {
  auto sim = StartSim({});
  WriteFile(dir_ / "token", "s3cret\n");
  auto devhost = StartDevhost(Config({Device("room-1", 1201, SerialBus())}),
                              {"--listen", "0", "--token-file", (dir_ / "token").string()});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  httplib::Client client(base);
  const struct {
    std::string path;
    int status;
  } cases[] = {{"/", 200},          {"/app.js", 200},        {"/style.css", 200}, {"/dygraphs/dygraph.min.js", 200},
               {"/metrics", 401},   {"/devices", 401},       {"/events", 401},    {"/nothing.js", 404},
               {"/../token", 401},  {"/devices/room-1/history", 401}};
  for (const auto& c : cases) {
    const auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    if (c.path.rfind("/dygraphs/", 0) == 0 && res->status == 404) {
      std::cout << "libjs-dygraphs is not installed: " << c.path << " not served" << std::endl;
      continue;
    }
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
  }
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("/dygraphs/dygraph.min.js"), std::string::npos);
  const auto metrics = client.Get("/metrics", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("# TYPE vadid_device_polls_total counter"), std::string::npos);
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
}

}  // namespace
}  // namespace e2e
