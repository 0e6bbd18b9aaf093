// A host that completes rounds on one thread while another fetches the readings (801, 803) must never see a
// round half written. Run under ThreadSanitizer (preset tsan) this is also the race check of the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "recording_host.h"
#include "vadid_ev7/vadid_ev7.h"

namespace {

struct Device : VADID_EV7 {
  using VADID_EV7::ai_signals_;
  using VADID_EV7::bao_settings_;
  using VADID_EV7::json_data_;
  using VADID_EV7::json_mutex_;
  using VADID_EV7::reg_buf_;
  using VADID_EV7::tab_;
};

// Every round writes one number n into all five registers, so a reading made of two rounds shows.
bool consistent(const Json::Value& r) {
  if (!r.isObject()) return r.isNull();
  const double n = r["PM10"].asDouble();
  return r["PM2点5"].asDouble() == n && r["PM1点0"].asDouble() == n &&
         r["湿度"].asDouble() == static_cast<double>(static_cast<float>(n) / 10.0f) &&
         r["温度"].asDouble() == r["湿度"].asDouble() && r["更新时间"].isString();
}

TEST(Threads, RoundsOnOneThreadReadingsOnAnother) {
  rec::reset();
  Device dev;
  dev.ai_signals_["PM10"] = {"0418104001", "PM10"};
  ZadeVDevice::BAOSetting report;
  report.abs_enabled = true;
  dev.bao_settings_["0416104011"] = report;
  testing::internal::CaptureStdout();

  std::atomic<bool> stop{false};
  long rounds = 0;
  std::thread poller([&] {
    for (unsigned short n = 1; !stop.load(); ++n) {
      dev.RefreshStatus();
      for (int i = 0; i < 5; ++i) dev.reg_buf_[i] = n;
      dev.process_payload(dev.tab_, 10);
      if (++rounds % 256 == 0) rec::reset();  // the log would grow for as long as the test runs
    }
  });

  long texts = 0, objects = 0, torn = 0;
  Json::Reader reader;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    char out[1024];
    int out_len = 0;
    ASSERT_EQ(dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, out_len), 0);
    Json::Value parsed;
    ASSERT_TRUE(reader.parse(out, out + out_len, parsed));
    torn += consistent(parsed) ? 0 : 1;
    ++texts;

    ASSERT_EQ(dev.DeviceIoControl(803, nullptr, 0, out, sizeof out, out_len), 0);
    const Json::Value* readings = nullptr;
    std::memcpy(&readings, out, sizeof readings);
    {
      // A host that reads through the pointer while rounds go on elsewhere takes the device's lock to do so.
      std::lock_guard<std::mutex> lock(dev.json_mutex_);
      torn += consistent(*readings) ? 0 : 1;
    }
    ++objects;
  }
  stop = true;
  poller.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(rounds, 0);
  std::printf("threads: %ld rounds, %ld texts, %ld objects in 3 s\n", rounds, texts, objects);
}

}  // namespace
