// Two plug-ins in one devhost: vadid_ev7.so and vadid_gauge.so (another record type, register range,
// reading names and control code) poll slaves of one simulated line; the history, the API, the metrics
// and the upstream serve both, each with its own readings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>


#include <httplib.h>
#include <json/reader.h>

#include "e2e_broker.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

// What a subscriber to vadid/# receives.
class Received : public MqttClient {
 public:
  explicit Received(int port) : MqttClient(port, "vadid/#") {}
  std::vector<Json::Value> On(const std::string& topic) {
    std::vector<Json::Value> out;
    for (const MqttMessage& m : Messages()) {
      if (m.topic == topic) out.push_back(ParseJsonText(m.payload));
    }
    return out;
  }
};

class TwoPluginsE2E : public HostE2E {
 protected:
  void SetUp() override {
    HostE2E::SetUp();
    WriteFile(dir_ / "ini/3301.yaml",
              "AI:\n  level: 0418201001,水位\n  flow: 0418202001,流量\n  pulses: 0418203001,脉冲\n");
    broker_ = std::make_unique<Broker>(dir_.path());
    EXPECT_TRUE(broker_->Start()) << broker_->Log();
    mqtt_port_ = broker_->port();
  }
  int mqtt_port_ = 0;
  std::unique_ptr<Broker> broker_;
};

TEST_F(TwoPluginsE2E, BothPluginsPollAndTheHostServesEachWithItsOwnReadings) {
  // Slave 1 the sensor, slave 2 the gauge: registers 2 to 4 hold its level (-1.5 as hundredths), flow, pulses.
  auto sim = StartSim({"--slave", "1,2", "--values", "523,251,35,40,20", "--for", "2", "--values", "0,0,65386,17,9"});
  Received received(mqtt_port_);

  Json::Value room = Device("room-1", 1201, SerialBus());
  Json::Value gauge = Device("gauge-1", 3301, SerialBus());
  gauge["plugin"] = VADID_GAUGE_PLUGIN;
  gauge["bus"]["slave"] = 2;
  Json::Value root;
  root["devices"].append(room);
  root["devices"].append(gauge);
  root["upstream"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(mqtt_port_);
  root["upstream"]["clientId"] = "site-1";
  const fs::path config = dir_ / "two.json";
  WriteFile(config, Json::writeString(Json::StreamWriterBuilder(), root));
  auto devhost = StartDevhost(config, {"--interval", "0.2", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  const auto rounds_of = [&](const std::string& device) {
    std::size_t n = 0;
    for (const Json::Value& e : Events(out(), "readings")) n += e["device"] == device ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return rounds_of("room-1") >= 3 && rounds_of("gauge-1") >= 3; }, kPatience)) << ReadFile(err());

  httplib::Client client(base);
  // The history: each row decoded by its own type, in JSON and in CSV.
  auto r = client.Get("/devices/gauge-1/history?limit=2");
  ASSERT_TRUE(r && r->status == 200);
  Json::Value rows = ParseJsonText(r->body)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  for (const Json::Value& row : rows) {
    EXPECT_EQ(row["dataType"], 7301);
    EXPECT_EQ(row["record"].asString().size(), 34u) << "17 bytes";
    EXPECT_EQ(row["readings"].getMemberNames(), (std::vector<std::string>{"flow", "level", "pulses"}));
    EXPECT_FLOAT_EQ(row["readings"]["level"].asFloat(), -1.5f);
    EXPECT_EQ(row["readings"]["flow"].asInt(), 17);
    EXPECT_EQ(row["readings"]["pulses"].asInt(), 9);
  }
  r = client.Get("/devices/gauge-1/history?limit=1", {{"Accept", "text/csv"}});
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->body.substr(0, r->body.find('\n') + 1), "id,time,device,dataId,dataType,record,level,flow,pulses\r\n");
  EXPECT_NE(r->body.find(",gauge-1,3301,7301,"), std::string::npos) << r->body;
  const std::string tail = ",-1.5,17,9\r\n";
  EXPECT_EQ(r->body.substr(r->body.size() - tail.size()), tail) << r->body;
  r = client.Get("/devices/room-1/history?limit=1");
  ASSERT_TRUE(r && r->status == 200);
  rows = ParseJsonText(r->body)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["dataType"], 5156);
  EXPECT_FLOAT_EQ(rows[0]["readings"]["湿度"].asFloat(), 52.3f);
  EXPECT_FALSE(rows[0]["readings"].isMember("level"));

  // The readings as each plug-in writes them, and the gauge's own control code (its rounds so far).
  r = client.Get("/devices/gauge-1/readings");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_FLOAT_EQ(ParseJsonText(r->body)["level"].asFloat(), -1.5f);
  r = client.Get("/devices/room-1/readings");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_FLOAT_EQ(ParseJsonText(r->body)["PM10"].asFloat(), 40.0f);
  r = client.Post("/devices/gauge-1/control/901", "", "application/octet-stream");
  ASSERT_TRUE(r && r->status == 200);
  const Json::Value control = ParseJsonText(r->body);
  EXPECT_EQ(control["result"], 0);
  ASSERT_EQ(control["out_len"], 4);
  const Bytes count = FromHex(control["out"].asString());
  ASSERT_EQ(count.size(), 4u);
  EXPECT_GE(static_cast<std::size_t>(count[0] | count[1] << 8), rounds_of("gauge-1"));

  // The metrics: both devices' counters, and each reading with the signal id of its device's map.
  r = client.Get("/metrics");
  ASSERT_TRUE(r && r->status == 200);
  for (const char* line : {"vadid_device_reading{device=\"gauge-1\",reading=\"level\",signal_id=\"0418201001\"} -1.5\n",
                           "vadid_device_reading{device=\"gauge-1\",reading=\"pulses\",signal_id=\"0418203001\"} 9\n",
                           "vadid_device_reading{device=\"room-1\",reading=\"PM10\",signal_id=\"0418104001\"} 40\n"}) {
    EXPECT_NE(r->body.find(line), std::string::npos) << line << r->body;
  }
  for (const char* device : {"room-1", "gauge-1"}) {
    const std::size_t at = r->body.find(std::string("vadid_device_rounds_total{device=\"") + device + "\"");
    ASSERT_NE(at, std::string::npos) << device;
    const std::size_t value = r->body.find("} ", at) + 2;
    EXPECT_GE(std::stol(r->body.substr(value)), 3) << device;
  }

  // The upstream: records and readings of both.
  ASSERT_TRUE(WaitFor([&] { return !received.On("vadid/site-1/gauge-1/readings").empty() &&
                                   !received.On("vadid/site-1/room-1/readings").empty(); }, kPatience));
  const Json::Value gauge_record = received.On("vadid/site-1/gauge-1/record").front();
  EXPECT_EQ(gauge_record["dataType"], 7301);
  EXPECT_FLOAT_EQ(received.On("vadid/site-1/gauge-1/readings").front()["readings"]["level"].asFloat(), -1.5f);
  EXPECT_EQ(received.On("vadid/site-1/room-1/record").front()["dataType"], 5156);

  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0) << ReadFile(err());
}

}  // namespace
}  // namespace e2e
