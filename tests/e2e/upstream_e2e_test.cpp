// Alarms and the upstream: devhost against a real broker (Debian's mosquitto) that each test starts on a
// free loopback port with its own configuration and password file, and a subscriber of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include <httplib.h>
#include <json/reader.h>

#include "e2e_broker.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

// mosquitto with a password file, sessions kept across its restarts, no limit on what it queues for an
// absent subscriber.
BrokerOptions SiteBroker() {
  // The "site" account is the one devhost logs in with (see Upstream) and "reader" is the
  // Subscriber's, so each side has its own credentials.
  BrokerOptions o;
  o.users = {{"site", "secret"}, {"reader", "reader"}};
  o.persistent = true;
  return o;
}

// Everything under vadid/#, QoS 1, in a session that outlives the broker's restarts.
class Subscriber : public MqttClient {
 public:
  // The client id is fixed and the broker keeps sessions, so messages published while this
  // subscriber is away, including across a broker restart, are queued for it under that id.
  explicit Subscriber(int port) : MqttClient(port, "vadid/#", {"e2e-reader", "reader", "reader"}) {}
  // The payloads under a topic's last level, parsed.
  std::vector<Json::Value> Of(const std::string& event) {
    std::vector<Json::Value> out;
    for (const MqttMessage& m : Messages()) {
      // Matches only a whole last topic level: for "vadid/site-1/room-1/record" (26 chars) and
      // event "record" (6), the compare starts at 26 - 6 - 1 = 19, the '/', so it checks
      // "/record". Because of that leading slash, Of("alarm") does not pick up ".../alarm_clear".
      // The size check keeps the start offset from going below zero.
      if (m.topic.size() > event.size() && m.topic.compare(m.topic.size() - event.size() - 1, std::string::npos, "/" + event) == 0) {
        out.push_back(ParseJsonText(m.payload));
      }
    }
    return out;
  }
  // Distinct record ids of the records received.
  std::set<std::int64_t> RecordIds() {
    std::set<std::int64_t> ids;
    // A set, because QoS 1 may deliver the same record more than once and the callers count
    // records, not deliveries.
    for (const Json::Value& r : Of("record")) ids.insert(r["recordId"].asInt64());
    return ids;
  }
};

// One row of devhost's history table, which is read straight from its SQLite file.
struct Row {
  std::int64_t id = 0;
  std::string device;
  std::string hex;
  int flag = 0;
};

// Opens the file read-only while devhost may still be writing it. If the file cannot be opened or
// the statement prepared, it returns no rows, so callers that poll it just see an empty history
// until the table exists.
std::vector<Row> Rows(const fs::path& db) {
  std::vector<Row> rows;
  sqlite3* handle = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(handle, "SELECT id, device, hex(record), flag FROM history ORDER BY id", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      Row r;
      r.id = sqlite3_column_int64(s, 0);
      r.device = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      r.hex = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      // SQLite's hex() gives upper-case digits, so they are lowered to compare equal to the "hex"
      // field of the uploaded records.
      for (char& c : r.hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.flag = sqlite3_column_int(s, 3);
      rows.push_back(r);
    }
  }
  // Both calls are no-ops when given null, so this cleanup is correct on every path, including a
  // failed open or prepare.
  sqlite3_finalize(s);
  sqlite3_close(handle);
  return rows;
}

// dir_ belongs to the base fixture, which is built before broker_, so the broker can put its
// configuration, password file and data into the test's directory.
class UpstreamE2E : public HostE2E {
 protected:
  // If the broker fails to start, the test is marked failed with the broker's log and goes on; its
  // later waits then time out.
  UpstreamE2E() : broker_(dir_.path(), SiteBroker()) { EXPECT_TRUE(broker_.Start()) << broker_.Log(); }

  // Every call rewrites the same password file, so a later call changes the password of any
  // configuration that already points at that file. inflight and backlogRate go to devhost
  // unchanged.
  Json::Value Upstream(const std::string& password, int inflight = 100, int rate = 2000) {
    WriteFile(dir_ / "password", password + "\n");
    Json::Value u;
    u["broker"] = broker_.url();
    u["clientId"] = "site-1";
    u["username"] = "site";
    u["passwordFile"] = (dir_ / "password").string();
    u["inflight"] = inflight;
    u["backlogRate"] = rate;
    return u;
  }
  // Each call overwrites the same host.json. A null upstream leaves the key out, which is how the
  // alarm tests run without any broker connection.
  fs::path Config(const std::vector<Json::Value>& devices, const Json::Value& upstream) const {
    Json::Value root;
    for (const Json::Value& d : devices) root["devices"].append(d);
    if (!upstream.isNull()) root["upstream"] = upstream;
    const fs::path file = dir_ / "host.json";
    WriteFile(file, Json::writeString(Json::StreamWriterBuilder(), root));
    return file;
  }
  // The threshold the alarm tests depend on is raised above 25, clears only below 25 - 1 = 24, and
  // is reported at level 2.
  Json::Value Room(const std::string& name, int slave) const {
    Json::Value d = Device(name, 1201, TcpBus(slave));
    d["ao"]["0418101001"]["absBand"] = 0.5;
    d["thresholds"]["0416102011"]["high"] = 25;
    d["thresholds"]["0416102011"]["hysteresis"] = 1;
    d["thresholds"]["0416102011"]["level"] = 2;
    return d;
  }
  // Waits until every history row's record has come up at least once.
  bool AllArrived(Subscriber& sub) const {
    // The non-empty check stops 0 >= 0 from passing before the first row is stored. It compares
    // counts only: as many distinct ids as rows.
    return WaitFor([&] { return sub.RecordIds().size() >= Rows(history()).size() && !Rows(history()).empty(); }, kPatience);
  }

  Broker broker_;
};

// Prints on one line, with UTF-8 text kept as is rather than escaped, so a printed event and an
// uploaded payload compare as strings. jsoncpp keeps object members sorted by key, so the order in
// which members were parsed does not matter.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// The lines devhost printed that go upstream, each without "delayed", as text.
std::multiset<std::string> Printed(const fs::path& out) {
  // A multiset, because identical lines, such as the same readings in two rounds, must each be
  // matched by their own upstream message.
  std::multiset<std::string> printed;
  for (Json::Value e : Events(out)) {
    const std::string event = e["event"].asString();
    // Only these five kinds go upstream. Any other printed event is skipped.
    if (event != "record" && event != "readings" && event != "ao_report" && event != "alarm" && event != "alarm_clear") continue;
    // "delayed" is dropped because it depends on the connection at send time, not on the round.
    e.removeMember("delayed");
    printed.insert(Compact(e));
  }
  return printed;
}

TEST_F(UpstreamE2E, EveryRoundGoesUpInOrderWithTheBytesOfItsRowAndTheEventsItPrinted) {
  // Two slaves, one per room, fed the same values, so 15 rounds store 2 x 15 = 30 rows.
  auto sim = StartTcpSim({"--slave", "1,2", "--values", "500,300,30,40,10"});
  Subscriber sub(broker_.port());
  ASSERT_EQ(RunDevhost(Config({Room("room-1", 1), Room("room-2", 2)}, Upstream("secret")),
                       {"--rounds", "15", "--interval", "0.02"}),
            0)
      << ReadFile(err());
  ASSERT_TRUE(AllArrived(sub));
  const auto device_statuses = [&] {
    std::size_t n = 0;
    // Counts device status topics, which end in "/status" but are not the host's own. They must be
    // added to the expected total because they are not printed events.
    for (const auto& m : sub.Messages()) n += m.topic != "vadid/site-1/status" && m.topic.rfind("/status") == m.topic.size() - 7;
    return n;
  };
  // The total expected is every printed upstream event, plus the host's "online" and "offline"
  // (the 2), plus the device statuses.
  ASSERT_TRUE(WaitFor([&] { return sub.Messages().size() >= Printed(out()).size() + 2 + device_statuses(); }, kPatience));

  const std::vector<Row> rows = Rows(history());
  ASSERT_EQ(rows.size(), 30u);
  // Per device, the records in the order stored, each with its row's id and bytes.
  std::map<std::string, std::vector<Json::Value>> records;
  // Grouped per device in arrival order, so the i-th record received must be the i-th row stored
  // for that device.
  for (const Json::Value& r : sub.Of("record")) records[r["device"].asString()].push_back(r);
  for (const std::string device : {"room-1", "room-2"}) {
    std::vector<Row> own;
    for (const Row& r : rows)
      if (r.device == device) own.push_back(r);
    ASSERT_EQ(records[device].size(), own.size()) << device;
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(records[device][i]["recordId"].asInt64(), own[i].id);
      EXPECT_EQ(records[device][i]["hex"].asString(), own[i].hex);
    }
  }
  // Whatever went up is what was printed, plus the record id that ties a round's messages together; the
  // topics are PREFIX/HOST/DEVICE/EVENT.
  std::multiset<std::string> upstream;
  std::map<std::string, std::int64_t> round_of;  // device and round -> record id
  // Each MqttMessage is unpacked as topic, payload and retained flag.
  for (const auto& [topic, payload, retained] : sub.Messages()) {
    // The host's status and its devices' are not events.
    if (topic == "vadid/site-1/status" || topic.rfind("/status") == topic.size() - 7) continue;
    Json::Value p = ParseJsonText(payload);
    EXPECT_EQ(topic, "vadid/site-1/" + p["device"].asString() + "/" + p["event"].asString());
    // The first message of a device's round records its id, and emplace never overwrites it. So
    // every later message of that round, whether readings, ao_report or alarm, must carry the same
    // recordId.
    if (p.isMember("round")) {
      const std::string key = p["device"].asString() + "#" + p["round"].asString();
      const auto known = round_of.emplace(key, p["recordId"].asInt64());
      EXPECT_EQ(known.first->second, p["recordId"].asInt64()) << payload;
    }
    // With recordId and delayed gone, what is left must equal a printed line exactly.
    p.removeMember("recordId");
    p.removeMember("delayed");
    upstream.insert(Compact(p));
  }
  const std::multiset<std::string> printed = Printed(out());
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  // On sorted multisets set_difference counts copies: a line printed twice but uploaded once
  // leaves one copy in missing.
  std::set_difference(printed.begin(), printed.end(), upstream.begin(), upstream.end(), std::back_inserter(missing));
  std::set_difference(upstream.begin(), upstream.end(), printed.begin(), printed.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " printed, not upstream, such as " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " upstream, not printed, such as " << extra.front();
  // One alarm per room, since both rooms read the same value above their limit of 25.
  EXPECT_EQ(sub.Of("alarm").size(), 2u);
  EXPECT_GE(sub.Of("ao_report").size(), 2u);
  // One readings message per stored row.
  EXPECT_EQ(sub.Of("readings").size(), 30u);
  // The host's status: online while it ran, offline (retained) once it stopped.
  const auto messages = sub.Messages();
  std::vector<std::string> status;
  for (const auto& m : messages)
    if (m.topic == "vadid/site-1/status") status.push_back(m.payload);
  ASSERT_FALSE(status.empty());
  // The first status the host published is "online", and the last, published once it stopped, is
  // "offline".
  EXPECT_EQ(status.front(), "online");
  EXPECT_EQ(status.back(), "offline");
}

TEST_F(UpstreamE2E, ABrokerOutageCostsNoRoundAndItsRecordsArriveDelayed) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  Subscriber sub(broker_.port());
  // No --rounds, so devhost keeps polling until the test signals it.
  auto devhost = StartDevhost(Config({Room("room-1", 1)}, Upstream("secret")), {"--interval", "0.05"});
  // Five records delivered live show the connection works before the outage.
  ASSERT_TRUE(WaitFor([&] { return sub.RecordIds().size() >= 5; }, kPatience)) << ReadFile(err());
  broker_.Stop();
  const std::size_t before = Rows(history()).size();
  // Twenty more rounds stored while the broker is down show that polling and storing carry on
  // without it.
  ASSERT_TRUE(WaitFor([&] { return Rows(history()).size() >= before + 20; }, kPatience));
  const std::size_t during = Rows(history()).size();
  EXPECT_TRUE(broker_.Start()) << broker_.Log();
  // Until rounds flow live again.
  const auto live = [&] {
    for (const Json::Value& r : sub.Of("record"))
      if (!r["delayed"].asBool() && r["recordId"].asUInt64() > during + 1) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(live, kPatience)) << ReadFile(err());
  // SIGTERM gives devhost its orderly shutdown, which must end with status 0.
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);
  ASSERT_TRUE(AllArrived(sub));

  const std::vector<Row> rows = Rows(history());
  const std::vector<Json::Value> printed = Events(out(), "record");
  ASSERT_EQ(rows.size(), printed.size());
  // Printed rounds number 1, 2, 3, … with no gap, so the outage cost no round.
  for (std::size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(printed[i]["round"].asInt64(), static_cast<long>(i + 1));
  std::map<std::int64_t, bool> delayed;  // some copy of it was flagged delayed
  // A record may arrive more than once. One copy flagged delayed is enough, hence the OR.
  for (const Json::Value& r : sub.Of("record")) delayed[r["recordId"].asInt64()] |= r["delayed"].asBool();
  ASSERT_EQ(delayed.size(), rows.size());
  // Only rows stored after the broker stopped are checked, skipping the first and the last of
  // them, which lie at the edges of the outage.
  for (std::size_t i = before + 1; i < during; ++i) EXPECT_TRUE(delayed[rows[i].id]) << "row " << rows[i].id;
  // The last row went out after the restart, live.
  EXPECT_FALSE(delayed[rows.back().id]);
  // An empty outbox means the broker acknowledged everything that was queued.
  EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM outbox"), 0);
  const std::string text = ReadFile(err());
  EXPECT_NE(text.find("devhost: upstream " + broker_.url() + " disconnected: "), std::string::npos) << text;
}

TEST_F(UpstreamE2E, AKillWhileABacklogDrainsLosesNothingAndRepeatsAtMostTheUnacknowledged) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  // With the broker down, every round of the first run stays queued in the outbox.
  broker_.Stop();
  const int inflight = 4;
  // A window of 4 and a backlog rate of 20 slow the drain enough for the kill to land in the
  // middle of it.
  const fs::path config = Config({Room("room-1", 1)}, Upstream("secret", inflight, 20));
  ASSERT_EQ(RunDevhost(config, {"--rounds", "60", "--interval", "0.01"}), 0) << ReadFile(err());
  // All 60 records are still in the outbox after the first run.
  EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM outbox WHERE event = 'record'"), 60);
  EXPECT_TRUE(broker_.Start()) << broker_.Log();
  // The subscriber joins after the restart, and its persistent session collects what devhost sends
  // from then on.
  Subscriber sub(broker_.port());
  // A one-second interval keeps the second run adding few live rounds while the backlog drains.
  auto devhost = StartDevhost(config, {"--interval", "1"});
  ASSERT_TRUE(WaitFor([&] { return sub.RecordIds().size() >= 10; }, kPatience)) << ReadFile(err());
  // Killed without the SIGTERM shutdown, so whatever was in flight stays unacknowledged.
  devhost->Kill();
  // If everything had already arrived, the kill would prove nothing.
  ASSERT_LT(sub.RecordIds().size(), 60u) << "the backlog drained before the kill";
  devhost = StartDevhost(config, {"--interval", "1"});
  ASSERT_TRUE(AllArrived(sub)) << ReadFile(err());
  devhost->Signal(SIGTERM);
  Finish(*devhost);

  std::map<std::int64_t, int> copies;
  for (const Json::Value& r : sub.Of("record")) ++copies[r["recordId"].asInt64()];
  // Every stored row arrived at least once.
  for (const Row& r : Rows(history())) {
    EXPECT_GE(copies[r.id], 1) << "row " << r.id;
  }
  int twice = 0;
  // twice counts extra copies beyond the first, summed over all ids.
  for (const auto& c : copies) twice += c.second - 1;
  // Unacknowledged at the kill: at most the window of every kind of message.
  EXPECT_LE(twice, inflight);
  for (const Json::Value& r : sub.Of("record")) {
    // Ids up to 60 are the first run's rounds, sent only from the backlog, so every copy of them
    // is delayed.
    if (r["recordId"].asInt64() <= 60) {
      EXPECT_TRUE(r["delayed"].asBool()) << r;
    }
  }
}

TEST_F(UpstreamE2E, AWrongPasswordIsReportedAndPollingGoesOnThenTheRightOneDelivers) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  Subscriber sub(broker_.port());
  // The wrong password is refused, yet the run still completes its rounds and exits 0.
  ASSERT_EQ(RunDevhost(Config({Room("room-1", 1)}, Upstream("wrong")), {"--rounds", "5", "--interval", "0.05"}), 0);
  const std::vector<Json::Value> reports = Events(out(), "upstream");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front()["state"].asString(), "disconnected");
  // "not authorised" is the reason the broker gives when it refuses the login.
  EXPECT_NE(reports.front()["reason"].asString().find("not authorised"), std::string::npos) << reports.front();
  const std::string text = ReadFile(err());
  EXPECT_NE(text.find("devhost: upstream " + broker_.url() + " disconnected: refused: "), std::string::npos) << text;
  EXPECT_EQ(Count("record"), 5u);
  EXPECT_EQ(Rows(history()).size(), 5u);
  // Nothing reached the broker, but all 5 rounds stayed in the history.
  EXPECT_TRUE(sub.RecordIds().empty());

  // The same history and outbox are used with the right password, so the first run's queued
  // records go up too.
  ASSERT_EQ(RunDevhost(Config({Room("room-1", 1)}, Upstream("secret")), {"--rounds", "5", "--interval", "0.05"}), 0);
  ASSERT_TRUE(AllArrived(sub));
  // Five queued plus five new.
  EXPECT_EQ(sub.RecordIds().size(), 10u);
}

// Beyond backlogMax (checked once a second) the oldest messages go, counted and reported; the history keeps
// every round, and what is left goes up once the broker takes the host.
TEST_F(UpstreamE2E, ABacklogBeyondItsBoundDropsTheOldestAndSaysSo) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  Subscriber sub(broker_.port());
  // The wrong password keeps everything queued, so the backlog grows past its bound.
  Json::Value bounded = Upstream("wrong");
  bounded["backlogMax"] = 10;
  // 60 rounds at 0.05 s take about 3 s, long enough for several of the once-a-second checks.
  ASSERT_EQ(RunDevhost(Config({Room("room-1", 1)}, bounded), {"--rounds", "60", "--interval", "0.05"}), 0);
  long dropped = 0;
  for (const Json::Value& e : Events(out(), "upstream")) {
    if (e["state"].asString() != "dropped") continue;
    EXPECT_GT(e["dropped"].asInt64(), 0) << e;
    // Each "dropped" event counts only its own drops, and droppedTotal must equal the running sum
    // of them.
    dropped += e["dropped"].asInt64();
    EXPECT_EQ(e["droppedTotal"].asInt64(), dropped) << e;
  }
  ASSERT_GT(dropped, 0) << ReadFile(out());
  EXPECT_EQ(Rows(history()).size(), 60u);  // the history keeps every round

  // Upstream rewrites the same password file with "secret", so the bounded configuration now logs
  // in.
  bounded["passwordFile"] = Upstream("secret")["passwordFile"];
  ASSERT_EQ(RunDevhost(Config({Room("room-1", 1)}, bounded), {"--rounds", "1", "--interval", "0.05"}), 0);
  std::vector<std::int64_t> ids;
  for (const Row& r : Rows(history())) ids.push_back(r.id);
  // Waits for the newest row, which arrives after whatever survived the drops.
  ASSERT_TRUE(WaitFor([&] { return sub.RecordIds().count(ids.back()) == 1; }, kPatience));
  const std::set<std::int64_t> got = sub.RecordIds();
  // ids comes from rows in id order, so front() is the oldest row.
  EXPECT_EQ(got.count(ids.front()), 0u) << "the oldest was dropped";
  EXPECT_LT(got.size(), ids.size());
}

// mqtts://: mosquitto with a TLS listener for devhost and a plain one for the test's subscriber, and
// certificates the test makes with the openssl command: its CA and another, server certificates for
// 127.0.0.1, for another name and expired, and a client certificate.
class TlsE2E : public HostE2E {
 protected:
  // Each port is taken from FreePort. The constructor builds every certificate before any test
  // runs.
  TlsE2E() : tls_port_(FreePort()), plain_port_(FreePort()) {
    // Makes a P-256 key without a passphrase and a request for CN=name. Files use relative names
    // because Openssl runs inside dir_.
    const auto key_and_request = [&](const std::string& name) {
      Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    };
    const auto sign = [&](const std::string& ca, const std::string& name, const std::string& extensions) {
      key_and_request(name);
      WriteFile(dir_ / (name + ".ext"), extensions + "\n");
      // Serials count up from 1 across calls, so no two certificates from the same CA share one.
      Openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-set_serial",
               std::to_string(++serial_), "-days", "30", "-extfile", name + ".ext", "-out", name + ".crt"});
    };
    for (const std::string ca : {"ca", "other-ca"}) {
      Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               ca + ".key", "-out", ca + ".crt", "-days", "30", "-subj", "/CN=" + ca});
    }
    sign("ca", "server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    // Signed by the right CA, but for another name, so only the name check fails.
    sign("ca", "elsewhere", "subjectAltName=DNS:elsewhere.example");
    sign("ca", "client", "extendedKeyUsage=clientAuth");
    // Valid for January 2020 only.
    key_and_request("expired");
    // The expired certificate goes through "openssl ca", which takes explicit start and end dates.
    // That command needs this minimal configuration, an empty index database and a serial file.
    WriteFile(dir_ / "ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                               "default_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
    WriteFile(dir_ / "index.txt", "");
    WriteFile(dir_ / "serial", "1000\n");
    // Reusing server.ext gives it the same names as the good server certificate, so expiry is its
    // only fault.
    Openssl({"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
             "expired.csr", "-out", "expired.crt", "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
             "-extfile", "server.ext"});
  }
  void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), OPENSSL);
    const Finished run = RunToEnd(args, dir_.path(), kPatience);
    // An ASSERT failure here returns only from this helper. args[1] names the openssl subcommand
    // that failed.
    ASSERT_EQ(run.status, 0) << args[1] << ": " << run.err;
  }

  // The broker, presenting server certificate NAME, asking clients for theirs when require_certificate.
  void StartBroker(const std::string& name, bool require_certificate) {
    // The previous broker is destroyed before the new one is made on the same two ports.
    broker_.reset();
    BrokerOptions o;
    o.port = plain_port_;
    // In order: TLS port, CA to trust, server certificate, server key, and whether a client
    // certificate is demanded.
    o.tls = BrokerOptions::Tls{tls_port_, dir_ / "ca.crt", dir_ / (name + ".crt"), dir_ / (name + ".key"), require_certificate};
    broker_ = std::make_unique<Broker>(dir_.path(), o);
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }

  std::string url() const { return "mqtts://127.0.0.1:" + std::to_string(tls_port_); }

  // No username or password, only TLS settings. The client certificate and key are added only when
  // asked for.
  fs::path Config(const std::string& ca, bool client_certificate) const {
    Json::Value u;
    u["broker"] = url();
    u["clientId"] = "site-1";
    u["caFile"] = (dir_ / (ca + ".crt")).string();
    if (client_certificate) {
      u["certFile"] = (dir_ / "client.crt").string();
      u["keyFile"] = (dir_ / "client.key").string();
    }
    Json::Value root;
    root["devices"].append(Device("room-1", 1201, TcpBus(1)));
    root["upstream"] = u;
    const fs::path file = dir_ / "host.json";
    WriteFile(file, Json::writeString(Json::StreamWriterBuilder(), root));
    return file;
  }

  int tls_port_;
  int plain_port_;
  int serial_ = 0;
  std::unique_ptr<Broker> broker_;
};

// Each fault is reported with its reason while polling and storing go on; put right, the rounds stored
// meanwhile arrive, delayed.
TEST_F(TlsE2E, TheRightCertificatesDeliverEveryRecordAndEachFaultIsReportedUntilPutRight) {
  const struct Case {
    const char* name;
    std::string server;  // the broker's certificate
    std::string ca;      // devhost's "caFile"
    bool require_certificate;
    bool client_certificate;
    // The test passes if the first "upstream" reason contains any one of these.
    std::vector<std::string> reason;  // in the "upstream" event, any of these; none: delivered
  } cases[] = {
      {"the right CA", "server", "ca", false, false, {}},
      {"a client certificate the broker requires", "server", "ca", true, true, {}},
      {"a CA that did not sign the broker's certificate", "server", "other-ca", false, false,
       {"certificate verify failed"}},
      {"a certificate for another name", "elsewhere", "ca", false, false, {"certificate verify failed"}},
      {"an expired certificate", "expired", "ca", false, false, {"certificate verify failed"}},
      // The broker's alert, or the reset that came with it when that overtook it.
      {"no client certificate where the broker requires one", "server", "ca", true, false,
       {"certificate required", "Connection reset by peer"}},
  };
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRun();
    StartBroker(c.server, c.require_certificate);
    // The subscriber uses the plain listener, so it is unaffected by the TLS fault under test.
    Subscriber sub(plain_port_);
    const int rounds = 5;
    const fs::path config = Config(c.ca, c.client_certificate);
    ASSERT_EQ(RunDevhost(config, {"--rounds", std::to_string(rounds), "--interval", "0.2"}), 0) << ReadFile(err());
    // Whatever happens upstream, all five rounds are stored.
    ASSERT_EQ(Rows(history()).size(), static_cast<std::size_t>(rounds));
    if (c.reason.empty()) {
      ASSERT_TRUE(WaitFor([&] { return sub.RecordIds().size() == static_cast<std::size_t>(rounds); }, kPatience))
          << ReadFile(err());
      // In the good cases the whole outbox has been acknowledged by the time the run ends.
      EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM outbox"), 0);
      continue;
    }
    std::vector<std::string> reasons;
    for (const Json::Value& e : Events(out(), "upstream")) reasons.push_back(e["reason"].asString());
    ASSERT_FALSE(reasons.empty()) << ReadFile(err());
    EXPECT_TRUE(std::any_of(c.reason.begin(), c.reason.end(),
                            [&](const std::string& r) { return reasons.front().find(r) != std::string::npos; }))
        << reasons.front() << "\n" << ReadFile(err());
    EXPECT_NE(ReadFile(err()).find("devhost: upstream " + url() + " disconnected: "), std::string::npos)
        << ReadFile(err());
    // Nothing was delivered and every record waits in the outbox for later.
    EXPECT_TRUE(sub.RecordIds().empty());
    EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM outbox WHERE event = 'record'"), rounds);

    // Put right: the broker's own certificate, devhost's CA and its client certificate.
    StartBroker("server", c.require_certificate);
    Subscriber fixed(plain_port_);
    // The right CA plus the client certificate works whether or not the broker requires one.
    auto devhost = StartDevhost(Config("ca", true), {"--interval", "0.2"});
    // More than the five queued, so at least one live round has also arrived.
    ASSERT_TRUE(WaitFor([&] { return fixed.RecordIds().size() > static_cast<std::size_t>(rounds); }, kPatience))
        << ReadFile(err());
    devhost->Signal(SIGTERM);
    ASSERT_EQ(Finish(*devhost), 0);
    std::size_t delayed = 0;
    for (const Json::Value& r : fixed.Of("record")) delayed += r["delayed"].asBool() ? 1 : 0;
    // The five rounds from the faulty run arrive with delayed set.
    EXPECT_GE(delayed, static_cast<std::size_t>(rounds));
  }
}

// Whatever the broker does, mqtts:// says why it is not connected and devhost stops at once: nothing
// listening (where the library waited out its keepalive, silently, before), or a listener that never
// answers the handshake.
TEST_F(TlsE2E, AnUnansweredConnectionIsReportedAndStopsAtOnce) {
  auto sim = StartTcpSim({"--values", "500,200,30,40,10"});
  // The socket is bound to loopback with port 0 (from the zeroed a), so the kernel picks a free
  // port; getsockname then reads which one.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes TCP connections into the listen queue, but nothing accepts them or
  // answers the TLS handshake.
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t size = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &size);
  const struct Case {
    const char* name;
    int port;
    std::string reason;
  } cases[] = {
      {"nothing listening", tls_port_, "disconnected: Connection refused"},
      {"a listener that never answers", ntohs(a.sin_port), "disconnected: no answer from the broker within 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRun();
    // tls_port_ feeds both url() and Config, so this points devhost at the case's port. In the
    // first case no broker was started on it.
    tls_port_ = c.port;
    auto devhost = StartDevhost(Config("ca", false), {"--interval", "0.2"});
    // Polling keeps storing rounds while the upstream fails.
    ASSERT_TRUE(WaitFor([&] { return Rows(history()).size() >= 3; }, kPatience)) << ReadFile(err());
    const std::string line = "devhost: upstream " + url() + " " + c.reason;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(err()).find(line) != std::string::npos; }, kPatience)) << ReadFile(err());
    const auto stop = std::chrono::steady_clock::now();
    devhost->Signal(SIGTERM);
    ASSERT_EQ(Finish(*devhost), 0);
    // Shutdown must take under 2 s after SIGTERM, even with a connection attempt still pending.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s) << ReadFile(err());
  }
  close(silent);
}

// A value past the high limit raises one alarm; a restart while it holds raises none; back inside the
// hysteresis it clears. The history rows carry the flag, GET /alarms lists what is active.
TEST_F(UpstreamE2E, AnAlarmIsRaisedOnceSurvivesARestartAndClears) {
  const fs::path config = Config({Room("room-1", 1)}, Json::Value());
  // The simulator is a local of the lambda, so it is stopped when each run returns.
  const auto run = [&](const std::string& temperature) {
    auto sim = StartTcpSim({"--values", "500," + temperature + ",30,40,10"});
    const fs::path c = Config({Room("room-1", 1)}, Json::Value());
    return RunDevhost(c, {"--rounds", "3", "--interval", "0.02"});
  };
  ASSERT_EQ(run("300"), 0);  // 30.0 > 25
  // Three rounds above the limit raise a single alarm, not one per round.
  EXPECT_EQ(Count("alarm"), 1u);
  const Json::Value alarm = Events(out(), "alarm").front();
  EXPECT_EQ(alarm["signalId"].asString(), "0416102011");
  EXPECT_EQ(alarm["name"].asString(), "环境温度");
  EXPECT_EQ(alarm["kind"].asString(), "high");
  EXPECT_EQ(alarm["value"].asDouble(), 30.0);
  EXPECT_EQ(alarm["limit"].asDouble(), 25.0);
  EXPECT_EQ(alarm["level"].asInt(), 2);
  // Every round stored while the alarm held is flagged.
  for (const Row& r : Rows(history())) {
    EXPECT_EQ(r.flag, 1);
  }

  {  // 24.5: below the limit, not past the hysteresis; still active, listed by the API, raised no second time
    auto sim = StartTcpSim({"--values", "500,245,30,40,10"});
    const fs::path c = Config({Room("room-1", 1)}, Json::Value());
    auto devhost = StartDevhost(c, {"--interval", "0.05", "--listen", "0"});
    const std::string base = ApiBase();
    ASSERT_TRUE(WaitFor([&] { return Count("record") >= 3; }, kPatience));
    httplib::Client client(base);
    const auto res = client.Get("/alarms");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Json::Value listed = ParseJsonText(res->body);
    ASSERT_EQ(listed.size(), 1u) << res->body;
    EXPECT_EQ(listed[0]["device"].asString(), "room-1");
    EXPECT_EQ(listed[0]["signalId"].asString(), "0416102011");
    EXPECT_EQ(listed[0]["kind"].asString(), "high");
    devhost->Signal(SIGTERM);
    ASSERT_EQ(Finish(*devhost), 0);
    // Restarting with the alarm still held raised nothing new and cleared nothing.
    EXPECT_EQ(Count("alarm"), 0u);
    EXPECT_EQ(Count("alarm_clear"), 0u);
  }
  // 23.5 is below the limit minus the hysteresis, 25 - 1 = 24, so the alarm clears.
  ASSERT_EQ(run("235"), 0);  // 23.5 < 25 - 1
  ASSERT_EQ(Count("alarm_clear"), 1u);
  EXPECT_EQ(Count("alarm"), 0u);
  EXPECT_EQ(Events(out(), "alarm_clear").front()["value"].asDouble(), 23.5);
  // Clearing removes the alarm from the alarms table.
  EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM alarms"), 0);
  const std::vector<Row> rows = Rows(history());
  ASSERT_GE(rows.size(), 3u);
  // The last three rows are this run's, stored after the clear, and none is flagged.
  for (std::size_t i = rows.size() - 3; i < rows.size(); ++i) EXPECT_EQ(rows[i].flag, 0);
  (void)config;
}

// A crossing that has not held for the rule's delay raises nothing and flags no round.
TEST_F(UpstreamE2E, ACrossingShorterThanTheDelayRaisesNothing) {
  auto sim = StartTcpSim({"--values", "500,300,30,40,10"});
  Json::Value d = Room("room-1", 1);
  // A delay of 3600 s, while three rounds at 0.02 s last far less, so the crossing never holds
  // long enough.
  d["thresholds"]["0416102011"]["delaySeconds"] = 3600;
  ASSERT_EQ(RunDevhost(Config({d}, Json::Value()), {"--rounds", "3", "--interval", "0.02"}), 0);
  // The thresholds are still checked: 15 checks over 3 rounds, 5 each round.
  EXPECT_EQ(Count("threshold_check"), 15u);
  EXPECT_EQ(Count("alarm"), 0u);
  for (const Row& r : Rows(history())) {
    EXPECT_EQ(r.flag, 0);
  }
}

// Mode 3: the plug-in shows the configured level and limit of its threshold keys as it loads them.
TEST_F(UpstreamE2E, ModeThreeShowsTheConfiguredLevelAndValue) {
  // The device's TCP bus points at port 1 on loopback. With --rounds 0 it is never polled.
  Json::Value d = Device("room-1", 1201, [] {
    Json::Value bus;
    bus["tcp"] = "127.0.0.1:1";
    return bus;
  }());
  d["setting"] = Json::Value();
  d["setting"]["appSetting"]["b_mode"] = "3";
  d["setting"]["thresholdSetting"]["101"]["SignalName"] = "温度过高";
  d["setting"]["thresholdSetting"]["101"]["NMAlarmID"] = "A0101";
  d["setting"]["thresholdSetting"]["101"]["ID"] = "0418102001";
  d["setting"]["thresholdSetting"]["101"]["SignalNumber"] = 1;
  d["thresholds"]["0416102011"]["high"] = 28.5;
  d["thresholds"]["0416102011"]["level"] = 3;
  // The exit status is not checked; only the line the plug-in prints while loading matters.
  RunDevhost(Config({d}, Json::Value()), {"--rounds", "0"});
  // The line joins the thresholdSetting key 101 and its NMAlarmID, ID and SignalNumber with the
  // level 3 and the value 28.5 from "thresholds".
  EXPECT_NE(ReadFile(err()).find("mobile:101:A0101;0418102001;1; level:3 value:28.5\n"), std::string::npos)
      << ReadFile(err());
}

}  // namespace
}  // namespace e2e
