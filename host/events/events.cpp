/*
 * Builds the host's event lines, one JSON object per line with "event" first and a local "time"
 * added, and gathers them in an EventLines that records each line's kind and span. Emit renders a
 * Json::Value through jsoncpp. EventSink::Line builds the same text from formatted pieces in one
 * buffer the sink reuses, sorts the names as the writer does, and records the span of each
 * member's value. Formatting is cached: the timestamp once a second, and recent numbers by their
 * bits. Counts are kept per event name, and a literal's counter is found by its pointer. Lines
 * wait until Take hands them over or Flush writes them.
 */
#include "events/events.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <json/writer.h>

#include "common/console.h"
#include "common/json_text.h"

namespace {

// Readings and bands are floats: seven significant digits is all they hold.
constexpr unsigned kPrecision = kJsonPrecision;

// A wall-clock instant split into whole seconds, for FormatSecond, and the millisecond within that
// second.
struct Now {
  std::time_t seconds;
  long ms;
};

Now TakeNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The remainder keeps only the milliseconds within the second: 1234567 ms since the epoch gives
  // 567.
  return {std::chrono::system_clock::to_time_t(now), static_cast<long>(ms % 1000)};
}

void FormatSecond(std::time_t seconds, char (&text)[64]) {
  std::tm local{};
  localtime_r(&seconds, &local);
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The writer leaves a text as it is unless it holds one of these; then it escapes them.
bool NeedsEscapes(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Control bytes, the double quote and the backslash are the only bytes that send a text to
    // Render; bytes from 0x80 up do not.
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// Indexed by EventKind, so the order must match the enum's; entry 0 is empty because kOther has no
// name of its own.
constexpr std::string_view kKindNames[] = {"",      "record",  "readings",        "ao_report",       "alarm",   "alarm_clear",
                                           "error", "control", "threshold_check", "threshold_batch", "upstream"};

}  // namespace

EventKind KindOfEvent(std::string_view event) {
  // The scan starts at 1, so no name matches entry 0, not even the empty one; an unknown or empty
  // name falls through to kOther.
  for (std::size_t i = 1; i < sizeof kKindNames / sizeof kKindNames[0]; ++i) {
    if (kKindNames[i] == event) return static_cast<EventKind>(i);
  }
  return EventKind::kOther;
}

std::string_view EventName(EventKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < sizeof kKindNames / sizeof kKindNames[0] ? kKindNames[i] : std::string_view();
}

bool GoesUpstream(EventKind kind) {
  switch (kind) {
    case EventKind::kRecord:
    case EventKind::kReadings:
    case EventKind::kAoReport:
    case EventKind::kAlarm:
    case EventKind::kAlarmClear:
      return true;
    default:
      return false;
  }
}

void EventLines::clear() {
  text.clear();
  lines.clear();
  members.clear();
}

void EventLines::Append(const EventLines& other) {
  if (text.empty() && lines.empty() && members.empty()) {
    *this = other;
    return;
  }
  // Offsets of the other's lines and members are shifted by where its text and members land. With
  // 10 bytes and 3 members here, another line spanning 0..20 with members 0..2 becomes 10..30 with
  // members 3..5.
  const std::size_t at = text.size();
  const std::size_t first_member = members.size();
  text += other.text;
  // No reserve here: appending many outputs one by one must grow the vectors geometrically, not by each
  // output's size (that copies them all again on every append).
  for (Line l : other.lines) {
    l.begin += at;
    l.end += at;
    l.members_begin += first_member;
    l.members_end += first_member;
    lines.push_back(l);
  }
  for (Member m : other.members) {
    m.begin += at;
    m.end += at;
    members.push_back(m);
  }
}

bool EventLines::Value(const Line& line, std::string_view name, std::string_view* value) const {
  // The bound on members.size() keeps a member range that runs past the table from reading out of
  // it; the first member with the name wins.
  for (std::size_t i = line.members_begin; i < line.members_end && i < members.size(); ++i) {
    if (name == members[i].name) {
      *value = std::string_view(text).substr(members[i].begin, members[i].end - members[i].begin);
      return true;
    }
  }
  return false;
}

EventSink::EventSink(int fd) : fd_(fd) {
  writer_ = CompactJsonWriter(kJsonPrecision);
  // stamp_ starts out formatted for stamp_second_ (0), so it holds a whole stamp before AppendTime
  // first replaces it.
  FormatSecond(stamp_second_, stamp_);
}

EventSink::~EventSink() { Flush(); }

const std::string& EventSink::Render(const Json::Value& value) {
  // Emptying the stream first lets one ostringstream serve every call. The returned reference is
  // to rendered_, so the next Render overwrites it.
  text_.str("");
  writer_->write(value, &text_);
  rendered_ = text_.str();
  return rendered_;
}

namespace {

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char text[24];
  out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

bool HasComments(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
         value.hasComment(Json::commentAfter);
}

}  // namespace

const std::string& EventSink::RenderObject(const Json::Value& value) {
  // Whatever the hand path cannot write identically falls back to Render on the whole value: a
  // non-object, a comment on the object or a member, and a nested array or object.
  if (!value.isObject() || HasComments(value)) return Render(value);
  std::string& out = object_;
  out.assign(1, '{');
  for (auto member = value.begin(); member != value.end(); ++member) {
    const Json::Value& v = *member;
    if (HasComments(v)) return Render(value);
    if (out.size() > 1) out += ',';
    const char* name_end = nullptr;
    const char* name = member.memberName(&name_end);
    AppendQuoted(out, name, static_cast<std::size_t>(name_end - name));
    out += ':';
    switch (v.type()) {
      case Json::nullValue:
        out += "null";
        break;
      case Json::booleanValue:
        out += v.asBool() ? "true" : "false";
        break;
      case Json::intValue:
        AppendInteger(out, v.asLargestInt());
        break;
      case Json::uintValue:
        AppendInteger(out, v.asLargestUInt());
        break;
      case Json::realValue:
        AppendReal(out, v.asDouble());
        break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        v.getString(&begin, &end);
        AppendQuoted(out, begin, static_cast<std::size_t>(end - begin));
        break;
      }
      default:  // arrays and objects inside
        return Render(value);
    }
  }
  out += '}';
  return out;
}

void EventSink::AppendQuoted(std::string& out, const char* text, std::size_t length) {
  // A text that needs escapes goes to Render as a JSON string, so its escaping is jsoncpp's own;
  // any other text is simply put in quotes.
  if (NeedsEscapes(text, length)) {
    out += Render(Json::Value(text, text + length));
    return;
  }
  out += '"';
  out.append(text, length);
  out += '"';
}

// Local time, "YYYY-MM-DDTHH:MM:SS.mmm"; the date and time of day are worked out once a second.
void EventSink::AppendTime(std::string& out) {
  const Now now = TakeNow();
  if (now.seconds != stamp_second_) {
    FormatSecond(now.seconds, stamp_);
    stamp_second_ = now.seconds;
  }
  out += stamp_;
  // For times from 1970 on, ms is 0..999 and its three digits are written by hand: 7 gives ".007",
  // 345 gives ".345".
  if (now.ms >= 0) {
    const char ms[] = {'.', static_cast<char>('0' + now.ms / 100), static_cast<char>('0' + now.ms / 10 % 10),
                       static_cast<char>('0' + now.ms % 10)};
    out.append(ms, sizeof ms);
  } else {  // before 1970
    char ms[16];
    std::snprintf(ms, sizeof ms, ".%03ld", now.ms);
    out += ms;
  }
}

long& EventSink::Counter(const char* event) {
  auto found = counts_.find(event);
  // The std::less<> map finds by the C string without building a std::string; one is built only
  // the first time an event is counted.
  if (found == counts_.end()) found = counts_.emplace(event, 0).first;
  return found->second;
}

void EventSink::Count(const char* event) { ++Counter(event); }

void EventSink::Emit(const std::string& event, Json::Value members) {
  std::string time;
  AppendTime(time);
  // A "time" the caller passed in members is overwritten.
  members["time"] = time;
  std::string line = "{\"event\":" + Render(Json::Value(event));
  const std::string& rest = Render(members);
  // Render(members) gives "{...}", and dropping its "{" splices the members after the event so
  // that "event" stays first: {"event":"x"} with {"a":1,"time":"t"} makes
  // {"event":"x","a":1,"time":"t"}.
  line += rest.size() > 2 ? "," + rest.substr(1) : "}";
  EventLines::Line placed;
  placed.kind = KindOfEvent(event);
  // The span is taken before the newline is added, so end excludes it; this path records no member
  // spans.
  placed.begin = pending_.text.size();
  placed.end = placed.begin + line.size();
  placed.members_begin = placed.members_end = pending_.members.size();
  line += "\n";
  pending_.text += line;
  pending_.lines.push_back(placed);
  Count(event.c_str());
}

EventLines EventSink::Take() {
  EventLines lines;
  std::swap(lines, pending_);
  return lines;
}

void EventSink::Flush() {
  if (fd_ >= 0) WriteAll(fd_, pending_.text.data(), pending_.text.size());
  // Cleared whether or not fd_ is set, so a sink with fd -1 throws away what was not taken.
  pending_.clear();
}

long EventSink::emitted(const std::string& event) const {
  const auto found = counts_.find(event);
  return found == counts_.end() ? 0 : found->second;
}

EventSink::Line::Line(EventSink& sink, const char* event) : sink_(sink), event_(event), values_(sink.line_values_) {
  // values_ is the sink's own buffer, reused from line to line. Clearing it here is why only one
  // Line of a sink may be under construction at a time.
  values_.clear();
}

EventSink::Line& EventSink::Line::Add(const char* name, std::size_t begin) {
  // Stopping at kMaxMembers keeps the last slot of members_ free for the "time" that Emit adds.
  if (count_ == kMaxMembers) throw std::logic_error(std::string("too many members in a \"") + event_ + "\" event");
  members_[count_++] = Member{name, std::strlen(name), begin, values_.size()};
  return *this;
}

EventSink::Line& EventSink::Line::Text(const char* name, const std::string& value) {
  const std::size_t begin = values_.size();
  sink_.AppendQuoted(values_, value.data(), value.size());
  return Add(name, begin);
}

EventSink::Line& EventSink::Line::Int(const char* name, long long value) {
  const std::size_t begin = values_.size();
  AppendInteger(values_, value);
  return Add(name, begin);
}

EventSink::Line& EventSink::Line::Real(const char* name, double value) {
  const std::size_t begin = values_.size();
  sink_.AppendRealRecent(values_, value);
  return Add(name, begin);
}

void EventSink::AppendRealRecent(std::string& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // The fold mixes high bits (sign, exponent) with low ones to pick one of the 16 slots. A
  // collision only replaces the slot's text, and the number is formatted again.
  RealText& slot = reals_[(bits ^ bits >> 17 ^ bits >> 41) % (sizeof reals_ / sizeof reals_[0])];
  if (!slot.used || slot.bits != bits) {
    std::string text;
    AppendReal(text, value);
    // A text longer than a slot's 31 bytes is written without being cached.
    if (text.size() > sizeof slot.text) {
      out += text;
      return;
    }
    slot.used = true;
    slot.bits = bits;
    slot.size = static_cast<unsigned char>(text.size());
    std::memcpy(slot.text, text.data(), text.size());
  }
  out.append(slot.text, slot.size);
}

EventSink::Line& EventSink::Line::Bool(const char* name, bool value) {
  const std::size_t begin = values_.size();
  values_ += value ? "true" : "false";
  return Add(name, begin);
}

EventSink::Line& EventSink::Line::Rendered(const char* name, const std::string& json) {
  const std::size_t begin = values_.size();
  values_ += json;
  return Add(name, begin);
}

void EventSink::Line::Emit() {
  const std::size_t begin = values_.size();
  values_ += '"';
  sink_.AppendTime(values_);
  values_ += '"';
  members_[count_++] = Member{"time", 4, begin, values_.size()};
  // The writer's order: by the bytes of the names.
  const auto before = [](const char* a, const char* b) {
    return a[0] != b[0] ? static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) : std::strcmp(a, b) < 0;
  };
  // Insertion sort over at most kMaxMembers + 1 entries, "time" among them; each name is given
  // once, so no two compare equal.
  for (std::size_t i = 1; i < count_; ++i) {
    const Member m = members_[i];
    std::size_t j = i;
    for (; j > 0 && before(m.name, members_[j - 1].name); --j) members_[j] = members_[j - 1];
    members_[j] = m;
  }
  // The event's and the members' names are plain: nothing in them to escape. The line is put together
  // piece by piece, its length known beforehand; a usual one on the stack, then appended at once.
  static const char kHead[] = "{\"event\":\"";
  const std::size_t event_size = std::strlen(event_);
  // The fixed bytes are the head, the event name, its closing quote and "}\n", and each member
  // adds 4 for its ,\" and \":. Event "x" with "a":1 and a 25-byte time value: 10+1+1+2 = 14, plus
  // 4+1+1, plus 4+4+25, 53 in all.
  std::size_t size = sizeof kHead - 1 + event_size + 1 + 2;
  for (std::size_t i = 0; i < count_; ++i) size += 4 + members_[i].name_size + members_[i].end - members_[i].begin;
  char local[2048];
  EventLines& pending = sink_.pending_;
  std::string& out = pending.text;
  const std::size_t at = out.size();
  // A line too big for the stack buffer is written straight into the pending text, grown by its
  // exact size first. start stays valid because out is not touched again until the line is done.
  if (size > sizeof local) out.resize(at + size);
  char* const start = size > sizeof local ? &out[at] : local;
  char* p = start;
  const auto put = [&p](const char* text, std::size_t length) {
    std::memcpy(p, text, length);
    p += length;
  };
  put(kHead, sizeof kHead - 1);
  put(event_, event_size);
  put("\"", 1);
  EventLines::Line placed;
  placed.members_begin = pending.members.size();
  for (std::size_t i = 0; i < count_; ++i) {
    put(",\"", 2);
    put(members_[i].name, members_[i].name_size);
    put("\":", 2);
    // Value spans are recorded at their final offsets in pending.text, whichever buffer the bytes
    // go to first; a stack-built line is appended at at.
    const std::size_t value_at = at + static_cast<std::size_t>(p - start);
    put(values_.data() + members_[i].begin, members_[i].end - members_[i].begin);
    pending.members.push_back(EventLines::Member{members_[i].name, value_at, at + static_cast<std::size_t>(p - start)});
  }
  put("}\n", 2);
  if (start == local) out.append(local, size);
  placed.kind = sink_.CountLiteral(event_);
  placed.begin = at;
  placed.end = at + size - 1;
  placed.members_end = pending.members.size();
  pending.lines.push_back(placed);
}

// Lines built by hand name their event with a literal: its counter is found by the pointer.
EventKind EventSink::CountLiteral(const char* event) {
  for (std::size_t i = 0; i < literals_size_; ++i) {
    // Pointers are compared, not texts. An equal text at another address takes a slot of its own
    // but shares the map's counter; past kLiterals pointers, counting goes through the map every
    // time.
    if (literals_[i].event == event) {
      ++*literals_[i].count;
      return literals_[i].kind;
    }
  }
  long& count = Counter(event);
  ++count;
  const EventKind kind = KindOfEvent(event);
  if (literals_size_ < kLiterals) literals_[literals_size_++] = Literal{event, &count, kind};
  return kind;
}

// The writer's "%.7g" through printf costs more than the rest of a line; to_chars gives the same digits
// for a precision. Like the writer, a number that reads as an integer gets ".0".
void AppendReal(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // Infinities and NaN go through jsoncpp's own formatting, so their text is the writer's.
    out += Json::valueToString(value, kPrecision, Json::PrecisionType::significantDigits);
    return;
  }
  char text[32];
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, static_cast<int>(kPrecision));
  const std::size_t size = static_cast<std::size_t>(r.ptr - text);
  out.append(text, size);
  // A text with no '.' and no exponent reads as an integer: 100.0 gives "100" and then "100.0",
  // while 1e20 gives "1e+20" and is left as it is.
  if (std::memchr(text, '.', size) == nullptr && std::memchr(text, 'e', size) == nullptr) out += ".0";
}
