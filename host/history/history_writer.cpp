#include "history/history_writer.h"

HistoryWriter::HistoryWriter(History& history, EventBus& bus) : history_(history), bus_(bus) {}

HistoryWriter::~HistoryWriter() { Stop(); }

void HistoryWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  thread_ = std::thread(&HistoryWriter::Run, this);
}

void HistoryWriter::Submit(LineOutput output) {
  if (output.rows.empty() && output.events.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_ || stopping_) {
    // Not threaded (or stopping, when nothing is queued any more): stored here and now, in turn.
    std::vector<LineOutput> one;
    one.push_back(std::move(output));
    Store(one);
    return;
  }
  queued_.push_back(std::move(output));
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

HistoryAnswer HistoryWriter::Answer(const HistoryQuery& query) {
  HistoryAnswer answer;
  answer.done = true;
  answer.ok = history_.Select(query.device, query.from, query.to, query.limit, &answer.rows, &answer.error);
  return answer;
}

void HistoryWriter::Run() {
  std::vector<LineOutput> outputs;
  std::vector<PendingQuery> queries;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queued_.empty() || !queries_.empty(); });
      if (queued_.empty() && queries_.empty()) break;
      outputs.clear();
      outputs.swap(queued_);
      queries.clear();
      queries.swap(queries_);
    }
    if (!outputs.empty()) Store(outputs);
    for (PendingQuery& q : queries) q.answer.set_value(Answer(q.query));
  }
}

// Runs on one thread at a time: the writer's own, or a submitter holding mutex_ while not started.
void HistoryWriter::Store(std::vector<LineOutput>& outputs) {
  std::vector<const HistoryRow*> rows;
  for (const LineOutput& o : outputs)
    for (const LineOutput::Row& r : o.rows) rows.push_back(&r.row);
  long stored = 0;
  long failed = 0;
  std::string error;
  if (history_.AddAll(rows, &error)) {
    stored = static_cast<long>(rows.size());
  } else if (rows.size() > 1) {
    // One bad row must not cost the others theirs.
    for (const LineOutput& o : outputs) {
      for (const LineOutput::Row& r : o.rows) {
        error.clear();
        if (history_.AddAll({&r.row}, &error)) {
          ++stored;
          continue;
        }
        ++failed;
        Json::Value event;
        event["device"] = r.row.device;
        event["round"] = static_cast<Json::Int64>(r.round);
        event["line"] = r.line;
        event["what"] = "history " + history_.path() + ": " + error;
        errors_.Emit("error", event);
      }
    }
  } else {
    for (const LineOutput& o : outputs) {
      for (const LineOutput::Row& r : o.rows) {
        ++failed;
        Json::Value event;
        event["device"] = r.row.device;
        event["round"] = static_cast<Json::Int64>(r.round);
        event["line"] = r.line;
        event["what"] = "history " + history_.path() + ": " + error;
        errors_.Emit("error", event);
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // Submit calls in with mutex_ held when not threaded.
    if (thread_.get_id() == std::this_thread::get_id()) lock.lock();
    totals_.rows += stored;
    totals_.errors += failed;
  }
  std::string lines;
  if (outputs.size() == 1) {
    lines.swap(outputs.front().events);
  } else {
    for (const LineOutput& o : outputs) lines += o.events;
  }
  lines += errors_.Take();
  bus_.Publish(lines);
}
