/*
 * Implements a small Modbus test device. RefreshStatus asks for three registers, process_payload
 * copies them into the record under json_mutex_ and counts the round, and GenJsonData turns the
 * record into json_data_ once per new update time. DeviceIoControl hands out that JSON as text or
 * as an object address, reports the round count, and throws or sleeps on demand. InitSetting reads
 * which of four calls throws and how often, and MaybeThrow, run first in each of those calls,
 * applies that choice.
 */
#include "vadid_gauge.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <json/writer.h>

namespace {

// Pairs each accepted "throwOn" text with the call it selects. InitSetting compares the setting
// against every name.
struct Choice {
  const char* name;
  VADID_GAUGE::ThrowOn call;
};
constexpr Choice kChoices[] = {
    {"process_payload", VADID_GAUGE::ThrowOn::kProcessPayload},
    {"DeviceIoControl", VADID_GAUGE::ThrowOn::kDeviceIoControl},
    {"GenJsonData", VADID_GAUGE::ThrowOn::kGenJsonData},
    {"RefreshStatus", VADID_GAUGE::ThrowOn::kRefreshStatus},
};

}  // namespace

VADID_GAUGE::VADID_GAUGE() {
  device_type_ = "vadid_gauge";
  baud_rate_ = 9600;
  modbus_byte_ = 1;
}

VADID_GAUGE::~VADID_GAUGE() = default;

VADID_GAUGE::InitSettingResult VADID_GAUGE::InitSetting(const Json::Value& config) {
  throw_on_ = ThrowOn::kNothing;
  throw_every_ = 1;
  calls_ = 0;
  // A config that is not an object reads as if neither key were set, which leaves no throwing and
  // a period of 1.
  const Json::Value& choice = config.isObject() ? config["throwOn"] : Json::Value::nullSingleton();
  if (!choice.isNull()) {
    bool known = false;
    for (const Choice& c : kChoices) {
      // A value that is not a string matches no name, so it reaches the invalid_argument below.
      if (choice.isString() && choice.asString() == c.name) {
        throw_on_ = c.call;
        known = true;
      }
    }
    if (!known) {
      throw std::invalid_argument("vadid_gauge: \"throwOn\" must be one of process_payload, DeviceIoControl, "
                                  "GenJsonData, RefreshStatus");
    }
  }
  const Json::Value& every = config.isObject() ? config["throwEvery"] : Json::Value::nullSingleton();
  if (!every.isNull()) {
    if (!every.isIntegral() || every.asInt64() < 1) {
      throw std::invalid_argument("vadid_gauge: \"throwEvery\" must be a whole number from 1");
    }
    // Larger values are clamped to LONG_MAX, so the period stays positive where long is 32 bits.
    throw_every_ = static_cast<long>(std::min<Json::Int64>(every.asInt64(), LONG_MAX));
  }
  data_.data_id = data_id_;
  return UniDataDevice::InitSetting(config);
}

void VADID_GAUGE::MaybeThrow(ThrowOn call, const char* name) {
  if (throw_on_ != call) return;
  // calls_ cycles through 1..throw_every_. With throwEvery 3 it goes 1, 2, 3, 1, ... and throws
  // each time it reaches 3; with 1, every call throws. The count advances before the throw, so the
  // next call starts a new cycle.
  calls_ = calls_ % throw_every_ + 1;
  if (calls_ == throw_every_) throw std::runtime_error(std::string("vadid_gauge: ") + name + " throws (throwOn)");
}

int VADID_GAUGE::RefreshStatus() {
  MaybeThrow(ThrowOn::kRefreshStatus, "RefreshStatus");
  ZadeSPDevice::RefreshStatus();
  tab_ = kPollTag;
  modbus_read_registers(kFirstRegister, kRegisterCount);
  return 1;
}

int VADID_GAUGE::process_payload(tab_type, unsigned int) {
  // The throw comes before any state changes, so a throwing round leaves the record and rounds_ as
  // they were.
  MaybeThrow(ThrowOn::kProcessPayload, "process_payload");
  // Replies under any other tag are left unhandled, and the call returns 1.
  if (tab_ != kPollTag) return 1;
  {
    std::lock_guard<std::mutex> lock(json_mutex_);
    // The kRegisterCount words (6 bytes) land on level, flow and pulses, which sit back to back in
    // the packed record.
    std::memcpy(reinterpret_cast<unsigned char*>(&data_) + offsetof(VADID_GAUGE_Data_t, level), &reg_buf_[0],
                kRegisterCount * sizeof(reg_buf_[0]));
  }
  ++rounds_;
  RoundDone();
  return 0;
}

void VADID_GAUGE::GenJsonData() {
  MaybeThrow(ThrowOn::kGenJsonData, "GenJsonData");
  std::lock_guard<std::mutex> lock(json_mutex_);
  // Rebuilds only when the update time has moved since the last build; calls between rounds return
  // at once.
  if (update_time_ == json_time_) return;
  json_time_ = update_time_;
  const VADID_GAUGE_Data_t record = data_;
  if (!json_data_.isObject()) json_data_ = Json::Value(Json::objectValue);
  // level is signed hundredths: a register value of -250 gives -2.5.
  json_data_["level"] = static_cast<double>(static_cast<float>(record.level) / 100.0f);
  json_data_["flow"] = static_cast<double>(record.flow);
  json_data_["pulses"] = static_cast<double>(record.pulses);
  const ttime& t = record.stamp;
  char text[40];
  // snprintf truncates rather than overruns if a field is wider than expected.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t.year),
                static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  json_data_["time"] = text;
}

VADID_GAUGE::ValueResult VADID_GAUGE::Get_Value(unsigned int, const std::string&) const {
  if (!data_status_) throw std::out_of_range("no round yet");
  // The id and name are ignored, and every variable reads as the level: 1234 gives 12.34.
  return static_cast<ValueResult>(static_cast<float>(data_.level) / 100.0f);
}

int VADID_GAUGE::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) {
  // Runs before the switch, so with throwOn set to DeviceIoControl, every code, including those
  // passed to the base class, can throw.
  MaybeThrow(ThrowOn::kDeviceIoControl, "DeviceIoControl");
  switch (code) {
    case kReadingsTextCode: {
      GenJsonData();
      std::string text;
      {
        std::lock_guard<std::mutex> lock(json_mutex_);
        text = Json::FastWriter().write(json_data_);
      }
      // out_len holds the needed size even when the buffer is too small, so a caller can retry
      // with enough room.
      out_len = static_cast<int>(text.size());
      if (out == nullptr || out_cap < out_len) return -1;
      std::memcpy(out, text.data(), text.size());
      return 0;
    }
    case kReadingsObjectCode: {
      GenJsonData();
      const Json::Value* readings = &json_data_;
      out_len = sizeof readings;
      if (out == nullptr || out_cap < out_len) return -1;
      std::memcpy(out, &readings, sizeof readings);
      return 0;
    }
    case kThrowCode:
      // Exactly in_len bytes form the message, so the input needs no terminator.
      if (in == nullptr || in_len <= 0) throw std::runtime_error("vadid_gauge: control 902 throws");
      throw std::runtime_error(std::string(static_cast<const char*>(in), static_cast<std::size_t>(in_len)));
    case kHangCode: {
      const std::string text = in == nullptr || in_len <= 0 ? "" : std::string(static_cast<const char*>(in), in_len);
      char* end = nullptr;
      // The whole input must be a decimal number. "250" sleeps 250 ms, while "250ms", an empty
      // input, a negative value or one above kHangMostMs returns -1 without sleeping.
      const long ms = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || ms < 0 || ms > kHangMostMs) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      out_len = 0;
      return 0;
    }
    case kRoundsCode:
      // Set before the size check, so an undersized buffer still learns the 4 bytes it needs.
      out_len = sizeof rounds_;
      if (out == nullptr || out_cap < out_len) return -1;
      std::memcpy(out, &rounds_, sizeof rounds_);
      return 0;
    default:
      return ZadeVDevice::DeviceIoControl(code, in, in_len, out, out_cap, out_len);
  }
}
