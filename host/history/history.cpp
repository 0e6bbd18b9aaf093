#include "history/history.h"

#include <sqlite3.h>

#include <climits>

#include "runtime/host_config.h"

History::History(const std::string& path) : path_(path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::string error;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  } else {
    sqlite3_busy_timeout(db_, 2000);
    // WAL lets readers (sqlite3, the tests) look at the file while rounds are being stored; FULL makes a
    // committed row survive a power cut as well as a kill.
    const bool ready = (path == ":memory:" || Exec("PRAGMA journal_mode=WAL", &error)) &&
                       Exec("PRAGMA synchronous=FULL", &error) &&
                       Exec("CREATE TABLE IF NOT EXISTS history ("
                            "id INTEGER PRIMARY KEY, device TEXT NOT NULL, data_id INTEGER NOT NULL, "
                            "data_type INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL)",
                            &error) &&
                       Exec("CREATE INDEX IF NOT EXISTS history_device_time ON history (device, time)", &error);
    // Prepared once rather than compiled for every row.
    const auto prepare = [&](const char* sql, sqlite3_stmt** statement) {
      if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK) return true;
      error = sqlite3_errmsg(db_);
      return false;
    };
    if (ready) {
      prepare("INSERT INTO history (device, data_id, data_type, time, record) VALUES (?, ?, ?, ?, ?)", &insert_) &&
          prepare("BEGIN IMMEDIATE", &begin_) && prepare("COMMIT", &commit_) && prepare("ROLLBACK", &rollback_) &&
          prepare("SELECT id, device, data_id, data_type, time, record FROM history WHERE device = ?1 "
                  "AND (?2 = '' OR time >= ?2) AND (?3 = '' OR substr(time, 1, length(?3)) <= ?3) "
                  "ORDER BY id LIMIT ?4",
                  &select_);
    }
  }
  if (!error.empty() || insert_ == nullptr || begin_ == nullptr || commit_ == nullptr || rollback_ == nullptr ||
      select_ == nullptr) {
    if (error.empty()) error = "cannot prepare the insert";
    Finalize();
    throw HostError("cannot open history " + path + ": " + error);
  }
}

History::~History() { Finalize(); }

void History::Finalize() {
  for (sqlite3_stmt* statement : {insert_, begin_, commit_, rollback_, select_}) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

bool History::Step(sqlite3_stmt* statement, std::string* error) {
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

bool History::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool History::Insert(const std::string& device, std::uint32_t data_id, int data_type, const std::string& time,
                     const unsigned char* record, unsigned int length, std::string* error) {
  if (length > static_cast<unsigned int>(INT_MAX)) {
    *error = "record too long";
    return false;
  }
  // The bound texts and bytes outlive the step (SQLITE_STATIC); the bindings are cleared after it.
  sqlite3_bind_text(insert_, 1, device.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 2, data_id);
  sqlite3_bind_int(insert_, 3, data_type);
  sqlite3_bind_text(insert_, 4, time.c_str(), -1, SQLITE_STATIC);
  // A zero-length blob still binds as a blob, not as NULL.
  static const unsigned char kNothing = 0;
  sqlite3_bind_blob(insert_, 5, record != nullptr ? record : &kNothing, static_cast<int>(length), SQLITE_STATIC);
  const bool inserted = Step(insert_, error);
  sqlite3_clear_bindings(insert_);
  return inserted;
}

bool History::Add(const std::string& device, std::uint32_t data_id, int data_type, const std::string& time,
                  const unsigned char* record, unsigned int length, std::string* error) {
  if (!Step(begin_, error)) return false;
  std::string ignored;
  if (!Insert(device, data_id, data_type, time, record, length, error) || !Step(commit_, error)) {
    Step(rollback_, &ignored);
    return false;
  }
  ++rows_added_;
  return true;
}

bool History::AddAll(const std::vector<const HistoryRow*>& rows, std::string* error) {
  if (rows.empty()) return true;
  if (!Step(begin_, error)) return false;
  bool inserted = true;
  for (const HistoryRow* row : rows) {
    inserted = Insert(row->device, row->data_id, row->data_type, row->time, row->record.data(),
                      static_cast<unsigned int>(row->record.size()), error);
    if (!inserted) break;
  }
  std::string ignored;
  if (!inserted || !Step(commit_, error)) {
    Step(rollback_, &ignored);
    return false;
  }
  rows_added_ += static_cast<long>(rows.size());
  return true;
}

bool History::Select(const std::string& device, const std::string& from, const std::string& to, int limit,
                     std::vector<Stored>* rows, std::string* error) {
  sqlite3_bind_text(select_, 1, device.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(select_, 2, from.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(select_, 3, to.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int(select_, 4, limit);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
    Stored s;
    s.id = sqlite3_column_int64(select_, 0);
    const unsigned char* name = sqlite3_column_text(select_, 1);
    s.row.device = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    s.row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(select_, 2));
    s.row.data_type = sqlite3_column_int(select_, 3);
    const unsigned char* time = sqlite3_column_text(select_, 4);
    s.row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(select_, 5));
    const int bytes = sqlite3_column_bytes(select_, 5);
    if (blob != nullptr && bytes > 0) s.row.record.assign(blob, blob + bytes);
    rows->push_back(std::move(s));
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_reset(select_);
  sqlite3_clear_bindings(select_);
  return rc == SQLITE_DONE;
}
