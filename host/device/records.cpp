#include "device/records.h"

namespace {

// Records are little-endian, packed.
unsigned Word(const unsigned char* r, std::size_t at) { return static_cast<unsigned>(r[at]) | static_cast<unsigned>(r[at + 1]) << 8; }
int SignedWord(const unsigned char* r, std::size_t at) {
  const unsigned w = Word(r, at);
  return w < 0x8000 ? static_cast<int>(w) : static_cast<int>(w) - 0x10000;
}

// vadid_ev7, data type 5156, 21 bytes: data id, humidity and temperature (tenths), PM2.5, PM10, PM1.0,
// stamp. Computed in float, as the plug-in computes its readings, so that both give the same numbers.
std::vector<double> DecodeEv7(const unsigned char* r) {
  return {static_cast<double>(static_cast<float>(Word(r, 4)) / 10.0f),
          static_cast<double>(static_cast<float>(Word(r, 6)) / 10.0f), static_cast<double>(Word(r, 8)),
          static_cast<double>(Word(r, 10)), static_cast<double>(Word(r, 12))};
}

// vadid_gauge (a test plug-in), data type 7301, 17 bytes: data id, level (signed, hundredths), flow,
// pulses, stamp.
std::vector<double> DecodeGauge(const unsigned char* r) {
  return {static_cast<double>(static_cast<float>(SignedWord(r, 4)) / 100.0f), static_cast<double>(Word(r, 6)),
          static_cast<double>(Word(r, 8))};
}

}  // namespace

const std::vector<RecordDecoder>& RecordDecoders() {
  static const std::vector<RecordDecoder> decoders = {
      {"vadid_ev7", 5156, 21, {"湿度", "温度", "PM2点5", "PM10", "PM1点0"}, DecodeEv7},
      {"vadid_gauge", 7301, 17, {"level", "flow", "pulses"}, DecodeGauge},
  };
  return decoders;
}

const RecordDecoder* FindRecordDecoder(int data_type) {
  for (const RecordDecoder& d : RecordDecoders()) {
    if (d.data_type == data_type) return &d;
  }
  return nullptr;
}

std::optional<DecodedReadings> DecodeRecord(int data_type, const std::vector<unsigned char>& record) {
  const RecordDecoder* decoder = FindRecordDecoder(data_type);
  if (decoder == nullptr || record.size() != decoder->size) return std::nullopt;
  const std::vector<double> values = decoder->decode(record.data());
  DecodedReadings readings;
  for (std::size_t i = 0; i < decoder->columns.size() && i < values.size(); ++i) {
    readings.emplace_back(decoder->columns[i], values[i]);
  }
  return readings;
}
