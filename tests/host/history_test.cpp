// The device history: rows as given, a failed row that leaves the next one unharmed, and every row that
// was reported stored still there after the process is killed.
#include <signal.h>
#include <sqlite3.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "events/event_bus.h"
#include "history/history.h"
#include "history/history_writer.h"
#include "immutable.h"
#include "runtime/host_config.h"
#include "scratch_dir.h"

namespace {

struct Row {
  std::string device;
  std::int64_t data_id;
  int data_type;
  std::string time;
  std::vector<std::uint8_t> record;
  bool record_is_blob;
  bool operator==(const Row& o) const {
    return device == o.device && data_id == o.data_id && data_type == o.data_type && time == o.time &&
           record == o.record && record_is_blob == o.record_is_blob;
  }
};

class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Db() { sqlite3_close(db_); }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db_, "SELECT device, data_id, data_type, time, record, typeof(record) FROM history ORDER BY id",
                       -1, &q, nullptr);
    while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 4));
      const int bytes = sqlite3_column_bytes(q, 4);
      rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), sqlite3_column_int64(q, 1),
                      sqlite3_column_int(q, 2), reinterpret_cast<const char*>(sqlite3_column_text(q, 3)),
                      std::vector<std::uint8_t>(blob, blob + bytes),
                      std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 5))) == "blob"});
    }
    sqlite3_finalize(q);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(History, StoresRowsAsGivenAndRecoversFromOneThatFails) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  const std::uint8_t record[] = {0xB1, 0x04, 0x00, 0x00, 0xFF};
  std::string error;
  ASSERT_TRUE(history.Add("room-1", 1201, 5156, "2026-12-11 14:01:13", record, sizeof record, &error)) << error;
  // An empty record is an empty blob, not NULL.
  ASSERT_TRUE(history.Add("room-2", 4294967295u, 0, "2026-12-11 14:01:14", nullptr, 0, &error)) << error;

  Db other(path);
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  EXPECT_FALSE(history.Add("room-1", 1201, 5156, "2026-12-11 14:01:15", record, sizeof record, &error));
  EXPECT_EQ(error, "database is locked");
  ASSERT_TRUE(other.Exec("COMMIT"));
  // Its statements were left ready for the next row.
  error.clear();
  ASSERT_TRUE(history.Add("room-1", 1201, 5156, "2026-12-11 14:01:16", record, 3, &error)) << error;
  EXPECT_EQ(history.rows_added(), 3);

  const std::vector<Row> expected{
      {"room-1", 1201, 5156, "2026-12-11 14:01:13", {0xB1, 0x04, 0x00, 0x00, 0xFF}, true},
      {"room-2", 4294967295LL, 0, "2026-12-11 14:01:14", {}, true},
      {"room-1", 1201, 5156, "2026-12-11 14:01:16", {0xB1, 0x04, 0x00}, true},
  };
  EXPECT_EQ(other.Rows(), expected);
}

TEST(History, KeepsEveryStoredRowWhenTheProcessIsKilled) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(told[0]);
    History history(path);
    const std::uint8_t record[21] = {0xB1, 0x04};
    std::string error;
    // One byte to the parent for every row stored, until killed.
    for (;;) {
      if (!history.Add("room-1", 1201, 5156, "2026-12-11 14:01:13", record, sizeof record, &error)) _exit(1);
      if (write(told[1], "r", 1) != 1) _exit(1);
    }
  }
  close(told[1]);
  char byte = 0;
  long stored = 0;
  while (stored < 50 && read(told[0], &byte, 1) == 1) ++stored;
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  while (read(told[0], &byte, 1) == 1) ++stored;
  close(told[0]);
  ASSERT_GE(stored, 50);

  Db db(path);
  const std::size_t rows = db.Rows().size();
  // The one row past the last byte may have been committed before the kill.
  EXPECT_GE(rows, static_cast<std::size_t>(stored));
  EXPECT_LE(rows, static_cast<std::size_t>(stored) + 1);
}

// A file written before rounds had a flag opens with the column added; a row's outbox messages and the
// batch's alarm changes are stored with it, or not at all.
TEST(History, AddsTheFlagToAnOldFileAndStoresAlarmsAndOutboxWithTheRows) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  {
    sqlite3* created = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &created), SQLITE_OK);
    sqlite3_close(created);
    Db old(path);
    ASSERT_TRUE(old.Exec("CREATE TABLE history (id INTEGER PRIMARY KEY, device TEXT NOT NULL, data_id INTEGER NOT NULL, "
                         "data_type INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
                         "INSERT INTO history (device, data_id, data_type, time, record) "
                         "VALUES ('room-1', 1201, 5156, '2026-12-11 14:01:13', x'b104');"));
  }
  History history(path);
  HistoryRow row;
  row.device = "room-1";
  row.data_id = 1201;
  row.data_type = 5156;
  row.time = "2026-12-11 14:01:14";
  row.record = {0xB1, 0x04};
  row.flag = true;
  row.outbox = {{"room-1", "record", R"({"event":"record"})"}, {"room-1", "alarm", R"({"event":"alarm"})"}};
  Alarm high{"room-1", "0416102011", "high", "环境温度", 30, 25, 2, "2026-12-11 14:01:14"};
  Alarm low = high;
  low.kind = "low";
  std::string error;
  ASSERT_TRUE(history.AddAll({&row}, &error, {{true, high}, {true, low}})) << error;
  ASSERT_TRUE(history.AddAll({}, &error, {{false, low}})) << error;

  std::vector<Alarm> active;
  ASSERT_TRUE(history.Alarms(&active, &error)) << error;
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].kind, "high");
  EXPECT_EQ(active[0].name, "环境温度");
  EXPECT_EQ(active[0].limit, 25);
  EXPECT_EQ(active[0].level, 2);

  std::vector<History::Stored> rows;
  ASSERT_TRUE(history.Select("room-1", "", "", 10, &rows, &error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].row.flag);
  EXPECT_TRUE(rows[1].row.flag);

  Db other(path);
  // The messages carry their round's row id; a batch that cannot be stored leaves neither row nor alarm.
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  EXPECT_FALSE(history.AddAll({&row}, &error, {{false, high}}));
  ASSERT_TRUE(other.Exec("COMMIT"));
  active.clear();
  ASSERT_TRUE(history.Alarms(&active, &error)) << error;
  EXPECT_EQ(active.size(), 1u);
  EXPECT_EQ(other.Rows().size(), 2u);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT group_concat(record_id || ':' || event, ' ') FROM outbox", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "2:record 2:alarm");
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// A commit's messages go in by chunks across its rows: whatever the count, each keeps its row's id, its
// text and its place, and none is lost at a chunk's end or in the remainder.
TEST(History, OutboxMessagesKeepTheirRowsAndOrderAcrossChunks) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  std::string error;
  std::vector<std::string> want;
  // Each commit by its rows' message counts: fewer than a chunk, one and a remainder, one exactly, several.
  const std::vector<std::vector<std::size_t>> commits = {{1}, {2, 0, 1}, {0, 1, 2, 3, 4, 5, 6}, {16}, {8, 9, 16}};
  for (const std::vector<std::size_t>& counts : commits) {
    std::vector<HistoryRow> rows(counts.size());
    std::vector<const HistoryRow*> pointers;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      rows[r].device = "room-" + std::to_string(r);
      rows[r].data_id = 1201;
      rows[r].data_type = 5156;
      rows[r].time = "2026-12-11 14:01:14";
      rows[r].record = {0xB1, 0x04};
      for (std::size_t m = 0; m < counts[r]; ++m) {
        const std::string line = "{\"n\":" + std::to_string(want.size()) + "}";
        rows[r].outbox.push_back({rows[r].device, m % 2 == 0 ? "record" : "readings", line});
        want.push_back(rows[r].device + " " + rows[r].outbox.back().event + " " + line);
      }
      pointers.push_back(&rows[r]);
    }
    ASSERT_TRUE(history.AddAll(pointers, &error)) << error;
  }
  ASSERT_EQ(want.size(), 74u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT outbox.id, outbox.device, history.device, event, line FROM outbox "
                               "JOIN history ON history.id = record_id ORDER BY outbox.id",
                               -1, &q, nullptr),
            SQLITE_OK);
  std::vector<std::string> got;
  std::int64_t expected_id = 1;
  while (sqlite3_step(q) == SQLITE_ROW) {
    EXPECT_EQ(sqlite3_column_int64(q, 0), expected_id++);
    const auto text = [q](int column) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, column))); };
    EXPECT_EQ(text(1), text(2));  // under its own row's id
    got.push_back(text(1) + " " + text(3) + " " + text(4));
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_EQ(got, want);
}

// A line hands over the rounds of a cycle at once: each row takes upstream the lines of its own round
// only, and lines between rounds (a poll that failed) go with none.
TEST(History, EachRowOfAHandOverTakesTheLinesOfItsOwnRound) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  EventBus bus;
  HistoryWriter writer(history, bus);
  writer.KeepOutbox();
  // Built as a line builds them, one of them from a Json::Value; an "error" text posing as a record is no
  // record.
  EventSink sink;
  std::vector<std::size_t> ends;
  const auto line = [&](const char* event, const char* device) {
    EventSink::Line(sink, event).Text("device", device).Emit();
    ends.push_back(sink.size());
  };
  line("record", "room-1");
  line("threshold_check", "room-1");
  Json::Value readings;
  readings["device"] = "room-1";
  sink.Emit("readings", readings);
  ends.push_back(sink.size());
  line("alarm_clear", "room-2");
  Json::Value error;
  error["what"] = R"({"event":"record"})";
  sink.Emit("error", error);
  ends.push_back(sink.size());
  line("record", "room-2");
  line("ao_report", "room-2");
  LineOutput output;
  output.events = sink.Take();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < output.events.text.size();) {
    const std::size_t end = output.events.text.find('\n', at);
    lines.push_back(output.events.text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 2; ++i) {
    LineOutput::Row r;
    r.row.device = i == 0 ? "room-1" : "room-2";
    r.row.data_id = 1201;
    r.row.data_type = 5156;
    r.row.time = "2026-12-11 14:01:14";
    r.row.record = {0xB1, 0x04};
    r.events_begin = i == 0 ? 0 : ends[4];
    r.events_end = i == 0 ? ends[2] : ends[6];
    output.rows.push_back(r);
  }
  writer.Submit(std::move(output));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT record_id, event, line FROM outbox ORDER BY id", -1, &q, nullptr);
  std::vector<std::string> got;
  while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
    got.push_back(std::to_string(sqlite3_column_int64(q, 0)) + " " +
                  reinterpret_cast<const char*>(sqlite3_column_text(q, 1)) + " " +
                  reinterpret_cast<const char*>(sqlite3_column_text(q, 2)));
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_EQ(got, (std::vector<std::string>{"1 record " + lines[0], "1 readings " + lines[2],
                                           "2 record " + lines[5], "2 ao_report " + lines[6]}));
}

// A writer held up (here by another connection's lock on the file) takes what fits its queue; lines
// handing over more wait for room instead of the host's memory growing, and nothing is lost.
TEST(History, LinesWaitForRoomWhileTheWriterIsHeldUp) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  EventBus bus;
  HistoryWriter writer(history, bus, 4096);
  writer.Start();
  Db other(path);
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  constexpr int kOutputs = 40;
  std::atomic<int> handed{0};
  std::thread line([&] {
    for (int i = 0; i < kOutputs; ++i) {
      LineOutput output;
      LineOutput::Row r;
      r.row.device = "room-1";
      r.row.data_id = 1201;
      r.row.data_type = 5156;
      r.row.time = "2026-12-11 14:01:14";
      r.row.record = {static_cast<std::uint8_t>(i)};
      output.rows.push_back(r);
      output.events.text = std::string(400, 'x') + "\n";
      writer.Submit(std::move(output));
      ++handed;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // What the writer took before it was held up, and about 4 KiB more in its queue (eight outputs).
  EXPECT_GT(handed.load(), 1);
  EXPECT_LE(handed.load(), 18);
  ASSERT_TRUE(other.Exec("COMMIT"));
  line.join();
  writer.Stop();
  const std::vector<Row> rows = other.Rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kOutputs));
  for (int i = 0; i < kOutputs; ++i) EXPECT_EQ(rows[i].record, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(writer.totals().rows, kOutputs);
}

// What the writer published, line by line, as it came.
class Published : public EventConsumer {
 public:
  void Deliver(const std::string& lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t begin = 0;
    for (std::size_t end = lines.find('\n'); end != std::string::npos; begin = end + 1, end = lines.find('\n', begin)) {
      lines_.push_back(lines.substr(begin, end - begin));
    }
  }
  void Close() override {}
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t Count(const std::string& part) const {
    std::size_t n = 0;
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One round: its row and its "record" line, numbered i.
LineOutput Round(int i, std::size_t record_bytes = 1) {
  LineOutput output;
  LineOutput::Row r;
  r.row.device = "room-1";
  r.row.data_id = 1201;
  r.row.data_type = 5156;
  r.row.time = "2026-12-11 14:01:14";
  r.row.record.assign(record_bytes, static_cast<std::uint8_t>(i));
  r.round = i;
  output.rows.push_back(r);
  output.events.text = "{\"event\":\"record\",\"round\":" + std::to_string(i) + "}\n";
  output.events.lines.push_back({EventKind::kRecord, 0, output.events.text.size() - 1, 0, 0});
  return output;
}

std::vector<int> RoundsStored(Db& db) {
  std::vector<int> rounds;
  for (const Row& r : db.Rows()) rounds.push_back(r.record.empty() ? -1 : r.record[0]);
  return rounds;
}

// Another connection holds the write lock for 10 s (as a backup or a VACUUM would) while a device hands a
// round over every 100 ms: every row is stored once the lock goes, and no round's line comes out before.
TEST(History, KeepsRowsWhileAnotherConnectionHoldsTheFileFor10Seconds) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  EventBus bus;
  const auto published = std::make_shared<Published>();
  bus.Subscribe(published);
  HistoryWriter writer(history, bus);
  writer.Start();
  Db other(path);
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    writer.Submit(Round(rounds++));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(published->Count("\"event\":\"record\""), 0u);
  EXPECT_EQ(published->Count("\"state\":\"waiting\""), 1u);
  EXPECT_TRUE(writer.totals().fault);
  ASSERT_TRUE(other.Exec("COMMIT"));
  writer.Submit(Round(rounds++));
  writer.Stop();
  std::vector<int> expected(rounds);
  for (int i = 0; i < rounds; ++i) expected[i] = i;
  EXPECT_EQ(RoundsStored(other), expected);
  EXPECT_EQ(published->Count("\"event\":\"record\""), static_cast<std::size_t>(rounds));
  EXPECT_EQ(published->Count("\"event\":\"error\""), 0u);
  EXPECT_EQ(published->Count("\"state\":\"stored\""), 1u);
  const HistoryWriter::Totals totals = writer.totals();
  EXPECT_EQ(totals.rows, rounds);
  EXPECT_EQ(totals.errors + totals.dropped, 0);
  EXPECT_FALSE(totals.fault);
}

// A small file system of its own, filled up; root only (mount).
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for a full disk";
    mount_ = (dir_.path() / "fs").string();
    std::filesystem::create_directory(mount_);
    if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  // Takes the room that is left.
  void Fill() {
    std::FILE* f = std::fopen((mount_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void Free() { std::remove((mount_ + "/filler").c_str()); }

  ScratchDir dir_;
  std::string mount_;
  bool mounted_ = false;
};

// A full disk that lasts: lines stop waiting once the fault has lasted its patience, the oldest rows beyond
// the queue's room are dropped, counted and their lines published marked unstored; the newest wait, and
// are stored by themselves once there is room again.
TEST_F(FullDisk, DropsTheOldestBeyondTheBoundAndResumesWhenThereIsRoom) {
  const std::string path = mount_ + "/history.db";
  History history(path);
  EventBus bus;
  const auto published = std::make_shared<Published>();
  bus.Subscribe(published);
  // Room for four of the rounds below.
  HistoryWriter writer(history, bus, 40000);
  writer.SetFaultPatience(std::chrono::milliseconds(300));
  writer.Start();
  writer.Submit(Round(0, 64));
  for (int i = 0; i < 100 && writer.totals().rows == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(writer.totals().rows, 1);
  Fill();
  // Rows bigger than a page, so that each needs pages the disk does not have.
  constexpr int kRounds = 60;
  for (int i = 1; i <= kRounds; ++i) {
    writer.Submit(Round(i, 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const HistoryWriter::Totals during = writer.totals();
  EXPECT_TRUE(during.fault);
  EXPECT_GT(during.dropped, 0);
  EXPECT_LE(during.queued_bytes, 40000u + 8200u);
  EXPECT_EQ(published->Count("\"state\":\"dropping\""), 1u);
  EXPECT_EQ(static_cast<long>(published->Count("\"stored\":false")), during.dropped);
  Free();
  // Polling goes on: the next round finds the room.
  writer.Submit(Round(kRounds + 1, 8000));
  for (int i = 0; i < 300 && writer.totals().fault; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  writer.Stop();
  Db db(path);
  const std::vector<int> stored = RoundsStored(db);
  const HistoryWriter::Totals after = writer.totals();
  EXPECT_FALSE(after.fault);
  EXPECT_EQ(after.errors, 0);
  // The first row, then a gap where the oldest went, then every round after it.
  ASSERT_EQ(static_cast<long>(stored.size()), 2 + kRounds - after.dropped);
  EXPECT_EQ(stored.front(), 0);
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i], after.dropped + static_cast<long>(i));
  EXPECT_EQ(published->Count("\"state\":\"stored\""), 1u);
  EXPECT_EQ(published->Count("\"event\":\"record\",\"round\""), static_cast<std::size_t>(kRounds + 2));
}


// ext4 on a loop device of its own whose image lies sparse on a small tmpfs; root only (losetup, mount).
// Filling the tmpfs makes the device's writes to blocks not yet written fail, which ext4 passes on as
// EIO while it still counts room of its own; the image's journal and inode tables are written out whole at
// mkfs, so that ext4 itself carries on.
class LoopDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device (losetup, mount)";
    back_ = (dir_.path() / "back").string();
    fs_ = (dir_.path() / "fs").string();
    std::filesystem::create_directory(back_);
    std::filesystem::create_directory(fs_);
    if (mount("tmpfs", back_.c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    back_mounted_ = true;
    const std::string image = back_ + "/image";
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, 32u << 20);
    loop_ = Run("losetup -f --show " + image + " 2>&1");
    if (loop_.rfind("/dev/loop", 0) != 0) {
      const std::string why = loop_;
      loop_.clear();
      GTEST_SKIP() << "losetup not permitted here: " << why;
    }
    const std::string made =
        Run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + loop_ + " 2>&1 && echo made");
    if (made.find("made") == std::string::npos) GTEST_SKIP() << "cannot make ext4 on " << loop_ << ": " << made;
    if (mount(loop_.c_str(), fs_.c_str(), "ext4", 0, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount " << loop_ << ": " << std::strerror(errno);
    }
    fs_mounted_ = true;
  }
  void TearDown() override {
    if (fs_mounted_) umount2(fs_.c_str(), MNT_DETACH);
    if (!loop_.empty()) Run("losetup -d " + loop_);
    if (back_mounted_) umount2(back_.c_str(), MNT_DETACH);
  }
  static std::string Run(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The device's writes fail, or succeed again.
  void Fill() {
    std::FILE* f = std::fopen((back_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(65536, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void Free() { std::remove((back_ + "/filler").c_str()); }

  ScratchDir dir_;
  std::string back_;
  std::string fs_;
  std::string loop_;
  bool back_mounted_ = false;
  bool fs_mounted_ = false;
};

struct DiskFault {
  const char* name;
  bool io_error;  // the device's writes fail; otherwise the file (and its log) are made read-only
  bool at_open;   // the fault is there when the history is opened
};

class LoopDiskFault : public LoopDisk, public ::testing::WithParamInterface<DiskFault> {
 protected:
  void Begin(const std::string& path) {
    if (GetParam().io_error) {
      Fill();
      return;
    }
    // Not the shared-memory index: SQLite maps it, and a write to a mapping of an immutable file is a SIGBUS.
    for (const std::string& f : {path, path + "-wal"}) {
      if (std::filesystem::exists(f)) {
        ASSERT_TRUE(SetImmutable(f, true)) << f << ": " << std::strerror(errno);
      }
    }
  }
  void End(const std::string& path) {
    if (GetParam().io_error) {
      Free();
      return;
    }
    for (const std::string& f : {path, path + "-wal"}) {
      if (std::filesystem::exists(f)) {
        EXPECT_TRUE(SetImmutable(f, false)) << f;
      }
    }
  }
};

// A fault shorter than the writer's patience: the rounds wait (their events with them), none is dropped,
// and once the file takes writes again they are all stored by themselves, in order, then published.
TEST_P(LoopDiskFault, RowsWaitAndAreStoredOnceTheFaultEnds) {
  const DiskFault& c = GetParam();
  const std::string path = fs_ + "/history.db";
  if (c.at_open) {
    { History made(path); }
    Begin(path);
  }
  History history(path);
  EventBus bus;
  const auto published = std::make_shared<Published>();
  bus.Subscribe(published);
  HistoryWriter writer(history, bus, 1u << 20);
  writer.Start();
  const auto wait = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
  };
  writer.Submit(Round(0, 64));
  if (!c.at_open) {
    ASSERT_TRUE(wait([&] { return writer.totals().rows == 1; }));
    Begin(path);
  }
  // Rows bigger than a page, so that each needs blocks the device has not written yet.
  constexpr int kRounds = 30;
  for (int i = 1; i <= kRounds; ++i) {
    writer.Submit(Round(i, 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(wait([&] { return writer.totals().fault; }));
  const HistoryWriter::Totals during = writer.totals();
  EXPECT_LT(during.rows, kRounds + 1);
  EXPECT_EQ(during.dropped + during.errors, 0);
  // No round's event before its row.
  EXPECT_EQ(static_cast<long>(published->Count("\"event\":\"record\",\"round\"")), during.rows);
  End(path);
  ASSERT_TRUE(wait([&] { return !writer.totals().fault && writer.totals().rows == kRounds + 1; }))
      << "rows " << writer.totals().rows;
  writer.Stop();
  const HistoryWriter::Totals after = writer.totals();
  EXPECT_EQ(after.errors + after.dropped, 0);
  Db db(path);
  std::vector<int> expected;
  for (int i = 0; i <= kRounds; ++i) expected.push_back(i);
  EXPECT_EQ(RoundsStored(db), expected);
  EXPECT_EQ(published->Count("\"event\":\"record\",\"round\""), static_cast<std::size_t>(kRounds + 1));
  EXPECT_EQ(published->Count("\"state\":\"waiting\""), 1u);
  EXPECT_EQ(published->Count("\"state\":\"stored\""), 1u);
}

const DiskFault kDiskFaults[] = {
    {"IoError", true, false},
    {"ReadOnlyWhileOpen", false, false},
    {"ReadOnlyWhenOpened", false, true},
};

INSTANTIATE_TEST_SUITE_P(History, LoopDiskFault, ::testing::ValuesIn(kDiskFaults),
                         [](const ::testing::TestParamInfo<DiskFault>& info) { return info.param.name; });

// Retention: old rows go in batches, the oldest first while the file is over its size, and the outbox's
// undelivered entries stay whatever their rows' age.
TEST(History, RetentionDeletesInBatchesAndLeavesTheOutbox) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  std::vector<HistoryRow> rows(1200);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].device = "room-1";
    rows[i].time = i < 1000 ? "2026-01-01 00:00:00" : "2026-12-11 14:01:14";
    rows[i].record.assign(1000, static_cast<std::uint8_t>(i));
    rows[i].outbox.push_back({"room-1", "record", "{\"event\":\"record\"}"});
  }
  std::vector<const HistoryRow*> all;
  for (const HistoryRow& r : rows) all.push_back(&r);
  std::string error;
  ASSERT_TRUE(history.AddAll(all, &error)) << error;
  Db db(path);
  const auto count = [&](const char* table) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(raw, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &q, nullptr);
    const int n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int(q, 0) : -1;
    sqlite3_finalize(q);
    sqlite3_close(raw);
    return n;
  };
  // By age: a batch at a time, only rows before the cutoff.
  EXPECT_EQ(history.Trim("2026-06-01 00:00:00", 0, 300, &error), 300);
  EXPECT_EQ(count("history"), 900);
  while (history.Trim("2026-06-01 00:00:00", 0, 300, &error) > 0) {
  }
  EXPECT_EQ(count("history"), 200);
  // By size: the oldest first until the pages in use fit.
  const long long bound = history.UsedBytes() / 2;
  int batches = 0;
  while (history.Trim("", bound, 50, &error) > 0) ++batches;
  EXPECT_GE(batches, 2);
  EXPECT_LE(history.UsedBytes(), bound);
  const std::vector<int> left = RoundsStored(db);
  ASSERT_FALSE(left.empty());
  EXPECT_LT(left.size(), 200u);
  // The newest stay, in order.
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i], static_cast<std::uint8_t>(1200 - left.size() + i));
  }
  EXPECT_EQ(count("outbox"), 1200);

  // A bound the undelivered outbox alone exceeds (the broker away): the history keeps its newest row, so the
  // next row's id, its record id upstream, is never one already sent.
  while (history.Trim("2030-01-01 00:00:00", 1, 1000, &error) > 0) {
  }
  ASSERT_EQ(RoundsStored(db), std::vector<int>{static_cast<std::uint8_t>(1199)});
  HistoryRow next = rows.back();
  next.outbox.clear();
  const std::vector<const HistoryRow*> one{&next};
  ASSERT_TRUE(history.AddAll(one, &error)) << error;
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(raw, "SELECT max(id) FROM history", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 1201);
  sqlite3_finalize(q);
  sqlite3_close(raw);
}

// The writer applies retention by itself, between its commits.
TEST(History, WriterAppliesRetentionOnItsOwn) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  EventBus bus;
  HistoryWriter writer(history, bus);
  writer.SetRetention({30, 0});
  writer.Start();
  for (int i = 0; i < 3; ++i) {
    LineOutput old = Round(i);
    old.rows[0].row.time = "2001-01-01 00:00:00";
    writer.Submit(std::move(old));
  }
  const auto fresh = [](int round) {
    LineOutput now = Round(round);
    char text[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    now.rows[0].row.time = text;
    return now;
  };
  // Retention takes its turn between commits, and the newest row always stays: rounds keep coming, as at a
  // site, until the old rows are gone.
  int round = 3;
  for (int i = 0; i < 500 && writer.totals().deleted < 3; ++i) {
    if (i % 25 == 0) writer.Submit(fresh(round++));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.Stop();
  EXPECT_EQ(writer.totals().deleted, 3);
  Db db(path);
  const std::vector<int> left = RoundsStored(db);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.front(), 3);
  EXPECT_EQ(left.size(), static_cast<std::size_t>(round - 3));
}

TEST(History, ReportsAFileItCannotOpen) {
  ScratchDir dir;
  const std::string path = (dir.path() / "missing" / "history.db").string();
  const std::string what = "cannot open history " + path + ": unable to open database file";
  EXPECT_THROW_MSG(History history(path), HostError, what.c_str());
}

}  // namespace

namespace {

// An accelerated month, run by scripts/history-month (under faketime): one device at 1 Hz of the clock
// seen, keepDays 7 and maxMB 64; the file's size at the end of each week. The file must stop growing once
// retention starts deleting, and stay within its bound.
TEST(HistoryMonth, DISABLED_FileStopsGrowingAtItsBound) {
  ScratchDir dir;
  const std::string path = (dir.path() / "history.db").string();
  History history(path);
  EventBus bus;
  HistoryWriter writer(history, bus);
  writer.SetRetention({7, 64ll << 20});
  writer.Start();
  const std::time_t start = std::time(nullptr);
  std::time_t last = start;
  int week = 0;
  const auto file_bytes = [&] {
    std::uintmax_t bytes = 0;
    for (const std::string& f : {path, path + "-wal"}) {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(f, ec);
      if (!ec) bytes += size;
    }
    return bytes;
  };
  std::uintmax_t largest = 0;
  while (last - start < 31 * 86400) {
    const std::time_t now = std::time(nullptr);
    for (; last < now; ++last) {
      LineOutput output = Round(static_cast<int>(last & 0x7f), 21);
      char text[32];
      std::tm tm{};
      localtime_r(&last, &tm);
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
      output.rows[0].row.time = text;
      writer.Submit(std::move(output));
    }
    if ((last - start) / (7 * 86400) > week) {
      week = static_cast<int>((last - start) / (7 * 86400));
      largest = std::max(largest, file_bytes());
      std::printf("day %ld: file %.1f MB (with its log), rows stored %ld, deleted %ld\n",
                  static_cast<long>((last - start) / 86400), file_bytes() / 1048576.0, writer.totals().rows,
                  writer.totals().deleted);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.Stop();
  std::printf("a month: file at most %.1f MB, rows stored %ld, deleted by retention %ld\n", largest / 1048576.0,
              writer.totals().rows, writer.totals().deleted);
  EXPECT_GT(writer.totals().deleted, 0);
  EXPECT_LE(largest, (64u << 20) + (8u << 20));
}

}  // namespace
