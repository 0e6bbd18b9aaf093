// The readings cache: asked once per update time, through the readings object, or through the text for
// good once a device hands out no object; failures and readings with comments are never kept.
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "lines/readings_cache.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// A device's control codes 801 and 803 as the plug-in answers them; every other part is unused.
class ReadingsDevice : public VDeviceInterface {
 public:
  // The readings that 803 hands out. The device writes this member's address, not its contents, so
  // the cache sees whatever the member holds at the time of the call.
  Json::Value object;
  // When false, 803 falls through to the final -1, as from a device that hands out no object.
  bool hands_object = true;
  std::string text;
  int text_refusal = 0;  // not 0: 801 answers with it
  // Every control code, in call order, refused calls included; the tests compare it to show which
  // asks happened.
  std::vector<int> asked;

  int DeviceIoControl(int code, const void*, int, void* out, int out_cap, int& out_len) override {
    asked.push_back(code);
    if (code == 803 && hands_object) {
      const Json::Value* p = &object;
      // The buffer must hold a whole pointer of sizeof p bytes, or the call is refused.
      if (out_cap < static_cast<int>(sizeof p)) return -1;
      std::memcpy(out, &p, sizeof p);
      out_len = sizeof p;
      return 0;
    }
    if (code == 801) {
      if (text_refusal != 0) return text_refusal;
      // The full length is set before the capacity check, so a refused call still tells the caller
      // how big a buffer the text needs.
      out_len = static_cast<int>(text.size());
      if (out_len > out_cap) return -1;
      std::memcpy(out, text.data(), text.size());
      return 0;
    }
    // Any other code is refused, and so is 803 while hands_object is false.
    return -1;
  }
  float Get_Value(unsigned int, const std::string&) const override { return 0; }
  bool LoadFromCache(const std::string&) override { return false; }
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  unsigned int DataId() const override { return 1; }
  const std::string& DeviceType() const override { return type_; }
  void RoundDone() override {}
  bool UseControllerDb() override { return false; }

 private:
  std::string type_ = "test";
};

// Built so that the cache's text for it is expected to equal Rendered with the same number.
Json::Value Readings(int pm10) {
  Json::Value v(Json::objectValue);
  v["PM10"] = pm10;
  v["state"] = "ok";
  return v;
}

std::string Rendered(int pm10) { return "{\"PM10\":" + std::to_string(pm10) + ",\"state\":\"ok\"}"; }

class ReadingsCacheTest : public ::testing::Test {
 protected:
  ReadingsCache::Result Refresh(const ptime& t) { return cache.Refresh(device, t, render, scratch); }

  ReadingsDevice device;
  ReadingsCache cache;
  EventSink render;
  ReadingsCache::Scratch scratch;
  const ptime t1 = time_from_string("2026-12-12 14:54:22");
  const ptime t2 = time_from_string("2026-12-12 14:54:23");
};

TEST_F(ReadingsCacheTest, AsksForTheObjectOncePerUpdateTime) {
  device.object = Readings(70);
  EXPECT_EQ(Refresh(t1).status, ReadingsCache::Status::kReady);
  EXPECT_EQ(cache.json(), Rendered(70));
  // Same second: the device has not regenerated its readings, and is not asked.
  device.object = Readings(71);
  EXPECT_EQ(Refresh(t1).status, ReadingsCache::Status::kReady);
  EXPECT_EQ(cache.json(), Rendered(70));
  EXPECT_EQ(device.asked, (std::vector<int>{803}));

  // A later update time asks again and picks up 71.
  EXPECT_EQ(Refresh(t2).status, ReadingsCache::Status::kReady);
  EXPECT_EQ(cache.json(), Rendered(71));
  // A command done to the device in between: asked anew at the same time.
  device.object = Readings(72);
  // Forget drops what was kept, so a refresh at the same t2 asks the device again.
  cache.Forget();
  Refresh(t2);
  EXPECT_EQ(cache.json(), Rendered(72));
  // No update time at all: asked every round.
  Refresh(ptime());
  Refresh(ptime());
  // Five asks: t1, t2, t2 after Forget, and the two refreshes without a time.
  EXPECT_EQ(device.asked, (std::vector<int>{803, 803, 803, 803, 803}));
  EXPECT_FALSE(cache.asks_for_text());
}

TEST_F(ReadingsCacheTest, ADeviceWithoutTheObjectIsAskedForItsTextFromThenOn) {
  device.hands_object = false;
  // The trailing newline does not reach json(), which still equals Rendered(70).
  device.text = Rendered(70) + "\n";
  // 803 is refused here, so the same refresh falls back to 801.
  ASSERT_EQ(Refresh(t1).status, ReadingsCache::Status::kReady);
  EXPECT_EQ(cache.json(), Rendered(70));
  EXPECT_TRUE(cache.asks_for_text());
  // Handing out the object again changes nothing; from now on only 801 is asked.
  device.hands_object = true;
  device.text = Rendered(71);
  Refresh(t2);
  EXPECT_EQ(cache.json(), Rendered(71));
  EXPECT_EQ(device.asked, (std::vector<int>{803, 801, 801}));
}

TEST_F(ReadingsCacheTest, ALongTextIsAskedForAgainInABufferOfItsLengthUpToOneMebibyte) {
  device.hands_object = false;
  device.text = "{\"PM10\":70,\"padding\":\"" + std::string(6000, 'x') + "\",\"state\":\"ok\"}";
  ASSERT_EQ(Refresh(t1).status, ReadingsCache::Status::kReady);
  EXPECT_EQ(cache.json(), device.text);
  // 803 is refused, then 801 is refused while reporting the needed length, then 801 is asked again
  // in a buffer of that length.
  EXPECT_EQ(device.asked, (std::vector<int>{803, 801, 801}));

  device.asked.clear();
  // The text is 12 + 1048576 + 2 = 1048590 bytes, just over one mebibyte. The cache does not ask
  // again with a larger buffer and reports the device's -1.
  device.text = "{\"padding\":\"" + std::string(1 << 20, 'x') + "\"}";
  const ReadingsCache::Result got = Refresh(t2);
  EXPECT_EQ(got.status, ReadingsCache::Status::kFailed);
  EXPECT_EQ(got.error, "readings (control 801) refused with -1");
  // Only 801 is asked, because the cache already asks for text after t1.
  EXPECT_EQ(device.asked, (std::vector<int>{801}));
}

TEST_F(ReadingsCacheTest, FailuresAndReadingsWithCommentsAreNotKept) {
  device.hands_object = false;
  device.text_refusal = -7;
  ReadingsCache::Result got = Refresh(t1);
  EXPECT_EQ(got.status, ReadingsCache::Status::kFailed);
  EXPECT_EQ(got.error, "readings (control 801) refused with -7");

  device.text_refusal = 0;
  device.text = "{\"PM10\":";
  // The device is asked again at the same t1, because the failure above was not kept.
  got = Refresh(t1);
  EXPECT_EQ(got.status, ReadingsCache::Status::kFailed);
  EXPECT_EQ(got.error.rfind("readings are not JSON: ", 0), 0u) << got.error;
  // Parser messages may span several lines; the error is expected on one line.
  EXPECT_EQ(got.error.find('\n'), std::string::npos);

  device.text = "// from the device\n" + Rendered(70);
  got = Refresh(t1);
  // A leading comment makes the reading come back on its own, with the comment kept on the value,
  // rather than be cached.
  EXPECT_EQ(got.status, ReadingsCache::Status::kOwnLine);
  EXPECT_EQ(got.own_line["PM10"].asInt(), 70);
  EXPECT_TRUE(got.own_line.hasComment(Json::commentBefore));

  device.text = Rendered(71);
  // Still t1, and the device is still asked, because the commented reading was not kept either.
  EXPECT_EQ(Refresh(t1).status, ReadingsCache::Status::kReady);
  EXPECT_EQ(cache.json(), Rendered(71));
  // One 803 from the first refresh, then one 801 for each of the four refreshes at t1.
  EXPECT_EQ(device.asked, (std::vector<int>{803, 801, 801, 801, 801}));
}

}  // namespace
