// A plug-in that throws, beside one that does not: vadid_gauge.so throws from every third round and from
// a control code on demand; devhost goes on, the gauge gets its "error" event and is polled again at its
// next turn, vadid_ev7.so's device on the same line misses no round, and the request whose call threw is
// answered 500 with the exception.
#include <signal.h>

#include <httplib.h>
#include <json/reader.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class ContainE2E : public HostE2E {
 protected:
  std::vector<long> Rounds(const std::string& event, const std::string& device) const {
    std::vector<long> rounds;
    for (const Json::Value& e : Events(out(), event)) {
      if (e["device"] == device) rounds.push_back(e["round"].asInt64());
    }
    return rounds;
  }
};

TEST_F(ContainE2E, AThrowingPluginCostsOnlyItsOwnRoundAndItsOwnRequest) {
  auto sim = StartSim({"--slave", "1,2", "--values", "523,251,35,40,20", "--for", "2", "--values", "0,0,65386,17,9"});
  Json::Value room = Device("room-1", 1201, SerialBus());
  Json::Value gauge = Device("gauge-1", 3301, SerialBus());
  gauge["plugin"] = VADID_GAUGE_PLUGIN;
  gauge["bus"]["slave"] = 2;
  gauge["setting"]["throwOn"] = "process_payload";
  gauge["setting"]["throwEvery"] = 3;
  auto devhost = StartDevhost(Config({room, gauge}), {"--interval", "0.2", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());

  // Rounds 3 and 6 of the gauge throw; round 7 shows it polled on after the second.
  ASSERT_TRUE(WaitFor([&] { return Rounds("readings", "gauge-1").size() >= 5; }, kPatience)) << ReadFile(err());
  const std::vector<long> polled = Rounds("readings", "gauge-1");
  EXPECT_EQ(std::vector<long>(polled.begin(), polled.begin() + 5), (std::vector<long>{1, 2, 4, 5, 7}));
  const std::vector<Json::Value> errors = Events(out(), "error");
  ASSERT_GE(errors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i]["device"], "gauge-1");
    EXPECT_EQ(errors[i]["round"].asInt(), 3 * static_cast<int>(i + 1));
    EXPECT_EQ(errors[i]["exception"]["type"], "std::runtime_error");
    EXPECT_EQ(errors[i]["exception"]["text"], "vadid_gauge: process_payload throws (throwOn)");
    EXPECT_EQ(errors[i]["what"], "process threw std::runtime_error: vadid_gauge: process_payload throws (throwOn)");
  }

  httplib::Client client(base);
  // A control request whose call throws: 500 with the exception; the line goes on.
  auto r = client.Post("/devices/gauge-1/control/902", "the gauge is jammed", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  const Json::Value refused = ParseJsonText(r->body);
  EXPECT_EQ(refused["status"], 500);
  EXPECT_EQ(refused["error"], "device \"gauge-1\": control 902 threw std::runtime_error: the gauge is jammed");
  const auto reported = [&] {
    for (const Json::Value& e : Events(out(), "error")) {
      if (e["what"].asString().rfind("control 902 threw", 0) == 0) return e["exception"]["text"] == "the gauge is jammed";
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(reported, kPatience));
  const std::size_t gauge_rounds = Rounds("readings", "gauge-1").size();
  ASSERT_TRUE(WaitFor([&] { return Rounds("readings", "gauge-1").size() >= gauge_rounds + 2; }, kPatience))
      << ReadFile(err());
  r = client.Post("/devices/gauge-1/control/901", "", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  // The readings object's address stays in devhost; its readings come.
  r = client.Post("/devices/room-1/control/803", "", "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json::Value object = ParseJsonText(r->body);
  EXPECT_EQ(object["out"], "");
  EXPECT_EQ(object["out_len"].asInt(), static_cast<int>(sizeof(void*)));
  EXPECT_FLOAT_EQ(object["readings"]["PM10"].asFloat(), 40.0f);

  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0) << ReadFile(err());
  // The sensor beside the gauge: every poll a round, none lost to the gauge's throws.
  const std::vector<long> sensor = Rounds("readings", "room-1");
  ASSERT_GE(sensor.size(), 7u);
  for (std::size_t i = 0; i < sensor.size(); ++i) EXPECT_EQ(sensor[i], static_cast<long>(i + 1));
  for (const Json::Value& e : Events(out(), "error")) EXPECT_EQ(e["device"], "gauge-1") << e;
}

}  // namespace
}  // namespace e2e
