#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "runtime/sp_port.h"

// A line in process: each exchange takes the next scripted step, and answers as the libmodbus port does
// for it. An exchange with nothing scripted is a device that does not answer. Used on one thread at a time
// (the line's worker, or the test once the worker has been joined).
class FakePort final : public SPPort {
 public:
  struct Exchange {
    int slave;
    int timeout_ms;
    ModbusRequest request;
  };

  // The device's reply: the words the port hands over (see ModbusReply).
  FakePort& Reply(std::vector<std::uint16_t> words) { return Add(Step{Kind::kReply, std::move(words), 0}); }
  // A correct echo of the write (function 06: the value; 16: the function and the quantity).
  FakePort& Echo() { return Add(Step{Kind::kEcho, {}, 0}); }
  FakePort& Timeout() { return Add(Step{Kind::kTimeout, {}, 0}); }
  // A frame from another slave passes over first; the next step decides how the exchange ends.
  FakePort& Foreign(int slave) { return Add(Step{Kind::kForeign, {}, slave}); }
  // The line goes (a gateway drops the connection): closed, and reopened by the next exchange.
  FakePort& Lost() { return Add(Step{Kind::kLost, {}, 0}); }

  // A slave that answers nothing, outside the script: each exchange with it times out, and its reply comes
  // late, passed over by the next exchange with another slave as the port passes over foreign frames.
  FakePort& Silent(int slave) {
    silent_slave_ = slave;
    return *this;
  }

  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  std::size_t opens() const { return opens_; }
  const std::vector<std::string>& sent() const { return sent_; }

  std::string name() const override { return "fake:502"; }
  bool Open(std::string*) override {
    if (!open_) ++opens_;
    open_ = true;
    return true;
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool IsWaitingToReopen() const override { return false; }

  ModbusReply Transact(int slave, int timeout_ms, const ModbusRequest& request) override {
    std::string ignored;
    Open(&ignored);
    exchanges_.push_back(Exchange{slave, timeout_ms, request});
    ModbusReply reply;
    int passed_over = -1;
    if (slave == silent_slave_) {
      late_pending_ = true;
      reply.error = "Connection timed out";
      return reply;
    }
    if (late_pending_) {
      late_pending_ = false;
      passed_over = silent_slave_;
    }
    for (;;) {
      if (script_.empty()) {
        reply.error = "Connection timed out";
        break;
      }
      const Step step = script_.front();
      script_.pop_front();
      if (step.kind == Kind::kForeign) {
        passed_over = step.slave;
        continue;
      }
      switch (step.kind) {
        case Kind::kReply:
          reply.ok = true;
          reply.words = step.words;
          break;
        case Kind::kEcho:
          reply.ok = true;
          if (request.kind == ModbusRequest::Kind::kWriteRegisters) {
            reply.words = {16, static_cast<std::uint16_t>(request.count)};
          } else {
            reply.words = {request.values.empty() ? std::uint16_t{0} : request.values[0]};
          }
          break;
        case Kind::kTimeout:
          reply.error = "Connection timed out";
          break;
        case Kind::kLost:
          reply.error = "Connection reset by peer; line " + name() + " closed, to be reopened";
          open_ = false;
          break;
        case Kind::kForeign:
          break;
      }
      break;
    }
    if (!reply.ok && passed_over >= 0 && reply.error == "Connection timed out") {
      reply.error += " (a frame from slave " + std::to_string(passed_over) + " passed over)";
    }
    return reply;
  }

  int Send(const unsigned char* data, unsigned int length, bool) override {
    if (data == nullptr || length == 0) return -1;
    sent_.emplace_back(reinterpret_cast<const char*>(data), length);
    return static_cast<int>(length);
  }

 private:
  enum class Kind { kReply, kEcho, kTimeout, kForeign, kLost };
  struct Step {
    Kind kind;
    std::vector<std::uint16_t> words;
    int slave;
  };
  FakePort& Add(Step step) {
    script_.push_back(std::move(step));
    return *this;
  }

  std::deque<Step> script_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> sent_;
  std::size_t opens_ = 0;
  bool open_ = true;
  int silent_slave_ = -1;
  bool late_pending_ = false;  // the silent slave's late reply is on its way
};
