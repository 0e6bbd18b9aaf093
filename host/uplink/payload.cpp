/*
 * Rewrites one JSON object line with a record id, and optionally a delayed flag, spliced in as
 * members; the output is compact, with its members sorted by name. The line is scanned only at its
 * top level: up to kMaxMembers members, names without escapes, and values copied verbatim without
 * checks. A shape it cannot follow, a repeated name or text after the closing brace makes
 * SplicePayload return false, leaving *out untouched.
 */
#include "uplink/payload.h"

#include <charconv>
#include <cstddef>

namespace {

struct Member {
  std::string_view name;  // without its quotes
  std::string_view value;
};

constexpr std::size_t kMaxMembers = 32;

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that starts at text[at] (a quote), past its closing quote; npos if it has none.
std::size_t StringEnd(std::string_view text, std::size_t at, bool* escapes) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // A backslash skips the next character, so an escaped quote does not end the string; *escapes
    // only ever turns true.
    if (text[i] == '\\') {
      *escapes = true;
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at text[at]: a string, an object or array (skipped whole) or a literal
// or number (up to the next separator). Its content is the writer's and is not checked here.
std::size_t ValueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  bool escapes = false;
  if (text[at] == '"') return StringEnd(text, at, &escapes);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i, &escapes);
        if (i == std::string_view::npos) return i;
        // This steps back onto the closing quote so that the loop's ++i resumes right after it;
        // brackets inside strings never count toward depth.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !Space(text[i])) ++i;
  // An empty literal, as at a "," or "}", is no value.
  return i == at ? std::string_view::npos : i;
}

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && Space(text[at])) ++at;
  return at;
}

}  // namespace

bool SplicePayload(std::string_view line, std::int64_t record_id, int delayed, std::string* out) {
  // The two spare slots hold "delayed" and "recordId" when both are new.
  Member members[kMaxMembers + 2];
  std::size_t count = 0;
  std::size_t at = SkipSpace(line, 0);
  if (at >= line.size() || line[at] != '{') return false;
  at = SkipSpace(line, at + 1);
  if (at < line.size() && line[at] == '}') {
    ++at;
  } else {
    for (;;) {
      // A 33rd member is refused, which keeps the spare slots free.
      if (at >= line.size() || line[at] != '"' || count == kMaxMembers) return false;
      bool escapes = false;
      const std::size_t name_end = StringEnd(line, at, &escapes);
      if (name_end == std::string_view::npos || escapes) return false;
      const std::string_view name = line.substr(at + 1, name_end - at - 2);
      at = SkipSpace(line, name_end);
      if (at >= line.size() || line[at] != ':') return false;
      at = SkipSpace(line, at + 1);
      const std::size_t value_end = ValueEnd(line, at);
      if (value_end == std::string_view::npos) return false;
      members[count++] = Member{name, line.substr(at, value_end - at)};
      at = SkipSpace(line, value_end);
      if (at >= line.size()) return false;
      if (line[at] == '}') {
        ++at;
        break;
      }
      if (line[at] != ',') return false;
      at = SkipSpace(line, at + 1);
    }
  }
  if (SkipSpace(line, at) != line.size()) return false;

  // 24 bytes fit any int64 in decimal, which is at most 20 characters with the sign.
  char id_text[24];
  const std::string_view id(id_text,
                            static_cast<std::size_t>(std::to_chars(id_text, id_text + sizeof id_text, record_id).ptr - id_text));
  // Given members replace the line's own of the same name.
  const auto set = [&](std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members[i].name == name) {
        members[i].value = value;
        return;
      }
    }
    members[count++] = Member{name, value};
  };
  // A negative delayed leaves the line's own member as it is. Otherwise the flag can only turn on:
  // delayed 0 on a line with "delayed":true keeps true.
  if (delayed >= 0) {
    bool was = false;
    for (std::size_t i = 0; i < count; ++i) was = was || (members[i].name == "delayed" && members[i].value == "true");
    set("delayed", delayed > 0 || was ? "true" : "false");
  }
  set("recordId", id);
  // This is an insertion sort by the names' bytes. Once sorted, equal names sit next to each
  // other, so a line that repeats a name is refused here.
  for (std::size_t i = 1; i < count; ++i) {
    const Member m = members[i];
    std::size_t j = i;
    for (; j > 0 && m.name < members[j - 1].name; --j) members[j] = members[j - 1];
    if (j > 0 && m.name == members[j - 1].name) return false;
    members[j] = m;
  }
  // Each member needs four more bytes, for two quotes, the colon and a comma, and the braces need
  // two. Example: {"b":1,"a":2} with record 7 becomes {"a":2,"b":1,"recordId":7}.
  std::size_t size = 2;
  for (std::size_t i = 0; i < count; ++i) size += members[i].name.size() + members[i].value.size() + 4;
  out->clear();
  out->reserve(size);
  *out += '{';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) *out += ',';
    *out += '"';
    out->append(members[i].name.data(), members[i].name.size());
    out->append("\":", 2);
    out->append(members[i].value.data(), members[i].value.size());
  }
  *out += '}';
  return true;
}
