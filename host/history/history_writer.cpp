/*
 * Moves each line's output (history rows, alarm changes and event lines) from submitters into the
 * History file on a thread of its own, and publishes the event lines on the bus once their rows
 * are committed. Submit queues outputs under a byte bound, Run takes them in batches, Store
 * commits them with AddAll, and queries and alarm lookups are answered in the same loop after that
 * loop's store. A fault that may pass puts the batch back at the front and retries it with a
 * doubling wait; after fault_patience_ the oldest outputs are shed and published marked "stored":
 * false. Without a running thread, Submit, Query and Alarms do the work on the caller's thread
 * under mutex_.
 */
#include "history/history_writer.h"

#include "common/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

HistoryWriter::HistoryWriter(History& history, EventBus& bus, std::size_t queue_limit)
    : history_(history), bus_(bus), queue_limit_(queue_limit) {}

namespace {

using Clock = std::chrono::steady_clock;

// An estimate rather than exact memory: the events' size, 64 per alarm change, and 128 plus the
// record's size per row; one row with a 200-byte record, 300 bytes of events and one alarm gives
// 300 + 64 + 328 = 692.
std::size_t BytesOf(const LineOutput& output) {
  std::size_t bytes = output.events.size() + 64 * output.alarms.size();
  for (const LineOutput::Row& r : output.rows) bytes += 128 + r.row.record.size();
  return bytes;
}

// The lines with "stored": false as their last member, the places of their members kept.
EventLines MarkNotStored(const EventLines& in) {
  static constexpr std::string_view kMark = ",\"stored\":false";
  EventLines out;
  out.text.reserve(in.text.size() + in.lines.size() * kMark.size());
  out.members = in.members;
  // Each line ending in '}' gets the mark spliced in before that brace, so {"a":1} becomes
  // {"a":1,"stored":false}; copied is how far in.text has been copied, and shift is how many bytes
  // the marks have added so far, which needs the lines in text order.
  std::size_t copied = 0;
  std::size_t shift = 0;
  for (const EventLines::Line& l : in.lines) {
    EventLines::Line line = l;
    // A line's members lie before its closing brace, so they, like its begin, move only by the
    // marks of earlier lines, while its end also moves by its own mark.
    for (std::size_t m = l.members_begin; m < l.members_end && m < out.members.size(); ++m) {
      out.members[m].begin += shift;
      out.members[m].end += shift;
    }
    line.begin += shift;
    // A line not ending in '}' is copied as it is, only shifted.
    if (l.end > l.begin && in.text[l.end - 1] == '}') {
      out.text.append(in.text, copied, l.end - 1 - copied);
      out.text += kMark;
      copied = l.end - 1;
      shift += kMark.size();
    }
    line.end += shift;
    out.lines.push_back(line);
  }
  // The text after the last brace, line ends included.
  out.text.append(in.text, copied, std::string::npos);
  return out;
}

std::string LocalTime(std::time_t t) {
  std::tm tm{};
  // localtime_r avoids the shared static result of std::localtime; the text has the rows' time
  // form, and is empty if strftime fails.
  localtime_r(&t, &tm);
  char text[32];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) > 0 ? text : "";
}

}  // namespace

HistoryWriter::~HistoryWriter() { Stop(); }

void HistoryWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts at most once, and never after Stop.
  if (started_ || stopping_) return;
  started_ = true;
  running_ = true;
  thread_ = std::thread(&HistoryWriter::Run, this);
}

void HistoryWriter::Submit(LineOutput output) {
  if (output.rows.empty() && output.events.empty()) return;
  // Once, here: an output tried again keeps its outbox.
  if (outbox_) AttachOutbox(output);
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t bytes = BytesOf(output);
  // An empty queue takes any output, even one over queue_limit_ (limit 1000, empty queue, 5000
  // bytes: taken); shedding or a stopped thread never makes a submitter wait.
  room_.wait(lock, [&] {
    return !running_ || shedding_ || queued_bytes_ == 0 || queued_bytes_ + bytes <= queue_limit_;
  });
  if (!running_) {
    // Not threaded, or the thread is done: stored here and now, in turn, a passing fault waited out.
    std::vector<LineOutput> one;
    one.push_back(std::move(output));
    auto wait = kRetryFirst;
    // Before Start the retries are bounded by fault_patience_, after the thread has ended by
    // kStopPatience; each wait doubles the last, up to kRetryMost.
    const auto give_up = Clock::now() + (started_ ? kStopPatience : fault_patience_);
    // Store returns false only for a fault that may pass and before publishing, so a retry neither
    // repeats events nor counts rows twice.
    while (!Store(one)) {
      if (Clock::now() >= give_up) {
        std::fprintf(stderr, "devhost: history %s failed: %s\n", history_.path().c_str(), fault_what_.c_str());
        errors_.Emit("history", [&] {
          Json::Value event;
          event["state"] = "failed";
          event["what"] = "history " + history_.path() + ": " + fault_what_;
          return event;
        }());
        // Given up: the rows count as errors, and the events go out marked "stored": false,
        // followed by the failure event.
        for (LineOutput& o : one) totals_.errors += static_cast<long>(o.rows.size());
        EventLines lines = MarkNotStored(one.front().events);
        lines.Append(errors_.Take());
        bus_.Publish(lines);
        return;
      }
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, kRetryMost);
    }
    return;
  }
  // queued_bytes_ counts an output from here until Run has stored it or given it up, including
  // while it is being stored.
  queued_.push_back(std::move(output));
  queued_bytes_ += bytes;
  // While shedding, the new output is admitted and the oldest outputs over the bound go instead.
  if (shedding_) ShedLocked();
  ready_.notify_one();
}

void HistoryWriter::ShedLocked() {
  // Drops from the front, the oldest, until the queue fits queue_limit_; dropped outputs wait in
  // dropped_ for Run to publish them unstored.
  while (queued_bytes_ > queue_limit_ && !queued_.empty()) {
    // The active alarms stay right: a dropped round's changes go with the next one.
    std::vector<AlarmChange>& alarms = queued_.front().alarms;
    // With only one output left, its changes go with it into dropped_.
    if (!alarms.empty() && queued_.size() > 1) {
      std::vector<AlarmChange>& next = queued_[1].alarms;
      next.insert(next.begin(), alarms.begin(), alarms.end());
      queued_bytes_ += 64 * alarms.size();  // as BytesOf counts them
    }
    // Adding the moved changes before subtracting BytesOf(front), which still counts them there,
    // keeps queued_bytes_ equal to the sum of BytesOf over the queue.
    queued_bytes_ -= BytesOf(queued_.front());
    dropped_.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
}

void HistoryWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Stop returns at once; the thread drains the queue, or gives it up after
    // kStopPatience, before join returns.
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

HistoryWriter::Totals HistoryWriter::totals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Totals t = totals_;
  t.queued_bytes = queued_bytes_;
  return t;
}

std::future<HistoryAnswer> HistoryWriter::Query(HistoryQuery query) {
  PendingQuery q;
  q.query = std::move(query);
  std::future<HistoryAnswer> answer = q.answer.get_future();
  std::lock_guard<std::mutex> lock(mutex_);
  // After Stop the answer is empty at once; before Start it is answered on this thread under
  // mutex_; otherwise Run answers it after that pass's store.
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
  // The error text is dropped: only success or failure reaches the caller.
  answer.first = history_.Alarms(&answer.second, &error);
  return answer;
}

HistoryAnswer HistoryWriter::Answer(const HistoryQuery& query) {
  HistoryAnswer answer;
  answer.done = true;
  answer.ok = history_.Select(query.device, query.from, query.to, query.limit, &answer.rows, &answer.error);
  return answer;
}

// Goes to stderr and, as a "history" event with the queue's bytes and the rows dropped since the
// fault began, into errors_, which the callers then publish via Take.
void HistoryWriter::Report(const char* state, const std::string& what) {
  Json::Value event;
  event["state"] = state;
  event["file"] = history_.path();
  if (!what.empty()) event["what"] = what;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event["queuedBytes"] = static_cast<Json::UInt64>(queued_bytes_);
    event["dropped"] = static_cast<Json::Int64>(dropped_rows_);
  }
  std::fprintf(stderr, "devhost: history %s %s%s%s\n", history_.path().c_str(), state, what.empty() ? "" : ": ",
               what.c_str());
  errors_.Emit("history", std::move(event));
}

void HistoryWriter::PublishDropped(std::vector<LineOutput>& dropped) {
  long rows = 0;
  EventLines lines;
  for (const LineOutput& o : dropped) {
    rows += static_cast<long>(o.rows.size());
    lines.Append(MarkNotStored(o.events));
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    totals_.dropped += rows;
    // Only the first drop after a recovery is reported; Run resets dropped_rows_ when the file
    // takes rows again.
    first = dropped_rows_ == 0;
    dropped_rows_ += rows;
  }
  if (first) Report("dropping", fault_what_);
  // The report goes out ahead of the unstored events it explains.
  EventLines all = errors_.Take();
  all.Append(lines);
  bus_.Publish(all);
}

void HistoryWriter::Run() {
  NameThread("vadid-history");
  std::vector<LineOutput> outputs;
  std::vector<LineOutput> dropped;
  std::vector<PendingQuery> queries;
  std::vector<std::promise<std::pair<bool, std::vector<Alarm>>>> alarm_queries;
  // stop_by stays at max until Stop is seen, then marks when queued outputs are taken even if
  // their retry is not due; fault_since is when the current fault began.
  Clock::time_point stop_by = Clock::time_point::max();
  Clock::time_point fault_since;
  auto wait = kRetryFirst;
  for (;;) {
    std::size_t taken_bytes = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // In a fault, queued outputs are due only from retry_at_ on; queries and dropped outputs
      // wake the loop at any time.
      const auto due = [this] { return !queued_.empty() && (!fault_ || Clock::now() >= retry_at_); };
      const auto woken = [&] {
        return stopping_ || due() || !queries_.empty() || !alarm_queries_.empty() || !dropped_.empty();
      };
      heartbeat_.Waiting(true);
      if (fault_ && !queued_.empty()) {
        ready_.wait_until(lock, retry_at_, woken);
      } else {
        ready_.wait(lock, woken);
      }
      heartbeat_.Waiting(false);
      if (stopping_ && stop_by == Clock::time_point::max()) stop_by = Clock::now() + kStopPatience;
      // The thread ends only with nothing queued, pending or dropped; running_ false sends later
      // Submit calls to store directly, and room_ frees those waiting.
      if (queued_.empty() && queries_.empty() && alarm_queries_.empty() && dropped_.empty() && stopping_) {
        running_ = false;
        room_.notify_all();
        heartbeat_.Waiting(true);
        break;
      }
      outputs.clear();
      if (due() || (stopping_ && !queued_.empty() && Clock::now() >= stop_by)) {
        // In a fault, a few outputs at a time find out whether the file takes rows again.
        const std::size_t most = fault_ ? queue_limit_ / 16 : queue_limit_;
        // At least one output is taken, even one over the bound; in a fault with a 1 MiB limit a
        // batch holds up to 65536 bytes.
        while (!queued_.empty() && (outputs.empty() || taken_bytes + BytesOf(queued_.front()) <= most)) {
          taken_bytes += BytesOf(queued_.front());
          outputs.push_back(std::move(queued_.front()));
          queued_.pop_front();
        }
      }
      // Swapped out so that publishing, storing and answering run without mutex_ while submitters
      // keep queuing.
      dropped.clear();
      dropped.swap(dropped_);
      queries.clear();
      queries.swap(queries_);
      alarm_queries.clear();
      alarm_queries.swap(alarm_queries_);
    }
    if (!dropped.empty()) PublishDropped(dropped);
    const auto began = Clock::now();
    bool stored = true;
    if (!outputs.empty()) stored = Store(outputs);
    // A batch taken at or after stop_by that still fails is given up rather than put back, so the
    // loop can reach its end.
    if (!stored && stopping_ && began >= stop_by) {
      // Stopping, and the fault did not pass in time: reported, and the events go out unstored.
      long rows = 0;
      EventLines lines;
      for (const LineOutput& o : outputs) {
        rows += static_cast<long>(o.rows.size());
        lines.Append(MarkNotStored(o.events));
      }
      Report("failed", fault_what_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        totals_.errors += rows;
        queued_bytes_ -= taken_bytes;
      }
      EventLines all = errors_.Take();
      all.Append(lines);
      bus_.Publish(all);
      outputs.clear();
      stored = true;
    }
    if (!stored) {
      const auto now = Clock::now();
      // Only the first failure of a fault reports "waiting" and resets the wait.
      if (!fault_) {
        fault_ = true;
        fault_since = now;
        wait = kRetryFirst;
        Report("waiting", fault_what_);
        bus_.Publish(errors_.Take());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      totals_.fault = true;
      // Back at the front, in their order.
      for (auto o = outputs.rbegin(); o != outputs.rend(); ++o) queued_.push_front(std::move(*o));
      outputs.clear();
      // queued_bytes_ still counts the outputs put back, as taken_bytes was not subtracted; the
      // next try comes after wait, which doubles up to kRetryMost.
      retry_at_ = now + wait;
      wait = std::min(wait * 2, kRetryMost);
      // After fault_patience_ of failing, submitters stop waiting for room and the oldest outputs
      // over the bound are dropped.
      if (!shedding_ && now - fault_since >= fault_patience_) {
        shedding_ = true;
        room_.notify_all();
      }
      if (shedding_) ShedLocked();
    } else if (!outputs.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_bytes_ -= taken_bytes;
      room_.notify_all();
    }
    // The first successful store after a fault ends it, with a report of the rows dropped
    // meanwhile.
    if (stored && fault_ && !outputs.empty()) {
      fault_ = false;
      long lost = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        shedding_ = false;
        totals_.fault = false;
        lost = dropped_rows_;
      }
      Report("stored", lost > 0 ? std::to_string(lost) + " rows dropped meanwhile" : "");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_rows_ = 0;
      }
      bus_.Publish(errors_.Take());
    }
    // Answered after the store, so they see the rows of this pass.
    for (PendingQuery& q : queries) q.answer.set_value(Answer(q.query));
    for (auto& q : alarm_queries) q.set_value(AnswerAlarms());
    // Retention runs only while the file takes rows.
    if (!fault_) Retain();
    if (outputs.empty()) continue;
    // Each commit is synced to disk: rows that come meanwhile wait for the next one, at most
    // kCommitEvery after this one began, and many lines' rounds share its sync.
    const auto next = began + kCommitEvery;
    bool urgent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stopping, pending queries or a queue past half its bound skip the pause.
      urgent = stopping_ || !queries_.empty() || !alarm_queries_.empty() || queued_bytes_ > queue_limit_ / 2;
    }
    if (!urgent && Clock::now() < next) std::this_thread::sleep_until(next);
  }
}

// Small batches between commits, at most once a second unless a batch was full.
void HistoryWriter::Retain() {
  // Neither an age nor a size bound: nothing to trim.
  if (retention_.keep_days <= 0 && retention_.max_bytes <= 0) return;
  const auto now = Clock::now();
  if (now < next_trim_) return;
  // keep_days of 30 gives a cutoff 30 × 86400 = 2592000 seconds before now, as local time text.
  const std::string cutoff =
      retention_.keep_days > 0 ? LocalTime(std::time(nullptr) - static_cast<std::time_t>(retention_.keep_days) * 86400)
                               : std::string();
  long rows = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows = totals_.rows;
  }
  // Behind, a batch also takes as many rows as were stored since the last one, so that it catches up.
  const int batch = kTrimBatch + static_cast<int>(std::min<long>(rows - rows_at_trim_, 20 * kTrimBatch));
  // With 50 rows stored since the last trim the batch is kTrimBatch + 50, and it is never more
  // than 21 × kTrimBatch.
  rows_at_trim_ = rows;
  std::string error;
  const int deleted = history_.Trim(cutoff, retention_.max_bytes, batch, &error);
  // A full batch means more may be due, so the next pass trims again; fewer rows, or -1 on an
  // error, wait a second.
  next_trim_ = deleted == batch ? now : now + std::chrono::seconds(1);
  if (deleted > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    totals_.deleted += deleted;
  }
}

// Runs on one thread at a time: the writer's own, or a submitter holding mutex_ while that does not run.
bool HistoryWriter::Store(std::vector<LineOutput>& outputs) {
  // rows points into outputs, which must stay unchanged until the AddAll calls return.
  std::vector<const HistoryRow*> rows;
  std::vector<AlarmChange> alarms;
  for (LineOutput& o : outputs) {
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
  // First, every row with all alarm changes in one transaction.
  if (history_.AddAll(rows, &error, alarms)) {
    stored = static_cast<long>(rows.size());
    commits = 1;
  } else if (history_.failure_passes()) {
    fault_what_ = error;
    return false;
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
    // A single row without alarm changes, or alarm changes without rows, failed for a reason that
    // will not pass, so nothing is tried again.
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
    // The writer thread locks here; a direct store from Submit already holds mutex_, and a
    // std::mutex must not be locked twice by one thread.
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // Submit calls in with mutex_ held when not threaded.
    if (thread_.get_id() == std::this_thread::get_id()) lock.lock();
    totals_.rows += stored;
    totals_.errors += failed;
    totals_.commits += commits;
  }
  EventLines lines;
  if (outputs.size() == 1) {
    // A single output's events are moved out rather than copied.
    std::swap(lines, outputs.front().events);
  } else {
    std::size_t bytes = 0;
    for (const LineOutput& o : outputs) bytes += o.events.size();
    lines.text.reserve(bytes);
    for (const LineOutput& o : outputs) lines.Append(o.events);
  }
  if (!errors_.empty()) lines.Append(errors_.Take());
  bus_.Publish(lines);
  // True whenever the batch is done with, even with rows reported failed, so it is not tried
  // again.
  return true;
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
      // Each upstream line becomes a message with the row's device, the event's name and the
      // line's text, committed later in the row's transaction.
      row.outbox.push_back(OutboxMessage{row.device, std::string(EventName(l->kind)), std::string(events.TextOf(*l))});
    }
  }
}
