#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/heartbeat.h"
#include "events/event_bus.h"
#include "events/events.h"
#include "history/history.h"

// What a line produced since it last handed over: the history rows of the rounds it completed and its
// event lines.
struct LineOutput {
  struct Row {
    HistoryRow row;
    std::string line;  // for an "error" event, should the row not be stored
    long round = 0;
    // The lines of the row's round in events, by their place in its text: one output may hold several
    // rounds.
    std::size_t events_begin = 0;
    std::size_t events_end = std::string::npos;
  };
  std::vector<Row> rows;
  EventLines events;
  std::vector<AlarmChange> alarms;
};

struct HistoryQuery {
  std::string device;
  std::string from;
  std::string to;
  int limit = 1000;
};

struct HistoryAnswer {
  bool done = false;  // false: the writer had stopped
  bool ok = false;
  std::string error;
  std::vector<History::Stored> rows;
};

// How long the history keeps its rows; 0 for no bound.
struct HistoryRetention {
  int keep_days = 0;
  long long max_bytes = 0;
};

// The history's one writer, on its own SQLite connection: commits the rows handed to it, then publishes
// their event lines, so that a round's events never go out before its row is stored. Started, it works on
// its own thread and commits whatever has queued up, of all lines, in one transaction; otherwise it works
// as outputs are handed to it.
//
// Rows the file cannot take for now (a lock held elsewhere, a full disk, a read-only file, an I/O error) stay
// queued, their events with them, and are tried again with back-off. Once such a fault has lasted
// fault_patience, lines no longer wait for room: beyond queue_limit the oldest queued outputs are dropped,
// counted, and their event lines published with "stored": false. Each change of state is a "history" event
// and one line on standard error.
class HistoryWriter {
 public:
  // Submit waits while more than queue_limit bytes wait to be stored: lines that outrun the disk slow down
  // rather than the host's memory growing without end.
  static constexpr std::size_t kQueueLimit = 16u << 20;
  // Commits at most this often while rows keep coming, so that a sync to disk serves many rounds.
  static constexpr std::chrono::milliseconds kCommitEvery{50};
  static constexpr std::chrono::milliseconds kFaultPatience{30000};
  // Retries back off from the first to the last.
  static constexpr std::chrono::milliseconds kRetryFirst{50};
  static constexpr std::chrono::milliseconds kRetryMost{1000};
  // After Stop, a fault is waited out this long; what is still queued then is reported as not stored.
  static constexpr std::chrono::milliseconds kStopPatience{5000};
  // Rows retention deletes at a time, between commits, plus those stored since the last batch when behind.
  static constexpr int kTrimBatch = 500;
  HistoryWriter(History& history, EventBus& bus, std::size_t queue_limit = kQueueLimit);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Before Start: the event lines of every round that go upstream are stored with its row, in an outbox.
  void KeepOutbox() { outbox_ = true; }
  // Before Start.
  void SetRetention(HistoryRetention retention) { retention_ = retention; }
  void SetFaultPatience(std::chrono::milliseconds patience) { fault_patience_ = patience; }
  void Start();
  void Submit(LineOutput output);
  // Answered on the writer's connection, with every row handed over before it.
  std::future<HistoryAnswer> Query(HistoryQuery query);
  // The active alarms, on the writer's connection, after every change handed over before.
  std::future<std::pair<bool, std::vector<Alarm>>> Alarms();
  // Stores and publishes everything handed over so far, then ends the thread.
  void Stop();

  struct Totals {
    long rows = 0;
    long errors = 0;  // rows that could not be stored
    long commits = 0;  // transactions that stored rows
    long dropped = 0;  // rows dropped unstored, oldest first, while a fault lasted beyond the queue's room
    long deleted = 0;  // rows retention deleted
    bool fault = false;  // rows wait for the file to take them
    std::size_t queued_bytes = 0;
  };
  Totals totals() const;
  // The writer's thread: beats every turn; waiting while it has nothing to do or waits out a fault.
  const Heartbeat& heartbeat() const { return heartbeat_; }

 private:
  void Run();
  // False, with nothing published, when the failure passes: the outputs are to be tried again.
  bool Store(std::vector<LineOutput>& outputs);
  // Drops the oldest queued outputs while over the limit; with mutex_ held.
  void ShedLocked();
  void PublishDropped(std::vector<LineOutput>& dropped);
  // The state, as a "history" event and a line on standard error.
  void Report(const char* state, const std::string& what);
  void Retain();

  History& history_;
  EventBus& bus_;
  EventSink errors_;  // the writer's own "error" and "history" lines
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<LineOutput> queued_;
  std::size_t queued_bytes_ = 0;  // of queued_ and of what the writer is storing
  const std::size_t queue_limit_;
  std::chrono::milliseconds fault_patience_ = kFaultPatience;
  HistoryRetention retention_;
  struct PendingQuery {
    HistoryQuery query;
    std::promise<HistoryAnswer> answer;
  };
  std::vector<PendingQuery> queries_;
  std::vector<std::promise<std::pair<bool, std::vector<Alarm>>>> alarm_queries_;
  std::pair<bool, std::vector<Alarm>> AnswerAlarms();
  void AttachOutbox(LineOutput& output) const;
  bool outbox_ = false;
  HistoryAnswer Answer(const HistoryQuery& query);
  bool started_ = false;
  bool running_ = false;  // the thread takes what is queued
  bool stopping_ = false;
  // While a fault lasts: when the writer tries again, and whether lines have stopped waiting for room.
  std::chrono::steady_clock::time_point retry_at_;
  bool shedding_ = false;
  std::vector<LineOutput> dropped_;  // shed, for the writer to publish
  long dropped_rows_ = 0;  // in this fault
  Totals totals_;
  std::thread thread_;
  // The writer thread's own.
  std::chrono::steady_clock::time_point next_trim_;
  long rows_at_trim_ = 0;
  bool fault_ = false;
  std::string fault_what_;
  Heartbeat heartbeat_;
};
