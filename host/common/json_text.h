#pragma once

#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>

// The host's one way of writing JSON as text: on one line, UTF-8 as it is. Event lines and the API's own
// figures write reals with seven significant digits (a float's worth: the devices' readings are floats);
// a device's own JSON is passed on with the writer's full precision, as the plug-in's writer gives it.
constexpr int kJsonPrecision = 7;
constexpr int kJsonFullPrecision = 17;
std::unique_ptr<Json::StreamWriter> CompactJsonWriter(int precision = kJsonPrecision);
std::string CompactJson(const Json::Value& value, int precision = kJsonPrecision);
// What comes from outside (request bodies, command payloads): strict JSON, nested at most stack_limit deep.
// False for anything else, deep nesting included (the reader throws for it rather than saying so).
bool ParseStrictJson(const std::string& text, int stack_limit, Json::Value* value);
