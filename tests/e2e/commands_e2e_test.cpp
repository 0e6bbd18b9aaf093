// Commands and availability over MQTT: devhost against a mosquitto the test starts on a free loopback port
// with a password file and an ACL of its own, where only "operator" may publish commands; "viewer" may
// read everything and publish nothing.
#include <signal.h>
#include <unistd.h>


#include <httplib.h>
#include <json/reader.h>

#include "e2e_broker.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

// This is the topic prefix for the site whose devhost the tests run. Each device's status topic
// and cmd topics hang below it, e.g. vadid/site-1/room-1/status.
constexpr char kBase[] = "vadid/site-1/";

// Each user's password is its name and "-pw".
BrokerOptions AclBroker() {
  BrokerOptions o;
  // "site" is the login devhost is given in Config. "operator" and "viewer" are the test's own
  // Clients, whose constructor builds the same name-plus-suffix password.
  for (const char* user : {"site", "operator", "viewer"}) o.users.emplace_back(user, std::string(user) + "-pw");
  // site reads and writes the whole tree. operator's write pattern vadid/+/+/cmd/# matches a site,
  // a device, then cmd (e.g. vadid/site-1/room-1/cmd/registers/5), so it can publish commands but
  // not statuses or replies. viewer can only read.
  o.acl = "user site\n"
          "topic readwrite vadid/#\n"
          "user operator\n"
          "topic write vadid/+/+/cmd/#\n"
          "topic read vadid/#\n"
          "user viewer\n"
          "topic read vadid/#\n";
  return o;
}

// A client of the test's own: subscribed to vadid/#, publishing at QoS 1.
class Client : public MqttClient {
 public:
  // With an empty client id, the library picks one in a clean session. Subscribing to vadid/# lets
  // the client see statuses and replies alike.
  Client(int port, const std::string& user) : MqttClient(port, "vadid/#", {"", user, user + "-pw"}) {}
  // Filters a snapshot of everything received so far by exact topic, keeping arrival order.
  // Wildcards are not matched.
  std::vector<MqttMessage> On(const std::string& topic) {
    std::vector<MqttMessage> out;
    for (const MqttMessage& m : Messages())
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // The replies on topic's reply topic, parsed, once there are at least n.
  std::vector<Json::Value> Replies(const std::string& topic, std::size_t n = 1) {
    std::vector<Json::Value> out;
    // WaitFor's result is ignored. On timeout, fewer than n replies come back, and the caller's
    // size assertion reports it.
    WaitFor([&] { return On(topic + "/reply").size() >= n; }, kPatience);
    // Every reply so far is returned, not just n, so an extra reply shows up as a wrong size.
    for (const MqttMessage& m : On(topic + "/reply")) out.push_back(ParseJsonText(m.payload));
    return out;
  }
  // The last status published on topic; empty when none.
  std::string Last(const std::string& topic) {
    const std::vector<MqttMessage> m = On(topic);
    // Retained and live messages count alike, and the latest one received wins.
    return m.empty() ? "" : m.back().payload;
  }
};

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CommandsE2E : public HostE2E {
 protected:
  // dir_ belongs to the base class, so it exists before broker_ is built. A failed start is only
  // recorded, with the broker's stderr attached, and the test body still runs.
  CommandsE2E() : broker_(dir_.path(), AclBroker()) { EXPECT_TRUE(broker_.Start()) << broker_.Log(); }

  fs::path Config(const std::vector<Json::Value>& devices, bool commands, int offline_polls = 3) const {
    // devhost reads its broker password from this file. It matches the password AclBroker gives
    // user "site".
    WriteFile(dir_ / "password", "site-pw\n");
    Json::Value root;
    for (const Json::Value& d : devices) root["devices"].append(d);
    Json::Value& u = root["upstream"];
    u["broker"] = "mqtt://127.0.0.1:" + std::to_string(broker_.port());
    u["clientId"] = "site-1";
    u["username"] = "site";
    u["passwordFile"] = (dir_ / "password").string();
    // This decides whether devhost takes commands at all. WithoutCommandsNothingIsTaken passes
    // false.
    u["commands"] = commands;
    // Passed through as given. The availability test lowers it to 2.
    u["offlinePolls"] = offline_polls;
    const fs::path file = dir_ / "host.json";
    WriteFile(file, Json::writeString(Json::StreamWriterBuilder(), root));
    return file;
  }

  Broker broker_;
};

TEST_F(CommandsE2E, WritesAndControlsAreAnsweredAsTheApiAnswersAndOnlyOnce) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  // --listen 0 starts the HTTP API on a port devhost names on stderr, which ApiBase reads back.
  auto devhost = StartDevhost(Config({Device("room-1", 1201, TcpBus(1))}, true), {"--interval", "0.1", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  Client op(broker_.port(), "operator");
  // Waiting for "online" ensures devhost is connected and polling before any command is sent.
  ASSERT_TRUE(WaitFor([&] { return op.Last(std::string(kBase) + "room-1/status") == "online"; }, kPatience))
      << ReadFile(err());

  // A command topic is the device's topic, then cmd/registers/ and the register address.
  const std::string write = std::string(kBase) + "room-1/cmd/registers/5";
  op.Publish(write, R"({"id": "w1", "values": [300]})");
  std::vector<Json::Value> replies = op.Replies(write);
  ASSERT_EQ(replies.size(), 1u) << ReadFile(err());
  EXPECT_EQ(replies[0]["id"].asString(), "w1");
  EXPECT_EQ(replies[0]["status"].asInt(), 200);
  EXPECT_EQ(replies[0]["outcome"].asInt(), 1) << replies[0];
  // Exactly one simulator write for the one command, counted from the simulator's log line.
  EXPECT_EQ(Occurrences(ReadFile(dir_ / "sim.log"), "write 5 -> 300"), 1u);

  // The same write through the API: the same answer, but for the reply's "id" and "status".
  httplib::Client client(base);
  // The API takes the values as a bare JSON array, while the MQTT command wraps them in an object
  // with an id.
  const auto r = client.Post("/devices/room-1/registers/5", "[300]", "application/json");
  ASSERT_TRUE(r);
  Json::Value mqtt = replies[0];
  mqtt.removeMember("id");
  mqtt.removeMember("status");
  // So the MQTT reply is the API's body plus the id and status fields.
  EXPECT_EQ(ParseJsonText(r->body), mqtt);
  // The API's write runs too, making the count two. If the count is still two after the redelivery
  // below, that redelivery was not run.
  ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(dir_ / "sim.log"), "write 5 -> 300") == 2; }, kPatience));

  // Delivered again: the first answer again, and no second write.
  op.Publish(write, R"({"id": "w1", "values": [300]})");
  replies = op.Replies(write, 2);
  ASSERT_EQ(replies.size(), 2u);
  // Re-sending the same id gets the stored first reply back unchanged.
  EXPECT_EQ(replies[1], replies[0]);
  const std::string control = std::string(kBase) + "room-1/cmd/control/310";
  op.Publish(control, R"({"id": "c1", "input": {"signal_id": "0418101001"}})");
  const std::vector<Json::Value> controlled = op.Replies(control);
  ASSERT_EQ(controlled.size(), 1u);
  EXPECT_EQ(controlled[0]["status"].asInt(), 200) << controlled[0];
  EXPECT_EQ(controlled[0]["result"].asInt(), 0) << controlled[0];
  EXPECT_EQ(controlled[0]["id"].asString(), "c1");
  // Checked after the control reply, by which time a second w1 write would already have been
  // logged.
  EXPECT_EQ(Occurrences(ReadFile(dir_ / "sim.log"), "write 5 -> 300"), 2u);

  // Expired: refused unrun; one that expires later runs.
  const std::string late = std::string(kBase) + "room-1/cmd/registers/7";
  // The expiry is in the past, written as an ISO 8601 UTC string. The timely command below gives
  // epoch milliseconds instead, so both forms are exercised.
  op.Publish(late, R"({"id": "e1", "values": [4321], "expires": "2020-01-01T00:00:00Z"})");
  const std::string timely = std::string(kBase) + "room-1/cmd/registers/8";
  // Ten minutes from now, in milliseconds since the Unix epoch.
  const long long soon = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10)).count();
  op.Publish(timely, R"({"id": "e2", "values": [1234], "expires": )" + std::to_string(soon) + "}");
  ASSERT_EQ(op.Replies(late).size(), 1u);
  // 410 marks a command refused because it had expired.
  EXPECT_EQ(op.Replies(late)[0]["status"].asInt(), 410) << op.Replies(late)[0];
  ASSERT_EQ(op.Replies(timely).size(), 1u);
  EXPECT_EQ(op.Replies(timely)[0]["status"].asInt(), 200) << op.Replies(timely)[0];
  EXPECT_EQ(ReadFile(dir_ / "sim.log").find("write 7 -> 4321"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "sim.log").find("write 8 -> 1234"), std::string::npos);

  // The viewer may not publish commands: the broker drops them. The operator's command after it is
  // answered by the time the viewer's would have been.
  {
    // Scoped, so the viewer disconnects before the shutdown checks.
    Client viewer(broker_.port(), "viewer");
    const std::string sneaky = std::string(kBase) + "room-1/cmd/registers/9";
    // Publish's own check only sees the library accept the message. The broker's drop under the
    // ACL is silent.
    viewer.Publish(sneaky, R"({"id": "v1", "values": [999]})");
    const std::string after = std::string(kBase) + "room-1/cmd/registers/10";
    op.Publish(after, R"({"id": "a1", "values": [10]})");
    ASSERT_EQ(op.Replies(after).size(), 1u);
    // The extra 300 ms lets a late reply to the viewer's command arrive before its absence is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(op.On(sneaky + "/reply").empty());
    EXPECT_EQ(ReadFile(dir_ / "sim.log").find("write 9 -> 999"), std::string::npos);
  }
  EXPECT_TRUE(devhost->Running());
  // devhost survived every command above, and SIGTERM must end it with status 0.
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
}

TEST_F(CommandsE2E, MalformedCommandsGetAnErrorReplyAndDevhostCarriesOn) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  // No --listen here, because only MQTT is used.
  auto devhost = StartDevhost(Config({Device("room-1", 1201, TcpBus(1))}, true), {"--interval", "0.1"});
  Client op(broker_.port(), "operator");
  ASSERT_TRUE(WaitFor([&] { return op.Last(std::string(kBase) + "room-1/status") == "online"; }, kPatience))
      << ReadFile(err());
  struct Case {
    const char* name;
    std::string topic;  // below vadid/site-1/; each case its own, so that its reply is told apart
    std::string payload;
    // The expected reply status: 400 for bad input, 404 for an unknown device.
    int status;
    const char* id;  // the reply's; "" for none
  } cases[] = {
      {"not JSON", "room-1/cmd/registers/21", "not json", 400, ""},
      {"empty payload", "room-1/cmd/registers/22", "", 400, ""},
      {"not an object", "room-1/cmd/registers/23", "[1]", 400, ""},
      {"no id", "room-1/cmd/registers/24", R"({"values": [1]})", 400, ""},
      {"id not a string", "room-1/cmd/registers/25", R"({"id": 7, "values": [1]})", 400, ""},
      {"values not an array", "room-1/cmd/registers/26", R"({"id": "m1", "values": "1"})", 400, "m1"},
      {"no values", "room-1/cmd/registers/27", R"({"id": "m2"})", 400, "m2"},
      {"value above 65535", "room-1/cmd/registers/28", R"({"id": "m3", "values": [65536]})", 400, "m3"},
      {"address not a number", "room-1/cmd/registers/five", R"({"id": "m4", "values": [1]})", 400, "m4"},
      {"address beyond 65535", "room-1/cmd/registers/65536", R"({"id": "m5", "values": [1]})", 400, "m5"},
      {"control code not a number", "room-1/cmd/control/abc", R"({"id": "m6"})", 400, "m6"},
      {"unknown key", "room-1/cmd/registers/29", R"({"id": "m7", "values": [1], "value": 2})", 400, "m7"},
      {"expires not a time", "room-1/cmd/registers/30", R"({"id": "m8", "values": [1], "expires": "tomorrow"})", 400, "m8"},
      {"expires negative", "room-1/cmd/registers/31", R"({"id": "m9", "values": [1], "expires": -5})", 400, "m9"},
      {"unknown device", "room-9/cmd/registers/5", R"({"id": "m10", "values": [1]})", 404, "m10"},
      {"deeply nested", "room-1/cmd/registers/32", std::string(5000, '['), 400, ""},
  };
  // Everything is published before any reply is awaited. Each case is then matched by its own
  // topic, so the order of replies does not matter.
  for (const Case& c : cases) op.Publish(kBase + c.topic, c.payload);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Json::Value> replies = op.Replies(kBase + c.topic);
    ASSERT_EQ(replies.size(), 1u) << ReadFile(err());
    EXPECT_EQ(replies[0]["status"].asInt(), c.status) << replies[0];
    // Every refusal carries an error text, including the ones with no id to echo.
    EXPECT_TRUE(replies[0]["error"].isString()) << replies[0];
    // A missing id reads as an empty string in jsoncpp, which matches the cases that expect none.
    EXPECT_EQ(replies[0]["id"].asString(), c.id);
  }
  // No refused case, the 404 included, reached the simulator.
  EXPECT_EQ(ReadFile(dir_ / "sim.log").find("write "), std::string::npos) << "a refused command was run";
  // Still taking commands.
  const std::string good = std::string(kBase) + "room-1/cmd/registers/5";
  // A valid command still succeeds afterwards, showing the malformed ones left devhost taking
  // commands.
  op.Publish(good, R"({"id": "ok", "values": [77]})");
  ASSERT_EQ(op.Replies(good).size(), 1u);
  EXPECT_EQ(op.Replies(good)[0]["status"].asInt(), 200);
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
}

TEST_F(CommandsE2E, WithoutCommandsNothingIsTaken) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  // Commands are off, but the device is still polled and its status published.
  auto devhost = StartDevhost(Config({Device("room-1", 1201, TcpBus(1))}, false), {"--interval", "0.1"});
  Client op(broker_.port(), "operator");
  ASSERT_TRUE(WaitFor([&] { return op.Last(std::string(kBase) + "room-1/status") == "online"; }, kPatience));
  const std::string write = std::string(kBase) + "room-1/cmd/registers/5";
  op.Publish(write, R"({"id": "w1", "values": [300]})");
  // A fixed second gives devhost time to reply, if it were taking commands at all.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(op.On(write + "/reply").empty());
  EXPECT_EQ(ReadFile(dir_ / "sim.log").find("write 5 -> 300"), std::string::npos);
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
}

TEST_F(CommandsE2E, EachDeviceSaysWhetherItAnswersRetainedAndOfflineOnAStop) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  // The first simulator's port is kept so the restarted one listens where devhost's config points.
  const int port = std::stoi(tcp_.substr(tcp_.rfind(':') + 1));
  // A slave id nobody answers: it never comes online, and goes offline after its polls.
  Json::Value quiet = Device("quiet", 1201, TcpBus(9, 200));
  auto devhost =
      StartDevhost(Config({Device("room-1", 1201, TcpBus(1, 300)), quiet}, false, 2), {"--interval", "0.1"});
  const std::string room = std::string(kBase) + "room-1/status";
  const std::string silent = std::string(kBase) + "quiet/status";
  {
    Client watcher(broker_.port(), "viewer");
    // The ACL lets the viewer read every status topic.
    ASSERT_TRUE(WaitFor([&] { return watcher.Last(room) == "online" && watcher.Last(silent) == "offline"; }, kPatience))
        << ReadFile(err());
    // Exactly one message on quiet's topic: the offline one, with no online before it.
    EXPECT_EQ(watcher.On(silent).size(), 1u) << "quiet was told online before it answered";
    // Stopping the simulator makes room-1's polls fail until devhost publishes offline.
    sim->Signal(SIGTERM);
    sim->Wait(kPatience);
    ASSERT_TRUE(WaitFor([&] { return watcher.Last(room) == "offline"; }, kPatience)) << ReadFile(err());
    // Restarting on the same port lets devhost reach it again without a new config.
    sim = StartTcpSim({"--values", "500,200,30,40,10"}, port);
    ASSERT_TRUE(WaitFor([&] { return watcher.Last(room) == "online"; }, kPatience)) << ReadFile(err());
    EXPECT_EQ(watcher.Last(silent), "offline");
  }
  // A subscriber that comes later is told at once.
  {
    Client late(broker_.port(), "viewer");
    // A new subscriber receives the retained statuses on subscription, without waiting for any
    // change.
    ASSERT_TRUE(WaitFor([&] { return !late.On(room).empty() && !late.On(silent).empty(); }, 5s));
    EXPECT_TRUE(late.On(room).front().retained);
    EXPECT_EQ(late.On(room).front().payload, "online");
    EXPECT_EQ(late.On(silent).front().payload, "offline");
  }
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
  // This client subscribes after devhost has exited, so it sees only what the broker kept.
  Client after(broker_.port(), "viewer");
  ASSERT_TRUE(WaitFor([&] { return !after.On(room).empty(); }, 5s));
  EXPECT_EQ(after.On(room).back().payload, "offline");
  // The site-level status topic directly under kBase reads offline after a stop as well.
  EXPECT_EQ(after.Last(std::string(kBase) + "status"), "offline");
}

}  // namespace
}  // namespace e2e
