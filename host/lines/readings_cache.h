#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "events/events.h"
#include "framework/zade_vdevice.h"

// A device's last readings as they stand in an event line. The device regenerates its readings only for a new
// update time, which has whole seconds: a round in the same second as the one before has that round's readings,
// and they are not asked for again. They are read through the readings object (controls::kReadingsObject) on the
// device's line, before anything else calls into the device, which spares the device writing its text and the host
// parsing it back; a device that hands out no object is asked for the text (controls::kReadingsText) from then on.
class ReadingsCache {
 public:
  // What the devices of a line share: the text buffer (kept, its size not: a longer text is asked for
  // twice every round) and the parser.
  struct Scratch {
    Scratch();
    std::vector<char> text;
    std::unique_ptr<Json::CharReader> reader;
  };

  enum class Status {
    kReady,    // json() holds the readings of this update time
    kOwnLine,  // readings with comments, which a "readings" line must carry as own_line (not cached)
    kFailed,   // error says why
  };
  struct Result {
    Status status = Status::kReady;
    std::string error;
    Json::Value own_line;
  };

  // The readings of a round whose device has update time updated.
  Result Refresh(VDeviceInterface& device, const boost::posix_time::ptime& updated, EventSink& render, Scratch& scratch);
  const std::string& json() const { return json_; }
  // Something was done to the device: the next round asks anew.
  void Forget() { known_ = false; }
  bool asks_for_text() const { return as_text_; }

 private:
  Result Take(const Json::Value& readings, EventSink& render);

  bool known_ = false;
  boost::posix_time::ptime time_;
  std::string json_;
  bool as_text_ = false;
};

// Asks for the readings text (controls::kReadingsText) in buffer (from 4096 bytes), and once more in a buffer of
// the length the device names (up to 1 MiB) when that did not hold it. The device's result; length is the text's,
// which fits buffer only when it is not negative and not beyond buffer's size.
int AskReadingsText(VDeviceInterface& device, std::vector<char>& buffer, int& length);
