#pragma once

// A command as it comes over MQTT, read apart from the client so that the fuzz target and the tests call
// the same code the executor does. Every refusal is an ApiInputError whose text is the reply's "error".

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_input.h"

constexpr std::size_t kCommandMaxPayload = 64 * 1024;  // as the API's largest body
constexpr std::size_t kCommandMaxId = 200;

struct CommandMessage {
  enum class Kind { kRegisters, kControl };
  Kind kind = Kind::kRegisters;
  std::string device;  // the topic's device level
  std::string target;  // the register address or control code, as the topic gives it
  std::string id;
  // kRegisters: the values as JSON text, for ParseRegisterValues; kControl: the input's bytes.
  std::string body;
  std::optional<std::int64_t> expires_ms;  // since the epoch, UTC
};

// rest: the topic after "PREFIX/HOST/", i.e. "DEVICE/cmd/registers/ADDR" or "DEVICE/cmd/control/CODE".
// *id is set once the payload's id has been read, so that a later refusal can still name it.
// The address, code and values themselves are checked where the API checks them (device_commands.h).
CommandMessage ParseCommandMessage(const std::string& rest, const std::string& payload, std::string* id);

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (UTC) as milliseconds since the epoch; ApiInputError otherwise.
std::int64_t ParseUtcMillis(const std::string& text);
