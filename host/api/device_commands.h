#pragma once

// The register writes and control calls a client asks of a device, from whichever front end: the HTTP API
// and the MQTT commands take the same path, so that both answer with the same JSON.

#include <optional>
#include <string>

#include <json/value.h>

#include "lines/line_set.h"

// An answer as the HTTP API gives it: its status and its JSON body. An error's body is
// {"error": TEXT, "status": STATUS}.
struct CommandAnswer {
  int status = 200;
  Json::Value body;
};

CommandAnswer CommandError(int status, const std::string& what);
CommandAnswer NoSuchDevice(const std::string& name);

// The line's answer to command, or nothing with the error in *error: the line stopped (503), did not come
// to the command within its bound (504), or a call into the device threw (500).
std::optional<LineAnswer> AskLine(const LineSet::Place& place, LineCommand command, CommandAnswer* error);

// address as a path gives it, values a JSON array of words; a bad address or values: 400.
CommandAnswer WriteRegisters(const LineSet::Place& place, const std::string& address, const std::string& values);
// code as a path gives it; input the bytes handed to the device.
CommandAnswer RunControl(const LineSet::Place& place, const std::string& code, const std::string& input);
