#pragma once

// devhost under systemd (Type=notify): readiness, the watchdog fed only while every worker thread makes
// progress, a status line, and the credentials systemd hands over. Without NOTIFY_SOCKET it sends nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/heartbeat.h"

// What the status line tells, as counted now.
struct ServiceFigures {
  long rounds = 0;  // every device's, since the start
  int lines = 0;
  int lines_down = 0;
  long outbox = -1;  // messages waiting to go upstream; -1: no uplink
};

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  // Without a watchdog the status line goes out this often.
  static constexpr std::chrono::seconds kStatusEvery{10};

  // Reads NOTIFY_SOCKET, and WATCHDOG_USEC with WATCHDOG_PID, from the environment.
  ServiceNotifier();
  bool active() const { return active_; }
  // How often progress is looked at and the watchdog fed: half the watchdog's time, so that one late look
  // does not let it run out.
  Clock::duration period() const { return period_; }

  // A worker thread whose progress the watchdog depends on, until Forget; the heart outlives that.
  void Watch(std::string name, const Heartbeat& heart);
  void Forget(const Heartbeat& heart);
  void Ready(const ServiceFigures& figures);
  // From the main thread's loop, as often as it likes: once a period, the status line, and WATCHDOG=1 if
  // every watched thread beat since the last look or waits by design.
  void Tick(Clock::time_point now, const std::function<ServiceFigures()>& figures);
  void Stopping();
  // Around a reload of the configuration: RELOADING=1 (with the monotonic time it began), then READY=1
  // once it is taken or refused.
  void Reloading();
  void Reloaded(const ServiceFigures& figures);

 private:
  struct Watched {
    std::string name;
    const Heartbeat* heart;
    std::uint64_t beats;
    bool stuck;  // reported once, until it moves again
  };
  void Send(const std::string& state);
  std::string Status(const ServiceFigures& figures, double seconds, const std::string& stuck) const;

  bool active_ = false;
  bool watchdog_ = false;
  Clock::duration period_ = kStatusEvery;
  Clock::time_point next_{};
  Clock::time_point last_{};
  long last_rounds_ = 0;
  std::vector<Watched> watched_;
};

// The file systemd handed over as credential name ($CREDENTIALS_DIRECTORY/name, LoadCredential=), or empty
// when there is none.
std::string CredentialFile(const std::string& name);
