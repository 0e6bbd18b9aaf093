/*
 * Reads an MQTT command's topic and JSON payload into a CommandMessage, throwing ApiInputError
 * with the reply's text at the first rule broken. The topic must split into exactly four levels.
 * The payload is parsed strictly and its "id" is handed out before the other keys are checked.
 * Only "id", "expires" and the kind's own payload key are allowed. An "expires" string goes
 * through ParseUtcMillis, which checks the text's shape character by character and counts days
 * with DaysFromCivil.
 */
#include "uplink/command_message.h"

#include <cmath>
#include <memory>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "common/json_text.h"

namespace {

// Every "/" splits, so empty levels are kept: "a//b" gives three parts, "a/" gives "a" and "", and
// an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('/', at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, value);
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that a leap day falls at a year's end. Example: 1970-01-02
  // gives y 1969, era 4, yoe 369, doy 307, doe 135081, and 4*146097+135081-719468 = 1.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t Expires(const Json::Value& v) {
  if (v.isString()) return ParseUtcMillis(v.asString());
  // Whole milliseconds within what a double holds exactly.
  if (v.isNumeric() && !v.isBool()) {
    const double ms = v.asDouble();
    // The bound is 2^53; a fractional, negative, infinite or NaN value falls through to the error.
    if (std::isfinite(ms) && ms >= 0 && ms <= 9007199254740992.0 && std::floor(ms) == ms) {
      return static_cast<std::int64_t>(ms);
    }
  }
  throw ApiInputError("\"expires\" must be epoch milliseconds or a UTC time \"YYYY-MM-DDTHH:MM:SSZ\"");
}

}  // namespace

std::int64_t ParseUtcMillis(const std::string& text) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
  const std::size_t base = sizeof kShape - 1;
  const ApiInputError bad("\"expires\" must be epoch milliseconds or a UTC time \"YYYY-MM-DDTHH:MM:SSZ\"");
  // The text needs at least the 19 fixed characters plus "Z". Each 'd' in kShape takes one ASCII
  // digit, and every other character must match exactly.
  if (text.size() < base + 1 || text.back() != 'Z') throw bad;
  for (std::size_t i = 0; i < base; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) throw bad;
  }
  // An optional fraction: "." and 1 to 3 digits.
  int ms = 0;
  // These are the characters between the seconds and the "Z": 0, or 2 to 4 for "." and one to
  // three digits. Example: "1970-01-02T00:00:01.5Z" has 2, so ".5" adds 5*100 = 500 ms.
  const std::size_t fraction = text.size() - 1 - base;
  if (fraction > 0) {
    if (fraction < 2 || fraction > 4 || text[base] != '.') throw bad;
    int scale = 100;
    for (std::size_t i = base + 1; i < text.size() - 1; ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') throw bad;
      ms += (text[i] - '0') * scale;
    }
  }
  const auto field = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Before the epoch nothing is still to come.
  if (year < 1970 || month < 1 || month > 12) throw bad;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) throw bad;
  if (hour > 23 || minute > 59 || second > 59) throw bad;
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Example continued: DaysFromCivil gives 1, so the result is 86400000 + 1000 + 500 = 86401500.
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// Checks run in this order: topic, payload size, JSON, id, keys, expires, payload value.
CommandMessage ParseCommandMessage(const std::string& rest, const std::string& payload, std::string* id) {
  CommandMessage m;
  const std::vector<std::string> parts = Split(rest);
  if (parts.size() != 4 || parts[0].empty() || parts[1] != "cmd" || (parts[2] != "registers" && parts[2] != "control")) {
    throw ApiInputError("no such command topic (DEVICE/cmd/registers/ADDR or DEVICE/cmd/control/CODE)");
  }
  m.device = parts[0];
  m.kind = parts[2] == "registers" ? CommandMessage::Kind::kRegisters : CommandMessage::Kind::kControl;
  m.target = parts[3];
  if (payload.size() > kCommandMaxPayload) throw ApiInputError("payload too large (at most 65536 bytes)");

  Json::Value root;
  if (!ParseStrictJson(payload, 100, &root) || !root.isObject()) throw ApiInputError("the payload must be a JSON object");
  const Json::Value& given_id = root["id"];
  if (!given_id.isString() || given_id.asString().empty() || given_id.asString().size() > kCommandMaxId) {
    throw ApiInputError("\"id\" must be a string of 1 to 200 bytes");
  }
  m.id = given_id.asString();
  *id = m.id;
  const char* payload_key = m.kind == CommandMessage::Kind::kRegisters ? "values" : "input";
  // getMemberNames lists only the keys present, so an absent "expires" or payload key passes here,
  // while "values" on a control topic is refused.
  for (const std::string& key : root.getMemberNames()) {
    if (key != "id" && key != "expires" && key != payload_key) {
      throw ApiInputError("unknown key \"" + key + "\" (id, " + payload_key + ", expires)");
    }
  }
  if (root.isMember("expires")) m.expires_ms = Expires(root["expires"]);
  const Json::Value& value = root[payload_key];
  // An absent control "input" leaves body empty. A string input is taken as its bytes, and any
  // other JSON is stored compacted.
  if (m.kind == CommandMessage::Kind::kRegisters) {
    if (!value.isArray()) throw ApiInputError("\"values\" must be an array of register values");
    m.body = Compact(value);
  } else if (value.isString()) {
    m.body = value.asString();
  } else if (!value.isNull()) {
    m.body = Compact(value);
  }
  return m;
}
