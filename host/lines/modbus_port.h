#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sp_port.h"

typedef struct _modbus modbus_t;

// How one line is reached: a serial device (RTU), a Modbus TCP peer, or a serial server in transparent mode
// (RTU frames over a TCP connection, the RS-485 bus behind it).
struct LineSettings {
  enum class Kind { kSerial, kTcp, kRtuOverTcp };
  std::string path;  // serial device; empty for the TCP kinds
  std::string host;  // TCP host name or address
  std::string service;
  bool rtu_frames = false;  // with host: RTU frames on the connection, not Modbus TCP
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  int gap_ms = 0;  // quiet time between the end of one exchange and the next request
  int backoff_max_ms = 8000;

  Kind kind() const { return !path.empty() ? Kind::kSerial : rtu_frames ? Kind::kRtuOverTcp : Kind::kTcp; }
  // Reached over a TCP connection, whatever its framing.
  bool tcp() const { return path.empty(); }
  // RTU framing: no transaction ids, so a late reply can pass for the next request's.
  bool rtu() const { return kind() != Kind::kTcp; }
  // The serial path, or "host:port".
  std::string name() const;
};

// A line over libmodbus. One transaction at a time; a lost line is closed and reopened on a later
// exchange, waiting longer after each failed attempt, up to backoff_max_ms.
class ModbusPort final : public SPPort {
 public:
  explicit ModbusPort(LineSettings settings);
  ~ModbusPort() override;

  const LineSettings& settings() const { return settings_; }
  std::string name() const override { return settings_.name(); }

  // Opens the line if it is closed, now, back-off or not. False, with the reason, when it cannot.
  bool Open(std::string* error) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  // A lost line whose next attempt to reopen is still ahead.
  bool IsWaitingToReopen() const override;

  ModbusReply Transact(int slave, int timeout_ms, const ModbusRequest& request) override;
  // Bytes onto the line as they are, or framed (the serial check sum, the TCP header) when framed is true.
  int Send(const unsigned char* data, unsigned int length, bool framed) override;

 private:
  using Clock = std::chrono::steady_clock;
  ModbusReply Fail(const std::string& what);
  ModbusReply Read(int slave, const ModbusRequest& request, int* os_error);
  ModbusReply Write(int slave, const ModbusRequest& request, int* os_error);
  // A reply as received, its PDU (function code first) from begin to end.
  struct Frame {
    std::uint8_t bytes[260];  // MODBUS_MAX_ADU_LENGTH
    int begin = 0;
    int end = 0;
    int size() const { return end - begin; }
    std::uint8_t operator[](int i) const { return bytes[begin + i]; }
  };
  // Sends the request's PDU to slave and receives that slave's reply to it, other than an exception.
  // False, with the reason (and errno, when the system gave one), when no such reply came.
  bool Exchange(int slave, const std::uint8_t* request, int length, Frame* reply, std::string* error,
                int* os_error);
  // A frame onto the line: the TCP header already in adu, or the RTU check sum appended (adu has room for it).
  bool SendFrame(std::uint8_t* adu, int size);
  // Drops what waits on the line.
  void Flush();
  void WaitForGap() const;
  // Waits out the late reply an earlier exchange left room for, before a request to slave goes out.
  void DropLateReply(int slave);
  bool BytesWaiting() const;

  LineSettings settings_;
  modbus_t* ctx_ = nullptr;
  bool open_ = false;
  bool clean_ = false;  // the last exchange ended with its reply, nothing after it seen
  Clock::time_point next_attempt_{};
  std::chrono::milliseconds backoff_{0};
  Clock::time_point last_end_{};
  Clock::time_point late_until_{};  // after a time-out on a serial line: how long a late reply may come
  int late_only_for_ = -1;          // the slave whose own next request alone waits for it; -1: every request
  std::uint16_t transaction_ = 0;   // of the last TCP request
  std::string lost_because_;
};

// The port of a line as its settings describe it: ModbusPort, serial RTU, Modbus TCP or RTU over TCP. Throws
// HostError when the line cannot be set up.
std::unique_ptr<SPPort> MakePort(const LineSettings& settings);
