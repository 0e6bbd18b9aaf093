/*
 * Builds the host's compact JSON writer and its strict reader. CompactJson makes a new writer on
 * each call, and ParseStrictJson turns any exception from the reader into false.
 */
#include "common/json_text.h"

#include <json/reader.h>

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

bool ParseStrictJson(const std::string& text, int stack_limit, Json::Value* value) {
  Json::CharReaderBuilder builder;
  // strictMode is applied before stackLimit because strictMode sets its own stackLimit, which
  // would otherwise replace the caller's limit.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = stack_limit;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), value, &errors);
  } catch (const std::exception&) {
    return false;
  }
}
