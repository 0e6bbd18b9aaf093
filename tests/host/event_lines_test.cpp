// What a sink records of its lines for the consumers: each line's kind, place and members' values.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "events/events.h"

namespace {

// A parse failure is recorded but still returns a value, so the loop goes on to the next member.
Json::Value Parse(std::string_view text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) ADD_FAILURE() << errors << text;
  return value;
}

TEST(EventLines, RecordEachLinesKindPlaceAndMembersAcrossHandOvers) {
  EventSink sink;
  EventSink::Line(sink, "record").Text("device", "room-1").Int("round", 7).Bool("delayed", false).Emit();
  Json::Value error;
  error["what"] = "a \"record\" it is not";
  sink.Emit("error", error);
  // A kind the sink does not know is kept, as kOther.
  EventSink::Line(sink, "made_up").Text("device", "room-2").Emit();
  // Take hands over the lines and leaves the sink empty.
  EventLines first = sink.Take();
  EXPECT_TRUE(sink.empty());
  EventSink::Line(sink, "readings").Text("device", "room-\"2\"").Rendered("readings", R"({"a":1.5})").Emit();
  const EventLines second = sink.Take();

  // Appending keeps the lines contiguous: the second batch's places follow on from the end of the
  // first's text.
  first.Append(second);
  const EventLines& all = first;
  ASSERT_EQ(all.lines.size(), 4u);
  const EventKind kinds[] = {EventKind::kRecord, EventKind::kError, EventKind::kOther, EventKind::kReadings};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const EventLines::Line& l = all.lines[i];
    EXPECT_EQ(l.kind, kinds[i]) << i;
    // Each line's place is the whole line, its line end just after.
    EXPECT_EQ(l.begin, at) << i;
    ASSERT_LT(l.end, all.text.size());
    EXPECT_EQ(all.text[l.end], '\n') << i;
    at = l.end + 1;
    // What the members' places give is what the text says.
    const Json::Value parsed = Parse(all.TextOf(l));
    // Each member's place spans its value's raw JSON text, which must parse to the same value as
    // in the whole line.
    for (std::size_t m = l.members_begin; m < l.members_end; ++m) {
      const EventLines::Member& member = all.members[m];
      EXPECT_EQ(Parse(std::string_view(all.text).substr(member.begin, member.end - member.begin)), parsed[member.name])
          << member.name;
    }
  }
  EXPECT_EQ(at, all.text.size());
  std::string_view value;
  ASSERT_TRUE(all.Value(all.lines[0], "round", &value));
  EXPECT_EQ(value, "7");
  EXPECT_FALSE(all.Value(all.lines[1], "what", &value)) << "a line from a Json::Value has no members on record";
  ASSERT_TRUE(all.Value(all.lines[3], "device", &value));
  // Value gives the raw JSON text, quotes and escapes included.
  EXPECT_EQ(value, R"("room-\"2\"")");
  ASSERT_TRUE(all.Value(all.lines[3], "readings", &value));
  EXPECT_EQ(value, R"({"a":1.5})");
  EXPECT_FALSE(all.Value(all.lines[3], "hex", &value));
}

}  // namespace
