// What the API reads from a request, parsed as its handlers parse it: the first byte picks the input, the
// rest is its text. Only ApiInputError may leave a parser, and what one takes keeps its limits. A command
// over MQTT is its topic below PREFIX/HOST/, a newline, and its payload, taken on to the address and values
// as the executor takes them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api_input.h"
#include "uplink/command_message.h"

namespace {

enum class Kind : std::uint8_t {
  kRegisterAddress,
  kControlCode,
  kRegisterValues,
  kHistoryParams,
  kNoParams,
  kCommand,
  kCount
};

// A query string as the HTTP library splits it: "&" between parameters, the first "=" between a name and
// its value. (Percent-decoding is the library's; the parsers see its output, which may be any bytes.)
ApiParams Params(const std::string& query) {
  ApiParams params;
  if (query.empty()) return params;
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(at, end - at);
    const std::size_t equals = part.find('=');
    params.emplace(part.substr(0, equals), equals == std::string::npos ? "" : part.substr(equals + 1));
    at = end + 1;
  }
  return params;
}

void Parse(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::kRegisterAddress:
      if (const int a = ParseRegisterAddress(text); a < 0 || a > 65535) std::abort();
      break;
    case Kind::kControlCode:
      ParseControlCode(text);
      break;
    case Kind::kRegisterValues: {
      // The address in the first two bytes, the body after them.
      if (text.size() < 2) return;
      const int address = static_cast<std::uint8_t>(text[0]) << 8 | static_cast<std::uint8_t>(text[1]);
      const std::size_t n = ParseRegisterValues(text.substr(2), address).size();
      if (n < 1 || n > 123 || address + static_cast<int>(n) > 65536) std::abort();
      break;
    }
    case Kind::kHistoryParams: {
      const HistoryParams h = ParseHistoryParams(Params(text));
      if (h.limit < 0 || h.limit > kApiMaxHistoryRows || h.from.size() > 19 || h.to.size() > 19) std::abort();
      break;
    }
    case Kind::kNoParams:
      ExpectNoParams(Params(text));
      if (!text.empty()) std::abort();  // any query at all is a parameter
      break;
    case Kind::kCommand: {
      const std::size_t newline = text.find('\n');
      if (newline == std::string::npos) return;
      std::string id;
      const CommandMessage m = ParseCommandMessage(text.substr(0, newline), text.substr(newline + 1), &id);
      if (m.id.empty() || m.id.size() > kCommandMaxId || id != m.id || m.device.empty() ||
          m.device.find('/') != std::string::npos || (m.expires_ms && *m.expires_ms < 0)) {
        std::abort();
      }
      if (m.kind == CommandMessage::Kind::kRegisters) {
        ParseRegisterValues(m.body, ParseRegisterAddress(m.target));
      } else {
        ParseControlCode(m.target);
      }
      break;
    }
    case Kind::kCount:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<Kind>(data[0] % static_cast<std::uint8_t>(Kind::kCount));
  try {
    Parse(kind, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const ApiInputError&) {
  }
  return 0;
}
