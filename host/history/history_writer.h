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

// The history's one writer, on its own SQLite connection: commits the rows handed to it, then publishes
// their event lines, so that a round's events never go out before its row is stored. Started, it works on
// its own thread and commits whatever has queued up, of all lines, in one transaction; otherwise it works
// as outputs are handed to it.
class HistoryWriter {
 public:
  // Submit waits while more than queue_limit bytes wait to be stored: lines that outrun the disk slow down
  // rather than the host's memory growing without end.
  static constexpr std::size_t kQueueLimit = 16u << 20;
  // Commits at most this often while rows keep coming, so that a sync to disk serves many rounds.
  static constexpr std::chrono::milliseconds kCommitEvery{50};
  HistoryWriter(History& history, EventBus& bus, std::size_t queue_limit = kQueueLimit);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Before Start: the event lines of every round that go upstream are stored with its row, in an outbox.
  void KeepOutbox() { outbox_ = true; }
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
  };
  Totals totals() const;

 private:
  void Run();
  void Store(std::vector<LineOutput>& outputs);

  History& history_;
  EventBus& bus_;
  EventSink errors_;  // the writer's own "error" lines
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::vector<LineOutput> queued_;
  std::size_t queued_bytes_ = 0;
  const std::size_t queue_limit_;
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
  Totals totals_;
  std::thread thread_;
};
