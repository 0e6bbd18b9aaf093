// Faults through vu7-sim, the value request's time-out under a fast clock, and devhost killed with SIGKILL.
// Each fault must leave devhost polling, the device's state in step with what the simulator served and
// every completed round in the history. The tests print "figures:" lines with what they injected and
// what was stored.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <json/reader.h>

#include "e2e_broker.h"
#include "e2e_fixture.h"
#include "immutable.h"
#include "vu7_sim_protocol.h"

namespace e2e {
namespace {

// An attempt to reopen the line, as opposed to a poll while the line waits for its next attempt.
std::string ReopenFailed(RtuLine line) {
  return line == RtuLine::kPty ? "failed: cannot open serial port" : "failed: cannot connect to";
}

void Figure(const std::string& text) { std::cout << "figures: " << text << std::endl; }

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Bytes Registers(const Bytes& record) {
  return record.size() < 14 ? Bytes() : Bytes(record.begin() + 4, record.begin() + 14);
}

// Seconds of a local date and time on a count without time zones: only differences are taken.
std::int64_t Seconds(int year, int month, int day, int hour, int minute, int second) {
  // Days from 1970-01-01 in the proleptic Gregorian calendar.
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yoe = year - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// An event's "time", "YYYY-MM-DDTHH:MM:SS.mmm", in whole seconds.
std::int64_t EventSeconds(const Json::Value& event) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(event["time"].asCString(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << event;
  return Seconds(y, mo, d, h, mi, s);
}

std::int64_t EventMilliseconds(const Json::Value& event) {
  const std::string time = event["time"].asString();
  return EventSeconds(event) * 1000 + std::stoi(time.substr(time.rfind('.') + 1));
}

// The record's time stamp: the round's local time, as the plug-in's value request sees it.
std::int64_t StampSeconds(const Bytes& r) {
  return r.size() < 21 ? 0 : Seconds(r[14] | r[15] << 8, r[16], r[17], r[18], r[19], r[20]);
}

// The numbers after "request " in the simulator's lines that contain marker.
std::vector<long> Requests(const fs::path& log, const std::string& marker) {
  std::vector<long> requests;
  for (const std::string& line : Lines(log)) {
    const std::size_t at = line.find("request ");
    if (at != std::string::npos && line.find(marker) != std::string::npos) {
      requests.push_back(std::stol(line.substr(at + 8)));
    }
  }
  return requests;
}

std::string IntegrityCheck(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string result;
  // Read-write, as the next devhost would open it: a WAL left by a killed writer is recovered.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &query, nullptr) == SQLITE_OK) {
      while (sqlite3_step(query) == SQLITE_ROW) {
        if (!result.empty()) result += "; ";
        result += reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
      }
    }
    if (result.empty()) result = sqlite3_errmsg(handle);
    sqlite3_finalize(query);
  } else {
    result = handle != nullptr ? sqlite3_errmsg(handle) : "cannot open";
  }
  sqlite3_close(handle);
  return result;
}

class FaultE2E : public HostE2E {
 protected:
  // The readings of round r are those of the first round of the same second: the plug-in regenerates
  // them once a second. They must be the values of that record, never of a failed exchange.
  static void ExpectReadingsFollowRecords(const std::vector<Json::Value>& records,
                                          const std::vector<Json::Value>& readings) {
    std::map<int, Bytes> by_round;
    std::map<std::int64_t, Bytes> first_of_second;
    for (const Json::Value& r : records) {
      const Bytes record = FromHex(r["hex"].asString());
      by_round[r["round"].asInt()] = record;
      first_of_second.emplace(StampSeconds(record), record);
    }
    std::vector<int> rounds;
    for (const Json::Value& r : readings) {
      const int round = r["round"].asInt();
      rounds.push_back(round);
      ASSERT_EQ(by_round.count(round), 1u) << "readings of round " << round << " without its record";
      const Bytes& b = first_of_second[StampSeconds(by_round[round])];
      const Json::Value& v = r["readings"];
      SCOPED_TRACE("readings of round " + std::to_string(round));
      EXPECT_FLOAT_EQ(v["湿度"].asFloat(), static_cast<float>(b[4] | b[5] << 8) / 10.0f);
      EXPECT_FLOAT_EQ(v["温度"].asFloat(), static_cast<float>(b[6] | b[7] << 8) / 10.0f);
      EXPECT_FLOAT_EQ(v["PM2点5"].asFloat(), static_cast<float>(b[8] | b[9] << 8));
      EXPECT_FLOAT_EQ(v["PM10"].asFloat(), static_cast<float>(b[10] | b[11] << 8));
      EXPECT_FLOAT_EQ(v["PM1点0"].asFloat(), static_cast<float>(b[12] | b[13] << 8));
    }
    std::vector<int> recorded;
    for (const auto& r : by_round) recorded.push_back(r.first);
    EXPECT_EQ(rounds, recorded) << "every completed round, and only those, gives its readings";
  }

  // The history holds every record, byte for byte, in order.
  void ExpectHistoryHoldsRecords(const std::vector<Json::Value>& records) const {
    const std::vector<HistoryRow> rows = History(history());
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, FromHex(records[i]["hex"].asString())) << "row " << i + 1;
      EXPECT_EQ(rows[i].device, records[i]["device"].asString());
    }
  }

  // The answer an "error" event must carry: not ready before the first record, fresh after one.
  static void ExpectValueAnswers(const std::vector<Json::Value>& errors, const std::vector<Json::Value>& records) {
    for (const Json::Value& e : errors) {
      const bool ready = std::any_of(records.begin(), records.end(),
                                     [&](const Json::Value& r) { return r["round"].asInt() < e["round"].asInt(); });
      EXPECT_EQ(e["value"].asString(), ready ? "不支持变量" : "数据未就绪") << e;
    }
  }
};

// The table below, on a pseudo-terminal and on RTU frames over TCP; its Modbus TCP rows run once.
class FaultOnLine : public FaultE2E, public ::testing::WithParamInterface<RtuLine> {
 protected:
  void SetUp() override {
    FaultE2E::SetUp();
    line_ = GetParam();
  }
};

// Every kind of fault in turn, each against a devhost that runs until it is stopped. vu7-sim numbers the
// requests it receives from 1, so request W + r is the read of round r after W writes: the round's record
// must hold what the simulator served for exactly that request, a fault must cost exactly its own round,
// and nothing else may be lost.
TEST_P(FaultOnLine, EachLeavesDevhostPollingTheDeviceConsistentAndEveryRoundStored) {
  const int kServed = vu7sim::kDefaultSlave;
  const int kForeign = vu7sim::ForeignSlave(kServed);
  const std::vector<std::string> kNone;
  const std::vector<int> kNoOutcomes;
  struct Case {
    const char* kind;
    std::vector<std::string> sim;
    std::string error;  // part of every "error" event's "what"
    bool tcp;
    int timeout_ms;
    int slave;
    std::vector<std::string> writes;
    std::vector<int> outcomes;  // of the writes
    int backoff_max_ms;         // > 0: the simulator goes away and a new one comes, on the same link
  } cases[] = {
      {"time-out (no reply)", {vu7sim::kNoReplyEvery, "3"}, "Connection timed out", false, 500, kServed, kNone,
       kNoOutcomes, 0},
      // Slower than the time-out: the late reply must not pass for the next request's.
      {"time-out (late reply)", {vu7sim::kSlowEvery, "3", vu7sim::kSlowMs, "1500"}, "Connection timed out", false,
       1000, kServed, kNone, kNoOutcomes, 0},
      {"time-out (late reply), TCP", {vu7sim::kSlowEvery, "3", vu7sim::kSlowMs, "1500"}, "Connection timed out", true,
       1000, kServed, kNone, kNoOutcomes, 0},
      {"exception reply", {vu7sim::kExceptionEvery, "3"}, "busy", false, 500, kServed, kNone, kNoOutcomes, 0},
      {"garbled frame", {vu7sim::kGarbleEvery, "3"}, "Invalid CRC", false, 500, kServed, kNone, kNoOutcomes, 0},
      {"reply from another slave", {vu7sim::kWrongSlaveEvery, "3"}, "timed out (a frame from slave " + std::to_string(kForeign) + " passed over)", false, 500, kServed,
       kNone, kNoOutcomes, 0},
      {"reply from another slave, TCP", {vu7sim::kWrongSlaveEvery, "3"}, "reply from slave " + std::to_string(kForeign),
       true, 500, kServed, kNone, kNoOutcomes, 0},
      {"slave id nobody answers", kNone, "Connection timed out", false, 300, kForeign, kNone, kNoOutcomes, 0},
      {"wrong echo", {vu7sim::kWrongEcho}, "", false, 500, kServed, {"room-1:5=300", "room-1:6=7,8"}, {3, 3}, 0},
      {"port vanishes, back-off capped below its first step", kNone, "", false, 500, kServed, kNone, kNoOutcomes, 300},
      {"port vanishes, back-off growing", kNone, "", false, 500, kServed, kNone, kNoOutcomes, 1000},
  };
  const std::string kReopenFailed = ReopenFailed(line_);
  for (const Case& c : cases) {
    if (c.tcp && line_ != RtuLine::kPty) continue;
    SCOPED_TRACE(c.kind);
    ForgetRun();
    std::unique_ptr<Process> sim = c.tcp ? StartTcpSim(c.sim) : StartLineSim(c.sim);
    Json::Value bus = c.tcp ? TcpBus(c.slave, c.timeout_ms) : LineBus(c.timeout_ms);
    bus["slave"] = c.slave;
    if (c.backoff_max_ms > 0) bus["backoffMaxMs"] = c.backoff_max_ms;
    std::vector<std::string> args{"--interval", "0.05"};
    for (const std::string& w : c.writes) args.insert(args.end(), {"--write", w});
    auto devhost = StartDevhost(Config({Device("room-1", 1201, bus)}), args);

    const bool vanish = c.backoff_max_ms > 0;
    const bool answers = c.slave == kServed;
    // Rounds recorded after the last error seen.
    const auto records_after_errors = [&] {
      const std::vector<Json::Value> errors = Events(out(), "error");
      const int last = errors.empty() ? 0 : errors.back()["round"].asInt();
      std::size_t n = 0;
      for (const Json::Value& r : Events(out(), "record")) n += r["round"].asInt() > last ? 1 : 0;
      return n;
    };
    std::size_t reopen_attempts = 0;
    if (vanish) {
      ASSERT_TRUE(WaitFor([&] { return Count("record") >= 2; }, kPatience)) << ReadFile(err());
      // SIGTERM: the simulator removes its link (closes its port) on the way out, so that reopening finds no
      // line at all.
      sim->Signal(SIGTERM);
      ASSERT_TRUE(sim->Wait(kPatience).has_value());
      const auto attempts = [&] { return Occurrences(ReadFile(out()), kReopenFailed); };
      ASSERT_TRUE(WaitFor([&] { return attempts() >= 3; }, kPatience)) << ReadFile(out());
      sim = StartLineSim(c.sim, "sim2.log", true);
      ASSERT_TRUE(WaitFor([&] { return Count("error") > 0 && records_after_errors() >= 2; }, kPatience))
          << ReadFile(out());
      reopen_attempts = attempts();
    } else if (answers && !c.error.empty()) {
      ASSERT_TRUE(WaitFor([&] { return Count("error") >= 2 && records_after_errors() >= 2; }, kPatience))
          << ReadFile(err());
    } else if (answers) {
      ASSERT_TRUE(WaitFor([&] { return Count("record") >= 3; }, kPatience)) << ReadFile(err());
    } else {
      ASSERT_TRUE(WaitFor([&] { return Count("error") >= 3; }, kPatience)) << ReadFile(err());
    }
    ASSERT_TRUE(devhost->Running()) << ReadFile(err());
    devhost->Signal(SIGTERM);
    ASSERT_EQ(Finish(*devhost), 0);

    const std::vector<Json::Value> records = Events(out(), "record");
    const std::vector<Json::Value> errors = Events(out(), "error");
    const std::vector<Json::Value> control = Events(out(), "control");
    const int writes = static_cast<int>(c.writes.size());
    // One poll a round throughout: recorded and failed rounds together make 1, 2, 3, ... without a gap
    // and without a round that is both.
    std::vector<int> polled;
    std::set<int> failed_rounds;
    for (const Json::Value& r : records) polled.push_back(r["round"].asInt());
    for (const Json::Value& e : errors) {
      if (e["round"].asInt() > 0) polled.push_back(e["round"].asInt());
      if (e["round"].asInt() > 0) failed_rounds.insert(e["round"].asInt());
    }
    std::sort(polled.begin(), polled.end());
    for (std::size_t i = 0; i < polled.size(); ++i) ASSERT_EQ(polled[i], static_cast<int>(i + 1)) << ReadFile(out());

    // Each round's record holds the registers served for its own request.
    std::map<long, SimulatorRead> served;
    for (const SimulatorRead& read : SimulatorReads(dir_ / "sim.log")) served[read.request] = read;
    std::vector<Bytes> later;  // after the port came back: the new simulator's reads, in order
    for (const SimulatorRead& read : SimulatorReads(dir_ / "sim2.log")) later.push_back(LittleEndian(read.values));
    const int first_error = errors.empty() ? 0 : errors.front()["round"].asInt();
    std::vector<Bytes> recorded_later;
    for (const Json::Value& r : records) {
      const int round = r["round"].asInt();
      const Bytes registers = Registers(FromHex(r["hex"].asString()));
      if (vanish && round > first_error) {
        recorded_later.push_back(registers);
        continue;
      }
      ASSERT_EQ(served.count(writes + round), 1u) << "round " << round << " has a record the simulator did not serve";
      EXPECT_EQ(registers, LittleEndian(served[writes + round].values)) << "round " << round;
    }
    if (vanish) {
      EXPECT_EQ(recorded_later, later);
    }

    // A fault costs its own round: the failed rounds are exactly those whose request the simulator spoiled.
    std::set<int> spoiled;
    for (long request : Requests(dir_ / "sim.log", "(fault)")) {
      if (request > writes) spoiled.insert(static_cast<int>(request - writes));
    }
    std::size_t injected = 0;
    if (vanish) {
      injected = 1;
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.front()["what"].asString().find("closed, to be reopened"), std::string::npos) << errors.front();
      // No more than one attempt to reopen per back-off step, and no step longer than the cap.
      std::vector<std::int64_t> attempts;
      for (const Json::Value& e : errors) {
        const std::string what = e["what"].asString();
        if (what.find(kReopenFailed) != std::string::npos) attempts.push_back(EventMilliseconds(e));
        const std::size_t at = what.find("next attempt in ");
        if (at != std::string::npos) {
          EXPECT_LE(std::stoi(what.substr(at + 16)), c.backoff_max_ms) << what;
        }
      }
      ASSERT_EQ(attempts.size(), reopen_attempts);
      std::int64_t step = std::min(500, c.backoff_max_ms);
      for (std::size_t i = 1; i < attempts.size(); ++i) {
        // Event times are taken a little after each attempt; polling without back-off would be 50 ms apart.
        EXPECT_GE(attempts[i] - attempts[i - 1], step - 20) << "attempt " << i + 1;
        step = std::min<std::int64_t>(step * 2, c.backoff_max_ms);
      }
    } else if (answers) {
      EXPECT_EQ(failed_rounds, spoiled);
      injected = Requests(dir_ / "sim.log", "(fault)").size();
    } else {
      EXPECT_EQ(records.size(), 0u);
      injected = errors.size();
    }
    for (const Json::Value& e : errors) {
      if (!vanish) {
        EXPECT_NE(e["what"].asString().find(c.error), std::string::npos) << e;
      }
    }
    ExpectValueAnswers(errors, records);
    ExpectReadingsFollowRecords(records, Events(out(), "readings"));
    ExpectHistoryHoldsRecords(records);
    // The plug-in heard of every failed exchange.
    EXPECT_EQ(Occurrences(ReadFile(err()), "SPModbus get error\n"), errors.size());

    std::vector<int> outcomes;
    for (const Json::Value& w : control) outcomes.push_back(w["outcome"].asInt());
    EXPECT_EQ(outcomes, c.outcomes);

    // Survived: devhost polled again after the fault, or was stopped right after it and ended normally.
    const int last_round = polled.empty() ? 0 : polled.back();
    std::size_t survived = 0;
    if (vanish) {
      survived = records.size() > 0 && records.back()["round"].asInt() > first_error ? 1 : 0;
    } else if (answers) {
      for (long request : Requests(dir_ / "sim.log", "(fault)")) survived += request - writes < last_round ? 1 : 0;
      survived += spoiled.count(last_round);
    } else {
      survived = errors.size();
    }
    EXPECT_EQ(survived, injected);
    Figure(std::string(c.kind) + ": injected " + std::to_string(injected) + ", survived " + std::to_string(survived) +
           "; rounds completed " + std::to_string(records.size()) + ", saved " +
           std::to_string(History(history()).size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, FaultOnLine, ::testing::Values(RtuLine::kPty, RtuLine::kOverTcp), RtuLineName);

// The device's value request says "数据已超时" once its last round is more than 60 seconds old. devhost
// runs under libfaketime with its clocks 60 times as fast (one real second a minute), the simulator is
// stopped, and the answer is read from devhost's "error" events.
TEST_F(FaultE2E, ValueRequestTimesOutAfterAMinuteOfSilence) {
  if (std::string(LIBFAKETIME).empty()) GTEST_SKIP() << "libfaketime not found (Debian package faketime)";
  auto sim = StartSim({vu7sim::kExceptionEvery, "4"});
  // libfaketime shortens the waits as well: 60 s of time-out is one real second, a round every 0.5 s some
  // 120 a real second (faster rounds only make the run's events, parsed while waiting, pile up under ASan).
  const fs::path config = Config({Device("room-1", 1201, SerialBus(60000))});
  const char* asan = std::getenv("ASAN_OPTIONS");
  // A preloaded library comes before the sanitizer's run-time, which it would refuse.
  const std::string asan_options =
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  Process devhost(
      {"/usr/bin/env", std::string("LD_PRELOAD=") + LIBFAKETIME, "FAKETIME=+0 x60", asan_options, DEVHOST, "-C",
       dir_.path().string(), "--config", config.string(), "--history", history().string(), "--interval", "0.5"},
      out(), err());
  const auto with_answer = [&](const std::string& answer, int after_round) {
    for (const Json::Value& e : Events(out(), "error"))
      if (e["value"].asString() == answer && e["round"].asInt() > after_round) return e["round"].asInt();
    return 0;
  };
  ASSERT_TRUE(WaitFor([&] { return with_answer("不支持变量", 0) > 0; }, kPatience)) << ReadFile(err());

  sim->Signal(SIGSTOP);
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return with_answer("数据已超时", 0) > 0; }, kPatience)) << ReadFile(out());
  const auto shown_after = std::chrono::steady_clock::now() - silent;
  const int timed_out = with_answer("数据已超时", 0);
  sim->Signal(SIGCONT);
  // Answered again: a new record, then an exception reply that finds the data fresh.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const Json::Value& r : Events(out(), "record"))
          if (r["round"].asInt() > timed_out) return with_answer("不支持变量", r["round"].asInt()) > 0;
        return false;
      },
      kPatience))
      << ReadFile(out());
  devhost.Signal(SIGTERM);
  ASSERT_EQ(Finish(devhost), 0);

  // Every answer agrees with the age of the last record at the time of the event. The event's time is
  // taken just after the answer, so a fresh answer may carry a time a little later than 60 s.
  const std::vector<Json::Value> records = Events(out(), "record");
  std::int64_t longest_fresh = -1;
  std::int64_t shortest_stale = -1;
  for (const Json::Value& e : Events(out(), "error")) {
    const Json::Value* last = nullptr;
    for (const Json::Value& r : records)
      if (r["round"].asInt() < e["round"].asInt()) last = &r;
    ASSERT_NE(last, nullptr) << e;
    const std::int64_t age = EventSeconds(e) - StampSeconds(FromHex((*last)["hex"].asString()));
    const std::string answer = e["value"].asString();
    if (answer == "数据已超时") {
      EXPECT_GE(age, 61) << e;
      shortest_stale = shortest_stale < 0 ? age : std::min(shortest_stale, age);
    } else {
      EXPECT_EQ(answer, "不支持变量") << e;
      EXPECT_LE(age, 65) << e;
      longest_fresh = std::max(longest_fresh, age);
    }
  }
  ExpectHistoryHoldsRecords(records);
  const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count();
  EXPECT_LT(real_ms, 60000);
  Figure("value request: \"数据已超时\" first at " + std::to_string(shortest_stale) + " s of silence (fast clock), " +
         std::to_string(real_ms) + " ms of real time after the simulator stopped; \"不支持变量\" up to " +
         std::to_string(longest_fresh) + " s; rounds completed " + std::to_string(records.size()) + ", saved " +
         std::to_string(History(history()).size()));
}

// SIGKILL at four points of a busy run (no pause between rounds), each run on the history the last
// killed one left: the file checks out and holds every round reported before the kill. A round's events go
// out only after its row is committed, so every reported record has its row; a kill may leave the rows of
// the last commit (it may hold several rounds) without their events. Nothing else may differ.
TEST_F(FaultE2E, SigkillLosesNoCompletedRound) {
  auto sim = StartSim({});
  const fs::path config = Config({Device("room-1", 1201, SerialBus())});
  std::size_t stored = 0;     // rows of the runs before
  std::size_t completed = 0;  // rounds with a record and readings before the kill
  std::size_t reported = 0;   // records before the kill
  std::size_t unreported = 0;
  // When to kill: once so many records are out, or so many "rvSize" lines, which go out as the rounds are
  // handed to the history writer: then the kill tends to find rows being stored.
  const struct {
    std::size_t count;
    bool storing;
  } kills[] = {{3, false}, {12, true}, {30, false}, {40, true}};
  for (const auto& kill : kills) {
    const std::size_t kill_after = kill.count;
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + (kill.storing ? " rvSize lines" : " records"));
    auto devhost = StartDevhost(config, {"--interval", "0"});
    ASSERT_TRUE(WaitFor(
        [&] { return (kill.storing ? Occurrences(ReadFile(err()), "rvSize is") : Count("record")) >= kill_after; },
        kPatience))
        << ReadFile(err());
    devhost->Signal(SIGKILL);
    const std::optional<int> status = devhost->Wait(kPatience);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    ASSERT_EQ(IntegrityCheck(history()), "ok");
    const std::vector<Json::Value> records = Events(out(), "record");
    std::set<int> with_readings;
    for (const Json::Value& r : Events(out(), "readings")) with_readings.insert(r["round"].asInt());
    const std::vector<HistoryRow> all = History(history());
    ASSERT_GE(all.size(), stored);
    const std::vector<HistoryRow> rows(all.begin() + static_cast<std::ptrdiff_t>(stored), all.end());
    // The console text of a line's rounds goes out as they are handed to the history writer, their records
    // once stored: a kill after so many "rvSize" lines finds rounds handed over and not yet reported.
    if (!kill.storing) {
      ASSERT_GE(records.size(), kill_after);
    }
    ASSERT_GE(rows.size(), records.size()) << "a reported round is not stored\n" << ReadFile(err());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(rows[i].record, FromHex(records[i]["hex"].asString())) << "row " << stored + i + 1;
    }
    unreported += rows.size() - records.size();
    for (const Json::Value& r : records) completed += with_readings.count(r["round"].asInt());
    reported += records.size();
    stored = all.size();
  }
  Figure("SIGKILL: " + std::to_string(std::size(kills)) + " kills, integrity_check ok after each; rounds reported " +
         std::to_string(reported) + " (" + std::to_string(completed) + " with their readings), saved " +
         std::to_string(stored) + "; " + std::to_string(unreported) + " stored but cut short before their events");
}

Json::Value Get(const std::string& base, const std::string& path) {
  httplib::Client client(base);
  client.set_read_timeout(std::chrono::seconds(10));
  const auto r = client.Get(path);
  Json::Value value;
  if (!r || r->status != 200) return value;
  if (path == "/metrics") return r->body;
  std::istringstream in(r->body);
  Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr);
  return value;
}

// A serial port not there at start (a USB adapter not yet enumerated) and a gateway that refuses, beside a
// working line: devhost polls the working line from the start, reports each missing one once (an "error"
// event, one line on standard error, down in /devices and /metrics) while retrying it, and polls its device
// once it appears.
TEST_F(FaultE2E, LinesNotThereAtStartAreReportedAndPolledOnceTheyAppear) {
  auto here = StartSim({});
  const int refused = FreePort();  // nobody listens there (for now): refused
  ASSERT_GT(refused, 0);
  const std::string usb = (dir_ / "usb.pty").string();
  const std::string gateway = "127.0.0.1:" + std::to_string(refused);
  Json::Value tcp;
  tcp["tcp"] = gateway;
  tcp["backoffMaxMs"] = 200;
  auto devhost = StartDevhost(
      Config({Device("here", 1201, SerialBus()), Device("usb", 1201, SerialBus(1000, "usb.pty")), Device("gw", 1201, tcp)}),
      {"--interval", "0.1", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  const auto records = [&](const std::string& device) {
    std::size_t n = 0;
    for (const Json::Value& r : Events(out(), "record")) n += r["device"].asString() == device ? 1 : 0;
    return n;
  };
  const auto metric = [&](const std::string& series) {
    const std::string text = Get(base, "/metrics").asString();
    const std::size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? std::string("none") : text.substr(at + series.size() + 2, text.find('\n', at + 1) - at - series.size() - 2);
  };
  const auto up = [&](const std::string& line) { return metric("vadid_line_up{line=\"" + line + "\"}"); };
  // Retried meanwhile: a few attempts each.
  ASSERT_TRUE(WaitFor(
      [&] {
        return records("here") >= 5 && metric("vadid_line_reopen_attempts_total{line=\"" + usb + "\"}") >= "2" &&
               metric("vadid_line_reopen_attempts_total{line=\"" + gateway + "\"}") >= "2";
      },
      kPatience))
      << ReadFile(err());
  ASSERT_TRUE(devhost->Running()) << ReadFile(err());
  EXPECT_EQ(up(usb), "0");
  EXPECT_EQ(up(gateway), "0");
  EXPECT_EQ(up(link()), "1");
  std::map<std::string, Json::Value> shown;
  const Json::Value devices = Get(base, "/devices");
  for (const Json::Value& d : devices["devices"]) shown[d["name"].asString()] = d;
  ASSERT_EQ(shown.size(), 3u) << devices;
  EXPECT_TRUE(shown["here"]["lineUp"].asBool()) << shown["here"];
  for (const char* name : {"usb", "gw"}) {
    EXPECT_FALSE(shown[name]["lineUp"].asBool()) << shown[name];
    EXPECT_EQ(shown[name]["polls"].asInt(), 0) << shown[name];
  }
  const std::vector<Json::Value> errors = Events(out(), "error");
  ASSERT_EQ(errors.size(), 2u) << ReadFile(out());
  std::map<std::string, std::string> reported;
  for (const Json::Value& e : errors) {
    EXPECT_FALSE(e.isMember("device")) << e;
    reported[e["line"].asString()] = e["what"].asString();
  }
  EXPECT_EQ(reported[usb], "cannot open serial port " + usb + ": No such file or directory");
  EXPECT_EQ(reported[gateway], "cannot connect to " + gateway + ": Connection refused");

  // The adapter appears, the gateway starts listening.
  auto late_usb = StartPtySim("usb.pty", {}, "usb.log");
  auto late_gateway = StartTcpSim({}, refused, "gw.log");
  ASSERT_TRUE(WaitFor([&] { return records("usb") >= 3 && records("gw") >= 3; }, kPatience)) << ReadFile(err());
  EXPECT_EQ(up(usb), "1");
  EXPECT_EQ(up(gateway), "1");
  const Json::Value after = Get(base, "/devices");
  ASSERT_EQ(after["devices"].size(), 3u) << after;
  for (const Json::Value& d : after["devices"]) EXPECT_TRUE(d["lineUp"].asBool()) << d;
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);

  // One line on standard error each way per line; the working line was polled throughout, every round.
  const std::string text = ReadFile(err());
  for (const std::string& line : {usb, gateway}) {
    EXPECT_EQ(Occurrences(text, "devhost: line " + line + " is down: " + reported[line] + "\n"), 1u) << text;
    EXPECT_EQ(Occurrences(text, "devhost: line " + line + " is up\n"), 1u) << text;
    EXPECT_EQ(Occurrences(text, "devhost: line " + line), 2u) << text;
  }
  EXPECT_EQ(Occurrences(text, "devhost: line " + link()), 0u) << text;
  EXPECT_EQ(Events(out(), "error").size(), 2u) << ReadFile(out());
  std::vector<int> rounds;
  for (const Json::Value& r : Events(out(), "record"))
    if (r["device"].asString() == "here") rounds.push_back(r["round"].asInt());
  for (std::size_t i = 0; i < rounds.size(); ++i) EXPECT_EQ(rounds[i], static_cast<int>(i + 1));
  EXPECT_EQ(History(history()).size(), Count("record"));
}

// Another process holds the history file's write lock for 5 s (as sqlite3's .backup or a VACUUM would)
// while the device is polled every 100 ms: the rounds of those seconds wait and are stored once it lets go,
// each reported after its row, none lost.
TEST_F(FaultE2E, HistoryLockHeldElsewhereLosesNoRound) {
  const char* kSqlite = "/usr/bin/sqlite3";
  if (access(kSqlite, X_OK) != 0) GTEST_SKIP() << "needs " << kSqlite << " to hold the file's lock";
  auto sim = StartSim({});
  const fs::path config = Config({Device("room-1", 1201, SerialBus())});
  auto devhost = StartDevhost(config, {"--interval", "0.1"});
  ASSERT_TRUE(WaitFor([&] { return Count("record") >= 5; }, kPatience)) << ReadFile(err());
  const std::size_t before = Count("record");
  Process holder({kSqlite, history().string(), "BEGIN IMMEDIATE;", ".shell sleep 5", "COMMIT;"}, dir_ / "sqlite3.out",
                 dir_ / "sqlite3.err");
  const std::optional<int> held = holder.Wait(kPatience);
  ASSERT_TRUE(held && WIFEXITED(*held) && WEXITSTATUS(*held) == 0) << ReadFile(dir_ / "sqlite3.err");
  // No round's record came out while its row could not be stored.
  EXPECT_LE(Count("record"), before + 2);
  ASSERT_TRUE(WaitFor([&] { return Count("record") >= before + 60; }, kPatience)) << ReadFile(err());
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);
  EXPECT_EQ(Count("error"), 0u) << ReadFile(out());
  const std::vector<Json::Value> history_events = Events(out(), "history");
  ASSERT_EQ(history_events.size(), 2u) << ReadFile(out());
  EXPECT_EQ(history_events[0]["state"].asString(), "waiting");
  EXPECT_EQ(history_events[1]["state"].asString(), "stored");
  ExpectHistoryHoldsRecords(Events(out(), "record"));
}

// Every message on the broker, QoS 1.
class Listener : public MqttClient {
 public:
  explicit Listener(int port) : MqttClient(port, "#") {}
  // The payloads of the messages whose topic ends in suffix.
  std::vector<std::string> On(const std::string& suffix) {
    std::vector<std::string> out;
    for (const MqttMessage& m : Messages()) {
      if (m.topic.size() >= suffix.size() && m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(m.payload);
      }
    }
    return out;
  }
};

// Outbox entries left in the history file by an earlier run (one of them cut short, as a damaged page or
// another writer might leave it): the broken one is deleted, counted and told once, never offered, and the
// entries around it go up.
// An anonymous broker on a free loopback port, and a configuration whose device goes up to it.
class UpstreamFaultE2E : public FaultE2E {
 protected:
  std::unique_ptr<Broker> StartBroker() {
    auto broker = std::make_unique<Broker>(dir_.path());
    broker_port_ = broker->port();
    EXPECT_TRUE(broker->Start()) << broker->Log();
    return broker;
  }
  fs::path UpstreamConfig() const {
    Json::Value root;
    root["devices"].append(Device("room-1", 1201, SerialBus()));
    root["upstream"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(broker_port_);
    root["upstream"]["clientId"] = "site-1";
    WriteFile(dir_ / "host.json", Json::writeString(Json::StreamWriterBuilder(), root));
    return dir_ / "host.json";
  }

  int broker_port_ = 0;
};

TEST_F(UpstreamFaultE2E, AnUnparsableOutboxEntryIsDeletedCountedAndTheOthersGoUp) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(history().c_str(), &db), SQLITE_OK);
    const char* plant =
        "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER NOT NULL, "
        "device TEXT NOT NULL, event TEXT NOT NULL, line TEXT NOT NULL);"
        "INSERT INTO outbox (record_id, device, event, line) VALUES "
        "(7, 'planted', 'alarm', '{\"event\":\"alarm\",\"device\":\"planted\",\"n\":1}'), "
        "(8, 'planted', 'alarm', '{\"event\":\"alarm\",\"device\":\"pla'), "
        "(9, 'planted', 'alarm', '[\"event\",\"alarm\"]'), "
        "(10, 'planted', 'alarm', '{\"event\":\"alarm\",\"device\":\"planted\",\"n\":4}');";
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, plant, nullptr, nullptr, &message), SQLITE_OK) << (message != nullptr ? message : "");
    sqlite3_close(db);
  }
  auto broker = StartBroker();
  Listener listener(broker_port_);
  auto sim = StartSim({});
  auto devhost = StartDevhost(UpstreamConfig(), {"--interval", "0.1", "--listen", "0"});
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return Scalar(history(), "SELECT count(*) FROM outbox WHERE device = 'planted'") == 0; },
                      kPatience))
      << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return listener.On("/planted/alarm").size() >= 2; }, kPatience)) << ReadFile(err());
  // Rounds keep going up after them.
  const std::size_t records = listener.On("/room-1/record").size();
  ASSERT_TRUE(WaitFor([&] { return listener.On("/room-1/record").size() >= records + 3; }, kPatience));
  const std::string metrics = Get(base, "/metrics").asString();
  EXPECT_NE(metrics.find("\nvadid_upstream_unparsable_total 2\n"), std::string::npos) << metrics;
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);

  const std::vector<std::string> planted = listener.On("/planted/alarm");
  ASSERT_EQ(planted.size(), 2u);
  EXPECT_EQ(ParseJsonText(planted[0])["n"].asInt(), 1) << planted[0];
  EXPECT_EQ(ParseJsonText(planted[0])["recordId"].asInt(), 7) << planted[0];
  EXPECT_EQ(ParseJsonText(planted[1])["n"].asInt(), 4) << planted[1];
  EXPECT_EQ(ParseJsonText(planted[1])["recordId"].asInt(), 10) << planted[1];
  const std::string text = ReadFile(err());
  EXPECT_EQ(Occurrences(text, "devhost: upstream outbox entry 2 (record 8, planted alarm) is not a JSON object; deleted\n"), 1u)
      << text;
  EXPECT_EQ(Occurrences(text, "devhost: upstream outbox entry 3 (record 9, planted alarm) is not a JSON object; deleted\n"), 1u)
      << text;
  EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM outbox"), 0);
}

// The history file read-only when devhost starts (here by ext4's immutable flag, as a read-only mount or a
// flag set by hand would be): its connections open read-only. Rounds wait; once the file is writable they are
// stored without a restart, go up, and leave the outbox as the broker acknowledges them.
TEST_F(UpstreamFaultE2E, AHistoryFileReadOnlyAtStartIsWrittenAndDrainedOnceWritable) {
  auto broker = StartBroker();
  Listener listener(broker_port_);
  auto sim = StartSim({});
  {
    auto first = StartDevhost(UpstreamConfig(), {"--interval", "0.1"});
    ASSERT_TRUE(WaitFor([&] { return Count("record") >= 3; }, kPatience)) << ReadFile(err());
    first->Signal(SIGTERM);
    ASSERT_EQ(Finish(*first), 0);
  }
  const std::size_t before = History(history()).size();
  if (!SetImmutable(history(), true)) GTEST_SKIP() << "cannot set the immutable flag on " << history() << ": " << std::strerror(errno);
  fs::remove(out());
  fs::remove(err());
  auto devhost = StartDevhost(UpstreamConfig(), {"--interval", "0.1"});
  const auto waiting = [&] {
    for (const Json::Value& e : Events(out(), "history"))
      if (e["state"].asString() == "waiting") return true;
    return false;
  };
  const bool waited = WaitFor(waiting, kPatience);
  SetImmutable(history(), false);
  ASSERT_TRUE(waited) << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return History(history()).size() >= before + 10; }, kPatience)) << ReadFile(err());
  ASSERT_TRUE(WaitFor([&] { return listener.On("/room-1/record").size() >= before + 10; }, kPatience)) << ReadFile(err());
  devhost->Signal(SIGTERM);
  ASSERT_EQ(Finish(*devhost), 0);
  std::set<std::int64_t> up;
  for (const std::string& m : listener.On("/room-1/record")) up.insert(ParseJsonText(m)["recordId"].asInt64());
  EXPECT_EQ(up.size(), History(history()).size());
  EXPECT_EQ(Scalar(history(), "SELECT count(*) FROM outbox"), 0) << ReadFile(err());
  EXPECT_EQ(Count("error"), 0u) << ReadFile(out());
}

}  // namespace
}  // namespace e2e
