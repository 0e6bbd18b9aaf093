/*
 * Refreshes a cached rendering of a device's readings through its control calls. Refresh first
 * asks for a pointer to the device's JSON object; if none comes, it switches for good to asking
 * for the readings as text and parsing them with the reader held in the caller's Scratch, whose
 * text buffer is reused between calls. Either way Take renders the value into json_ unless it
 * carries comments, in which case it is handed back as kOwnLine.
 */
#include "lines/readings_cache.h"

#include <cstring>

#include "device/controls.h"

namespace {

// Largest text size, in bytes (1,048,576), that a refused request may ask the buffer to grow to.
constexpr int kLongestReadings = 1 << 20;

// The device's readings object, read through the pointer it hands out; null if it hands out none.
const Json::Value* ReadingsObject(VDeviceInterface& device) {
  const Json::Value* readings = nullptr;
  unsigned char out[sizeof readings];
  int length = 0;
  // The output buffer is exactly one pointer wide; a nonzero rc or a reply of any other length
  // gives null.
  const int rc = device.DeviceIoControl(controls::kReadingsObject, nullptr, 0, out, static_cast<int>(sizeof out), length);
  if (rc != 0 || length != static_cast<int>(sizeof readings)) return nullptr;
  std::memcpy(&readings, out, sizeof readings);
  return readings;
}

}  // namespace

ReadingsCache::Scratch::Scratch() : reader(Json::CharReaderBuilder().newCharReader()) {}

int AskReadingsText(VDeviceInterface& device, std::vector<char>& buffer, int& length) {
  buffer.resize(4096);
  length = 0;
  int rc = device.DeviceIoControl(controls::kReadingsText, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()),
                                  length);
  // A refusal that reports a length above the buffer's size is taken as the size needed: one
  // retry, e.g. 6000 grows the buffer to 6000 bytes.
  if (rc != 0 && length > static_cast<int>(buffer.size()) && length <= kLongestReadings) {
    buffer.resize(static_cast<std::size_t>(length));
    rc = device.DeviceIoControl(controls::kReadingsText, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()),
                                length);
  }
  return rc;
}

ReadingsCache::Result ReadingsCache::Refresh(VDeviceInterface& device, const boost::posix_time::ptime& updated,
                                             EventSink& render, Scratch& scratch) {
  // A special time (such as not-a-date-time) never matches, so such a device is asked again on
  // every refresh.
  if (known_ && !updated.is_special() && updated == time_) return Result{};
  known_ = false;
  const Json::Value* object = as_text_ ? nullptr : ReadingsObject(device);
  Result result;
  if (object != nullptr) {
    result = Take(*object, render);
  } else {
    // Set once and never cleared: later refreshes go straight to text.
    as_text_ = true;
    std::vector<char>& text = scratch.text;
    int length = 0;
    const int rc = AskReadingsText(device, text, length);
    if (rc != 0 || length < 0 || length > static_cast<int>(text.size())) {
      result.status = Status::kFailed;
      result.error = "readings (control " + std::to_string(controls::kReadingsText) + ") refused with " + std::to_string(rc);
      return result;
    }
    Json::Value readings;
    std::string errors;
    if (!scratch.reader->parse(text.data(), text.data() + length, &readings, &errors)) {
      result.status = Status::kFailed;
      result.error = "readings are not JSON: " + errors.substr(0, errors.find('\n'));
      return result;
    }
    result = Take(readings, render);
  }
  // Recorded only on kReady, so a failed or kOwnLine result is asked for again even with the same
  // time.
  if (result.status == Status::kReady) time_ = updated;
  return result;
}

ReadingsCache::Result ReadingsCache::Take(const Json::Value& readings, EventSink& render) {
  Result result;
  if (readings.hasComment(Json::commentBefore) || readings.hasComment(Json::commentAfterOnSameLine) ||
      readings.hasComment(Json::commentAfter)) {
    // The writer puts the comments of a member's value elsewhere than those of a whole line's.
    result.status = Status::kOwnLine;
    result.own_line = readings;
    return result;
  }
  json_ = render.RenderObject(readings);
  known_ = true;
  return result;
}
