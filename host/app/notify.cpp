/*
 * Connects devhost to the systemd notify protocol. The constructor decides from the environment
 * whether to send anything, and whether and how often to feed the watchdog. Ready records a
 * baseline of the round count and of each watched heartbeat's beat count. Tick, once a period,
 * compares every heartbeat with that baseline, sends a status line with rounds per second since
 * the last look, and adds WATCHDOG=1 only while no watched thread is stuck. Reloading and Reloaded
 * bracket a configuration reload, and Stopping announces the end.
 */
#include "app/notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  if (!active_) return;
  std::uint64_t usec = 0;
  // Unset, so that nothing devhost starts takes the watchdog for its own.
  if (sd_watchdog_enabled(1, &usec) > 0 && usec > 0) {
    watchdog_ = true;
    // WATCHDOG_USEC=20000000 gives a 10 s period.
    period_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceNotifier::Watch(std::string name, const Heartbeat& heart) {
  watched_.push_back({std::move(name), &heart, heart.beats(), false});
}

void ServiceNotifier::Forget(const Heartbeat& heart) {
  // erase returns the following iterator, so every entry for this heart is removed, duplicates
  // included.
  for (auto w = watched_.begin(); w != watched_.end();) w = w->heart == &heart ? watched_.erase(w) : w + 1;
}

void ServiceNotifier::Send(const std::string& state) {
  const int sent = sd_notify(0, state.c_str());
  // A failure is only logged; the next Tick sends a fresh state anyway.
  if (sent < 0) std::fprintf(stderr, "devhost: cannot notify the service manager: %s\n", std::strerror(-sent));
}

std::string ServiceNotifier::Status(const ServiceFigures& figures, double seconds, const std::string& stuck) const {
  char text[160];
  // 500 rounds over 10 s gives 50.0 rounds/s; Ready and Reloaded pass 0 seconds and show 0.0.
  const double rate = seconds > 0 ? static_cast<double>(figures.rounds - last_rounds_) / seconds : 0.0;
  std::snprintf(text, sizeof text, "STATUS=%.1f rounds/s, %d of %d lines down", rate, figures.lines_down,
                figures.lines);
  std::string status = text;
  // An outbox of -1 means no uplink, so the clause is left out.
  if (figures.outbox >= 0) status += ", " + std::to_string(figures.outbox) + " outbox messages waiting";
  if (!stuck.empty()) status += "; stuck: " + stuck;
  return status;
}

void ServiceNotifier::Ready(const ServiceFigures& figures) {
  const Clock::time_point now = Clock::now();
  last_ = now;
  next_ = now + period_;
  last_rounds_ = figures.rounds;
  // Without this baseline, the first Tick would compare against the counts taken at Watch.
  for (Watched& w : watched_) w.beats = w.heart->beats();
  if (active_) Send("READY=1\n" + Status(figures, 0, ""));
}

void ServiceNotifier::Tick(Clock::time_point now, const std::function<ServiceFigures()>& figures) {
  if (!active_ || now < next_) return;
  next_ = now + period_;
  std::string stuck;
  for (Watched& w : watched_) {
    // Read the state before the count: a thread that begins to wait in between has beaten anyway.
    const bool waiting = w.heart->waiting();
    const std::uint64_t beats = w.heart->beats();
    // A thread that waits by design counts as moving even though its count did not change.
    const bool moved = waiting || beats != w.beats;
    w.beats = beats;
    if (!moved) {
      stuck += (stuck.empty() ? "" : ", ") + w.name;
      // The message is printed once per stall; w.stuck keeps it quiet until the thread moves
      // again.
      if (!w.stuck) {
        std::fprintf(stderr, "devhost: %s has made no progress for %.1f s; the watchdog is no longer fed\n",
                     w.name.c_str(), std::chrono::duration<double>(now - last_).count());
      }
    }
    w.stuck = !moved;
  }
  const ServiceFigures f = figures();
  std::string message = Status(f, std::chrono::duration<double>(now - last_).count(), stuck);
  // A single stuck thread withholds the feed, so the watchdog runs out if the thread stays stuck.
  if (watchdog_ && stuck.empty()) message += "\nWATCHDOG=1";
  last_ = now;
  last_rounds_ = f.rounds;
  Send(message);
}

void ServiceNotifier::Stopping() {
  if (active_) Send("STOPPING=1");
}

void ServiceNotifier::Reloading() {
  if (!active_) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 500000000 ns give 12500000 µs.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotifier::Reloaded(const ServiceFigures& figures) {
  if (active_) Send("READY=1\n" + Status(figures, 0, ""));
}

std::string CredentialFile(const std::string& name) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return "";
  const std::filesystem::path file = std::filesystem::path(dir) / name;
  std::error_code error;
  // The error_code overload returns false rather than throwing, so an unreadable directory also
  // yields an empty path.
  return std::filesystem::is_regular_file(file, error) ? file.string() : "";
}
