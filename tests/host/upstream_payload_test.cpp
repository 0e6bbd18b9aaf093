// The uplink's payload spliced from a stored line: the same members, in the same order, as jsoncpp's
// re-writing gave, numbers aside.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "common/json_text.h"
#include "uplink/payload.h"

namespace {

Json::Value Parse(std::string_view text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) ADD_FAILURE() << errors << text;
  return value;
}

// The payload as the uplink wrote it before: the line read and written again by jsoncpp, with recordId and,
// for a record, delayed.
std::string Rewritten(const std::string& line, std::int64_t record_id, int delayed) {
  Json::Value payload = Parse(line);
  payload["recordId"] = static_cast<Json::Int64>(record_id);
  if (delayed >= 0) payload["delayed"] = delayed > 0 || payload["delayed"].asBool();
  return CompactJson(payload, kJsonFullPrecision);
}

TEST(UpstreamPayload, HasTheBytesOfTheRewrittenLineApartFromNumbersText) {
  struct Case {
    const char* line;
    std::int64_t record_id;
    int delayed;  // -1: not a record
  };
  const Case cases[] = {
      {R"({"event":"record","dataId":1201,"dataType":5156,"delayed":false,"device":"room-1","hex":"B104","round":3,"time":"2026-12-11T14:01:14.120"})", 42, 0},
      {R"({"event":"record","dataId":1201,"dataType":5156,"delayed":true,"device":"room-1","hex":"","round":3,"time":"t"})", 42, 0},
      {R"({"event":"record","dataId":1201,"delayed":false,"device":"room-1","time":"t"})", 9007199254740993, 1},
      {R"({"event":"readings","dataId":1201,"device":"湿度 \"a\" room","readings":{"PM10":40,"湿度":"52,}\"{"},"round":1,"time":"t"})", 1, -1},
      {R"({"event":"alarm_clear","device":"room-1","kind":"high","level":2,"name":"x","signalId":"0416101011","time":"t"})", 7, -1},
      {R"({"event":"ao_report","device":"room-1","nested":[{"a":[1,2]},"]"],"signalId":"s","time":"t"})", 7, -1},
      {R"({"event":"upstream","recordId":3})", 8, -1},
      {R"({})", 5, -1},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(SplicePayload(c.line, c.record_id, c.delayed, &out)) << c.line;
    EXPECT_EQ(out, Rewritten(c.line, c.record_id, c.delayed)) << c.line;
  }
  // Reals keep the line's own seven digits; the values read the same.
  const std::string real = R"({"event":"ao_report","device":"room-1","signalId":"s","time":"t","value":25.1})";
  std::string out;
  ASSERT_TRUE(SplicePayload(real, 4, -1, &out));
  EXPECT_EQ(out, R"({"device":"room-1","event":"ao_report","recordId":4,"signalId":"s","time":"t","value":25.1})");
  EXPECT_NE(out, Rewritten(real, 4, -1)) << "jsoncpp writes 17 digits: 25.100000000000001";
  EXPECT_EQ(Parse(out), Parse(Rewritten(real, 4, -1)));
}

TEST(UpstreamPayload, LeavesWhatItCannotSpliceToTheJsonReader) {
  const char* lines[] = {
      "",
      "[1]",
      R"({"event":"record")",
      R"({"event":"record",})",
      R"({"event":"record"} x)",
      R"({"ev\"ent":"record"})",
      R"({"a":1,"a":2})",
      R"({"a":})",
      R"({"a":"unterminated})",
      R"({"a":{"b":[1,2}})",
  };
  for (const char* line : lines) {
    std::string out;
    EXPECT_FALSE(SplicePayload(line, 1, -1, &out)) << line;
  }
}

}  // namespace
