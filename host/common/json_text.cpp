#include "common/json_text.h"

#include <sstream>

std::unique_ptr<Json::StreamWriter> CompactJsonWriter(int precision) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = precision;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string CompactJson(const Json::Value& value, int precision) {
  std::ostringstream out;
  CompactJsonWriter(precision)->write(value, &out);
  return out.str();
}
