#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Lower-case hexadecimal, two digits a byte, no separators.
std::string Hex(const unsigned char* data, std::size_t length);
inline std::string Hex(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
