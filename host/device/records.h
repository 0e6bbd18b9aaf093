#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the host knows of the plug-ins' data records: one decoder per data type. The API's readings of
// stored rows and its CSV columns come from here; a record of a type not listed is kept and served as it
// came, undecoded.
struct RecordDecoder {
  const char* plugin;                // whose record it is
  int data_type;                     // as SendSP and SaveDeviceHistory carry it
  std::size_t size;                  // bytes; a record of another size is not decoded
  std::vector<std::string> columns;  // the readings it yields, in order
  // The readings in column order, from exactly size bytes.
  std::vector<double> (*decode)(const unsigned char* record);
};

// Reading name and value, in the decoder's column order.
using DecodedReadings = std::vector<std::pair<std::string, double>>;

const std::vector<RecordDecoder>& RecordDecoders();
// The decoder of the data type; null for one the host does not know.
const RecordDecoder* FindRecordDecoder(int data_type);
// The record's readings; nothing for an unknown type or a record of another size than its type's.
std::optional<DecodedReadings> DecodeRecord(int data_type, const std::vector<unsigned char>& record);
