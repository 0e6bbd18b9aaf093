// What /metrics takes from the event lines: the last readings with their signal ids, the active alarms, and
// hostile lines passed over.
#include <string>

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace {

FollowedFigures Followed() { return FollowedFigures({{"room-1", {{"湿度", "0418101001"}, {"温度", "0418102001"}}}}); }

TEST(FollowedFigures, KeepsTheLastReadingsWithTheirSignalIds) {
  FollowedFigures f = Followed();
  f.Deliver(
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":{\"湿度\":52.3,\"温度\":25.1,\"PM10\":40,\"更新时间\":\"2026-12-12 14:00:00\"}}\n"
      "{\"event\":\"record\",\"device\":\"room-1\",\"readings\":{\"湿度\":1}}\n"
      "{\"event\":\"readings\",\"device\":\"room-1\",\"readings\":{\"湿度\":52.5}}\n");
  const auto s = f.Snapshot();
  ASSERT_EQ(s.count("room-1"), 1u);
  const auto& r = s.at("room-1").readings;
  ASSERT_EQ(r.size(), 3u) << "the time text is no reading";
  EXPECT_DOUBLE_EQ(r.at("湿度").value, 52.5);
  EXPECT_EQ(r.at("湿度").signal_id, "0418101001");
  EXPECT_DOUBLE_EQ(r.at("温度").value, 25.1);
  EXPECT_EQ(r.at("PM10").signal_id, "") << "no id in the map";
}

TEST(FollowedFigures, CountsAlarmsRaisedAndNotCleared) {
  FollowedFigures f = Followed();
  // One alarm per signal and limit: a high and a low of one signal are two.
  f.Deliver("{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":\"0416101011\",\"kind\":\"high\",\"value\":90}\n"
            "{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":\"0416102011\",\"kind\":\"high\",\"value\":50}\n"
            "{\"event\":\"alarm\",\"device\":\"room-1\",\"signalId\":\"0416101011\",\"kind\":\"high\",\"value\":91}\n"
            "{\"event\":\"alarm\",\"device\":\"room-2\",\"signalId\":\"0416101011\",\"kind\":\"high\"}\n"
            "{\"event\":\"alarm\",\"device\":\"room-2\",\"signalId\":\"0416101011\",\"kind\":\"low\"}\n");
  EXPECT_EQ(f.Snapshot().at("room-1").active_alarms(), 2);
  EXPECT_EQ(f.Snapshot().at("room-2").active_alarms(), 2);
  f.Deliver("{\"event\":\"alarm_clear\",\"device\":\"room-1\",\"signalId\":\"0416101011\",\"kind\":\"high\"}\n"
            "{\"event\":\"alarm_clear\",\"device\":\"room-1\",\"signalId\":\"never-raised\",\"kind\":\"high\"}\n"
            "{\"event\":\"alarm_clear\",\"device\":\"room-2\",\"signalId\":\"0416101011\",\"kind\":\"low\"}");
  EXPECT_EQ(f.Snapshot().at("room-1").active_alarms(), 1);
  EXPECT_EQ(f.Snapshot().at("room-2").active_alarms(), 1);
}

TEST(FollowedFigures, PassesOverLinesOfAnotherShape) {
  FollowedFigures f = Followed();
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
  for (const auto& d : s) {
    EXPECT_EQ(d.second.active_alarms(), 0) << d.first;
    for (const auto& r : d.second.readings) EXPECT_NE(r.first, "PM10") << "an object is no reading";
  }
}

TEST(PrometheusLabel, EscapesBackslashQuoteAndLineFeed) {
  EXPECT_EQ(PrometheusLabel("a\\b\"c\nd/湿度"), "a\\\\b\\\"c\\nd/湿度");
}

}  // namespace
