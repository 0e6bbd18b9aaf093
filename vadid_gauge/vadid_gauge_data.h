#pragma once

#include <cstdint>

#include "framework.h"

#pragma pack(push, 1)
// The gauge's data record, 17 bytes little-endian (data type 7301).
struct VADID_GAUGE_Data_t {
  std::uint32_t data_id;
  std::int16_t level;    // register 2, hundredths, signed
  std::uint16_t flow;    // register 3
  std::uint16_t pulses;  // register 4
  ttime stamp;
};
#pragma pack(pop)

static_assert(sizeof(VADID_GAUGE_Data_t) == 17, "the record is 17 bytes");
