// The second plug-in's device against the recording host: its own registers, record and control code,
// and the switch that makes a chosen call throw.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>

#include "recording_host.h"
#include "vadid_gauge.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Names = std::vector<std::string>;

// Makes the protected register buffer and tag reachable, so the tests can feed register words and
// pick the call directly.
struct Gauge : VADID_GAUGE {
  using VADID_GAUGE::reg_buf_;
  using VADID_GAUGE::tab_;
};

// throwOn is added only when given, so a null argument gives a device with no throwing switch.
Json::Value Setting(const Json::Value& throw_on) {
  Json::Value s;
  s["appSetting"]["b_mode"] = "1";
  if (!throw_on.isNull()) s["throwOn"] = throw_on;
  return s;
}

class GaugeTest : public ::testing::Test {
 protected:
  // Clears the recorded calls, so each test sees only the calls it caused.
  void SetUp() override { rec::reset(); }
};

TEST_F(GaugeTest, PollsItsThreeRegistersAndHandsOverItsOwnRecordAndReadings) {
  Gauge dev;
  testing::internal::CaptureStdout();
  dev.InitSetting(Setting(Json::Value()));
  EXPECT_EQ(dev.RefreshStatus(), 1);
  // One refresh issues exactly one register read.
  ASSERT_EQ(rec::calls("modbus_read_registers").size(), 1u);
  EXPECT_EQ(rec::calls("modbus_read_registers")[0].args, (Names{"2", "3"}));

  // 0xff6a read as signed 16-bit is 65386 - 65536 = -150, and -150 / 100 gives level -1.5.
  const unsigned short words[] = {0xff6a, 40, 9};  // level -1.5
  // Writes straight into the buffer the read would fill, with no Modbus traffic.
  std::memcpy(dev.reg_buf_, words, sizeof words);
  // 6 is sizeof words: three 16-bit registers.
  EXPECT_EQ(dev.process_payload(dev.tab_, 6), 0);
  testing::internal::GetCapturedStdout();
  const auto sent = rec::calls("SendSP");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args[0], "7301");
  ASSERT_EQ(sent[0].bytes.size(), 17u);
  // Bytes 4 to 9 of the 17-byte record hold the three words low byte first, as they lie in memory
  // on a little-endian host.
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + 4, sent[0].bytes.begin() + 10), (Bytes{0x6a, 0xff, 40, 0, 9, 0}));

  char text[256];
  int len = 0;
  // Control 801 writes the readings as JSON text and sets len to its length.
  ASSERT_EQ(dev.DeviceIoControl(801, nullptr, 0, text, sizeof text, len), 0);
  Json::Value readings;
  ASSERT_TRUE(Json::Reader().parse(std::string(text, static_cast<std::size_t>(len)), readings));
  EXPECT_DOUBLE_EQ(readings["level"].asDouble(), -1.5);
  EXPECT_EQ(readings["flow"].asInt(), 40);
  EXPECT_EQ(readings["pulses"].asInt(), 9);
  EXPECT_TRUE(readings["time"].isString());

  int rounds = -1;
  ASSERT_EQ(dev.DeviceIoControl(VADID_GAUGE::kRoundsCode, nullptr, 0, &rounds, sizeof rounds, len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(rounds, 1);
  // A 3-byte buffer cannot hold the 4-byte count, so the call fails with -1.
  EXPECT_EQ(dev.DeviceIoControl(VADID_GAUGE::kRoundsCode, nullptr, 0, &rounds, 3, len), -1) << "no room";
}

TEST_F(GaugeTest, ThrowOnMakesOnlyTheChosenCallThrow) {
  // Each lambda makes one of the four calls that throwOn can name. process_payload is given the
  // poll tag so that it runs a full round.
  const std::vector<std::pair<std::string, std::function<void(Gauge&)>>> calls = {
      {"process_payload", [](Gauge& d) { d.tab_ = VADID_GAUGE::kPollTag; d.process_payload(d.tab_, 6); }},
      {"DeviceIoControl", [](Gauge& d) { int n = 0; char out[4]; d.DeviceIoControl(VADID_GAUGE::kRoundsCode, nullptr, 0, out, 4, n); }},
      {"GenJsonData", [](Gauge& d) { d.GenJsonData(); }},
      {"RefreshStatus", [](Gauge& d) { d.RefreshStatus(); }},
  };
  testing::internal::CaptureStdout();
  // The empty name means no throwOn at all, the baseline where nothing throws.
  for (const std::string& chosen : {std::string(), std::string("process_payload"), std::string("DeviceIoControl"),
                                    std::string("GenJsonData"), std::string("RefreshStatus")}) {
    for (const auto& call : calls) {
      // A new device per pair, so one pair's setting cannot affect another.
      Gauge dev;
      dev.InitSetting(Setting(chosen.empty() ? Json::Value() : Json::Value(chosen)));
      if (call.first == chosen) {
        EXPECT_THROW(call.second(dev), std::runtime_error) << call.first;
      } else if (chosen == "GenJsonData" && call.first == "process_payload") {
        // A round ends in GenJsonData.
        EXPECT_THROW(call.second(dev), std::runtime_error);
      } else {
        EXPECT_NO_THROW(call.second(dev)) << call.first << " with throwOn " << chosen;
      }
    }
  }
  // An unknown name, a number and an array are each rejected when the setting is loaded.
  for (const Json::Value& bad : {Json::Value("process"), Json::Value(1), Json::Value(Json::arrayValue)}) {
    Gauge dev;
    EXPECT_THROW(dev.InitSetting(Setting(bad)), std::invalid_argument) << bad.toStyledString();
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(GaugeTest, ThrowEveryLetsTheChosenCallWorkBetweenItsThrowsAndControl902ThrowsOnDemand) {
  testing::internal::CaptureStdout();
  Gauge dev;
  Json::Value setting = Setting("RefreshStatus");
  // With throwEvery 3, only the 3rd and 6th calls throw; the calls in between work.
  setting["throwEvery"] = 3;
  dev.InitSetting(setting);
  std::vector<bool> threw;
  for (int i = 0; i < 7; ++i) {
    try {
      dev.RefreshStatus();
      threw.push_back(false);
    } catch (const std::runtime_error&) {
      threw.push_back(true);
    }
  }
  EXPECT_EQ(threw, (std::vector<bool>{false, false, true, false, false, true, false}));

  int len = 0;
  try {
    // Control 902 throws a runtime_error whose message is the input bytes.
    dev.DeviceIoControl(VADID_GAUGE::kThrowCode, "jammed", 6, nullptr, 0, len);
    ADD_FAILURE() << "902 did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "jammed");
  }
  // With no input it still throws.
  EXPECT_THROW(dev.DeviceIoControl(VADID_GAUGE::kThrowCode, nullptr, 0, nullptr, 0, len), std::runtime_error);

  // Zero, a negative number, a fraction and a string are all rejected as throwEvery.
  for (const Json::Value& bad : {Json::Value(0), Json::Value(-2), Json::Value(1.5), Json::Value("3")}) {
    Gauge other;
    setting["throwEvery"] = bad;
    EXPECT_THROW(other.InitSetting(setting), std::invalid_argument) << bad.toStyledString();
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
