/*
 * Checks the text of request inputs (register addresses, control codes, register-write bodies and
 * history query parameters) and turns each into a typed value, or throws ApiInputError with the
 * message a client is shown. Numbers go through Whole, which accepts only plain decimal within a
 * range. History times go through LocalTime, which accepts a prefix of one fixed date-time shape.
 * Named makes a parameter name fit to quote back in a refusal. The functions keep no state between
 * calls, so they can be called in any order.
 */
#include "api/api_input.h"

#include <memory>
#include <optional>
#include <set>

#include <json/reader.h>
#include <json/value.h>

#include "common/json_text.h"
#include "framework/sp_modbus.h"

namespace {

// A whole number in [low, high] written in plain decimal (an optional minus, then digits), or nothing.
// Digits are summed with the bound in view, so no length of text overflows.
std::optional<long long> Whole(const std::string& text, long long low, long long high) {
  // Example for [-5, 5] with "-12": limit is 5, the sum reaches 12 at the second digit and is
  // refused. Leading zeros pass, so "007" gives 7 and "-0" gives 0.
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t first = negative ? 1 : 0;
  // An empty text or a lone minus has no digits and is refused.
  if (text.size() == first) return std::nullopt;
  const long long limit = negative ? -low : high;  // low > LLONG_MIN: callers pass int ranges
  long long value = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > limit) return std::nullopt;
  }
  value = negative ? -value : value;
  // The limit bounds only the magnitude; this checks the signed value against the range, e.g. "-3"
  // is refused when low is 0.
  if (value < low || value > high) return std::nullopt;
  return value;
}

// "YYYY[-MM[-DD[(T| )HH[:MM[:SS]]]]]" with each field in its range; the T becomes a space, as the history
// stores times.
std::optional<std::string> LocalTime(std::string text) {
  // Each 'd' position must hold a digit and every other position must match exactly; the allowed
  // lengths end exactly where a field ends.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  const std::size_t full = sizeof kShape - 1;
  if (text.size() > full) return std::nullopt;
  // Whole fields only: 4, 7, 10, 13, 16 or 19 characters.
  if (text.size() != 4 && text.size() != 7 && text.size() != 10 && text.size() != 13 && text.size() != 16 &&
      text.size() != 19) {
    return std::nullopt;
  }
  // Turned before the shape check, whose position 10 expects a space.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const int year = field(0, 4);
  if (text.size() >= 7) {
    const int month = field(5, 2);
    if (month < 1 || month > 12) return std::nullopt;
    if (text.size() >= 10) {
      static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Gregorian leap years: 2024-02-29 passes, 1900-02-29 is refused because 1900 is divisible
      // by 100 but not by 400.
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
      const int day = field(8, 2);
      if (day < 1 || day > days) return std::nullopt;
    }
  }
  // Hours, minutes and seconds are bounded only from above; the shape check already made every
  // field non-negative.
  if (text.size() >= 13 && field(11, 2) > 23) return std::nullopt;
  if (text.size() >= 16 && field(14, 2) > 59) return std::nullopt;
  if (text.size() >= 19 && field(17, 2) > 59) return std::nullopt;
  return text;
}

// A parameter's name as an answer repeats it: printable ASCII, cut short, since anything may come in.
std::string Named(const std::string& name) {
  std::string shown = "\"";
  // Bytes outside ' '..'~' show as '?', and a name over 40 characters keeps its first 40 followed
  // by "...".
  for (std::size_t i = 0; i < name.size() && i < 40; ++i) shown += name[i] >= ' ' && name[i] <= '~' ? name[i] : '?';
  return shown + (name.size() > 40 ? "...\"" : "\"");
}

}  // namespace

int ParseRegisterAddress(const std::string& text) {
  const std::optional<long long> address = Whole(text, 0, 65535);
  if (!address) throw ApiInputError("the register address must be a whole number from 0 to 65535");
  return static_cast<int>(*address);
}

int ParseControlCode(const std::string& text) {
  const std::optional<long long> code = Whole(text, -2147483648LL, 2147483647LL);
  if (!code) throw ApiInputError("the control code must be a whole number from -2147483648 to 2147483647");
  return static_cast<int>(*code);
}

std::vector<std::uint16_t> ParseRegisterValues(const std::string& body, int address) {
  Json::Value values;
  // Anything other than a JSON array, such as an object or a bare number, gets the same refusal.
  if (!ParseStrictJson(body, 10, &values) || !values.isArray()) throw ApiInputError("the body must be a JSON array of register values");
  if (values.empty() || values.size() > static_cast<Json::ArrayIndex>(SPModbus::kMaxWriteRegisters)) {
    throw ApiInputError("write 1 to " + std::to_string(SPModbus::kMaxWriteRegisters) + " values at a time");
  }
  std::vector<std::uint16_t> out;
  for (const Json::Value& v : values) {
    // Asked as unsigned first: a number past the signed range (18446744073709551615, 1e19) is integral to
    // jsoncpp, and asking it for an Int64 throws.
    const bool fits = v.isIntegral() && v.isUInt() && v.asUInt() <= 65535;
    if (!fits) throw ApiInputError("every value must be a whole number from 0 to 65535");
    out.push_back(static_cast<std::uint16_t>(v.asUInt()));
  }
  // Summed as long long; e.g. address 65530 with 6 values ends on 65535 and passes, while 7 values
  // are refused.
  if (static_cast<long long>(address) + static_cast<long long>(out.size()) > 65536) {
    throw ApiInputError("the write runs past register 65535");
  }
  return out;
}

HistoryParams ParseHistoryParams(const ApiParams& params) {
  static const std::set<std::string> kKnown = {"from", "to", "limit"};
  for (const auto& p : params) {
    // Every name must be known and given once; because a multimap keeps repeats, "limit=5&limit=6"
    // is refused here rather than one value silently winning.
    if (kKnown.count(p.first) == 0) {
      throw ApiInputError("unknown query parameter " + Named(p.first) + " (the history takes from, to and limit)");
    }
    if (params.count(p.first) > 1) throw ApiInputError(Named(p.first) + " is given more than once");
  }
  HistoryParams out;
  for (const char* key : {"from", "to"}) {
    const auto given = params.find(key);
    // An empty from or to leaves that bound empty, meaning no bound.
    if (given == params.end() || given->second.empty()) continue;
    const std::optional<std::string> time = LocalTime(given->second);
    if (!time) {
      throw ApiInputError(std::string("\"") + key +
                          "\" must be a local time such as 2026-12-11T14:01:13, or its beginning, each field in its range");
    }
    (key[0] == 'f' ? out.from : out.to) = *time;
  }
  const auto limit = params.find("limit");
  if (limit != params.end()) {
    // Unlike from and to, an empty limit is refused, since Whole rejects empty text; a parsed
    // limit is therefore never 0, which stays the marker for the history's default.
    const std::optional<long long> n = Whole(limit->second, 1, kApiMaxHistoryRows);
    if (!n) throw ApiInputError("\"limit\" must be a whole number from 1 to " + std::to_string(kApiMaxHistoryRows));
    out.limit = static_cast<int>(*n);
  }
  return out;
}

void ExpectNoParams(const ApiParams& params) {
  // The multimap is ordered by name, so the alphabetically first parameter is the one named.
  if (!params.empty()) throw ApiInputError("unknown query parameter " + Named(params.begin()->first) + " (this path takes none)");
}
