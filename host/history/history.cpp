/*
 * Keeps the host's records in an SQLite file, in three tables. history holds the raw records,
 * outbox holds messages tied to record ids, and alarms holds one row per raised alarm, keyed by
 * device, signal and kind. Open creates or upgrades the schema and prepares every statement once;
 * the other methods bind, step and reset them. Add and AddAll wrap their writes in BEGIN IMMEDIATE
 * and COMMIT and roll back on a failure. Failing result codes go to failure_ through Note. A
 * read-only or unopenable file marks the connection, and Ready replaces it before the next use.
 */
#include "history/history.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "common/host_error.h"

namespace {

// One INSERT of kOutboxChunk messages; the VALUES go in as listed, so the ids follow their order.
std::string OutboxChunkSql(int count) {
  // For count 3 this gives "... VALUES (?, ?, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?)": twelve
  // parameters, four per message.
  std::string sql = "INSERT INTO outbox (record_id, device, event, line) VALUES (?, ?, ?, ?)";
  for (int i = 1; i < count; ++i) sql += ", (?, ?, ?, ?)";
  return sql;
}

}  // namespace

History::History(const std::string& path) : path_(path) {
  std::string error;
  if (!Open(&error)) throw HostError("cannot open history " + path + ": " + error);
}

bool History::Open(std::string* opened) {
  const std::string& path = path_;
  // NOMUTEX makes the connection do no locking of its own, so a History must not be used from two
  // threads at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::string error;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails; Finalize below closes it. A null
    // handle means it could not allocate one.
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  } else {
    // Short: a lock held elsewhere is waited out by the writer's own retries, which answer queries between.
    sqlite3_busy_timeout(db_, 500);
    // WAL lets readers (sqlite3, the tests) look at the file while rounds are being stored; FULL makes a
    // committed row survive a power cut as well as a kill.
    const bool ready = (path == ":memory:" || Exec("PRAGMA journal_mode=WAL", &error)) &&
                       Exec("PRAGMA synchronous=FULL", &error) &&
                       // The write-ahead log goes back to this size after a checkpoint rather than staying
                       // at its largest.
                       Exec("PRAGMA journal_size_limit=4194304", &error) &&
                       Exec("CREATE TABLE IF NOT EXISTS history ("
                            "id INTEGER PRIMARY KEY, device TEXT NOT NULL, data_id INTEGER NOT NULL, "
                            "data_type INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL)",
                            &error) &&
                       Exec("CREATE INDEX IF NOT EXISTS history_device_time ON history (device, time)", &error) &&
                       (HasColumn("history", "flag") ||
                        Exec("ALTER TABLE history ADD COLUMN flag INTEGER NOT NULL DEFAULT 0", &error)) &&
                       Exec("CREATE TABLE IF NOT EXISTS alarms (device TEXT NOT NULL, signal_id TEXT NOT NULL, "
                            "kind TEXT NOT NULL, name TEXT NOT NULL, value REAL, limit_value REAL NOT NULL, "
                            "level INTEGER NOT NULL, time TEXT NOT NULL, PRIMARY KEY (device, signal_id, kind))",
                            &error) &&
                       Exec("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER NOT NULL, "
                            "device TEXT NOT NULL, event TEXT NOT NULL, line TEXT NOT NULL)",
                            &error);
    // Prepared once rather than compiled for every row.
    const auto prepare = [&](const char* sql, sqlite3_stmt** statement) {
      if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK) return true;
      error = sqlite3_errmsg(db_);
      return false;
    };
    // The && chain stops at the first statement that fails to prepare; that statement's message is
    // kept and the later statements stay null.
    if (ready) {
      prepare("INSERT INTO history (device, data_id, data_type, time, record, flag) VALUES (?, ?, ?, ?, ?, ?)",
              &insert_) &&
          prepare("INSERT INTO outbox (record_id, device, event, line) VALUES (?, ?, ?, ?)", &outbox_) &&
          prepare(OutboxChunkSql(kOutboxChunk).c_str(), &outbox_chunk_) &&
          prepare("INSERT OR REPLACE INTO alarms (device, signal_id, kind, name, value, limit_value, level, time) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  &raise_) &&
          prepare("DELETE FROM alarms WHERE device = ? AND signal_id = ? AND kind = ?", &clear_) &&
          prepare("SELECT device, signal_id, kind, name, value, limit_value, level, time FROM alarms "
                  "ORDER BY device, signal_id, kind",
                  &alarms_) &&
          prepare("BEGIN IMMEDIATE", &begin_) && prepare("COMMIT", &commit_) && prepare("ROLLBACK", &rollback_) &&
          prepare("SELECT id, device, data_id, data_type, time, record, flag FROM history WHERE device = ?1 "
                  "AND (?2 = '' OR time >= ?2) AND (?3 = '' OR substr(time, 1, length(?3)) <= ?3) "
                  "ORDER BY id LIMIT ?4",
                  &select_) &&
          prepare("SELECT page_count - freelist_count, page_size FROM pragma_page_count(), "
                  "pragma_freelist_count(), pragma_page_size()",
                  &used_) &&
          // The newest row always stays: a row's id is its record's id upstream, and SQLite gives a new row the
          // largest id plus one, so a table emptied by retention would hand out ids already sent.
          prepare("DELETE FROM history WHERE id IN (SELECT id FROM history WHERE id < (SELECT max(id) FROM history) "
                  "ORDER BY id LIMIT ?1)",
                  &trim_oldest_) &&
          prepare("DELETE FROM history WHERE id IN (SELECT id FROM history WHERE id < (SELECT max(id) FROM history) "
                  "ORDER BY id LIMIT ?1) AND time < ?2",
                  &trim_older_);
    }
  }
  // Checking each statement catches both a failed prepare and a schema step that failed before any
  // prepare ran. Finalize then releases whatever was prepared and closes the handle, so a failed
  // Open leaves nothing open.
  if (!error.empty() || insert_ == nullptr || begin_ == nullptr || commit_ == nullptr || rollback_ == nullptr ||
      select_ == nullptr || outbox_ == nullptr || outbox_chunk_ == nullptr || raise_ == nullptr || clear_ == nullptr || alarms_ == nullptr ||
      used_ == nullptr || trim_oldest_ == nullptr || trim_older_ == nullptr) {
    if (error.empty()) error = "cannot prepare the insert";
    Finalize();
    *opened = error;
    return false;
  }
  return true;
}

History::~History() { Finalize(); }

void History::Finalize() {
  for (sqlite3_stmt** statement : {&insert_, &begin_, &commit_, &rollback_, &select_, &outbox_, &outbox_chunk_, &raise_,
                                   &clear_, &alarms_, &used_, &trim_oldest_, &trim_older_}) {
    // Finalizing a null statement and closing a null handle do nothing, so Finalize can run after
    // a partial Open and again from the destructor.
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  sqlite3_close(db_);
  db_ = nullptr;
}

// A connection that found the file read-only stays read-only after the file is writable again: the next use
// starts on a fresh one. Not after an I/O error, which the connection outlives: closed then, it would leave
// the log with the frames of the commit that failed, and the next one would read that commit back as made.
void History::Note(int rc) {
  // Extended codes are reduced to their primary code: SQLITE_IOERR_WRITE (778) & 0xff is
  // SQLITE_IOERR (10), so this check and failure_passes see one value per family.
  failure_ = rc & 0xff;
  if (failure_ == SQLITE_READONLY || failure_ == SQLITE_CANTOPEN) reopen_ = true;
}

bool History::Ready(std::string* error) {
  // Only a connection marked by Note is replaced; any other is used as it is.
  if (!reopen_) return true;
  Finalize();
  if (!Open(error)) {
    *error = "cannot reopen: " + *error;
    // reopen_ stays set after a failed reopen, so each later call tries again.
    failure_ = SQLITE_CANTOPEN;
    return false;
  }
  reopen_ = false;
  return true;
}

bool History::Step(sqlite3_stmt* statement, std::string* error) {
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    Note(rc);
  }
  // Every step ends in a reset so that the statement can run again; the message was read before
  // it. Only SQLITE_DONE counts as success, so Step is for statements that return no rows.
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

bool History::HasColumn(const char* table, const char* column) {
  sqlite3_stmt* info = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  // A table_info that cannot be prepared reads as a missing column, so Open goes on to the ALTER,
  // and the ALTER's own error is the one reported.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &info, nullptr) != SQLITE_OK) return false;
  bool found = false;
  while (!found && sqlite3_step(info) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(info, 1);
    found = name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), column) == 0;
  }
  sqlite3_finalize(info);
  return found;
}

bool History::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool History::Insert(const std::string& device, std::uint32_t data_id, int data_type, const std::string& time,
                     const unsigned char* record, unsigned int length, bool flag, std::string* error) {
  // sqlite3_bind_blob takes an int length, so a longer record is refused before anything is bound,
  // with SQLITE_TOOBIG as the failure.
  if (length > static_cast<unsigned int>(INT_MAX)) {
    *error = "record too long";
    failure_ = SQLITE_TOOBIG;
    return false;
  }
  // The bound texts and bytes outlive the step (SQLITE_STATIC); the bindings are cleared after it.
  sqlite3_bind_text(insert_, 1, device.c_str(), -1, SQLITE_STATIC);
  // Bound as 64-bit, so a data id above INT_MAX stays positive.
  sqlite3_bind_int64(insert_, 2, data_id);
  sqlite3_bind_int(insert_, 3, data_type);
  sqlite3_bind_text(insert_, 4, time.c_str(), -1, SQLITE_STATIC);
  // A zero-length blob still binds as a blob, not as NULL.
  static const unsigned char kNothing = 0;
  // A null record is replaced by &kNothing, because a null pointer would bind NULL against the
  // column's NOT NULL.
  sqlite3_bind_blob(insert_, 5, record != nullptr ? record : &kNothing, static_cast<int>(length), SQLITE_STATIC);
  sqlite3_bind_int(insert_, 6, flag ? 1 : 0);
  const bool inserted = Step(insert_, error);
  // Clearing drops the SQLITE_STATIC pointers into the caller's strings once the step is done.
  sqlite3_clear_bindings(insert_);
  return inserted;
}

bool History::Add(const std::string& device, std::uint32_t data_id, int data_type, const std::string& time,
                  const unsigned char* record, unsigned int length, std::string* error) {
  // One row in its own transaction. BEGIN IMMEDIATE takes the write lock at the start, so a busy
  // database fails here and not at the insert.
  if (!Ready(error) || !Step(begin_, error)) return false;
  if (!Insert(device, data_id, data_type, time, record, length, false, error) || !Step(commit_, error)) {
    Rollback();
    return false;
  }
  ++rows_added_;
  return true;
}

// Keeps the failure that led to it: a transaction SQLite already rolled back makes ROLLBACK fail as well.
void History::Rollback() {
  const int failure = failure_;
  std::string ignored;
  Step(rollback_, &ignored);
  failure_ = failure;
}

bool History::failure_passes() const {
  // Counted as passing: lock contention, a full disk, a read-only or unopenable file, an I/O
  // error, memory, the locking protocol and an interrupt. Any other code, such as a constraint
  // failure, gives false.
  switch (failure_) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

long long History::UsedBytes() {
  long long bytes = -1;
  std::string ignored;
  if (!Ready(&ignored)) return bytes;
  // Pages in use times page size: 1000 pages with 200 of them free, at 4096 bytes each, give 800 ×
  // 4096 = 3276800 bytes. The result is -1 when the connection is not ready or no row comes back.
  if (sqlite3_step(used_) == SQLITE_ROW) bytes = sqlite3_column_int64(used_, 0) * sqlite3_column_int64(used_, 1);
  sqlite3_reset(used_);
  return bytes;
}

int History::Trim(const std::string& cutoff, long long max_bytes, int batch, std::string* error) {
  if (!Ready(error)) return -1;
  sqlite3_stmt* s = nullptr;
  // The size limit comes first: while over it, the oldest rows go whatever their age. The age
  // cutoff applies only under the limit or with no limit (max_bytes 0 or less), and with neither
  // there is nothing to do. A -1 from UsedBytes never counts as over.
  if (max_bytes > 0 && UsedBytes() > max_bytes) {
    s = trim_oldest_;
  } else if (!cutoff.empty()) {
    s = trim_older_;
    // Times are compared as text, so the cutoff must be written in the same form as the stored
    // times.
    sqlite3_bind_text(s, 2, cutoff.c_str(), -1, SQLITE_STATIC);
  } else {
    return 0;
  }
  // At most batch rows go per call, and never the newest row. With the cutoff, only those of the
  // batch oldest rows that are older than it go.
  sqlite3_bind_int(s, 1, batch);
  const bool done = Step(s, error);
  sqlite3_clear_bindings(s);
  // The count is what this DELETE removed: 0 once nothing is left to trim, -1 on failure.
  return done ? sqlite3_changes(db_) : -1;
}

bool History::InsertOutbox(const std::vector<const HistoryRow*>& rows, const std::vector<std::int64_t>& ids,
                           std::string* error) {
  struct Pending {
    std::int64_t record_id;
    const OutboxMessage* message;
  };
  std::vector<Pending> pending;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Messages are flattened in row order, each paired with its row's id, so ids must hold one id
    // per row.
    for (const OutboxMessage& m : rows[r]->outbox) pending.push_back(Pending{ids[r], &m});
  }
  // The bound texts outlive the step (SQLITE_STATIC); the bindings are cleared after it.
  const auto bind = [](sqlite3_stmt* s, int first, const Pending& p) {
    sqlite3_bind_int64(s, first, p.record_id);
    sqlite3_bind_text(s, first + 1, p.message->device.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, first + 2, p.message->event.c_str(), -1, SQLITE_STATIC);
    // The line is bound with its size, so it need not end in a NUL.
    sqlite3_bind_text(s, first + 3, p.message->line.data(), static_cast<int>(p.message->line.size()), SQLITE_STATIC);
  };
  std::size_t at = 0;
  // Whole chunks go through the multi-row statement and the rest one by one: 2 × kOutboxChunk + 3
  // messages make two chunk steps and three single steps. at never passes pending.size(), so the
  // unsigned difference cannot wrap.
  for (; pending.size() - at >= static_cast<std::size_t>(kOutboxChunk); at += kOutboxChunk) {
    // Message i of a chunk takes parameters 4i+1 to 4i+4, matching OutboxChunkSql's groups.
    for (int i = 0; i < kOutboxChunk; ++i) bind(outbox_chunk_, 4 * i + 1, pending[at + static_cast<std::size_t>(i)]);
    const bool done = Step(outbox_chunk_, error);
    sqlite3_clear_bindings(outbox_chunk_);
    if (!done) return false;
  }
  for (; at < pending.size(); ++at) {
    bind(outbox_, 1, pending[at]);
    const bool done = Step(outbox_, error);
    sqlite3_clear_bindings(outbox_);
    if (!done) return false;
  }
  return true;
}

bool History::Apply(const AlarmChange& change, std::string* error) {
  const Alarm& a = change.alarm;
  // Raising is INSERT OR REPLACE on the key (device, signal_id, kind), so raising an alarm again
  // replaces its row. Clearing deletes by the same key and binds only those three.
  sqlite3_stmt* s = change.raised ? raise_ : clear_;
  sqlite3_bind_text(s, 1, a.device.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, a.signal_id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, a.kind.c_str(), -1, SQLITE_STATIC);
  if (change.raised) {
    sqlite3_bind_text(s, 4, a.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(s, 5, a.value);
    sqlite3_bind_double(s, 6, a.limit);
    sqlite3_bind_int(s, 7, a.level);
    sqlite3_bind_text(s, 8, a.time.c_str(), -1, SQLITE_STATIC);
  }
  const bool done = Step(s, error);
  sqlite3_clear_bindings(s);
  return done;
}

bool History::AddAll(const std::vector<const HistoryRow*>& rows, std::string* error,
                     const std::vector<AlarmChange>& alarms) {
  // With nothing to store, the result is true and no transaction is begun.
  if (rows.empty() && alarms.empty()) return true;
  if (!Ready(error) || !Step(begin_, error)) return false;
  bool inserted = true;
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const HistoryRow* row : rows) {
    inserted = Insert(row->device, row->data_id, row->data_type, row->time, row->record.data(),
                      static_cast<unsigned int>(row->record.size()), row->flag, error);
    if (!inserted) break;
    // The id SQLite just gave this row, which its outbox messages refer to.
    ids.push_back(sqlite3_last_insert_rowid(db_));
  }
  // After all the rows: the messages keep their order and ids, and go in by chunks across rows.
  if (inserted) inserted = InsertOutbox(rows, ids, error);
  // Rows, their messages and the alarm changes commit together; on any failure all of them are
  // rolled back.
  for (std::size_t i = 0; inserted && i < alarms.size(); ++i) inserted = Apply(alarms[i], error);
  if (!inserted || !Step(commit_, error)) {
    Rollback();
    return false;
  }
  rows_added_ += static_cast<long>(rows.size());
  return true;
}

bool History::Select(const std::string& device, const std::string& from, const std::string& to, int limit,
                     std::vector<Stored>* rows, std::string* error) {
  if (!Ready(error)) return false;
  // An empty from or to drops that bound. to works as a prefix: with to "5", the times "5z" and
  // "4" are kept and "6" is not. A negative limit means no limit to SQLite.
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
    s.row.flag = sqlite3_column_int(select_, 6) != 0;
    // Rows are appended to *rows, which is not cleared first; on an error the rows read so far
    // stay in it.
    rows->push_back(std::move(s));
  }
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    Note(rc);
  }
  sqlite3_reset(select_);
  sqlite3_clear_bindings(select_);
  return rc == SQLITE_DONE;
}

bool History::Alarms(std::vector<Alarm>* alarms, std::string* error) {
  if (!Ready(error)) return false;
  const auto text = [this](int column) {
    const unsigned char* t = sqlite3_column_text(alarms_, column);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(alarms_)) == SQLITE_ROW) {
    Alarm a;
    a.device = text(0);
    a.signal_id = text(1);
    a.kind = text(2);
    a.name = text(3);
    a.value = sqlite3_column_double(alarms_, 4);
    a.limit = sqlite3_column_double(alarms_, 5);
    a.level = sqlite3_column_int(alarms_, 6);
    a.time = text(7);
    // Alarms come in key order and are appended to *alarms; a NULL value reads as 0.0.
    alarms->push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    Note(rc);
  }
  sqlite3_reset(alarms_);
  return rc == SQLITE_DONE;
}
