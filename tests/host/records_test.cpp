// The host's record decoders and the history rows the API serves from them: each known type decoded into
// its own columns, an unknown type or a record of the wrong size served undecoded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_server.h"
#include "device/records.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A record: the data id 1201, the words little-endian, then a stamp of 2026-12-11 14:01:13.
Bytes Record(const std::vector<unsigned>& words) {
  // 0x04b1 little-endian over four bytes: 0xb1 + 0x04 × 256 = 1201.
  Bytes r = {0xb1, 0x04, 0x00, 0x00};
  for (unsigned w : words) {
    r.push_back(static_cast<unsigned char>(w & 0xff));
    // Each word takes two bytes, low byte first. Words are taken as 16-bit, so 0xff6a gives 0x6a,
    // then 0xff.
    r.push_back(static_cast<unsigned char>(w >> 8));
  }
  // 0x07ea little-endian is 2026, followed by month, day, hour, minute and second, one byte each.
  // Five words make 4 + 10 + 7 = 21 bytes; three make 17.
  for (unsigned char b : {0xea, 0x07, 12, 11, 14, 1, 13}) r.push_back(b);
  return r;
}

// Only the id, type and record vary; device, data id and time are the same in every row.
History::Stored Row(std::int64_t id, int data_type, Bytes record) {
  History::Stored s;
  s.id = id;
  s.row.device = "dev";
  s.row.data_id = 1201;
  s.row.data_type = data_type;
  s.row.time = "2026-12-11 14:01:13";
  s.row.record = std::move(record);
  return s;
}

TEST(RecordDecoders, DecodeEachKnownTypeIntoItsOwnReadings) {
  struct Case {
    int type;
    Bytes record;
    DecodedReadings expected;
  };
  const Case cases[] = {
      {5156, Record({523, 251, 35, 40, 20}),
       {{"湿度", 52.3f}, {"温度", 25.1f}, {"PM2点5", 35}, {"PM10", 40}, {"PM1点0", 20}}},
      // The level is signed.
      {7301, Record({0xff6a, 40, 65535}), {{"level", -1.5f}, {"flow", 40}, {"pulses", 65535}}},
  };
  // Checks the decoder size, then each reading's name and value by position, so the order of the
  // decoded readings matters.
  for (const Case& c : cases) {
    const RecordDecoder* decoder = FindRecordDecoder(c.type);
    ASSERT_NE(decoder, nullptr) << c.type;
    EXPECT_EQ(decoder->size, c.record.size()) << c.type;
    const auto got = DecodeRecord(c.type, c.record);
    ASSERT_TRUE(got.has_value()) << c.type;
    ASSERT_EQ(got->size(), c.expected.size()) << c.type;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].first, c.expected[i].first) << c.type;
      EXPECT_DOUBLE_EQ((*got)[i].second, c.expected[i].second) << c.type << " " << c.expected[i].first;
    }
  }
}

TEST(RecordDecoders, LeaveUnknownTypesAndWrongSizesUndecoded) {
  Bytes short_ev7 = Record({523, 251, 35, 40, 20});
  short_ev7.pop_back();
  EXPECT_EQ(FindRecordDecoder(4242), nullptr);
  EXPECT_FALSE(DecodeRecord(4242, Record({1, 2, 3})).has_value());
  EXPECT_FALSE(DecodeRecord(5156, short_ev7).has_value());
  // 21 bytes where the 7301 decoder expects 17. Together with the short 5156 record, this shows
  // the size must match exactly, not just be large enough.
  EXPECT_FALSE(DecodeRecord(7301, Record({523, 251, 35, 40, 20})).has_value()) << "an ev7-sized record as a gauge's";
  EXPECT_FALSE(DecodeRecord(5156, {}).has_value());
}

TEST(HistoryRows, ServeEveryRowWithTheReadingsOfItsOwnType) {
  // Row 3 decodes 250 as level 2.5, a tenth, just as 523 gives 52.3 in the 5156 row.
  const std::vector<History::Stored> rows = {Row(1, 5156, Record({523, 251, 35, 40, 20})),
                                             Row(2, 4242, {0x01, 0xab}), Row(3, 7301, Record({250, 7, 9}))};
  const Json::Value json = HistoryRowsJson(rows);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_FLOAT_EQ(json[0]["readings"]["湿度"].asFloat(), 52.3f);
  EXPECT_EQ(json[0]["readings"].size(), 5u);
  // The undecoded bytes are served as lowercase hex, two digits per byte.
  EXPECT_EQ(json[1]["record"], "01ab");
  EXPECT_FALSE(json[1].isMember("readings")) << "an unknown type has no readings";
  EXPECT_EQ(json[1]["dataType"], 4242);
  EXPECT_FLOAT_EQ(json[2]["readings"]["level"].asFloat(), 2.5f);
  EXPECT_FALSE(json[2]["readings"].isMember("湿度"));

  // One column per reading of the types present, in the order they first come; each row fills its own.
  const std::string ev7_hex = json[0]["record"].asString(), gauge_hex = json[2]["record"].asString();
  // Row 1 leaves the three 7301 columns empty, row 2 leaves all eight reading columns empty, and
  // row 3 leaves the five 5156 columns empty; every line ends in CRLF.
  EXPECT_EQ(HistoryRowsCsv(rows),
            "id,time,device,dataId,dataType,record,湿度,温度,PM2点5,PM10,PM1点0,level,flow,pulses\r\n"
            "1,2026-12-11 14:01:13,dev,1201,5156," + ev7_hex + ",52.3,25.1,35,40,20,,,\r\n"
            "2,2026-12-11 14:01:13,dev,1201,4242,01ab,,,,,,,,\r\n"
            "3,2026-12-11 14:01:13,dev,1201,7301," + gauge_hex + ",,,,,,2.5,7,9\r\n");
  // With no decodable row, the header stops at record.
  EXPECT_EQ(HistoryRowsCsv({Row(5, 4242, {0x02})}), "id,time,device,dataId,dataType,record\r\n5,2026-12-11 14:01:13,dev,1201,4242,02\r\n");
}

}  // namespace
