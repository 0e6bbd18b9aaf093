// bare-pub: the yardstick of the upstream drain. A plain libmosquitto loop on one thread that publishes
// the lines of standard input ("EVENT PAYLOAD", as the outbox holds them) to PREFIX/EVENT with QoS 1,
// keeping WINDOW unacknowledged, and prints how fast the broker acknowledged them. No storage, no splicing:
// what the broker (and whoever subscribes) can take from one client on this machine.
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Shared between main and the libmosquitto callbacks through the user-data pointer; mosquitto_loop
// runs the callbacks on this same thread, so no locking is needed.
struct State {
  long acked = 0;
  bool connected = false;
  bool failed = false;
};

// Parses text as a whole decimal number in [low, high]; empty text, any trailing character or a
// value out of range ends the process with status 2, e.g. "80x" or "0" for PORT.
long Number(const char* text, long low, long high, const char* what) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < low || n > high) {
    std::fprintf(stderr, "bare-pub: %s must be a number from %ld to %ld, not \"%s\"\n", what, low, high, text);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare-pub PORT WINDOW PREFIX <lines\n");
    return 2;
  }
  const int port = static_cast<int>(Number(argv[1], 1, 65535, "PORT"));
  const long window = Number(argv[2], 1, 60000, "WINDOW");
  const std::string prefix = argv[3];
  std::vector<std::string> topics;
  std::vector<std::string> payloads;
  // Each line is split at its first space: "temp 21.5" becomes topic PREFIX/temp with payload
  // "21.5"; a line without a space is dropped, so count may be lower than the number of input
  // lines.
  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    topics.push_back(prefix + "/" + line.substr(0, space));
    payloads.push_back(line.substr(space + 1));
  }
  const long count = static_cast<long>(payloads.size());

  mosquitto_lib_init();
  State state;
  // A clean session with a generated id; &state becomes the s argument of every callback set
  // below.
  mosquitto* mosq = mosquitto_new(nullptr, true, &state);
  if (mosq == nullptr) return 1;
  mosquitto_connect_callback_set(mosq, [](mosquitto*, void* s, int rc) {
    static_cast<State*>(s)->connected = rc == 0;
    static_cast<State*>(s)->failed = rc != 0;
  });
  // With QoS 1 this fires once per acknowledged message, so acked counts broker acknowledgements,
  // not sends.
  mosquitto_publish_callback_set(mosq, [](mosquitto*, void* s, int) { ++static_cast<State*>(s)->acked; });
  mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(window));
  if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "bare-pub: cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  // Publishing waits for the broker's answer to the connect: rc 0 sets connected, and any other rc
  // or a failing loop sets failed.
  while (!state.connected && !state.failed) {
    if (mosquitto_loop(mosq, 100, 1) != MOSQ_ERR_SUCCESS) state.failed = true;
  }
  if (state.failed) {
    std::fprintf(stderr, "bare-pub: the broker refused the connection\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  // The clock starts only once the connection is up, so the rate leaves out connecting.
  const Clock::time_point start = Clock::now();
  long sent = 0;
  while (state.acked < count) {
    // Keeps at most window messages unacknowledged: with window 100, sent 250 and acked 180, 30
    // more are published before looping. A refused publish ends this round, and the same message
    // is tried again after the next loop.
    while (sent < count && sent - state.acked < window) {
      const std::string& p = payloads[static_cast<std::size_t>(sent)];
      if (mosquitto_publish(mosq, nullptr, topics[static_cast<std::size_t>(sent)].c_str(), static_cast<int>(p.size()),
                            p.data(), 1, false) != MOSQ_ERR_SUCCESS) {
        break;
      }
      ++sent;
    }
    // Sends, reads and runs callbacks, waiting up to 100 ms for traffic; any error ends the run,
    // reporting the count acknowledged so far.
    if (mosquitto_loop(mosq, 100, 1) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "bare-pub: connection lost after %ld of %ld acknowledged\n", state.acked, count);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%ld messages acknowledged in %.2f s: %.0f messages/s\n", count, seconds, count / seconds);
  mosquitto_disconnect(mosq);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}
