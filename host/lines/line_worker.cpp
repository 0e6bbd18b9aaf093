/*
 * Runs the devices of one line on one thread. It polls each device when its schedule comes due,
 * performs commands posted from other threads between exchanges, and hands the rows, event lines
 * and alarm changes to the HistoryWriter. Devices call back into the worker (Park, Exchange,
 * OnRecord, OnHistory, the threshold and control callbacks) while one of its calls into them is
 * running, and SlotOf maps each device back to its slot. Poll and Perform collect into rows_,
 * events_ and alarms_, and Hand submits all three together: after each command, or in poll batches
 * bounded by kHandRows and kHandEvery. The command queue and the stop flag are shared under
 * mutex_, and an eventfd wakes the waiting thread. Per-device counters are atomics that other
 * threads read.
 */
#include "lines/line_worker.h"

#include "common/console.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/hex.h"
#include "device/controls.h"
#include "common/json_text.h"

namespace {

constexpr int kWriteOneCode = controls::kWriteRegister;
constexpr int kWriteManyCode = controls::kWriteRegisters;
constexpr int kOutcomeCode = controls::kWriteOutcome;
constexpr int kReadingsObjectCode = controls::kReadingsObject;
constexpr std::size_t kControlOutput = 4096;  // room for a control code's output

std::string TimeText(const boost::posix_time::ptime& t) {
  // A special ptime, such as not_a_date_time, is replaced by the current local time to the second.
  const boost::posix_time::ptime when = t.is_special() ? boost::posix_time::second_clock::local_time() : t;
  const auto d = when.date();
  const auto tod = when.time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                static_cast<int>(d.month().as_number()), static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
  return text;
}

constexpr char kNotStandard[] = "an exception that is not a std::exception";

// The exception being handled (called in a catch block): its "type" as the source names it and its
// "text".
Json::Value CaughtException() {
  Json::Value caught;
  // The type comes from the exception being handled, so even catch (...) yields a name. It is
  // demangled when that succeeds and otherwise kept in its raw form.
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type != nullptr ? type->name() : "an unknown type";
  if (type != nullptr) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) name = demangled;
    std::free(demangled);
  }
  caught["type"] = name;
  try {
    // Rethrows the exception in flight so a std::exception can give its what() text.
    throw;
  } catch (const std::exception& e) {
    caught["text"] = e.what();
  } catch (...) {
    caught["text"] = kNotStandard;
  }
  return caught;
}

// What the device answers a value request with: its refusal's text (whether its data is missing, too old
// or simply not offered this way), or the value.
Json::Value ValueAnswer(const ZadeVDevice& device) {
  try {
    // Uses the device's own data id. Whatever it throws becomes the answer's text instead of
    // propagating.
    return static_cast<double>(device.Get_Value(device.DataId(), ""));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kNotStandard;
  }
}

}  // namespace

LineWorker::LineWorker(LineSettings settings, HistoryWriter& history)
    : LineWorker(settings, history, MakePort(settings)) {}

LineWorker::LineWorker(LineSettings settings, HistoryWriter& history, std::unique_ptr<SPPort> port)
    : name_(settings.name()),
      settings_(std::move(settings)),
      port_(std::move(port)),
      history_(history),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Non-blocking, so neither Wake nor the read that drains the counter can block.
  if (wake_fd_ < 0) throw HostError("cannot make an eventfd for line " + name_ + ": " + std::strerror(errno));
}

LineWorker::~LineWorker() {
  RequestStop();
  Join();
  // The devices are deleted only after the thread has been joined, so nothing is still calling
  // into them.
  for (auto& slot : slots_) delete slot->device;
  close(wake_fd_);
}

namespace {

// The id a device's threshold checks carry for a configured signal id.
std::string DerivedId(std::string id) {
  // Ids of nine or more characters have their fourth and ninth characters replaced. Shorter ids
  // pass through unchanged.
  if (id.size() >= 9) {
    id[3] = '6';
    id[8] = '1';
  }
  return id;
}

}  // namespace

std::size_t LineWorker::Add(ZadeSPDevice* device, const DeviceConfig& config, Clock::duration interval, long polls,
                            const std::vector<Alarm>& active) {
  auto slot = std::make_unique<Slot>();
  slot->name = config.name;
  // The slot's index equals its position in slots_ and in schedule_, to which the next lines add
  // its entry, so the two stay in step.
  slot->index = slots_.size();
  slot->data_id = config.data_id;
  slot->device = device;
  slot->slave = config.bus.slave;
  slot->timeout_ms = config.bus.timeout_ms;
  slot->alarms = AlarmRules(config.thresholds);
  // Restored before the plug-in is attached, so alarms stored as active are active from the first
  // poll.
  slot->alarms.Restore(config.name, active);
  Slot& s = *slot;
  slots_.push_back(std::move(slot));
  schedule_.Add(interval, polls,
                PollSchedule::Backoff{config.bus.silent_polls, std::chrono::milliseconds(config.bus.silent_backoff_max_ms)});
  NoteSchedule(slots_.size() - 1);
  const std::string quoted = "device \"" + config.name + "\"";
  // Callbacks the plug-in makes while it is being attached and initialised are credited to this
  // slot.
  current_ = &s;
  Attach(*device, this, port_.get(), config.data_id, config.ao);
  // The plug-in shows the level and value of its threshold keys as it loads them.
  const Json::Value& keys = config.setting["thresholdSetting"];
  if (keys.isObject() && !config.thresholds.empty()) {
    std::map<std::string, int> levels;
    std::map<std::string, float> values;
    // Each thresholdSetting key is matched to a rule first by the key itself, then by the
    // DerivedId of its "ID", then by the "ID" as given. Keys with no rule are left out of what
    // SetThresholds receives.
    for (const std::string& key : keys.getMemberNames()) {
      const Json::Value& id = keys[key]["ID"];
      auto rule = config.thresholds.find(key);
      if (rule == config.thresholds.end() && (id.isString() || id.isNumeric())) {
        const std::string text = id.asString();
        rule = config.thresholds.find(DerivedId(text));
        if (rule == config.thresholds.end()) rule = config.thresholds.find(text);
      }
      if (rule == config.thresholds.end()) continue;
      levels[key] = rule->second.level;
      // A rule with a high limit shows its high value; otherwise it shows its low one.
      values[key] = static_cast<float>(rule->second.has_high ? rule->second.high : rule->second.low);
    }
    SetThresholds(*device, levels, values);
  }
  bool accepted = false;
  try {
    accepted = device->InitSetting(config.setting);
  } catch (const std::exception& e) {
    // Any exception from InitSetting becomes a HostError naming the device, so a failing device
    // fails the whole LineSet construction or reload.
    throw HostError(quoted + ": InitSetting failed: " + e.what());
  } catch (...) {
    throw HostError(quoted + ": InitSetting failed with an exception that is not a std::exception");
  }
  current_ = nullptr;
  if (!accepted) throw HostError(quoted + ": InitSetting refused the configuration");
  // Submits whatever the plug-in produced while loading, the same way a command's output is
  // submitted.
  Hand();
  return slots_.size() - 1;
}

LineWorker::Clock::duration LineWorker::CommandBound() const {
  int longest = 0;
  for (const auto& slot : slots_) longest = std::max(longest, slot->timeout_ms);
  // A bound on one command: four times the longest device time-out, plus two line gaps, plus a
  // second. Example: time-outs of 500 and 1000 ms and a 10 ms gap give 4000 + 20 + 1000 = 5020 ms.
  return std::chrono::milliseconds(4 * longest + 2 * settings().gap_ms + 1000);
}

LineWorker::Slot* LineWorker::SlotOf(const ZadeVDevice* device) const {
  // The device currently being called is found without scanning. A device that is not on this line
  // yields null, and the callbacks then do nothing.
  if (current_ != nullptr && current_->device == device) return current_;
  for (const auto& slot : slots_)
    if (slot->device == device) return slot.get();
  return nullptr;
}

void LineWorker::Hand() {
  // Clearing holding_ makes the next poll start a new batch and restart its kHandEvery clock.
  holding_ = false;
  ConsoleHold::Flush();
  // The console is flushed even when there is nothing to submit.
  if (rows_.empty() && events_.empty()) return;
  LineOutput output;
  output.rows.swap(rows_);
  output.events = events_.Take();
  output.alarms.swap(alarms_);
  // Waiting for room behind a slow disk is the writer's to answer for, on its own heartbeat.
  heartbeat_.Waiting(true);
  history_.Submit(std::move(output));
  heartbeat_.Waiting(false);
}

// Each row produced since rows_before gets the range of event lines produced in the same call.
// Example: events 10 to 17 emitted around rows 3 and 4 give both rows begin 10 and end 18.
void LineWorker::MarkRounds(std::size_t rows_before, std::size_t events_before) {
  for (std::size_t i = rows_before; i < rows_.size(); ++i) {
    rows_[i].events_begin = events_before;
    rows_[i].events_end = events_.size();
  }
}

template <typename Call>
bool LineWorker::Contained(Slot& s, const std::string& call, Call&& body, std::string* what) {
  try {
    body();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: no exception of the device's
  } catch (...) {
    const Json::Value caught = CaughtException();
    // A device that threw loses its parked request and its cached readings, so neither carries
    // over into its next call.
    s.pending.reset();
    s.readings.Forget();
    // The device may have thrown in the middle of a console line; the next device's must not run on from it.
    EndPartialLine();
    const std::string text = call + " threw " + caught["type"].asString() + ": " + caught["text"].asString();
    Fail(s, text, caught);
    if (what != nullptr) *what = text;
    return false;
  }
}

void LineWorker::Poll(std::size_t index) {
  Slot& s = *slots_[index];
  const std::size_t rows_before = rows_.size();
  const std::size_t events_before = events_.size();
  const Clock::time_point start = Clock::now();
  schedule_.Began(index, start);
  current_ = &s;
  ++s.totals.polls;
  s.counters.polls.fetch_add(1, std::memory_order_relaxed);
  // Clears of stale restored alarms are emitted before the round's calls, so they fall within this
  // poll's event range.
  s.alarms.TakeStale(alarm_events_);
  EmitAlarms(s);
  // Reset for every poll. OnRecord sets recorded, and a successful Exchange sets answered.
  s.recorded = false;
  s.answered = false;
  // A round whose call threw is over and not counted, and its readings are not asked for; what the device
  // handed over before it threw (its record line, a history row, alarm changes) stays.
  const bool whole = Contained(s, "RefreshStatus", [&] { s.device->RefreshStatus(); }) &&
                     Contained(s, "process", [&] { s.device->process(); });
  // A round that did not throw but produced no record is counted as a poll only.
  if (whole && s.recorded) {
    ++s.totals.rounds;
    s.counters.rounds.fetch_add(1, std::memory_order_relaxed);
    EmitReadings(s);
  }
  current_ = nullptr;
  MarkRounds(rows_before, events_before);
  // Covers the whole poll, including time-outs. PollDue uses it to decide when to hand over early,
  // and the schedule uses it too.
  s.last_poll = Clock::now() - start;
  // A poll on a line that is down (or was lost in it) tells nothing of the device.
  schedule_.Ended(index,
                  (whole ? s.recorded : s.answered) ? PollSchedule::Outcome::kAnswered
                  : port_->IsOpen()                  ? PollSchedule::Outcome::kSilent
                                                     : PollSchedule::Outcome::kLineDown,
                  s.last_poll);
  NoteSchedule(index);
}

void LineWorker::NoteSchedule(std::size_t index) {
  DeviceCounters& c = slots_[index]->counters;
  // Copies of the schedule's state for readers on other threads. Each is stored separately, so
  // relaxed order is enough.
  c.silent.store(schedule_.silent(index), std::memory_order_relaxed);
  c.period_us.store(std::chrono::duration_cast<std::chrono::microseconds>(schedule_.period(index)).count(),
                    std::memory_order_relaxed);
  c.backing_off.store(schedule_.backing_off(index), std::memory_order_relaxed);
}

void LineWorker::OpenAtStart() {
  std::string error;
  if (port_->Open(&error)) {
    // The first call with the port up records the state without printing anything.
    NoteLineState("");
    return;
  }
  // Makes Run wait for the line to open before its first poll.
  awaiting_open_ = true;
  Json::Value event;
  event["line"] = name_;
  event["what"] = error;
  events_.Emit("error", event);
  NoteLineState(error);
  // The error line is submitted at once rather than waiting for the first batch.
  Hand();
}

void LineWorker::NoteLineState(const std::string& why) {
  const bool up = port_->IsOpen();
  const bool first = !state_known_;
  // Only changes between up and down are reported. The first state is recorded, and printed only
  // when the line is down.
  if (state_known_ && up == reported_up_) return;
  state_known_ = true;
  reported_up_ = up;
  line_counters_.up.store(up, std::memory_order_relaxed);
  // A line that opens at once is the normal case and says nothing.
  if (first && up) return;
  if (up) {
    std::fprintf(stderr, "devhost: line %s is up\n", name_.c_str());
  } else {
    std::fprintf(stderr, "devhost: line %s is down: %s\n", name_.c_str(), why.c_str());
  }
}

void LineWorker::EmitReadings(Slot& s) {
  ReadingsCache::Result got;
  // readings_scratch_ is a working buffer reused from round to round.
  const auto refresh = [&] { got = s.readings.Refresh(*s.device, UpdateTime(*s.device), events_, readings_scratch_); };
  if (!Contained(s, "readings", refresh)) return;
  switch (got.status) {
    case ReadingsCache::Status::kReady:
      // Both statuses produce the same readings line: one from the cache's rendered JSON, the
      // other from the value handed back in got.
      EventSink::Line(events_, "readings")
          .Text("device", s.name)
          .Int("dataId", s.device->DataId())
          .Int("round", s.totals.polls)
          .Rendered("readings", s.readings.json())
          .Emit();
      break;
    case ReadingsCache::Status::kOwnLine: {
      Json::Value event;
      event["device"] = s.name;
      event["dataId"] = s.device->DataId();
      event["round"] = static_cast<Json::Int64>(s.totals.polls);
      event["readings"] = std::move(got.own_line);
      events_.Emit("readings", event);
      break;
    }
    case ReadingsCache::Status::kFailed:
      // A failed refresh counts as the device's error, without an exception field.
      Fail(s, got.error);
      break;
  }
}

void LineWorker::Fail(Slot& s, const std::string& what, const Json::Value& exception) {
  ++s.totals.errors;
  s.counters.errors.fetch_add(1, std::memory_order_relaxed);
  Json::Value event;
  event["device"] = s.name;
  event["round"] = static_cast<Json::Int64>(s.totals.polls);
  event["line"] = name_;
  event["what"] = what;
  // The device's own answer to a value request, taken at the time of the failure.
  event["value"] = ValueAnswer(*s.device);
  if (!exception.isNull()) event["exception"] = exception;
  events_.Emit("error", event);
}

const std::string& LineWorker::TimeTextOf(const boost::posix_time::ptime& t) {
  // Rounds mostly fall in the second of the round before.
  if (t.is_special() || t != time_) {
    time_text_ = TimeText(t);
    time_ = t;
  }
  return time_text_;
}

// ---- Commands

LineAnswer LineWorker::Perform(const LineCommand& command) {
  LineAnswer answer;
  // An out-of-range device index returns an answer whose done flag is false.
  if (command.device >= slots_.size()) return answer;
  Slot& s = *slots_[command.device];
  current_ = &s;
  const std::size_t rows_before = rows_.size();
  const std::size_t events_before = events_.size();
  // What a command does to the device is its own business: the next round asks for the readings anew.
  s.readings.Forget();
  switch (command.kind) {
    case LineCommand::Kind::kDescribe:
      answer.info.name = s.name;
      answer.info.line = name_;
      answer.info.slave = s.slave;
      answer.info.data_id = s.device->DataId();
      answer.info.totals = s.totals;
      answer.info.last_record = s.last_record;
      // Read here without a lock, because commands run on the worker's own thread.
      answer.info.line_up = reported_up_;
      answer.info.silent = schedule_.silent(command.device);
      answer.info.backing_off = schedule_.backing_off(command.device);
      answer.info.period_ms = std::chrono::duration_cast<std::chrono::milliseconds>(schedule_.period(command.device)).count();
      {
        const Json::Value value = ValueAnswer(*s.device);
        // A refusal text is kept as it is; a number is rendered as JSON text.
        answer.info.value = value.isString() ? value.asString() : value.toStyledString();
      }
      break;
    case LineCommand::Kind::kReadings: {
      std::string what;
      if (!Contained(s, "control " + std::to_string(controls::kReadingsText),
                     [&] { answer.result = ReadReadings(s, &answer.out); }, &what)) {
        answer.thrown = what;
      }
      answer.out_len = static_cast<int>(answer.out.size());
      break;
    }
    case LineCommand::Kind::kWrite:
      answer = Write(s, command.address, command.values);
      break;
    case LineCommand::Kind::kControl:
      answer = Control(s, command.code, command.input);
      break;
  }
  // done marks a performed command, unlike the default answers given when the worker has finished
  // or the command was abandoned.
  answer.done = true;
  current_ = nullptr;
  MarkRounds(rows_before, events_before);
  // Each command hands over at once, so its lines do not wait for a poll batch.
  Hand();
  return answer;
}

int LineWorker::ReadReadings(Slot& s, std::string* text) {
  std::vector<char> buffer;
  int length = 0;
  const int rc = AskReadingsText(*s.device, buffer, length);
  // The text is kept only when the call succeeded and the length fits the buffer. Otherwise the
  // text stays empty and only rc is returned.
  if (rc == 0 && length >= 0 && length <= static_cast<int>(buffer.size())) {
    text->assign(buffer.data(), static_cast<std::size_t>(length));
  }
  return rc;
}

LineAnswer LineWorker::Write(Slot& s, int address, const std::vector<std::uint16_t>& values) {
  std::vector<std::uint16_t> words;
  // The address comes first, then the values. Example: address 40 with values {1, 2} gives words
  // {40, 1, 2}, six bytes of input under kWriteManyCode. A single value uses kWriteOneCode.
  words.push_back(static_cast<std::uint16_t>(address));
  words.insert(words.end(), values.begin(), values.end());
  const int code = values.size() == 1 ? kWriteOneCode : kWriteManyCode;
  int out_len = 0;
  LineAnswer answer;
  std::string what;
  if (!Contained(s, "control " + std::to_string(code), [&] {
        answer.result = s.device->DeviceIoControl(code, words.data(), static_cast<int>(words.size() * sizeof(words[0])),
                                                  nullptr, 0, out_len);
      }, &what) ||
      !Contained(s, "process", [&] { s.device->process(); }, &what)) {
    answer.thrown = what;
    return answer;
  }
  int outcome = -1;
  out_len = 0;
  // Keeps OnControl from emitting a line for the outcome query, so the write shows up as a single
  // "control" line that carries its outcome.
  quiet_control_ = true;
  const bool asked = Contained(s, "control " + std::to_string(kOutcomeCode), [&] {
    s.device->DeviceIoControl(kOutcomeCode, nullptr, 0, &outcome, sizeof outcome, out_len);
  }, &what);
  quiet_control_ = false;
  if (!asked) {
    answer.thrown = what;
    return answer;
  }
  // Taken only when the device wrote exactly one int; otherwise the event's outcome is null.
  if (out_len == static_cast<int>(sizeof outcome)) answer.outcome = outcome;

  Json::Value event;
  event["device"] = s.name;
  event["code"] = code;
  event["address"] = address;
  Json::Value list(Json::arrayValue);
  for (std::uint16_t v : values) list.append(v);
  event["values"] = list;
  event["result"] = answer.result;
  event["outcome"] = answer.outcome ? Json::Value(*answer.outcome) : Json::Value();
  events_.Emit("control", event);
  return answer;
}

LineAnswer LineWorker::Control(Slot& s, int code, const std::string& input) {
  LineAnswer answer;
  // Fixed room for a control's output, whatever the code.
  std::vector<unsigned char> out(kControlOutput);
  int out_len = 0;
  std::string what;
  if (!Contained(s, "control " + std::to_string(code), [&] {
        answer.result = s.device->DeviceIoControl(code, input.empty() ? nullptr : input.data(),
                                                  static_cast<int>(input.size()), out.data(),
                                                  static_cast<int>(out.size()), out_len);
      }, &what)) {
    answer.thrown = what;
    return answer;
  }
  answer.out_len = out_len;
  // The readings object's address stays on the line: its bytes are not handed out.
  if (out_len > 0 && code != kReadingsObjectCode) {
    // The copy is limited to the buffer even when the reported out_len is larger.
    answer.out.assign(reinterpret_cast<const char*>(out.data()), std::min<std::size_t>(out_len, out.size()));
  }
  // The readings object is read here, on the device's line, before anything else can call into the device.
  if (code == kReadingsObjectCode && answer.result == 0 && out_len == static_cast<int>(sizeof(const Json::Value*))) {
    const Json::Value* readings = nullptr;
    std::memcpy(&readings, out.data(), sizeof readings);
    if (readings != nullptr) {
      answer.readings = CompactJson(*readings, kJsonFullPrecision);
    }
  }
  // A control code that issued a request (a register write) has it exchanged now.
  if (HasParked(s.device) && !Contained(s, "process", [&] { s.device->process(); }, &what)) answer.thrown = what;
  return answer;
}

// ---- The worker's thread

void LineWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts at most once, and never after the worker has finished.
  if (running_ || finished_.load()) return;
  running_ = true;
  thread_ = std::thread(&LineWorker::Run, this);
}

void LineWorker::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Wakes the thread outside the lock, in case it is waiting in poll().
  Wake();
}

void LineWorker::Wake() {
  const std::uint64_t one = 1;
  // Retried on EINTR only. Each write adds to the eventfd counter.
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A relative wait in poll(2): no lock is held while waiting, a step of the wall clock does not matter, and
// a clock sped up for a test (libfaketime) reaches it.
void LineWorker::WaitForWake(Clock::duration left) {
  // One millisecond is added so truncation cannot end the wait just before the due time; for
  // example, 2.4 ms left gives 3 ms. The wait is capped at a second, so the caller rechecks at
  // least that often.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  pollfd p{wake_fd_, POLLIN, 0};
  heartbeat_.Waiting(true);
  if (poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000))) > 0) {
    std::uint64_t count = 0;
    // Reading resets the eventfd counter, so several wakes are consumed as one.
    while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  heartbeat_.Waiting(false);
}

void LineWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

LineWorker::Ticket LineWorker::Post(LineCommand command) {
  Queued q;
  q.command = std::move(command);
  q.abandoned = std::make_shared<std::atomic<bool>>(false);
  // The ticket shares the abandoned flag with the queued entry. Once the flag is set, the command
  // is answered with an empty answer instead of being performed.
  Ticket ticket{q.answer.get_future(), q.abandoned};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // finished_ is checked under the same lock that AnswerLeftUnperformed holds while setting it.
    // A command is therefore either queued before the final sweep or answered empty here.
    if (!finished_.load()) {
      queue_.push_back(std::move(q));
      Wake();
      return ticket;
    }
  }
  q.answer.set_value(LineAnswer{});
  return ticket;
}

std::optional<LineWorker::Queued> LineWorker::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a stop no more commands are taken; those still queued are answered empty when the thread
  // ends.
  if (stop_ || queue_.empty()) return std::nullopt;
  Queued q = std::move(queue_.front());
  queue_.pop_front();
  return q;
}

void LineWorker::Run() {
  NameThread("vadid-line");
  // A cycle's console text goes out with one write, when its rows and event lines are handed over.
  const ConsoleHold console;
  // Devices with polls ahead wait for a line that did not open at start; commands do not.
  if (awaiting_open_ && schedule_.Next() && !AwaitLine()) {
    Hand();
    AnswerLeftUnperformed();
    heartbeat_.Waiting(true);
    return;
  }
  schedule_.Start(Clock::now());
  for (;;) {
    heartbeat_.Beat();
    PerformQueued();
    const std::optional<std::size_t> due = schedule_.Next();
    // No device has a poll ahead, for example when every poll limit is used up.
    if (!due) break;
    const Woken woken = WaitUntilDue(*due);
    if (woken == Woken::kStop) break;
    // Loops back so the command is performed before the schedule is looked at again.
    if (woken == Woken::kCommand) continue;
    PollDue(*due);
  }
  Hand();
  AnswerLeftUnperformed();
  heartbeat_.Waiting(true);
}

// Commands between exchanges, before the next poll.
void LineWorker::PerformQueued() {
  while (std::optional<Queued> q = Next()) {
    q->answer.set_value(q->abandoned->load() ? LineAnswer{} : Perform(q->command));
  }
}

LineWorker::Woken LineWorker::WaitUntilDue(std::size_t index) {
  for (;;) {
    bool stop = false;
    bool command = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop = stop_;
      command = !queue_.empty();
    }
    if (stop) return Woken::kStop;
    if (command) return Woken::kCommand;
    const Clock::time_point now = Clock::now();
    auto left = schedule_.due(index) - now;
    if (left <= Clock::duration::zero()) return Woken::kDue;
    // What the line holds goes out kHandEvery after its first round, also while the line waits.
    if (holding_) {
      const auto hand_in = held_since_ + kHandEvery - now;
      if (hand_in <= Clock::duration::zero()) {
        Hand();
        continue;
      }
      left = std::min(left, hand_in);
    }
    WaitForWake(left);
  }
}

void LineWorker::PollDue(std::size_t index) {
  const Slot& s = *slots_[index];
  // A device whose polls take long (a silent slave waiting out its time-out) does not hold up what the
  // line has done before it.
  if (holding_ && s.last_poll >= kHandEvery) Hand();
  Poll(index);
  if (!holding_) {
    holding_ = true;
    held_since_ = Clock::now();
  }
  // Handed over once the batch holds kHandRows rows, is kHandEvery old, or follows a slow poll.
  if (rows_.size() >= kHandRows || Clock::now() - held_since_ >= kHandEvery || s.last_poll >= kHandEvery) Hand();
}

bool LineWorker::AwaitLine() {
  // The port keeps the back-off; this only looks often enough to catch its next attempt.
  constexpr auto kLook = std::chrono::milliseconds(50);
  for (;;) {
    PerformQueued();
    // Each pass reports the moment the line comes up.
    NoteLineState("");
    if (port_->IsOpen()) return true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      // A command arriving while waiting is performed at once on the next pass.
      if (!queue_.empty()) continue;
    }
    // While the port waits out its own back-off nothing is attempted here. Otherwise an open is
    // tried and counted as a reopen.
    if (!port_->IsWaitingToReopen()) {
      line_counters_.reopens.fetch_add(1, std::memory_order_relaxed);
      std::string error;
      if (port_->Open(&error)) continue;
    }
    WaitForWake(kLook);
  }
}

void LineWorker::AnswerLeftUnperformed() {
  std::deque<Queued> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // finished_ is set together with taking the queue, so Post cannot add to it afterwards.
    finished_ = true;
    left.swap(queue_);
  }
  for (Queued& q : left) q.answer.set_value(LineAnswer{});
}

DeviceTotals LineWorker::totals() const {
  DeviceTotals sum;
  for (const auto& slot : slots_) {
    sum.polls += slot->totals.polls;
    sum.rounds += slot->totals.rounds;
    sum.reports += slot->totals.reports;
    sum.errors += slot->totals.errors;
  }
  return sum;
}

// ---- The devices' calls

bool LineWorker::Park(const ZadeVDevice* device, const ModbusRequest& request) {
  Slot* s = SlotOf(device);
  if (s == nullptr) return false;
  // Park only stores the request; Exchange sends it and clears it.
  s->pending = request;
  return true;
}

bool LineWorker::HasParked(const ZadeVDevice* device) const {
  const Slot* s = SlotOf(device);
  return s != nullptr && s->pending.has_value();
}

ModbusReply LineWorker::Exchange(const ZadeVDevice* device) {
  Slot* s = SlotOf(device);
  ModbusReply reply;
  if (s == nullptr || !s->pending) return reply;
  ModbusRequest request = *s->pending;
  s->pending.reset();
  // Polls and commands alike: whatever goes to a device that backs off is not expected to be answered late.
  request.to_silent_slave = schedule_.backing_off(s->index);
  heartbeat_.Beat();
  // A closed port that is not waiting out its back-off is counted as a reopen when the exchange is
  // attempted.
  if (!port_->IsOpen() && !port_->IsWaitingToReopen()) line_counters_.reopens.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point start = Clock::now();
  reply = port_->Transact(s->slave, s->timeout_ms, request);
  CountExchange(std::chrono::duration<double>(Clock::now() - start).count());
  if (reply.ok) {
    s->answered = true;
  } else {
    Fail(*s, request.Describe() + " failed: " + reply.error);
  }
  // The line state is updated after every exchange, with the reply's error as the reason when the
  // line is down.
  NoteLineState(reply.error);
  return reply;
}

void LineWorker::CountExchange(double seconds) {
  std::size_t bucket = 0;
  while (bucket + 1 < LineCounters::kBuckets && seconds > LineCounters::kBounds[bucket]) ++bucket;
  line_counters_.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  line_counters_.duration_us.fetch_add(static_cast<long long>(seconds * 1e6), std::memory_order_relaxed);
  line_counters_.exchanges.fetch_add(1, std::memory_order_relaxed);
}

void LineWorker::OnRecord(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length,
                          bool delayed) {
  Slot* s = SlotOf(device);
  if (s == nullptr) return;
  s->recorded = true;
  s->data_type = data_type;
  // Rounds within the same second reuse the cached time text.
  s->last_record = TimeTextOf(UpdateTime(*device));
  EventSink::Line(events_, "record")
      .Text("device", s->name)
      .Int("dataId", device->DataId())
      .Int("dataType", data_type)
      .Int("round", s->totals.polls)
      .Bool("delayed", delayed)
      .Text("hex", data != nullptr ? Hex(data, length) : "")
      .Emit();
}

bool LineWorker::OnThresholdCheck(ZadeVDevice* device, const std::string& id, const std::string& name, float value,
                                  int kind) {
  Slot* s = SlotOf(device);
  if (s == nullptr) return false;
  EventSink::Line(events_, "threshold_check")
      .Text("device", s->name)
      .Text("signalId", id)
      .Text("name", name)
      .Real("value", value)
      .Int("kind", kind)
      .Emit();
  // The steady clock times the rule's delay, while wall time gives the text of when an alarm was
  // raised.
  const AlarmCheck check{s->name, id, name, value, Clock::now(), std::time(nullptr)};
  const bool in_alarm = s->alarms.Check(check, alarm_events_);
  EmitAlarms(*s);
  // Returns to the plug-in whether either of the id's limits is in alarm.
  return in_alarm;
}

void LineWorker::EmitAlarms(Slot& s) {
  for (AlarmEvent& change : alarm_events_) {
    EventSink::Line line(events_, change.raised ? "alarm" : "alarm_clear");
    line.Text("device", s.name)
        .Text("signalId", change.alarm.signal_id)
        .Text("name", change.alarm.name)
        .Text("kind", change.alarm.kind);
    // A clear for a rule that is gone has no value.
    if (!std::isnan(change.value)) line.Real("value", change.value);
    line.Real("limit", change.alarm.limit).Int("level", change.alarm.level).Emit();
    // Kept for the writer alongside the line, so the stored alarms follow the events.
    alarms_.push_back(AlarmChange{change.raised, std::move(change.alarm)});
  }
  alarm_events_.clear();
}

void LineWorker::OnBatchCheck(ZadeVDevice* device, std::size_t rules) {
  Slot* s = SlotOf(device);
  if (s == nullptr || rules == 0) return;
  EventSink::Line(events_, "threshold_batch").Text("device", s->name).Int("rules", static_cast<long long>(rules)).Emit();
}

void LineWorker::OnAOReport(ZadeVDevice* device, const std::string& signal_id, float value) {
  Slot* s = SlotOf(device);
  if (s == nullptr) return;
  ++s->totals.reports;
  s->counters.reports.fetch_add(1, std::memory_order_relaxed);
  EventSink::Line(events_, "ao_report").Text("device", s->name).Text("signalId", signal_id).Real("value", value).Emit();
}

int LineWorker::OnHistory(ZadeVDevice* device, const unsigned char* data, unsigned int length) {
  Slot* s = SlotOf(device);
  // -1 for a device not on this line. The row takes the data type of the device's last record.
  if (s == nullptr) return -1;
  LineOutput::Row r;
  r.row.device = s->name;
  r.row.data_id = device->DataId();
  r.row.data_type = s->data_type;
  r.row.time = TimeTextOf(UpdateTime(*device));
  r.row.flag = ThresholdFlag(*device);
  if (data != nullptr) r.row.record.assign(data, data + length);
  r.line = name_;
  // The poll count ties the row to the round number carried by the same poll's event lines.
  r.round = s->totals.polls;
  rows_.push_back(std::move(r));
  return 0;
}

void LineWorker::OnControl(ZadeVDevice* device, int code, const void* in, int in_len, int result) {
  Slot* s = SlotOf(device);
  // The outcome query that Write makes emits no line of its own.
  if (s == nullptr || quiet_control_) return;
  Json::Value event;
  event["device"] = s->name;
  event["code"] = code;
  event["input"] = in != nullptr && in_len > 0 ? Hex(static_cast<const unsigned char*>(in), static_cast<unsigned>(in_len)) : "";
  event["result"] = result;
  events_.Emit("control", event);
}
