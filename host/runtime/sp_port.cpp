/*
 * Describes a Modbus request as one register or an inclusive range.
 */
#include "runtime/sp_port.h"

namespace {

std::string Range(const char* what, int address, int count) {
  if (count == 1) return std::string(what) + " of register " + std::to_string(address);
  // Address 5 with count 2 gives "registers 5-6".
  return std::string(what) + " of registers " + std::to_string(address) + "-" + std::to_string(address + count - 1);
}

}  // namespace

std::string ModbusRequest::Describe() const {
  return Range(kind == Kind::kReadRegisters ? "read" : "write", address, count);
}
