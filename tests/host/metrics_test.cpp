// What /metrics takes from the event lines: the last readings with their signal ids, the active alarms, and
// hostile lines passed over.
#include <string>

#include <gtest/gtest.h>

#include "events/events.h"
#include "metrics/metrics.h"

namespace {

// Follows room-1 with two reading names mapped to signal ids; a reading whose name is not in the
// map is still kept but gets an empty signal id.
FollowedFigures Followed() { return FollowedFigures({{"room-1", {{"湿度", "0418101001"}, {"温度", "0418102001"}}}}); }

TEST(FollowedFigures, KeepsTheLastReadingsWithTheirSignalIds) {
  FollowedFigures f = Followed();
  // Only the two "readings" lines count, so the "record" line's 湿度 of 1 is passed over. The third
  // line updates 湿度 to 52.5 and leaves 温度 at 25.1 from the first, so a later line replaces only
  // the names it carries.
  f.Deliver(
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":{\"湿度\":52.3,\"温度\":25.1,\"PM10\":40,\"更新时间\":\"2026-12-12 14:00:00\"}}\n"
      "{\"event\":\"record\",\"device\":\"room-1\",\"readings\":{\"湿度\":1}}\n"
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":{\"湿度\":52.5}}\n");
  const auto s = f.Snapshot();
  ASSERT_EQ(s.count("room-1"), 1u);
  const auto& r = s.at("room-1").readings;
  // The three readings are 湿度, 温度 and PM10; the 更新时间 value is a string and is left out.
  ASSERT_EQ(r.size(), 3u) << "the time text is no reading";
  EXPECT_DOUBLE_EQ(r.at("湿度").value, 52.5);
  EXPECT_EQ(r.at("湿度").signal_id, "0418101001");
  EXPECT_DOUBLE_EQ(r.at("温度").value, 25.1);
  EXPECT_EQ(r.at("PM10").signal_id, "") << "no id in the map";
}

// room-2 is not in the followed map, yet it gets its own entry once an alarm names it.
TEST(FollowedFigures, CountsAlarmsRaisedAndNotCleared) {
  FollowedFigures f = Followed();
  // One alarm per signal and limit: a high and a low of one signal are two.
  f.Deliver("{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":\"0416101011\",\"kind\":\"high\",\"value\":90}\n"
            "{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":\"0416102011\",\"kind\":\"high\",\"value\":50}\n"
            "{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":\"0416101011\",\"kind\":\"high\",\"value\":91}\n"
            "{\"event\":\"alarm\",\"device\":\"room-2\",\"signalId\":\"0416101011\",\"kind\":\"high\"}\n"
            "{\"event\":\"alarm\",\"device\":\"room-2\",\"signalId\":\"0416101011\",\"kind\":\"low\"}\n");
  // The repeated high alarm on 0416101011 for room-1 is counted once, so room-1 has 2: two
  // signals, each high.
  EXPECT_EQ(f.Snapshot().at("room-1").active_alarms(), 2);
  EXPECT_EQ(f.Snapshot().at("room-2").active_alarms(), 2);
  // The last line has no trailing line feed and is still taken, because room-2 drops to 1.
  // Clearing a signal that was never raised leaves room-1's count at 1 and does not take it lower.
  f.Deliver("{\"event\":\"alarm_clear\",\"device\":\"room-1\",\"signalId\":\"0416101011\",\"kind\":\"high\"}\n"
            "{\"event\":\"alarm_clear\",\"device\":\"room-1\",\"signalId\":\"never-raised\",\"kind\":\"high\"}\n"
            "{\"event\":\"alarm_clear\",\"device\":\"room-2\",\"signalId\":\"0416101011\",\"kind\":\"low\"}");
  EXPECT_EQ(f.Snapshot().at("room-1").active_alarms(), 1);
  EXPECT_EQ(f.Snapshot().at("room-2").active_alarms(), 1);
}

TEST(FollowedFigures, PassesOverLinesOfAnotherShape) {
  FollowedFigures f = Followed();
  // A readings value opened by 100000 brackets and never closed, delivered without a line feed,
  // checks that deep nesting is passed over rather than followed.
  const std::string deep = "{\"event\":\"readings\",\"device\":\"x\",\"readings\":" + std::string(100000, '[');
  const char* hostile[] = {
      "{\"event\":\"readings\"",
      "{\"event\":\"readings\",\"device\":7,\"readings\":{\"湿度\":1}}",
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":[1,2]}",
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":{\"湿度\":\"1\",\"温度\":null,\"PM10\":{}}}",
      "{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":{\"a\":1}}",
      "{\"event\":\"alarm\",\"device\":\"room-1\"}",
      "{\"event\":\"alarm_clear\",\"device\":null,\"signalId\":\"s\"}",
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":{\"湿度\":1e999}}",
      "\xff\xfe{\"event\":\"alarm\"}",
      "",
  };
  for (const char* line : hostile) f.Deliver(std::string(line) + "\n");
  f.Deliver(deep);
  const auto s = f.Snapshot();
  // Any device that a hostile line managed to add must still show no alarms, and PM10, whose value
  // was an object, must not appear as a reading.
  for (const auto& d : s) {
    EXPECT_EQ(d.second.active_alarms(), 0) << d.first;
    for (const auto& r : d.second.readings) EXPECT_NE(r.first, "PM10") << "an object is no reading";
  }
}

// Lines handed over with their members' places are taken from those places; what the places cannot give
// (a line written from a Json::Value, a name with escapes, a nested value) is read as JSON, to the same end.
TEST(FollowedFigures, TakesTheValuesWhereTheWriterPutThemAsFromTheText) {
  EventSink sink;
  // Rendered puts its JSON text in place as it is, while Text writes a quoted string.
  EventSink::Line(sink, "readings").Text("device", "room-1").Rendered("readings", R"({"PM10":40,"湿度":52.3,"温度":25.1})").Emit();
  EventSink::Line(sink, "readings")
      .Text("device", "room-1")
      .Rendered("readings", R"({"湿度":52.5,"更新时间":"2026-12-12 14:00:00","ok":true,"none":null})")
      .Emit();
  // The device name holds escaped quotes, so its text differs from its value.
  EventSink::Line(sink, "readings").Text("device", "room-\"2\"").Rendered("readings", R"({"a":1})").Emit();
  EventSink::Line(sink, "readings").Text("device", "room-3").Rendered("readings", R"({"a":2,"obj":{"b":3}})").Emit();
  Json::Value from_value;
  from_value["device"] = "room-4";
  from_value["readings"]["a"] = 4.5;
  sink.Emit("readings", from_value);
  // A "record" event is no readings line, so room-5 never appears.
  EventSink::Line(sink, "record").Text("device", "room-5").Rendered("readings", R"({"a":1})").Emit();
  // 0416102011 low is raised and then cleared below, so room-1 is left with one active alarm:
  // 0416101011 high.
  EventSink::Line(sink, "alarm").Text("device", "room-1").Text("signalId", "0416101011").Text("kind", "high").Emit();
  EventSink::Line(sink, "alarm").Text("device", "room-1").Text("signalId", "0416102011").Text("kind", "low").Emit();
  EventSink::Line(sink, "alarm_clear").Text("device", "room-1").Text("signalId", "0416102011").Text("kind", "low").Emit();
  const EventLines lines = sink.Take();

  FollowedFigures placed = Followed();
  // The same lines go in once with their members' places and once as plain text, and the loop
  // below expects the same figures from both.
  placed.DeliverLines(lines);
  FollowedFigures read = Followed();
  read.Deliver(lines.text);
  for (const FollowedFigures* f : {&placed, &read}) {
    SCOPED_TRACE(f == &placed ? "placed" : "read");
    const auto s = f->Snapshot();
    ASSERT_EQ(s.size(), 4u) << "room-1, room-\"2\", room-3, room-4; a record is no readings line";
    const auto& r = s.at("room-1").readings;
    // 52.5 from the second line replaces 52.3, while 温度 and PM10 stay from the first. The string,
    // true and null members of the second line add nothing.
    ASSERT_EQ(r.size(), 3u) << "texts and literals are no readings";
    EXPECT_DOUBLE_EQ(r.at("湿度").value, 52.5);
    EXPECT_EQ(r.at("湿度").signal_id, "0418101001");
    EXPECT_DOUBLE_EQ(r.at("温度").value, 25.1);
    EXPECT_DOUBLE_EQ(r.at("PM10").value, 40);
    EXPECT_EQ(s.at("room-1").active_alarms(), 1);
    EXPECT_DOUBLE_EQ(s.at("room-\"2\"").readings.at("a").value, 1);
    EXPECT_EQ(s.at("room-3").readings.size(), 1u) << "an object is no reading";
    EXPECT_DOUBLE_EQ(s.at("room-4").readings.at("a").value, 4.5);
  }
}

TEST(PrometheusLabel, EscapesBackslashQuoteAndLineFeed) {
  // A backslash becomes \\, a quote becomes \" and a line feed becomes \n. The slash and the
  // non-ASCII text pass through unchanged.
  EXPECT_EQ(PrometheusLabel("a\\b\"c\nd/湿度"), "a\\\\b\\\"c\\nd/湿度");
}

}  // namespace
