#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

// The events the host's consumers tell apart; kOther for the rest.
enum class EventKind : unsigned char {
  kOther,
  kRecord,
  kReadings,
  kAoReport,
  kAlarm,
  kAlarmClear,
  kError,
  kControl,
  kThresholdCheck,
  kThresholdBatch,
  kUpstream,
};
EventKind KindOfEvent(std::string_view event);
// The event's name; empty for kOther.
std::string_view EventName(EventKind kind);
// The events that also go to the broker.
bool GoesUpstream(EventKind kind);

// Whole event lines with what their writer knew of them, so that consumers need not read the text back:
// each line's kind and place, and for a line built with EventSink::Line the place of each member's value.
struct EventLines {
  struct Member {
    const char* name;  // a literal
    std::size_t begin;  // of the value's text in text
    std::size_t end;
  };
  struct Line {
    EventKind kind = EventKind::kOther;
    std::size_t begin = 0;  // in text
    std::size_t end = 0;    // before the line end
    std::size_t members_begin = 0;  // in members; none for a line written from a Json::Value
    std::size_t members_end = 0;
  };
  std::string text;
  std::vector<Line> lines;
  std::vector<Member> members;

  bool empty() const { return text.empty(); }
  std::size_t size() const { return text.size(); }
  void clear();
  // Appends the other's lines after these.
  void Append(const EventLines& other);
  std::string_view TextOf(const Line& line) const { return std::string_view(text).substr(line.begin, line.end - line.begin); }
  // The text of a member's value as it stands in the line; false when the line has no such member on
  // record.
  bool Value(const Line& line, std::string_view name, std::string_view* value) const;
};

// Machine-readable output: one JSON object per line, its "event" member first, then the rest in the order
// jsoncpp writes an object's members (by the bytes of their names). Lines are gathered; Take hands them
// over, or Flush writes them to the sink's file with one write. A sink is used by one thread.
class EventSink {
 public:
  // One line, built without a Json::Value: for the events of every round, where building and writing a
  // Json::Value costs far more than the device's own work. The members come out exactly as Emit would
  // write them for the same members given as a Json::Value. At most kMaxMembers; the event's and the
  // members' names are literals that need no escapes (letters, digits, '_'), each name once. One line of
  // a sink is built at a time.
  class Line {
   public:
    static constexpr std::size_t kMaxMembers = 8;
    Line(EventSink& sink, const char* event);
    Line& Text(const char* name, const std::string& value);
    Line& Int(const char* name, long long value);
    Line& Real(const char* name, double value);
    Line& Bool(const char* name, bool value);
    // A value as Render wrote it.
    Line& Rendered(const char* name, const std::string& json);
    // Adds "time" and hands the line over.
    void Emit();

   private:
    struct Member {
      const char* name;
      std::size_t name_size;
      std::size_t begin;  // of the value's text in values_
      std::size_t end;
    };
    Line& Add(const char* name, std::size_t begin);

    EventSink& sink_;
    const char* event_;
    std::string& values_;  // the sink's, kept from line to line
    Member members_[kMaxMembers + 1];  // and "time"
    std::size_t count_ = 0;
  };

  // fd: where Flush writes; -1 for a sink whose lines are taken.
  explicit EventSink(int fd = -1);
  // Flushes what is left.
  ~EventSink();
  // Adds "time" (local, with milliseconds) and gathers the line.
  void Emit(const std::string& event, Json::Value members);
  // Writes the lines gathered so far. Output errors are not the device's business: a closed pipe ends the
  // process the usual way (SIGPIPE).
  void Flush();
  // The lines gathered so far, whole; the sink keeps none of them.
  EventLines Take();
  bool empty() const { return pending_.empty(); }
  // The length of the lines gathered so far.
  std::size_t size() const { return pending_.size(); }
  long emitted(const std::string& event) const;
  // The value as it stands in a line; valid until the next call.
  const std::string& Render(const Json::Value& value);
  // The same text, for an object of plain members (a device's readings) written without the stream
  // writer; anything else goes through Render. Valid until the next call.
  const std::string& RenderObject(const Json::Value& value);

 private:
  // The text as the writer quotes it.
  void AppendQuoted(std::string& out, const char* text, std::size_t length);
  void AppendTime(std::string& out);
  long& Counter(const char* event);
  void Count(const char* event);
  // The texts of recent numbers, by their bits: a device's readings repeat within a second.
  void AppendRealRecent(std::string& out, double value);
  struct RealText {
    std::uint64_t bits = 0;
    bool used = false;
    unsigned char size = 0;
    char text[31];
  };
  RealText reals_[16];
  struct Literal {
    const char* event;
    long* count;  // in counts_, whose nodes stay put
    EventKind kind;
  };
  // Counts a line of the event and tells its kind.
  EventKind CountLiteral(const char* event);
  static constexpr std::size_t kLiterals = 16;
  Literal literals_[kLiterals];
  std::size_t literals_size_ = 0;

  int fd_;
  std::unique_ptr<Json::StreamWriter> writer_;
  std::ostringstream text_;
  std::string rendered_;
  std::string object_;
  EventLines pending_;  // whole lines, not yet written
  std::string line_values_;
  std::map<std::string, long, std::less<>> counts_;
  std::time_t stamp_second_ = 0;  // and its local time in stamp_, "YYYY-MM-DDTHH:MM:SS"
  char stamp_[64];
};

// A number as the event lines' writer puts it: seven significant digits.
void AppendReal(std::string& out, double value);
