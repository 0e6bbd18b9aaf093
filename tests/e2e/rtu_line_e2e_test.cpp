// Several vu7-sim slave ids on one serial line, as sensors share an RS-485 bus: frames taken per id by a
// libmodbus master of the test's own, and devhost polling three devices on the line while the middle one is
// silent or late. Each runs on a pseudo-terminal and on RTU frames over TCP (a serial server).
#include <arpa/inet.h>
#include <httplib.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <json/reader.h>

#include "e2e_fixture.h"
#include "vu7_sim_protocol.h"

namespace e2e {
namespace {

Bytes Registers(const Bytes& record) {
  return record.size() < 14 ? Bytes() : Bytes(record.begin() + 4, record.begin() + 14);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A TCP connection to "127.0.0.1:PORT"; -1 when none.
int ConnectLoopback(const std::string& where) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (inet_pton(AF_INET, where.substr(0, where.rfind(':')).c_str(), &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A master on the line: reads registers and sends frames as given, with their check sum made by libmodbus
// (or then broken). Over TCP the RTU context is given the connected socket, which it must not close.
class RtuMaster {
 public:
  RtuMaster(const std::string& where, RtuLine line)
      : ctx_(modbus_new_rtu(where.c_str(), 9600, 'N', 8, 1)), framer_(modbus_new_rtu("/dev/null", 9600, 'N', 8, 1)) {
    if (ctx_ == nullptr || framer_ == nullptr) return;
    if (line == RtuLine::kPty) {
      connected_ = modbus_connect(ctx_) == 0;
    } else {
      socket_ = ConnectLoopback(where);
      connected_ = socket_ >= 0 && modbus_set_socket(ctx_, socket_) == 0;
    }
    if (connected_) modbus_set_response_timeout(ctx_, 5, 0);
  }
  ~RtuMaster() {
    if (socket_ >= 0) {
      close(socket_);
    } else if (connected_) {
      modbus_close(ctx_);
    }
    if (ctx_ != nullptr) modbus_free(ctx_);
    if (framer_ != nullptr) modbus_free(framer_);
  }
  RtuMaster(const RtuMaster&) = delete;
  RtuMaster& operator=(const RtuMaster&) = delete;

  bool connected() const { return connected_; }

  // Holding registers of one slave; the failure's text when the exchange fails.
  std::string Read(int slave, int address, int count, std::vector<std::uint16_t>* values) {
    values->assign(static_cast<std::size_t>(count), 0);
    modbus_set_slave(ctx_, slave);
    if (modbus_read_registers(ctx_, address, count, values->data()) == count) return "";
    return modbus_strerror(errno);
  }

  // Sends unit, function and data with their check sum, broken when asked; awaits no reply.
  bool Send(const Bytes& request, bool break_check_sum) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    modbus_set_socket(framer_, pair[0]);
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t length = -1;
    if (modbus_send_raw_request(framer_, request.data(), static_cast<int>(request.size())) > 0) {
      length = read(pair[1], frame, sizeof frame);
    }
    close(pair[0]);
    close(pair[1]);
    if (length < 3) return false;
    if (break_check_sum) frame[length - 1] ^= 0xFF;
    return write(modbus_get_socket(ctx_), frame, static_cast<std::size_t>(length)) == length;
  }

  // The reply from slave to a request sent with Send: its function, or the failure's text.
  std::string Reply(int slave, int* function) {
    std::uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
    modbus_set_slave(ctx_, slave);
    const int rc = modbus_receive_confirmation(ctx_, reply);
    if (rc < 0) return modbus_strerror(errno);
    // libmodbus passes over a frame from another slave and says only that.
    if (rc < 3) return "no reply from slave " + std::to_string(slave);
    *function = reply[1];
    return "";
  }

 private:
  modbus_t* ctx_;
  modbus_t* framer_;  // frames requests into a socket pair
  int socket_ = -1;
  bool connected_ = false;
};

class RtuLineE2E : public HostE2E, public ::testing::WithParamInterface<RtuLine> {
 protected:
  void SetUp() override {
    HostE2E::SetUp();
    line_ = GetParam();
  }
  // Where the master reaches the simulator last started.
  std::string Where() const { return line_ == RtuLine::kPty ? link() : tcp_; }
};

const char* const kThreeSlaves = "1,2,3";

// One frame on a line of slaves 1, 2 and 3, then register 6 of each read back (third first, first last, so
// that each read follows one for another id). A frame that gets no reply would show itself in the read after
// it: a stray reply comes first and spoils it.
TEST_P(RtuLineE2E, EachSlaveIdOnTheLineTakesItsOwnFramesOnly) {
  struct Case {
    const char* name;
    Bytes request;
    bool broken;
    int answered_by;  // 0: no reply
    std::vector<std::uint16_t> register_6;  // of slaves 1, 2, 3 afterwards
  } cases[] = {
      {"a write to the first slave", {1, 6, 0, 6, 0, 77}, false, 1, {77, 0, 0}},
      {"a write to the second slave", {2, 6, 0, 6, 0, 77}, false, 2, {0, 77, 0}},
      {"a write to the third slave, two registers", {3, 16, 0, 6, 0, 2, 4, 0, 77, 0, 78}, false, 3, {0, 0, 77}},
      {"a broadcast write", {0, 6, 0, 6, 0, 77}, false, 0, {77, 77, 77}},
      {"a broadcast write of two registers", {0, 16, 0, 6, 0, 2, 4, 0, 77, 0, 78}, false, 0, {77, 77, 77}},
      {"a broadcast read", {0, 3, 0, 0, 0, 5}, false, 0, {0, 0, 0}},
      {"a write to a slave id not served", {4, 6, 0, 6, 0, 77}, false, 0, {0, 0, 0}},
      {"a write to the first slave, check sum broken", {1, 6, 0, 6, 0, 77}, true, 0, {0, 0, 0}},
      {"a write to the second slave, check sum broken", {2, 6, 0, 6, 0, 77}, true, 0, {0, 0, 0}},
      {"a broadcast write, check sum broken", {0, 6, 0, 6, 0, 77}, true, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartLineSim({"--slave", kThreeSlaves});
    RtuMaster master(Where(), line_);
    ASSERT_TRUE(master.connected());
    ASSERT_TRUE(master.Send(c.request, c.broken));
    if (c.answered_by != 0) {
      int function = 0;
      ASSERT_EQ(master.Reply(c.answered_by, &function), "");
      EXPECT_EQ(function, c.request[1]);
    }
    for (int slave : {3, 2, 1}) {
      std::vector<std::uint16_t> value;
      ASSERT_EQ(master.Read(slave, 6, 1, &value), "") << "slave " << slave << "\n" << ReadFile(dir_ / "sim.log");
      EXPECT_EQ(value.front(), c.register_6[static_cast<std::size_t>(slave - 1)]) << "slave " << slave;
    }
  }
}

// A slow slave answers late on the wire and holds up no other: while its reply is due, slaves 1 and 3
// answer, and its reply comes after theirs. A simulator that stopped the line for the delay would send it
// first, and the read of slave 1 would get it.
TEST_P(RtuLineE2E, ALateReplyGoesOutWhileTheOtherSlavesAnswer) {
  auto sim = StartLineSim({"--slave", kThreeSlaves, "--values", "1,2,3,4,5", vu7sim::kFor, "2", "--values",
                       "6,7,8,9,10", vu7sim::kSlowEvery, "1", vu7sim::kSlowMs, "2000"});
  RtuMaster master(Where(), line_);
  ASSERT_TRUE(master.connected());
  ASSERT_TRUE(master.Send({2, 3, 0, 0, 0, 5}, false));
  for (int slave : {1, 3}) {
    std::vector<std::uint16_t> values;
    ASSERT_EQ(master.Read(slave, 0, 5, &values), "") << "slave " << slave << "\n" << ReadFile(dir_ / "sim.log");
    EXPECT_EQ(values, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
  }
  int function = 0;
  ASSERT_EQ(master.Reply(2, &function), "") << ReadFile(dir_ / "sim.log");
  EXPECT_EQ(function, 3);
}

// A fault set for every slave counts each one's own requests: with every second request refused, slaves 1 and
// 2 polled in turn both answer their first read and refuse their second (a count over the line would refuse
// every read of slave 2 and none of slave 1).
TEST_P(RtuLineE2E, FaultsCountEachSlavesOwnRequests) {
  auto sim = StartLineSim({"--slave", "1,2", vu7sim::kExceptionEvery, "2"});
  RtuMaster master(Where(), line_);
  ASSERT_TRUE(master.connected());
  std::vector<std::string> outcomes;
  for (int slave : {1, 2, 1, 2}) {
    std::vector<std::uint16_t> values;
    outcomes.push_back(master.Read(slave, 0, 5, &values));
  }
  const std::string busy = modbus_strerror(MODBUS_ENOBASE + vu7sim::kBusyException);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "", busy, busy}));
}

TEST(SimulatorInput, PerSlaveOptionsOutOfPlaceAreRefused) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"--for an id not served", {"--slave", "1,2", "--for", "3", "--values", "1,2,3,4,5"},
       "--for names slave 3, which --slave does not serve"},
      {"--slave after --for", {"--for", "1", "--slave", "1,2"}, "--slave is the whole line's"},
      {"--for without ids", {"--slave", "1,2", "--for", "two"}, "--for wants a whole number from 1 to 247"},
      {"a bad value after --for", {"--slave", "1,2", "--for", "2", vu7sim::kSlowMs, "-5"},
       "--slow-ms wants a whole number from 0 to 600000"},
      {"slave id 0, the broadcast", {"--slave", "0,1"}, "--slave wants a whole number from 1 to 247"},
      {"a second line", {"--rtu-tcp", "127.0.0.1:0"}, "give one of --pty LINK, --tcp HOST:PORT and --rtu-tcp HOST:PORT"},
      {"--rtu-tcp after --for", {"--slave", "1,2", "--for", "2", "--rtu-tcp", "127.0.0.1:0"},
       "--rtu-tcp is the whole line's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> argv{VU7_SIM, "--pty", (dir / "vu7.pty").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished run = RunToEnd(argv, dir.path(), kPatience);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vu7.pty")));
  }
}

// devhost with three devices on one line, slaves 1, 2 and 3, each with values of its own; the middle one
// misbehaves. Its rounds fail, and the other two complete every round with their own values.
class SharedLine : public RtuLineE2E {
 protected:
  struct Case {
    const char* name;
    std::vector<std::string> middle;  // slave 2's faults
    std::vector<std::string> last;    // slave 3's
    int middle_timeout_ms;
    int last_timeout_ms;
    // The middle slave's reply goes out after devhost's time-out but while devhost still waits for it, so
    // before slave 3 is asked.
    bool late_before_next;
    std::vector<std::string> writes;
    std::vector<int> outcomes;
    std::string sim_says;  // a line of the simulator's log
  };

  static constexpr int kRounds = 3;
  const std::map<int, std::vector<std::uint16_t>> values_{
      {1, {501, 211, 31, 41, 11}}, {2, {502, 222, 32, 42, 12}}, {3, {503, 233, 33, 43, 13}}};

  static std::string Text(const std::vector<std::uint16_t>& words) {
    std::string text;
    for (std::uint16_t w : words) text += (text.empty() ? "" : ",") + std::to_string(w);
    return text;
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    ForgetRun();
    std::vector<std::string> args{"--slave", kThreeSlaves};
    for (const auto& v : values_) args.insert(args.end(), {vu7sim::kFor, std::to_string(v.first), "--values", Text(v.second)});
    args.insert(args.end(), {vu7sim::kFor, "2"});
    args.insert(args.end(), c.middle.begin(), c.middle.end());
    if (!c.last.empty()) {
      args.insert(args.end(), {vu7sim::kFor, "3"});
      args.insert(args.end(), c.last.begin(), c.last.end());
    }
    auto sim = StartLineSim(args);
    const auto device = [&](int slave, int timeout_ms) {
      Json::Value bus = LineBus(timeout_ms);
      bus["slave"] = slave;
      return Device("s" + std::to_string(slave), 1200 + static_cast<unsigned>(slave), bus);
    };
    std::vector<std::string> run{"--rounds", std::to_string(kRounds), "--interval", "0.05"};
    for (const std::string& w : c.writes) run.insert(run.end(), {"--write", w});
    ASSERT_EQ(RunDevhost(Config({device(1, 1000), device(2, c.middle_timeout_ms), device(3, c.last_timeout_ms)}), run), 0)
        << ReadFile(err());

    std::map<std::string, std::vector<int>> rounds;
    std::map<std::string, std::vector<Bytes>> records;
    for (const Json::Value& r : Events(out(), "record")) {
      rounds[r["device"].asString()].push_back(r["round"].asInt());
      records[r["device"].asString()].push_back(FromHex(r["hex"].asString()));
    }
    std::map<std::string, std::vector<Bytes>> rows;
    for (const HistoryRow& row : History(history())) rows[row.device].push_back(row.record);
    const std::vector<int> every{1, 2, 3};
    const Bytes middle = LittleEndian(values_.at(2));
    for (int slave : {1, 3}) {
      const std::string name = "s" + std::to_string(slave);
      SCOPED_TRACE(name);
      EXPECT_EQ(rounds[name], every);
      EXPECT_EQ(rows[name], records[name]);
      for (const Bytes& record : records[name]) {
        EXPECT_NE(Registers(record), middle) << "the middle slave's reply taken for slave " << slave << "'s";
        EXPECT_EQ(Registers(record), LittleEndian(values_.at(slave)));
      }
    }
    EXPECT_EQ(rounds.count("s2"), 0u);
    EXPECT_EQ(rows.count("s2"), 0u);
    std::vector<int> failed;
    for (const Json::Value& e : Events(out(), "error")) {
      if (e["round"].asInt() == 0) continue;  // a write's
      EXPECT_EQ(e["device"].asString(), "s2") << e;
      EXPECT_NE(e["what"].asString().find("Connection timed out"), std::string::npos) << e;
      failed.push_back(e["round"].asInt());
    }
    EXPECT_EQ(failed, every);

    std::vector<int> outcomes;
    for (const Json::Value& w : Events(out(), "control")) outcomes.push_back(w["outcome"].asInt());
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_NE(ReadFile(dir_ / "sim.log").find(c.sim_says), std::string::npos) << c.sim_says;

    // The simulator's side: every late reply went out on the wire, and (where the case says so) before
    // devhost asked slave 3, that is while it still waited on the line after its time-out, dropping it.
    const std::string log = ReadFile(dir_ / "sim.log");
    const std::size_t slow = Occurrences(log, "slave 2: slow reply");
    EXPECT_EQ(Occurrences(log, std::string("slave 2: ") + vu7sim::kLateReplyLogMarker), slow) << log;
    if (c.late_before_next) {
      EXPECT_EQ(slow, static_cast<std::size_t>(kRounds)) << log;
      bool pending = false;
      for (const std::string& line : Lines(dir_ / "sim.log")) {
        if (line.find("slave 2: slow reply") != std::string::npos) pending = true;
        if (line.find(std::string("slave 2: ") + vu7sim::kLateReplyLogMarker) != std::string::npos) pending = false;
        if (line.find("slave 3: read 0+5") != std::string::npos) {
          EXPECT_FALSE(pending) << "slave 3 asked first:\n" << log;
        }
      }
    }
  }
};

TEST_P(SharedLine, ASilentOrLateSlaveCostsOnlyItsOwnRounds) {
  const Case cases[] = {
      // Writes go out to their own slave: the silent one's fails, the other's is stored and echoed.
      {"the middle slave silent", {vu7sim::kNoReplyEvery, "1"}, {}, 300, 1000, false, {"s2:5=300", "s3:5=300"}, {-1, 1},
       "request 1 slave 3: write 5 -> 300"},
      // devhost waits one more time-out on the line after a time-out; the reply comes in that wait.
      {"the middle slave late, its reply within devhost's wait for it",
       {vu7sim::kSlowEvery, "1", vu7sim::kSlowMs, "900"}, {}, 600, 1000, true, {}, {}, ""},
  };
  for (const Case& c : cases) Run(c);
}

// A reply of the middle slave that comes after devhost's wait for it lands while devhost waits for slave 3's
// (slowed) reply: devhost passes over the foreign frame and reads on until slave 3's own reply.
TEST_P(SharedLine, ALateReplyBeyondDevhostsWaitCostsTheNextSlaveNothing) {
  Run({"the middle slave's reply during slave 3's exchange", {vu7sim::kSlowEvery, "1", vu7sim::kSlowMs, "1000"},
       {vu7sim::kSlowEvery, "1", vu7sim::kSlowMs, "800"}, 300, 3000, false, {}, {}, ""});
}

// Milliseconds of an event's "time", "YYYY-MM-DDTHH:MM:SS.mmm", within its day.
long DayMilliseconds(const Json::Value& event) {
  int h = 0, m = 0, sec = 0, ms = 0;
  std::sscanf(event["time"].asCString() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms);
  return ((h * 60L + m) * 60 + sec) * 1000 + ms;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// A silent slave on a line polled every 100 ms costs every round of the others a time-out and the wait for a
// late reply after it. Once it has missed "silentPolls" polls it is polled at twice its period, then twice that,
// up to "silentBackoffMaxMs"; the others keep their period, a write to it still goes out at once, and
// /devices and /metrics show its state.
TEST_F(HostE2E, ASilentSlaveBacksOffAndTheOthersKeepTheirPeriod) {
  auto sim = StartSim({"--slave", "1,2,3", vu7sim::kFor, "2", vu7sim::kNoReplyEvery, "1"});
  std::vector<Json::Value> devices;
  for (int slave : {1, 2, 3}) {
    Json::Value bus = SerialBus(slave == 2 ? 300 : 1000);
    bus["slave"] = slave;
    if (slave == 2) {
      bus["silentPolls"] = 2;
      bus["silentBackoffMaxMs"] = 1600;
    }
    devices.push_back(Device("s" + std::to_string(slave), 1200 + static_cast<unsigned>(slave), bus));
  }
  auto devhost = StartDevhost(Config(devices), {"--interval", "0.1", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  const auto silent_polls = [&] {
    std::vector<long> at;
    for (const Json::Value& e : Events(out(), "error"))
      if (e["device"].asString() == "s2" && e["what"].asString().rfind("read of", 0) == 0) {
        at.push_back(DayMilliseconds(e));
      }
    return at;
  };
  // Two misses at its rate, then 200, 400, 800 and 1600 ms apart, and two more at 1600.
  ASSERT_TRUE(WaitFor([&] { return silent_polls().size() >= 8; }, kPatience)) << ReadFile(err());

  httplib::Client client(base);
  client.set_read_timeout(std::chrono::seconds(10));
  const auto devices_now = client.Get("/devices");
  ASSERT_TRUE(devices_now && devices_now->status == 200);
  std::map<std::string, Json::Value> shown;
  const Json::Value listed = ParseJson(devices_now->body);
  for (const Json::Value& d : listed["devices"]) shown[d["name"].asString()] = d;
  ASSERT_EQ(shown.size(), 3u) << devices_now->body;
  EXPECT_TRUE(shown["s2"]["backingOff"].asBool()) << shown["s2"];
  EXPECT_EQ(shown["s2"]["periodMs"].asInt(), 1600) << shown["s2"];
  EXPECT_GE(shown["s2"]["silentPolls"].asInt(), 8) << shown["s2"];
  for (const char* name : {"s1", "s3"}) {
    EXPECT_FALSE(shown[name]["backingOff"].asBool()) << shown[name];
    EXPECT_EQ(shown[name]["periodMs"].asInt(), 100) << shown[name];
    EXPECT_EQ(shown[name]["silentPolls"].asInt(), 0) << shown[name];
  }
  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  const std::string labels = "{device=\"s2\",line=\"" + link() + "\"} ";
  EXPECT_NE(metrics->body.find("vadid_device_backing_off" + labels + "1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("vadid_device_poll_period_seconds" + labels + "1.6\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("vadid_device_backing_off{device=\"s1\",line=\"" + link() + "\"} 0\n"),
            std::string::npos);

  // A write to it goes out now, not at its next poll: the exchange fails, as the slave is silent.
  const auto write = client.Post("/devices/s2/registers/5", "[300]", "application/json");
  ASSERT_TRUE(write);
  ASSERT_EQ(write->status, 200) << write->body;
  EXPECT_EQ(ParseJson(write->body)["outcome"].asInt(), -1) << write->body;
  const std::size_t polls_at_write = silent_polls().size();
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);
  std::size_t write_errors = 0;
  for (const Json::Value& e : Events(out(), "error")) {
    EXPECT_EQ(e["device"].asString(), "s2") << e;
    if (e["what"].asString().find("write of register 5 failed: Connection timed out") != std::string::npos) ++write_errors;
  }
  EXPECT_EQ(write_errors, 1u);
  EXPECT_LE(silent_polls().size(), polls_at_write + 1) << "the write brought a poll forward";

  const std::vector<long> at = silent_polls();
  // A poll is due a period after the last one was due, not after it began: measured from the second, whose
  // own lateness is the slack, the pauses add up (a single pause may look short after a late start).
  long step = 200;
  long due = 0;
  for (std::size_t i = 2; i < at.size(); ++i) {
    SCOPED_TRACE("silent poll " + std::to_string(i + 1));
    due += step;
    EXPECT_GE(at[i] - at[1], due - 700);
    EXPECT_LE(at[i] - at[i - 1], step + 1000);
    step = std::min(step * 2, 1600L);
  }
  // Once it is at its longest pause, the others make a good share of their rounds (without the back-off, about
  // one in seven: each round of the line waits out its time-out and the late reply after it, 600 ms).
  for (const char* name : {"s1", "s3"}) {
    std::size_t made = 0;
    for (const Json::Value& r : Events(out(), "record")) {
      const long t = DayMilliseconds(r);
      made += r["device"].asString() == name && t >= at[5] && t < at[7] ? 1 : 0;
    }
    const double due = static_cast<double>(at[7] - at[5]) / 100;
    EXPECT_GE(static_cast<double>(made), 0.3 * due) << name << ": " << made << " rounds of " << due;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RtuLineE2E, ::testing::Values(RtuLine::kPty, RtuLine::kOverTcp), RtuLineName);
INSTANTIATE_TEST_SUITE_P(Lines, SharedLine, ::testing::Values(RtuLine::kPty, RtuLine::kOverTcp), RtuLineName);

}  // namespace
}  // namespace e2e
