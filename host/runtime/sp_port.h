#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ModbusRequest {
  enum class Kind { kReadRegisters, kWriteRegister, kWriteRegisters };
  Kind kind = Kind::kReadRegisters;
  int address = 0;
  int count = 0;                      // registers read or written
  std::vector<std::uint16_t> values;  // what is written
  // To a slave that has left its last polls unanswered: a reply after the time-out is unlikely, so the
  // line is not held for one; should one still come, the next exchange passes over it as a foreign frame.
  bool to_silent_slave = false;

  // "read of registers 0-4", "write of register 5", "write of registers 5-6".
  std::string Describe() const;
};

// The words a good exchange leaves for the device: the registers read; after function 06 the value the
// device echoed; after function 16 the function code and the quantity it echoed.
struct ModbusReply {
  bool ok = false;
  std::string error;
  std::vector<std::uint16_t> words;
};

// The host's line a device is attached to, as the framework's functions reach it. One transaction at a
// time, on the thread of the line that drives the device.
class SPPort {
 public:
  virtual ~SPPort() = default;
  SPPort() = default;
  SPPort(const SPPort&) = delete;
  SPPort& operator=(const SPPort&) = delete;

  // The serial path or "host:port".
  virtual std::string name() const = 0;
  // Opens the line if it is closed, now, back-off or not. False, with the reason, when it cannot.
  virtual bool Open(std::string* error) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // A lost line whose next attempt to reopen is still ahead.
  virtual bool IsWaitingToReopen() const = 0;
  virtual ModbusReply Transact(int slave, int timeout_ms, const ModbusRequest& request) = 0;
  // Bytes onto the line as they are, or framed (the serial check sum, the TCP header) when framed is true.
  virtual int Send(const unsigned char* data, unsigned int length, bool framed) = 0;
};
