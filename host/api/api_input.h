#pragma once

// What the API reads from a request (path parts, query parameters, bodies), checked apart from the server,
// so that the fuzz targets and the unit tests call the same code the handlers do. Every refusal is an
// ApiInputError whose text is the 400's message; anything else leaving these functions is a fault.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class ApiInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Query parameters as the HTTP library hands them over: name to value, a name as often as it was given.
using ApiParams = std::multimap<std::string, std::string>;

constexpr int kApiMaxHistoryRows = 10000;

// A register address in a path: 0 to 65535, plain decimal.
int ParseRegisterAddress(const std::string& text);
// A control code in a path: a whole number in the range of int.
int ParseControlCode(const std::string& text);
// A register write's body: a JSON array of 1 to 123 values, each 0 to 65535, that fits below register 65536
// from address on.
std::vector<std::uint16_t> ParseRegisterValues(const std::string& body, int address);

// A history request's bounds: local times "YYYY-MM-DD HH:MM:SS" or their beginnings (empty: no bound), and
// the row limit (0: the history's default).
struct HistoryParams {
  std::string from;
  std::string to;
  int limit = 0;
};
HistoryParams ParseHistoryParams(const ApiParams& params);
// For the paths that take no query parameters.
void ExpectNoParams(const ApiParams& params);
