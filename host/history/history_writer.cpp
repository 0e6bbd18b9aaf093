#include "history/history_writer.h"

#include "common/console.h"

#include <algorithm>
#include <chrono>

HistoryWriter::HistoryWriter(History& history, EventBus& bus, std::size_t queue_limit)
    : history_(history), bus_(bus), queue_limit_(queue_limit) {}

namespace {

std::size_t BytesOf(const LineOutput& output) {
  std::size_t bytes = output.events.size() + 64 * output.alarms.size();
  for (const LineOutput::Row& r : output.rows) bytes += 128 + r.row.record.size();
  return bytes;
}

}  // namespace

HistoryWriter::~HistoryWriter() { Stop(); }

void HistoryWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  running_ = true;
  thread_ = std::thread(&HistoryWriter::Run, this);
}

void HistoryWriter::Submit(LineOutput output) {
  if (output.rows.empty() && output.events.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t bytes = BytesOf(output);
  room_.wait(lock, [&] { return !running_ || queued_bytes_ == 0 || queued_bytes_ + bytes <= queue_limit_; });
  if (!running_) {
    // Not threaded, or the thread is done: stored here and now, in turn.
    std::vector<LineOutput> one;
    one.push_back(std::move(output));
    Store(one);
    return;
  }
  queued_.push_back(std::move(output));
  queued_bytes_ += bytes;
  ready_.notify_one();
}

void HistoryWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

HistoryWriter::Totals HistoryWriter::totals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

std::future<HistoryAnswer> HistoryWriter::Query(HistoryQuery query) {
  PendingQuery q;
  q.query = std::move(query);
  std::future<HistoryAnswer> answer = q.answer.get_future();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    q.answer.set_value(HistoryAnswer{});
  } else if (!started_) {
    q.answer.set_value(Answer(q.query));
  } else {
    queries_.push_back(std::move(q));
    ready_.notify_one();
  }
  return answer;
}

std::future<std::pair<bool, std::vector<Alarm>>> HistoryWriter::Alarms() {
  std::promise<std::pair<bool, std::vector<Alarm>>> q;
  auto answer = q.get_future();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    q.set_value({false, {}});
  } else if (!started_) {
    q.set_value(AnswerAlarms());
  } else {
    alarm_queries_.push_back(std::move(q));
    ready_.notify_one();
  }
  return answer;
}

std::pair<bool, std::vector<Alarm>> HistoryWriter::AnswerAlarms() {
  std::pair<bool, std::vector<Alarm>> answer;
  std::string error;
  answer.first = history_.Alarms(&answer.second, &error);
  return answer;
}

HistoryAnswer HistoryWriter::Answer(const HistoryQuery& query) {
  HistoryAnswer answer;
  answer.done = true;
  answer.ok = history_.Select(query.device, query.from, query.to, query.limit, &answer.rows, &answer.error);
  return answer;
}

void HistoryWriter::Run() {
  NameThread("vadid-history");
  std::vector<LineOutput> outputs;
  std::vector<PendingQuery> queries;
  std::vector<std::promise<std::pair<bool, std::vector<Alarm>>>> alarm_queries;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] {
        return stopping_ || !queued_.empty() || !queries_.empty() || !alarm_queries_.empty();
      });
      if (queued_.empty() && queries_.empty() && alarm_queries_.empty()) {
        running_ = false;
        room_.notify_all();
        break;
      }
      outputs.clear();
      outputs.swap(queued_);
      queued_bytes_ = 0;
      room_.notify_all();
      queries.clear();
      queries.swap(queries_);
      alarm_queries.clear();
      alarm_queries.swap(alarm_queries_);
    }
    const auto began = std::chrono::steady_clock::now();
    if (!outputs.empty()) Store(outputs);
    for (PendingQuery& q : queries) q.answer.set_value(Answer(q.query));
    for (auto& q : alarm_queries) q.set_value(AnswerAlarms());
    if (outputs.empty()) continue;
    // Each commit is synced to disk: rows that come meanwhile wait for the next one, at most
    // kCommitEvery after this one began, and many lines' rounds share its sync.
    const auto next = began + kCommitEvery;
    bool urgent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      urgent = stopping_ || !queries_.empty() || !alarm_queries_.empty() || queued_bytes_ > queue_limit_ / 2;
    }
    if (!urgent && std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
  }
}

// Runs on one thread at a time: the writer's own, or a submitter holding mutex_ while that does not run.
void HistoryWriter::Store(std::vector<LineOutput>& outputs) {
  std::vector<const HistoryRow*> rows;
  std::vector<AlarmChange> alarms;
  for (LineOutput& o : outputs) {
    if (outbox_) AttachOutbox(o);
    for (const LineOutput::Row& r : o.rows) rows.push_back(&r.row);
    alarms.insert(alarms.end(), o.alarms.begin(), o.alarms.end());
  }
  long stored = 0;
  long failed = 0;
  std::string error;
  // A row that could not be stored, as an "error" event of its device.
  const auto report = [this](const LineOutput::Row& r, const std::string& why) {
    Json::Value event;
    event["device"] = r.row.device;
    event["round"] = static_cast<Json::Int64>(r.round);
    event["line"] = r.line;
    event["what"] = "history " + history_.path() + ": " + why;
    errors_.Emit("error", event);
  };
  long commits = 0;
  if (history_.AddAll(rows, &error, alarms)) {
    stored = static_cast<long>(rows.size());
    commits = 1;
  } else if (rows.size() > 1 || (!rows.empty() && !alarms.empty())) {
    error.clear();
    if (!alarms.empty() && !history_.AddAll({}, &error, alarms)) {
      Json::Value event;
      event["what"] = "history " + history_.path() + ": alarms: " + error;
      errors_.Emit("error", event);
    }
    // One bad row must not cost the others theirs.
    for (const LineOutput& o : outputs) {
      for (const LineOutput::Row& r : o.rows) {
        error.clear();
        if (history_.AddAll({&r.row}, &error)) {
          ++stored;
          ++commits;
          continue;
        }
        ++failed;
        report(r, error);
      }
    }
  } else {
    if (rows.empty()) {
      Json::Value event;
      event["what"] = "history " + history_.path() + ": alarms: " + error;
      errors_.Emit("error", event);
    }
    for (const LineOutput& o : outputs) {
      for (const LineOutput::Row& r : o.rows) {
        ++failed;
        report(r, error);
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // Submit calls in with mutex_ held when not threaded.
    if (thread_.get_id() == std::this_thread::get_id()) lock.lock();
    totals_.rows += stored;
    totals_.errors += failed;
    totals_.commits += commits;
  }
  EventLines lines;
  if (outputs.size() == 1) {
    std::swap(lines, outputs.front().events);
  } else {
    std::size_t bytes = 0;
    for (const LineOutput& o : outputs) bytes += o.events.size();
    lines.text.reserve(bytes);
    for (const LineOutput& o : outputs) lines.Append(o.events);
  }
  if (!errors_.empty()) lines.Append(errors_.Take());
  bus_.Publish(lines);
}

// The lines of a round that go upstream ride with its row; a consumer knows the round by the row's id.
void HistoryWriter::AttachOutbox(LineOutput& output) const {
  const EventLines& events = output.events;
  // Rows and their lines come in order: one pass over both.
  auto line = events.lines.begin();
  for (LineOutput::Row& r : output.rows) {
    HistoryRow& row = r.row;
    while (line != events.lines.end() && line->begin < r.events_begin) ++line;
    for (auto l = line; l != events.lines.end() && l->begin < r.events_end; ++l) {
      if (!GoesUpstream(l->kind)) continue;
      row.outbox.push_back(OutboxMessage{row.device, std::string(EventName(l->kind)), std::string(events.TextOf(*l))});
    }
  }
}
