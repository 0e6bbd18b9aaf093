#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "common/heartbeat.h"
#include "history/history_writer.h"
#include "lines/alarm_rules.h"
#include "lines/modbus_port.h"
#include "lines/poll_schedule.h"
#include "lines/readings_cache.h"
#include "runtime/host_config.h"
#include "runtime/zade_controller.h"

struct DeviceTotals {
  long polls = 0;
  long rounds = 0;  // polls that completed with a record
  long reports = 0;
  long errors = 0;
};

// Figures of a device and of its line for monitoring, read from any thread while the line works: written
// only by the line's thread, read without a lock.
struct DeviceCounters {
  std::atomic<long> polls{0};
  std::atomic<long> rounds{0};
  std::atomic<long> reports{0};
  std::atomic<long> errors{0};
  // The back-off of a device that does not answer: polls in a row without an answer, and the period it is
  // polled at now (its own, or longer while it backs off).
  std::atomic<long> silent{0};
  std::atomic<long long> period_us{0};
  std::atomic<bool> backing_off{false};
};

struct LineCounters {
  // Upper bounds, in seconds, of the exchange duration histogram's buckets; the last bucket is +Inf.
  static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
  static constexpr std::size_t kBuckets = sizeof kBounds / sizeof kBounds[0] + 1;
  std::atomic<long> buckets[kBuckets] = {};  // not cumulative: each exchange counts in one bucket
  std::atomic<long> exchanges{0};
  std::atomic<long long> duration_us{0};
  std::atomic<long> reopens{0};  // exchanges begun on a lost line whose back-off had run out, and retries
                                 // of a line that did not open at start
  std::atomic<bool> up{false};
};

// A device as a line command describes it, taken on the line's thread.
struct DeviceInfo {
  std::string name;
  std::string line;
  int slave = 0;
  std::uint32_t data_id = 0;
  DeviceTotals totals;
  std::string last_record;  // local time of the last record, "YYYY-MM-DD HH:MM:SS"; empty before the first
  std::string value;        // the device's answer to a value request now
  bool line_up = false;
  int silent = 0;            // polls in a row without an answer
  bool backing_off = false;  // polled less often than its own period for it
  long long period_ms = 0;   // the period it is polled at now
};

// Something asked of one device of a line, performed on the line's thread between exchanges.
struct LineCommand {
  enum class Kind { kDescribe, kReadings, kWrite, kControl };
  Kind kind = Kind::kDescribe;
  std::size_t device = 0;  // index on the line
  int address = 0;         // kWrite
  std::vector<std::uint16_t> values;
  int code = 0;  // kControl
  std::string input;
};

struct LineAnswer {
  bool done = false;  // false: the line stopped before it came to the command
  DeviceInfo info;    // kDescribe
  int result = 0;
  std::optional<int> outcome;  // kWrite: read back with controls::kWriteOutcome
  int out_len = 0;             // kControl; kReadings: the text's length
  std::string out;             // kControl: the output bytes; kReadings: the text
  // kControl of controls::kReadingsObject: the readings read through the pointer, as JSON text
  std::optional<std::string> readings;
  std::optional<std::string> thrown;    // a call into the device threw: the "what" of its "error" event
};

// One line (a serial port or a TCP peer) and the devices on it. Only the line's worker calls into its
// devices and its port: polls, one transaction at a time, each device at its own period, and the
// commands queued for it between them. Every exchange's rows and event lines go to the history writer.
// Devices are added and initialised before the worker starts; the worker destroys them.
class LineWorker : public ZadeController {
 public:
  using Clock = std::chrono::steady_clock;

  // The port MakePort gives for the settings.
  LineWorker(LineSettings settings, HistoryWriter& history);
  // The line over the port given, which settings describe.
  LineWorker(LineSettings settings, HistoryWriter& history, std::unique_ptr<SPPort> port);
  ~LineWorker() override;
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Takes the device, attaches it to the line and runs its InitSetting. polls < 0: no limit. Throws HostError.
  // active: alarms stored as active; the device's are taken up, raised already.
  std::size_t Add(ZadeSPDevice* device, const DeviceConfig& config, Clock::duration interval, long polls,
                  const std::vector<Alarm>& active = {});
  const std::string& name() const { return name_; }
  const LineSettings& settings() const { return settings_; }
  std::size_t size() const { return slots_.size(); }
  const std::string& device_name(std::size_t index) const { return slots_[index]->name; }
  std::uint32_t data_id(std::size_t index) const { return slots_[index]->data_id; }
  bool Open(std::string* error) { return port_->Open(error); }
  // Opens the line before the worker starts. A line that does not open is reported (an "error" event and a
  // line on standard error) and retried by the worker with the port's back-off; its devices are first
  // polled once it opens.
  void OpenAtStart();
  bool up() const { return line_counters_.up.load(std::memory_order_relaxed); }
  // The longest a command can wait for the exchange in flight and take for its own: two exchanges, each
  // with its wait for a late reply.
  Clock::duration CommandBound() const;

  // Used before the worker starts, or by the worker itself.
  LineAnswer Perform(const LineCommand& command);

  // The worker's thread: polls until every device has had its polls, or until RequestStop; the exchange
  // in flight is completed first.
  void Start();
  void RequestStop();
  void Join();
  bool finished() const { return finished_.load(); }
  // The answer comes once the command has been performed, or at once (not done) when the line has
  // stopped. A command given up before the line came to it (Abandon) is skipped.
  struct Ticket {
    std::future<LineAnswer> answer;
    std::shared_ptr<std::atomic<bool>> abandoned;
  };
  Ticket Post(LineCommand command);

  DeviceTotals totals() const;  // after Join
  const DeviceCounters& counters(std::size_t index) const { return slots_[index]->counters; }
  const LineCounters& line_counters() const { return line_counters_; }
  // Beats every turn of the worker's loop and every exchange; waiting while it waits for a poll, a command
  // or the line, and once it has finished.
  const Heartbeat& heartbeat() const { return heartbeat_; }

  // ZadeController: the device's calls, on the worker's thread.
  bool Park(const ZadeVDevice* device, const ModbusRequest& request) override;
  ModbusReply Exchange(const ZadeVDevice* device) override;
  bool HasParked(const ZadeVDevice* device) const override;
  void OnRecord(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length,
                bool delayed) override;
  bool OnThresholdCheck(ZadeVDevice* device, const std::string& id, const std::string& name, float value,
                        int kind) override;
  void OnBatchCheck(ZadeVDevice* device, std::size_t rules) override;
  void OnAOReport(ZadeVDevice* device, const std::string& signal_id, float value) override;
  int OnHistory(ZadeVDevice* device, const unsigned char* data, unsigned int length) override;
  void OnControl(ZadeVDevice* device, int code, const void* in, int in_len, int result) override;

 private:
  struct Slot {
    std::string name;
    std::size_t index = 0;  // on the line, in the schedule
    std::uint32_t data_id = 0;
    ZadeSPDevice* device = nullptr;
    int slave = 1;
    int timeout_ms = 500;
    Clock::duration last_poll{};  // how long the last poll took
    std::optional<ModbusRequest> pending;
    int data_type = 0;  // of the last record handed over, for its history row
    bool recorded = false;
    bool answered = false;  // an exchange of this poll was answered
    DeviceTotals totals;
    DeviceCounters counters;
    std::string last_record;
    ReadingsCache readings;
    AlarmRules alarms;
  };
  struct Queued {
    LineCommand command;
    std::promise<LineAnswer> answer;
    std::shared_ptr<std::atomic<bool>> abandoned;
  };

  // One round of a device; its rows and lines wait for the cycle's hand-over.
  void Poll(std::size_t index);
  // The rows from rows_before on belong to the lines from events_before to now.
  void MarkRounds(std::size_t rows_before, std::size_t events_before);
  Slot* SlotOf(const ZadeVDevice* device) const;
  // exception: for an exception from a call into the device, its "type" and "text".
  void Fail(Slot& slot, const std::string& what, const Json::Value& exception = Json::Value());
  // Runs body, a call into the slot's device. An exception from it ends that call, not the line: the
  // device gets an "error" event, and a request it left parked is dropped so that its next call starts
  // clean. False when it threw; *what is then the event's "what".
  template <typename Call>
  bool Contained(Slot& slot, const std::string& call, Call&& body, std::string* what = nullptr);
  void EmitReadings(Slot& slot);
  // The alarm changes gathered in alarm_events_, as event lines and as changes for the history.
  void EmitAlarms(Slot& slot);
  // Hands the rows and event lines gathered so far to the history writer, and writes the console text
  // of this thread: kHandEvery after the first round it holds (or at kHandRows rows), and after a command.
  void Hand();
  static constexpr Clock::duration kHandEvery = std::chrono::milliseconds(10);
  static constexpr std::size_t kHandRows = 256;
  bool holding_ = false;
  Clock::time_point held_since_{};
  const std::string& TimeTextOf(const boost::posix_time::ptime& t);
  int ReadReadings(Slot& slot, std::string* text);
  LineAnswer Write(Slot& slot, int address, const std::vector<std::uint16_t>& values);
  LineAnswer Control(Slot& slot, int code, const std::string& input);
  // The worker's loop and its steps.
  void Run();
  void PerformQueued();
  enum class Woken { kDue, kCommand, kStop };
  // Waits for the device's poll to fall due, handing over what the line holds on time meanwhile.
  Woken WaitUntilDue(std::size_t index);
  // Polls the device, handing over before a poll that takes long and after the rounds of a while.
  void PollDue(std::size_t index);
  void AnswerLeftUnperformed();
  // Retries a line that did not open at start until it opens (true) or the line is to stop, performing
  // the commands that come meanwhile.
  bool AwaitLine();
  // The line's state after an attempt or exchange: a change goes to standard error, with why when down.
  void NoteLineState(const std::string& why);
  // The device's back-off state in its counters.
  void NoteSchedule(std::size_t index);
  bool awaiting_open_ = false;
  bool state_known_ = false;
  bool reported_up_ = false;
  // The next command, or nothing once a poll is due or the line is to stop.
  std::optional<Queued> Next();
  // One exchange's duration in the line's counters.
  void CountExchange(double seconds);

  std::string name_;
  LineSettings settings_;
  std::unique_ptr<SPPort> port_;
  PollSchedule schedule_;
  HistoryWriter& history_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Slot* current_ = nullptr;  // the device being called into
  EventSink events_;
  std::vector<LineOutput::Row> rows_;
  std::vector<AlarmChange> alarms_;
  bool quiet_control_ = false;  // the host's own outcome query is part of its "control" event
  std::vector<AlarmEvent> alarm_events_;
  ReadingsCache::Scratch readings_scratch_;
  boost::posix_time::ptime time_;  // and its text, of the last row
  std::string time_text_;
  LineCounters line_counters_;
  Heartbeat heartbeat_;

  // The worker waits in poll(2) on an eventfd that commands and stop requests write to.
  void Wake();
  void WaitForWake(Clock::duration left);
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::deque<Queued> queue_;
  bool stop_ = false;
  bool running_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};
