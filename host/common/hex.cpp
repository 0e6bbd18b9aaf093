/*
 * Turns bytes into lower-case hex, high nibble first, exactly two characters per byte.
 */
#include "common/hex.h"

std::string Hex(const unsigned char* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}
