// devhost as a live host: lines polled side by side, and its HTTP API asked while they poll.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "e2e_fixture.h"
#include "vu7_sim_protocol.h"

namespace e2e {
namespace {

const std::string kValuesArg = "523,251,35,40,20";

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::int64_t Milliseconds(const Json::Value& event) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  std::sscanf(event["time"].asCString(), "%d-%d-%dT%d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  return ((static_cast<std::int64_t>(d) * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
}

std::vector<Json::Value> Of(const std::vector<Json::Value>& events, const std::string& device) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : events)
    if (e["device"].asString() == device) out.push_back(e);
  return out;
}

// The lines of a Server-Sent Events stream's "data:" fields.
// The data lines of the stream so far; a line the stream is still in the middle of is not one yet.
std::vector<std::string> DataLines(const std::string& stream) {
  std::vector<std::string> lines;
  std::istringstream in(stream.substr(0, stream.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data: ", 0) == 0) lines.push_back(line.substr(6));
  }
  return lines;
}

// Follows "/events" until it has count lines (or the stream ends, or patience runs out).
std::vector<std::string> Follow(const std::string& base, std::size_t count, const httplib::Headers& headers = {}) {
  httplib::Client client(base);
  client.set_read_timeout(std::chrono::seconds(5));
  std::string stream;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  client.Get("/events", headers, [&](const char* data, std::size_t length) {
    stream.append(data, length);
    return DataLines(stream).size() < count && std::chrono::steady_clock::now() < until;
  });
  std::vector<std::string> lines = DataLines(stream);
  if (lines.size() > count) lines.resize(count);
  return lines;
}

// The followed lines stand in standard output as they came, one after the other.
void ExpectFollowedAsWritten(const std::vector<std::string>& followed, const fs::path& out) {
  ASSERT_FALSE(followed.empty());
  std::vector<std::string> written;
  ASSERT_TRUE(WaitFor(
      [&] {
        written = Lines(out);
        return std::find(written.begin(), written.end(), followed.back()) != written.end();
      },
      kPatience))
      << "the last followed line never reached standard output: " << followed.back();
  const auto first = std::find(written.begin(), written.end(), followed.front());
  ASSERT_NE(first, written.end());
  ASSERT_LE(static_cast<std::size_t>(written.end() - first), written.size());
  for (std::size_t i = 0; i < followed.size(); ++i) {
    ASSERT_LT(static_cast<std::size_t>(first - written.begin()) + i, written.size());
    EXPECT_EQ(followed[i], *(first + static_cast<std::ptrdiff_t>(i))) << "line " << i;
  }
}

class ApiE2E : public HostE2E {
 protected:
  std::size_t Records(const std::string& device) const { return Of(Events(out(), "record"), device).size(); }

  // The history of one device in the file, in order.
  std::vector<HistoryRow> RowsOf(const std::string& device) const {
    std::vector<HistoryRow> rows;
    for (const HistoryRow& r : History(history()))
      if (r.device == device) rows.push_back(r);
    return rows;
  }
};

// One device answers only after its time-out; the other line's rounds go on at their own periods.
TEST_F(ApiE2E, LinesPollSideBySideEachDeviceAtItsPeriod) {
  // Every reply comes after the time-out, and after the wait for a late reply too: none is taken.
  auto slow_sim = StartPtySim("slow.pty", {vu7sim::kSlowEvery, "1", vu7sim::kSlowMs, "1000"}, "slow.log");
  auto tcp_sim = StartTcpSim({"--slave", "1,2"});
  ASSERT_FALSE(tcp_.empty());
  Json::Value fast = Device("fast", 1201, TcpBus(1));
  fast["intervalMs"] = 100;
  Json::Value steady = Device("steady", 1202, TcpBus(2));
  steady["intervalMs"] = 600;
  const Json::Value late = Device("late", 1203, SerialBus(300, "slow.pty"));
  auto devhost = StartDevhost(Config({late, fast, steady}), {"--interval", "0"});
  ASSERT_TRUE(WaitFor([&] { return Count("error") >= 4 && Records("steady") >= 3; }, kPatience)) << ReadFile(err());
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);

  const std::vector<Json::Value> late_errors = Of(Events(out(), "error"), "late");
  const std::vector<Json::Value> fast_records = Of(Events(out(), "record"), "fast");
  const std::vector<Json::Value> steady_records = Of(Events(out(), "record"), "steady");
  ASSERT_GE(late_errors.size(), 4u);
  for (const Json::Value& e : late_errors) EXPECT_NE(e["what"].asString().find("timed out"), std::string::npos) << e;
  // Each exchange of the late device costs its line 300 ms and more; the other line went on meanwhile.
  const std::size_t late_polls = late_errors.size() + Records("late");
  EXPECT_GT(fast_records.size(), 2 * late_polls);
  // Two devices of one line, each at its own period.
  EXPECT_GT(fast_records.size(), steady_records.size());
  EXPECT_EQ(History(history()).size(), Count("record"));

  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < fast_records.size(); ++i) gaps.push_back(Milliseconds(fast_records[i]) - Milliseconds(fast_records[i - 1]));
  std::sort(gaps.begin(), gaps.end());
  std::vector<std::int64_t> late_gaps;
  for (std::size_t i = 1; i < late_errors.size(); ++i) late_gaps.push_back(Milliseconds(late_errors[i]) - Milliseconds(late_errors[i - 1]));
  std::sort(late_gaps.begin(), late_gaps.end());
  std::cout << "figures: two lines: \"fast\" (intervalMs 100) rounds " << fast_records.size() << ", median "
            << (gaps.empty() ? 0 : gaps[gaps.size() / 2]) << " ms apart (longest " << (gaps.empty() ? 0 : gaps.back())
            << " ms), while \"late\" on the other line timed out " << late_errors.size() << " times, median "
            << (late_gaps.empty() ? 0 : late_gaps[late_gaps.size() / 2]) << " ms apart; \"steady\" (intervalMs 600) rounds "
            << steady_records.size() << std::endl;
}

TEST_F(ApiE2E, AnswersWhilePolling) {
  auto sim = StartSim({"--values", kValuesArg});
  auto wrong_sim = StartPtySim("wrong.pty", {vu7sim::kWrongEcho}, "wrong.log");
  Json::Value room = Device("room-1", 1201, SerialBus());
  room["intervalMs"] = 100;
  // A slave id nobody answers, on a line of its own.
  auto tcp_sim = StartTcpSim({}, 0, "tcp.log");
  ASSERT_FALSE(tcp_.empty());
  const Json::Value quiet = [&] {
    Json::Value d = Device("quiet", 1202, TcpBus(9, 300));
    d["intervalMs"] = 2000;
    return d;
  }();
  const Json::Value wrong = Device("wrong-echo", 1203, SerialBus(1000, "wrong.pty"));
  auto devhost = StartDevhost(Config({room, quiet, wrong}), {"--interval", "0.1", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  ASSERT_TRUE(WaitFor([&] { return Records("room-1") >= 2; }, kPatience)) << ReadFile(err());
  httplib::Client client(base);
  client.set_read_timeout(std::chrono::seconds(10));

  {
    SCOPED_TRACE("readings");
    const auto r = client.Get("/devices/room-1/readings");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Control 801's text: the plug-in's compact writer, its line end included.
    const Json::Value readings = Parse(r->body);
    EXPECT_EQ(r->body, Json::FastWriter().write(readings));
    const Json::Value event = Of(Events(out(), "readings"), "room-1").back()["readings"];
    for (const char* key : {"湿度", "温度", "PM2点5", "PM10", "PM1点0"}) {
      EXPECT_FLOAT_EQ(readings[key].asFloat(), event[key].asFloat()) << key;
    }
    EXPECT_FLOAT_EQ(readings["湿度"].asFloat(), 52.3f);
  }
  {
    SCOPED_TRACE("devices");
    const auto r = client.Get("/devices");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value devices = Parse(r->body)["devices"];
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]["name"].asString(), "room-1");
    EXPECT_EQ(devices[0]["line"].asString(), link());
    EXPECT_EQ(devices[0]["dataId"].asInt(), 1201);
    EXPECT_GE(devices[0]["rounds"].asInt(), 2);
    EXPECT_EQ(devices[0]["value"].asString(), "不支持变量");
    EXPECT_TRUE(devices[0]["lastRecord"].isString());
    EXPECT_EQ(devices[1]["name"].asString(), "quiet");
    EXPECT_EQ(devices[1]["slave"].asInt(), 9);
    EXPECT_EQ(devices[1]["rounds"].asInt(), 0);
    EXPECT_TRUE(devices[1]["lastRecord"].isNull());
    EXPECT_EQ(devices[1]["value"].asString(), "数据未就绪");
    EXPECT_EQ(devices[2]["line"].asString(), (dir_ / "wrong.pty").string());
  }
  struct Write {
    const char* device;
    int address;
    std::string values;
    int code;
    int outcome;
  } writes[] = {
      {"room-1", 5, "[300]", 206, 1},     {"room-1", 6, "[7, 8]", 210, 1},  {"wrong-echo", 5, "[300]", 206, 3},
      {"wrong-echo", 6, "[7,8]", 210, 3}, {"quiet", 5, "[1]", 206, -1},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(std::string(w.device) + " " + w.values);
    const auto r = client.Post("/devices/" + std::string(w.device) + "/registers/" + std::to_string(w.address), w.values,
                               "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value answer = Parse(r->body);
    EXPECT_EQ(answer["code"].asInt(), w.code);
    EXPECT_EQ(answer["result"].asInt(), 0);
    EXPECT_EQ(answer["outcome"].asInt(), w.outcome);
    EXPECT_EQ(answer["values"], Parse(w.values));
  }
  EXPECT_NE(ReadFile(dir_ / "sim.log").find("write 5 -> 300"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "sim.log").find("write 6 -> 7"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "wrong.log").find("echoed wrongly"), std::string::npos);
  // The "control" events follow the answers: they go out once the history writer has passed them on.
  std::vector<int> outcomes;
  WaitFor(
      [&] {
        outcomes.clear();
        for (const Json::Value& c : Events(out(), "control"))
          if (c.isMember("outcome")) outcomes.push_back(c["outcome"].asInt());
        return outcomes.size() >= 5;
      },
      kPatience);
  EXPECT_EQ(outcomes, (std::vector<int>{1, 1, 3, 3, -1}));

  {
    SCOPED_TRACE("signal requests");
    const std::size_t before = Records("room-1");
    auto r = client.Post("/devices/room-1/control/310", "not json", "text/plain");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Parse(r->body)["result"].asInt(), -1);
    // Refused by the device: nothing reached the host's handling.
    for (const Json::Value& c : Events(out(), "control")) EXPECT_NE(c["code"].asInt(), 310) << c;
    EXPECT_TRUE(WaitFor([&] { return Records("room-1") >= before + 2; }, kPatience)) << "the line stopped polling";
    r = client.Post("/devices/room-1/control/310", R"({"signal_id": "0418101001"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(Parse(r->body)["result"].asInt(), 0);
    EXPECT_TRUE(WaitFor([&] { return !Events(out(), "control").empty() && Events(out(), "control").back()["code"].asInt() == 310; },
                        kPatience));
    // The readings object, read on the device's line right after the call.
    r = client.Post("/devices/room-1/control/803", "", "application/octet-stream");
    ASSERT_TRUE(r);
    const Json::Value answer = Parse(r->body);
    EXPECT_EQ(answer["result"].asInt(), 0);
    EXPECT_EQ(answer["out_len"].asInt(), static_cast<int>(sizeof(void*)));
    EXPECT_FLOAT_EQ(answer["readings"]["PM10"].asFloat(), 40.0f);
  }
  {
    SCOPED_TRACE("events");
    ExpectFollowedAsWritten(Follow(base, 40), out());
  }
  std::vector<Json::Value> json_rows;
  std::string csv;
  {
    SCOPED_TRACE("history");
    auto r = client.Get("/devices/room-1/history?limit=5000");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value answer = Parse(r->body);
    for (const Json::Value& row : answer["rows"]) json_rows.push_back(row);
    // The line polls on between the two queries: the CSV is asked for the JSON answer's rows, its first.
    ASSERT_GE(json_rows.size(), 1u);
    r = client.Get("/devices/room-1/history?limit=" + std::to_string(json_rows.size()), {{"Accept", "text/csv"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    csv = r->body;
  }
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);

  const std::vector<HistoryRow> rows = RowsOf("room-1");
  ASSERT_GE(json_rows.size(), 2u);
  ASSERT_LE(json_rows.size(), rows.size());
  std::vector<std::string> csv_lines;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) csv_lines.push_back(line);
  // Rounds go on between the two requests: the CSV may have rows that the JSON did not.
  ASSERT_GE(csv_lines.size(), json_rows.size() + 1);
  EXPECT_EQ(csv_lines[0], "id,time,device,dataId,dataType,record,湿度,温度,PM2点5,PM10,PM1点0\r");
  for (std::size_t i = 0; i < json_rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const Json::Value& j = json_rows[i];
    EXPECT_EQ(j["time"].asString(), rows[i].time);
    EXPECT_EQ(j["device"].asString(), "room-1");
    EXPECT_EQ(j["dataId"].asInt64(), rows[i].data_id);
    EXPECT_EQ(j["dataType"].asInt(), rows[i].data_type);
    EXPECT_EQ(j["record"].asString(), Hex(rows[i].record));
    EXPECT_FLOAT_EQ(j["readings"]["湿度"].asFloat(), 52.3f);
    EXPECT_FLOAT_EQ(j["readings"]["温度"].asFloat(), 25.1f);
    EXPECT_FLOAT_EQ(j["readings"]["PM2点5"].asFloat(), 35.0f);
    EXPECT_FLOAT_EQ(j["readings"]["PM10"].asFloat(), 40.0f);
    EXPECT_FLOAT_EQ(j["readings"]["PM1点0"].asFloat(), 20.0f);
    EXPECT_EQ(csv_lines[i + 1], std::to_string(j["id"].asInt64()) + "," + rows[i].time + ",room-1,1201,5156," +
                                    Hex(rows[i].record) + ",52.3,25.1,35,40,20\r");
  }
}

// Clients read readings, write registers and follow the events while three lines poll as fast as they
// can. Run under ThreadSanitizer (preset tsan) a race aborts devhost, which then does not exit 0.
TEST_F(ApiE2E, ClientsAndThreeLinesAtOnce) {
  auto a = StartPtySim("a.pty", {}, "a.log");
  auto b = StartPtySim("b.pty", {}, "b.log");
  auto c = StartPtySim("c.pty", {vu7sim::kWrongEcho}, "c.log");
  auto devhost = StartDevhost(Config({Device("a", 1201, SerialBus(1000, "a.pty")), Device("b", 1202, SerialBus(1000, "b.pty")),
                                      Device("c", 1203, SerialBus(1000, "c.pty"))}),
                              {"--interval", "0", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return Records("a") >= 1 && Records("b") >= 1 && Records("c") >= 1; }, kPatience));

  std::atomic<bool> over{false};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::string, int> done;
  const auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(what);
  };
  const auto count = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    ++done[what];
  };
  std::vector<std::thread> clients;
  for (const char* device : {"a", "b", "c"}) {
    clients.emplace_back([&, device] {
      httplib::Client client(base);
      client.set_read_timeout(std::chrono::seconds(10));
      while (!over) {
        const auto r = client.Get("/devices/" + std::string(device) + "/readings");
        if (!r || r->status != 200 || Parse(r->body)["PM10"].isNull()) fail(std::string("readings of ") + device);
        count("readings");
      }
    });
  }
  for (const char* device : {"a", "c"}) {
    clients.emplace_back([&, device] {
      httplib::Client client(base);
      client.set_read_timeout(std::chrono::seconds(10));
      const int expected = device[0] == 'c' ? 3 : 1;
      for (int i = 0; !over; ++i) {
        const std::string body = i % 2 == 0 ? "[" + std::to_string(i) + "]" : "[1,2,3]";
        const auto r = client.Post("/devices/" + std::string(device) + "/registers/" + std::to_string(5 + i % 8), body,
                                   "application/json");
        if (!r || r->status != 200 || Parse(r->body)["outcome"].asInt() != expected) {
          fail(std::string("write to ") + device + ": " + (r ? r->body : "no answer"));
        }
        count("writes");
      }
    });
  }
  clients.emplace_back([&] {
    httplib::Client client(base);
    while (!over) {
      const auto r = client.Get("/devices");
      if (!r || r->status != 200) fail("devices");
      count("devices");
    }
  });
  std::vector<std::string> followed;
  std::thread follower([&] { followed = Follow(base, 2000); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  over = true;
  for (std::thread& t : clients) t.join();
  follower.join();
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0) << ReadFile(err());

  EXPECT_EQ(failures, std::vector<std::string>{});
  // The plug-in's console lines, written piece by piece from three line threads and the API's commands,
  // came out whole.
  std::size_t console_lines = 0;
  const std::regex whole("VADID_EV7::DeviceIoControl [0-9]+|rvSize is [0-9]+|SPModbus get error");
  for (const std::string& line : Lines(err())) {
    if (line.find("VADID_EV7::") == std::string::npos && line.find("rvSize") == std::string::npos &&
        line.find("SPModbus") == std::string::npos) {
      continue;
    }
    ++console_lines;
    EXPECT_TRUE(std::regex_match(line, whole)) << "a mixed console line: " << line;
  }
  EXPECT_GT(console_lines, 100u);
  EXPECT_GT(done["readings"], 0);
  EXPECT_GT(done["writes"], 0);
  ExpectFollowedAsWritten(followed, out());
  const std::vector<Json::Value> records = Events(out(), "record");
  const std::vector<HistoryRow> rows = History(history());
  ASSERT_EQ(rows.size(), records.size());
  for (const char* device : {"a", "b", "c"}) {
    const std::vector<Json::Value> mine = Of(records, device);
    const std::vector<HistoryRow> stored = RowsOf(device);
    ASSERT_EQ(stored.size(), mine.size()) << device;
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(Hex(stored[i].record), mine[i]["hex"].asString()) << device;
  }
  std::cout << "figures: three lines for 3 s: rounds a " << Records("a") << ", b " << Records("b") << ", c "
            << Records("c") << "; API calls: readings " << done["readings"] << ", writes " << done["writes"]
            << ", devices " << done["devices"] << "; event lines followed " << followed.size() << std::endl;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ApiE2E, HostileRequestsGetTheirStatusAndPollingGoesOn) {
  auto sim = StartSim({"--values", kValuesArg});
  WriteFile(dir_ / "token", "s3cret-token\n");
  auto devhost = StartDevhost(Config({Device("room-1", 1201, SerialBus())}),
                              {"--interval", "0.05", "--listen", "0.0.0.0:0", "--insecure-http", "--token-file",
                               (dir_ / "token").string()});
  std::string base = ApiBase();
  ASSERT_EQ(base.rfind("http://0.0.0.0:", 0), 0u) << base << ReadFile(err());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitFor([&] { return Records("room-1") >= 1; }, kPatience));
  const httplib::Headers good{{"Authorization", "Bearer s3cret-token"}};

  const std::string many_values = [] {
    std::string text = "[";
    for (int i = 0; i < 124; ++i) text += (i ? "," : "") + std::to_string(i);
    return text + "]";
  }();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string message = "";  // in the error's text, when given
  } cases[] = {
      {"no token", "GET", "/devices", "", {}, 401},
      {"wrong token", "GET", "/devices", "", {{"Authorization", "Bearer s3cret-tokem"}}, 401},
      {"token of another scheme", "GET", "/devices", "", {{"Authorization", "Basic s3cret-token"}}, 401},
      {"longer token", "GET", "/devices", "", {{"Authorization", "Bearer s3cret-token-and-more"}}, 401},
      {"the token", "GET", "/devices", "", good, 200},
      {"unknown device, readings", "GET", "/devices/room-9/readings", "", good, 404},
      {"unknown device, write", "POST", "/devices/room-9/registers/5", "[1]", good, 404},
      {"unknown device, control", "POST", "/devices/room-9/control/802", "", good, 404},
      {"unknown device, history", "GET", "/devices/room-9/history", "", good, 404},
      {"unknown path", "GET", "/nothing/here", "", good, 404},
      {"unknown path below a device", "GET", "/devices/room-1/secrets", "", good, 404},
      {"method not allowed", "DELETE", "/devices", "", good, 405},
      {"GET of a write", "GET", "/devices/room-1/registers/5", "", good, 405},
      {"unknown method", "BREW", "/devices", "", good, 400},
      {"malformed JSON", "POST", "/devices/room-1/registers/5", "[1,", good, 400},
      {"not an array", "POST", "/devices/room-1/registers/5", "{\"v\": 1}", good, 400},
      {"empty array", "POST", "/devices/room-1/registers/5", "[]", good, 400},
      {"value above 65535", "POST", "/devices/room-1/registers/5", "[65536]", good, 400},
      {"negative value", "POST", "/devices/room-1/registers/5", "[-1]", good, 400},
      {"value not whole", "POST", "/devices/room-1/registers/5", "[1.5]", good, 400},
      {"value a string", "POST", "/devices/room-1/registers/5", "[\"1\"]", good, 400},
      {"124 values", "POST", "/devices/room-1/registers/5", many_values, good, 400},
      {"negative address", "POST", "/devices/room-1/registers/-1", "[1]", good, 400},
      {"address beyond 65535", "POST", "/devices/room-1/registers/65536", "[1]", good, 400},
      {"address not a number", "POST", "/devices/room-1/registers/five", "[1]", good, 400},
      {"write past the last register", "POST", "/devices/room-1/registers/65535", "[1,2]", good, 400},
      {"deeply nested JSON", "POST", "/devices/room-1/registers/5", std::string(5000, '[') , good, 400},
      {"control code not a number", "POST", "/devices/room-1/control/abc", "", good, 400},
      {"body over 64 KiB", "POST", "/devices/room-1/control/310", std::string(70000, 'x'), good, 413},
      {"history limit 0", "GET", "/devices/room-1/history?limit=0", "", good, 400},
      {"history limit not a number", "GET", "/devices/room-1/history?limit=ten", "", good, 400},
      {"history from not a time", "GET", "/devices/room-1/history?from=yesterday", "", good, 400},
      // Numbers past every range jsoncpp keeps, and query parameters the path would have ignored.
      {"value beyond 64 bits", "POST", "/devices/room-1/registers/5", "[18446744073709551615]", good, 400,
       "every value must be a whole number from 0 to 65535"},
      {"value 1e19", "POST", "/devices/room-1/registers/5", "[1e19]", good, 400, "every value must be"},
      {"value past a double", "POST", "/devices/room-1/registers/5", "[1e999]", good, 400},
      {"address beyond 64 bits", "POST", "/devices/room-1/registers/99999999999999999999999", "[1]", good, 400,
       "the register address must be a whole number from 0 to 65535"},
      {"address with a sign", "POST", "/devices/room-1/registers/+5", "[1]", good, 400, "register address"},
      {"control code beyond int", "POST", "/devices/room-1/control/2147483648", "", good, 400,
       "the control code must be a whole number"},
      {"history parameter it does not know", "GET", "/devices/room-1/history?since=abc", "", good, 400,
       "unknown query parameter \"since\""},
      {"history limit given twice", "GET", "/devices/room-1/history?limit=1&limit=2", "", good, 400,
       "\"limit\" is given more than once"},
      {"history limit beyond 64 bits", "GET", "/devices/room-1/history?limit=18446744073709551616", "", good, 400,
       "\"limit\" must be a whole number from 1 to 10000"},
      {"history month 13", "GET", "/devices/room-1/history?from=2026-13-01", "", good, 400, "\"from\" must be"},
      {"history 31 November", "GET", "/devices/room-1/history?to=2026-11-31", "", good, 400, "\"to\" must be"},
      {"history 29 February of a common year", "GET", "/devices/room-1/history?to=2026-02-29", "", good, 400,
       "\"to\" must be"},
      {"history hour 24", "GET", "/devices/room-1/history?from=2026-12-11T24:00", "", good, 400, "\"from\" must be"},
      {"history minute 60", "GET", "/devices/room-1/history?from=2026-12-11%2014:60", "", good, 400, "\"from\" must be"},
      {"history time cut inside a field", "GET", "/devices/room-1/history?from=2026-1", "", good, 400,
       "\"from\" must be"},
      {"history 29 February of a leap year", "GET", "/devices/room-1/history?from=2028-02-29T23:59:59", "", good, 200},
      {"devices with a parameter", "GET", "/devices?all=1", "", good, 400, "unknown query parameter \"all\""},
      {"readings with a parameter", "GET", "/devices/room-1/readings?fresh=1", "", good, 400, "this path takes none"},
      {"alarms with a parameter", "GET", "/alarms?since=abc", "", good, 400, "this path takes none"},
      {"metrics with a parameter", "GET", "/metrics?name=x", "", good, 400, "this path takes none"},
      {"events with a parameter", "GET", "/events?since=abc", "", good, 400, "this path takes none"},
      {"write with a parameter", "POST", "/devices/room-1/registers/5?dry=1", "[1]", good, 400, "this path takes none"},
      {"control with a parameter", "POST", "/devices/room-1/control/802?x", "", good, 400, "this path takes none"},
      {"a register write", "POST", "/devices/room-1/registers/5", "[300]", good, 200},
      {"a control code of the host", "POST", "/devices/room-1/control/802", "", good, 200},
  };
  httplib::Client client(base);
  client.set_read_timeout(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    if (!c.body.empty()) req.headers.emplace("Content-Type", "application/json");
    const auto r = client.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (r->status >= 400) {
      const Json::Value error = Parse(r->body);
      EXPECT_TRUE(error["error"].isString()) << r->body;
      EXPECT_EQ(error["status"].asInt(), c.status);
      EXPECT_NE(error["error"].asString().find(c.message), std::string::npos) << r->body;
    }
    // Nothing of the host's memory, such as a pointer in an exception's text, reaches a client.
    EXPECT_FALSE(std::regex_search(r->body, std::regex("0x[0-9a-fA-F]{6,}"))) << r->body;
  }
  {
    SCOPED_TRACE("/events without the token");
    httplib::Client follower(base);
    const auto r = follower.Get("/events");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  {
    SCOPED_TRACE("a client that connects and sends nothing");
    const int silent = Connect(port);
    ASSERT_GE(silent, 0);
    const auto r = client.Get("/devices", good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Closed by devhost after its read time-out.
    timeval wait{10, 0};
    setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
    close(silent);
  }
  {
    SCOPED_TRACE("many connections at once");
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 48; ++i) {
      clients.emplace_back([&] {
        httplib::Client one(base);
        one.set_read_timeout(std::chrono::seconds(20));
        const auto r = one.Get("/devices/room-1/readings", good);
        if (r && r->status == 200) ++answered;
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered.load(), 48);
  }
  const std::size_t before = Records("room-1");
  EXPECT_TRUE(WaitFor([&] { return Records("room-1") >= before + 3; }, kPatience)) << "polling stopped";
  ASSERT_TRUE(devhost->Running());
  devhost->Signal(SIGINT);
  EXPECT_EQ(Finish(*devhost), 0);
  EXPECT_EQ(History(history()).size(), Count("record"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Three sensors on one RS-485 line, the middle one silent or late: writes to slave 3 through the API go out
// between the polls of the others, each confirmed, and slaves 1 and 3 complete every round they are polled.
TEST_F(ApiE2E, WritesGoOutBetweenThePollsOnASharedSerialLine) {
  struct Case {
    const char* name;
    std::vector<std::string> middle;
  };
  const Case cases[] = {
      {"the middle slave silent", {vu7sim::kNoReplyEvery, "1"}},
      {"the middle slave late", {vu7sim::kSlowEvery, "1", vu7sim::kSlowMs, "1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRun();
    std::vector<std::string> args{"--slave", "1,2,3", vu7sim::kFor, "2"};
    args.insert(args.end(), c.middle.begin(), c.middle.end());
    auto sim = StartSim(args);
    std::vector<Json::Value> devices;
    for (int slave : {1, 2, 3}) {
      Json::Value bus = SerialBus(slave == 2 ? 300 : 1000);
      bus["slave"] = slave;
      devices.push_back(Device("s" + std::to_string(slave), 1200 + static_cast<unsigned>(slave), bus));
    }
    auto devhost = StartDevhost(Config(devices), {"--interval", "0.05", "--listen", "0"});
    const std::string base = ApiBase();
    ASSERT_FALSE(base.empty()) << ReadFile(err());
    ASSERT_TRUE(WaitFor([&] { return Records("s3") >= 1; }, kPatience)) << ReadFile(err());
    httplib::Client client(base);
    client.set_read_timeout(std::chrono::seconds(10));
    for (int value : {301, 302, 303}) {
      const auto r = client.Post("/devices/s3/registers/5", "[" + std::to_string(value) + "]", "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(Parse(r->body)["outcome"].asInt(), 1) << r->body;
    }
    ASSERT_TRUE(WaitFor([&] { return Count("record") >= 8; }, kPatience));
    devhost->Signal(SIGTERM);
    ASSERT_EQ(Finish(*devhost), 0);

    // On the wire: each write to slave 3 came after a poll of slave 1, and slave 1 was polled again after it.
    std::vector<std::string> order;
    for (const std::string& line : Lines(dir_ / "sim.log")) {
      if (line.find("slave 3: write 5 -> ") != std::string::npos) order.push_back("w");
      if (line.find("slave 1: read 0+5") != std::string::npos) order.push_back("r1");
    }
    std::string seen;
    for (const std::string& o : order) seen += o + " ";
    std::size_t writes = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] != "w") continue;
      ++writes;
      EXPECT_TRUE(i > 0 && i + 1 < order.size()) << seen;
    }
    EXPECT_EQ(writes, 3u) << seen;
    // Every poll of slaves 1 and 3 completed; only the middle one failed. (A reply of the late one that comes
    // while it is asked again is taken: on RTU nothing tells two replies of one slave apart.)
    for (const Json::Value& e : Events(out(), "error")) EXPECT_EQ(e["device"].asString(), "s2") << e;
    EXPECT_GE(Records("s1"), 2u);
    EXPECT_EQ(History(history()).size(), Count("record"));
  }
}

}  // namespace
}  // namespace e2e
