#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A message for the broker, stored with its round's row: the event line as on standard output.
struct OutboxMessage {
  std::string device;
  std::string event;
  std::string line;  // without its line end
};

struct HistoryRow {
  std::string device;
  std::uint32_t data_id = 0;
  int data_type = 0;
  std::string time;
  std::vector<unsigned char> record;
  bool flag = false;  // the round was in alarm
  // Stored with the row, under the row's id as their record id.
  std::vector<OutboxMessage> outbox;
};

// An alarm as it stands while active: one per device, signal id and limit ("high" or "low").
struct Alarm {
  std::string device;
  std::string signal_id;
  std::string kind;
  std::string name;
  double value = 0;
  double limit = 0;
  int level = 0;
  std::string time;  // raised at, local
};

struct AlarmChange {
  bool raised = true;  // false: cleared
  Alarm alarm;
};

// The device history in SQLite, in WAL mode, each row committed before it is reported stored, so that a
// killed process loses no completed round.
//
//   history(id INTEGER PRIMARY KEY, device TEXT, data_id INTEGER, data_type INTEGER, time TEXT, record BLOB,
//           flag INTEGER)
//   alarms(device, signal_id, kind, name, value, limit_value, level, time)   the active alarms
//   outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, record_id, device, event, line)   not yet acknowledged
//
// "time" is the round's local time, "YYYY-MM-DD HH:MM:SS"; "flag" is 1 for a round in alarm. A history
// file from before "flag" gets the column on opening. The alarm changes and outbox messages of rows are
// committed in the rows' transaction.
class History {
 public:
  // ":memory:" keeps the rows for the life of the process only. Throws HostError when the file cannot be
  // opened or set up.
  explicit History(const std::string& path);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // False, with the reason, when the row could not be stored.
  bool Add(const std::string& device, std::uint32_t data_id, int data_type, const std::string& time,
           const unsigned char* record, unsigned int length, std::string* error);
  // The rows in one transaction: all stored, or none.
  bool AddAll(const std::vector<const HistoryRow*>& rows, std::string* error,
              const std::vector<AlarmChange>& alarms = {});
  // The active alarms, by device, signal id and kind.
  bool Alarms(std::vector<Alarm>* alarms, std::string* error);
  long rows_added() const { return rows_added_; }

  struct Stored {
    std::int64_t id = 0;
    HistoryRow row;
  };
  // The device's rows in the order stored, with from <= time and time <= to, where to covers all times
  // it is a beginning of ("2026-12-11" the whole day); empty bounds are no bounds. False, with the
  // reason, when the query failed.
  bool Select(const std::string& device, const std::string& from, const std::string& to, int limit,
              std::vector<Stored>* rows, std::string* error);
  const std::string& path() const { return path_; }

  // Whether the last failure comes from the file's state rather than the rows (a lock held elsewhere, a
  // full disk, a read-only file, an I/O error): the same rows may be stored once it passes.
  bool failure_passes() const;

  // Retention, one small batch a call: the oldest rows go while the file's pages in use exceed max_bytes
  // (0: no bound), or while they are older than cutoff (a local time as in "time"; empty: none). The
  // outbox is never touched. The rows deleted, or -1 with the reason.
  int Trim(const std::string& cutoff, long long max_bytes, int batch, std::string* error);
  // The bytes of the file's pages in use (free pages are reused before the file grows).
  long long UsedBytes();

 private:
  // Opens the connection, sets the file up and prepares the statements; false, with the reason and
  // nothing left open, when it cannot.
  bool Open(std::string* error);
  // Before each use: a fresh connection when the last one met a fault that may have spoilt it.
  bool Ready(std::string* error);
  void Note(int rc);
  bool Exec(const char* sql, std::string* error);
  // Runs the prepared statement to its end and resets it.
  bool Step(sqlite3_stmt* statement, std::string* error);
  void Finalize();
  void Rollback();
  bool Insert(const std::string& device, std::uint32_t data_id, int data_type, const std::string& time,
              const unsigned char* record, unsigned int length, bool flag, std::string* error);
  // The messages of rows inserted before it, under their rows' ids, in their order.
  bool InsertOutbox(const std::vector<const HistoryRow*>& rows, const std::vector<std::int64_t>& ids,
                    std::string* error);
  bool Apply(const AlarmChange& change, std::string* error);
  bool HasColumn(const char* table, const char* column);

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* outbox_ = nullptr;
  // Messages go in kOutboxChunk at a time where they can: an INSERT into the outbox reads and writes its
  // AUTOINCREMENT sequence and starts and ends a statement, which costs more than the row itself.
  static constexpr int kOutboxChunk = 16;
  sqlite3_stmt* outbox_chunk_ = nullptr;
  sqlite3_stmt* raise_ = nullptr;
  sqlite3_stmt* clear_ = nullptr;
  sqlite3_stmt* alarms_ = nullptr;
  sqlite3_stmt* used_ = nullptr;
  sqlite3_stmt* trim_oldest_ = nullptr;
  sqlite3_stmt* trim_older_ = nullptr;
  long rows_added_ = 0;
  int failure_ = 0;  // the SQLite result code of the last failure
  bool reopen_ = false;
};
