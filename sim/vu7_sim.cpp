// vu7-sim: Modbus slaves with the VU7 sensor's register map, several ids on one pseudo-terminal (a serial
// line), on Modbus TCP or on RTU frames over TCP (a serial server), each with its own registers and faults at
// fixed triggers. Built on libmodbus alone.
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vu7_sim_protocol.h"

namespace {

static_assert(vu7sim::kBusyException == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY, "exception codes");
static_assert(vu7sim::kIllegalAddressException == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "exception codes");

const char kUsage[] =
    "usage: vu7-sim (--pty LINK | --tcp HOST:PORT | --rtu-tcp HOST:PORT) [--slave N[,N...]] [--verbose]\n"
    "               [SLAVE OPTIONS]\n"
    "               [--for N[,N...] SLAVE OPTIONS]...\n"
    "slave options: [--values H,T,P25,P10,P1] [--seed N] [--no-reply-every N] [--exception-every N]\n"
    "               [--garble-every N] [--wrong-slave-every N] [--slow-every N] [--slow-ms MS] [--wrong-echo]\n"
    "\n"
    "A Modbus slave with the VU7 sensor's register map: registers 0 to 4 hold humidity and temperature\n"
    "in tenths, PM2.5, PM10 and PM1.0 (holding and input registers alike); holding registers 5 to 15\n"
    "take writes. Without --values the readings drift from a seeded start, one step per read.\n"
    "\n"
    "  --pty LINK         create a pseudo-terminal and make LINK a symbolic link to it\n"
    "  --tcp HOST:PORT    listen on TCP instead (port 0 picks a free port; the line printed names it)\n"
    "  --rtu-tcp HOST:PORT  listen on TCP for RTU frames, as a serial server in transparent mode passes\n"
    "                     them: every connection a line as the pseudo-terminal is\n"
    "  --slave N,...      the slave ids served, each with its own registers (default 1); on a\n"
    "                     pseudo-terminal a write to id 0 (broadcast) is stored by all, answered by none\n"
    "  --verbose          log each request on standard output\n"
    "  --for N,...        the slave options that follow, up to the next --for, are those slaves' own;\n"
    "                     before the first --for they are every slave's\n"
    "\n"
    "  --values ...       fixed register values instead of drifting readings\n"
    "  --seed N           start of the drift (default 1; before --for the slaves get N, N+1, ...)\n"
    "  --no-reply-every N, --exception-every N, --garble-every N, --wrong-slave-every N,\n"
    "  --slow-every N     faults on every Nth request to a slave: no reply, exception 6, a broken check\n"
    "                     sum, the reply from the next slave id, a reply sent late (the other slaves go on\n"
    "                     answering meanwhile); --slow-ms MS sets the delay (default 1000)\n"
    "  --wrong-echo       echo every write wrongly\n"
    "\n"
    "Example: three sensors on one line, the second silent, the third late on every second request:\n"
    "  vu7-sim --pty L --slave 1,2,3 --values 500,200,30,40,10 --for 2 --no-reply-every 1\n"
    "          --for 3 --slow-every 2 --slow-ms 700\n"
    "\n"
    "Serves until SIGINT or SIGTERM.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What each slave id is and does wrong.
struct SlaveSettings {
  bool fixed = false;
  std::vector<std::uint16_t> values;
  std::optional<std::uint32_t> seed;
  long no_reply_every = 0;
  long exception_every = 0;
  long garble_every = 0;
  long wrong_slave_every = 0;
  long slow_every = 0;
  long slow_ms = vu7sim::kDefaultSlowMs;
  bool wrong_echo = false;
};

struct Options {
  std::string pty_link;
  std::string tcp_host;
  std::string tcp_port;
  bool rtu_tcp = false;  // RTU frames on the TCP connections
  std::set<int> slaves;
  std::uint32_t seed = vu7sim::kDefaultSeed;
  bool verbose = false;
  SlaveSettings every;
  // Each --for: its ids and its slave options, flag and value, in order.
  struct Section {
    std::set<int> ids;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  std::vector<Section> sections;

  SlaveSettings For(int id) const;
};

long ParseNumber(const std::string& flag, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw UsageError(flag + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                     ", not \"" + text + "\"");
  }
  return value;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::set<int> SlaveIds(const std::string& flag, const std::string& text) {
  std::set<int> ids;
  for (const std::string& id : Split(text, ',')) ids.insert(static_cast<int>(ParseNumber(flag, id, 1, 247)));
  return ids;
}

bool IsSlaveOption(const std::string& flag) {
  return flag == "--values" || flag == "--seed" || flag == vu7sim::kNoReplyEvery ||
         flag == vu7sim::kExceptionEvery || flag == vu7sim::kGarbleEvery || flag == vu7sim::kWrongSlaveEvery ||
         flag == vu7sim::kSlowEvery || flag == vu7sim::kSlowMs || flag == vu7sim::kWrongEcho;
}

bool TakesValue(const std::string& flag) { return flag != vu7sim::kWrongEcho; }

void ApplySlaveOption(SlaveSettings& s, const std::string& flag, const std::string& value) {
  if (flag == "--values") {
    const std::vector<std::string> parts = Split(value, ',');
    if (parts.size() != static_cast<std::size_t>(vu7sim::kReadingCount)) {
      throw UsageError("--values wants five numbers: H,T,P25,P10,P1");
    }
    s.values.clear();
    for (const std::string& part : parts) s.values.push_back(static_cast<std::uint16_t>(ParseNumber(flag, part, 0, 65535)));
    s.fixed = true;
  } else if (flag == "--seed") {
    s.seed = static_cast<std::uint32_t>(ParseNumber(flag, value, 0, std::numeric_limits<std::int32_t>::max()));
  } else if (flag == vu7sim::kNoReplyEvery) {
    s.no_reply_every = ParseNumber(flag, value, 1, 1000000);
  } else if (flag == vu7sim::kExceptionEvery) {
    s.exception_every = ParseNumber(flag, value, 1, 1000000);
  } else if (flag == vu7sim::kGarbleEvery) {
    s.garble_every = ParseNumber(flag, value, 1, 1000000);
  } else if (flag == vu7sim::kWrongSlaveEvery) {
    s.wrong_slave_every = ParseNumber(flag, value, 1, 1000000);
  } else if (flag == vu7sim::kSlowEvery) {
    s.slow_every = ParseNumber(flag, value, 1, 1000000);
  } else if (flag == vu7sim::kSlowMs) {
    s.slow_ms = ParseNumber(flag, value, 0, 600000);
  } else if (flag == vu7sim::kWrongEcho) {
    s.wrong_echo = true;
  }
}

SlaveSettings Options::For(int id) const {
  SlaveSettings s = every;
  for (const Section& section : sections) {
    if (section.ids.count(id) == 0) continue;
    for (const auto& setting : section.settings) ApplySlaveOption(s, setting.first, setting.second);
  }
  if (!s.seed) s.seed = seed + static_cast<std::uint32_t>(std::distance(slaves.begin(), slaves.find(id)));
  return s;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  SlaveSettings scratch;  // checks a --for section's values as they come
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(flag + " needs a value");
      return argv[++i];
    };
    const bool per_slave = !o.sections.empty();
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (IsSlaveOption(flag)) {
      const std::string text = TakesValue(flag) ? value() : "";
      if (!per_slave && flag == "--seed") {
        o.seed = static_cast<std::uint32_t>(ParseNumber(flag, text, 0, std::numeric_limits<std::int32_t>::max()));
        continue;
      }
      ApplySlaveOption(per_slave ? scratch : o.every, flag, text);
      if (per_slave) o.sections.back().settings.emplace_back(flag, text);
    } else if (flag == vu7sim::kFor) {
      o.sections.push_back({SlaveIds(flag, value()), {}});
    } else if (per_slave && (flag == "--pty" || flag == "--tcp" || flag == "--rtu-tcp" || flag == "--slave")) {
      throw UsageError(flag + " is the whole line's: give it before the first " + vu7sim::kFor);
    } else if (flag == "--pty") {
      o.pty_link = value();
      if (o.pty_link.empty()) throw UsageError("--pty needs a path");
    } else if (flag == "--tcp" || flag == "--rtu-tcp") {
      if (!o.tcp_host.empty()) throw UsageError("give one of --pty LINK, --tcp HOST:PORT and --rtu-tcp HOST:PORT");
      o.rtu_tcp = flag == "--rtu-tcp";
      const std::string where = value();
      const std::size_t colon = where.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
        throw UsageError(flag + " wants HOST:PORT, not \"" + where + "\"");
      }
      o.tcp_host = where.substr(0, colon);
      if (o.tcp_host.size() > 2 && o.tcp_host.front() == '[' && o.tcp_host.back() == ']') {
        o.tcp_host = o.tcp_host.substr(1, o.tcp_host.size() - 2);
      }
      o.tcp_port = std::to_string(ParseNumber(flag + " port", where.substr(colon + 1), 0, 65535));
    } else if (flag == "--slave") {
      const std::set<int> ids = SlaveIds(flag, value());
      o.slaves.insert(ids.begin(), ids.end());
    } else if (flag == "--verbose") {
      o.verbose = true;
    } else {
      throw UsageError("unknown option \"" + flag + "\"");
    }
  }
  if (o.pty_link.empty() == o.tcp_host.empty()) {
    throw UsageError("give one of --pty LINK, --tcp HOST:PORT and --rtu-tcp HOST:PORT");
  }
  if (o.slaves.empty()) o.slaves.insert(vu7sim::kDefaultSlave);
  for (const Options::Section& section : o.sections) {
    for (int id : section.ids) {
      if (o.slaves.count(id) == 0) {
        throw UsageError(std::string(vu7sim::kFor) + " names slave " + std::to_string(id) + ", which --slave does not serve");
      }
    }
  }
  return o;
}

// Plausible readings that wander: one small step per read, kept in range and in order (PM1 <= PM2.5 <= PM10).
class Drift {
 public:
  explicit Drift(std::uint32_t seed) : random_(seed) {
    std::uniform_real_distribution<double> start(-1.0, 1.0);
    humidity_ = 450.0 + 100.0 * start(random_);
    temperature_ = 230.0 + 30.0 * start(random_);
    pm25_ = 35.0 + 15.0 * start(random_);
    pm10_ = pm25_ * 1.4;
    pm1_ = pm25_ * 0.7;
  }

  void Step() {
    humidity_ = std::clamp(humidity_ + Noise(3.0), 200.0, 900.0);
    temperature_ = std::clamp(temperature_ + Noise(1.0), 100.0, 350.0);
    pm25_ = std::clamp(pm25_ + Noise(1.5), 1.0, 300.0);
    pm10_ = std::clamp(pm10_ + Noise(2.0), pm25_, 500.0);
    pm1_ = std::clamp(pm1_ + Noise(1.0), 0.0, pm25_);
  }

  void Store(std::uint16_t* registers) const {
    const double values[] = {humidity_, temperature_, pm25_, pm10_, pm1_};
    for (int i = 0; i < vu7sim::kReadingCount; ++i) registers[i] = static_cast<std::uint16_t>(std::lround(values[i]));
  }

 private:
  double Noise(double sigma) { return std::normal_distribution<double>(0.0, sigma)(random_); }

  std::mt19937 random_;
  double humidity_, temperature_, pm25_, pm10_, pm1_;
};

using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

// A request as received, and where its reply goes.
struct Request {
  int fd = -1;
  Frame bytes;
};

// A reply that goes out on the wire when it is due.
struct LateReply {
  Clock::time_point due;
  int fd = -1;
  long request = 0;
  Frame bytes;
};

struct Slave {
  int id = 0;
  SlaveSettings settings;
  modbus_mapping_t* map = nullptr;
  Drift drift;
  long requests = 0;
  std::optional<LateReply> late;
  // Requests that came while a late reply was pending: the slave takes them in turn once it has gone out.
  std::deque<Request> waiting;
  Slave(int slave_id, SlaveSettings s) : id(slave_id), settings(std::move(s)), drift(*settings.seed) {}
};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

class SocketPair {
 public:
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~SocketPair() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  bool ok() const { return fd_[0] >= 0; }
  int near() const { return fd_[0]; }
  int far() const { return fd_[1]; }
  void CloseFar() {
    if (fd_[1] >= 0) close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2];
};

class Simulator {
 public:
  Simulator(const Options& o, modbus_t* ctx) : o_(o), ctx_(ctx), rtu_(!o.pty_link.empty() || o.rtu_tcp) {
    for (int id : o.slaves) {
      Slave& s = slaves_.emplace(id, Slave(id, o.For(id))).first->second;
      s.map = modbus_mapping_new(0, 0, vu7sim::kRegisterCount, vu7sim::kReadingCount);
      if (s.map == nullptr) throw std::runtime_error(std::string("cannot allocate registers: ") + modbus_strerror(errno));
      if (s.settings.fixed) {
        std::copy(s.settings.values.begin(), s.settings.values.end(), s.map->tab_registers);
      } else {
        s.drift.Store(s.map->tab_registers);
      }
      std::copy_n(s.map->tab_registers, vu7sim::kReadingCount, s.map->tab_input_registers);
    }
  }
  ~Simulator() {
    for (auto& s : slaves_) modbus_mapping_free(s.second.map);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Takes one request from fd; false when the peer is gone (TCP) and fd is to be closed.
  bool Receive(int fd) {
    // An RTU receive takes a peer that has gone for no more than a bad frame: the end is seen here first.
    std::uint8_t next = 0;
    if (o_.rtu_tcp && recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    std::uint8_t* req = req_;
    modbus_set_socket(ctx_, fd);
    int rc = modbus_receive(ctx_, req);
    if (rc == 0 && rtu_) rc = Reframe(req);
    if (rc > 0) {
      Handle(fd, req, rc);
    } else if (rc < 0 && rtu_ && o_.verbose) {
      std::printf("vu7-sim: bad request: %s\n", modbus_strerror(errno));
      std::fflush(stdout);
    }
    return rc >= 0 || rtu_;
  }

  // When the next late reply is due, if one is pending.
  std::optional<Clock::time_point> NextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& s : slaves_) {
      if (s.second.late && (!next || s.second.late->due < *next)) next = s.second.late->due;
    }
    return next;
  }

  // Sends the late replies that are due, earliest first; then each such slave takes the requests that waited.
  void SendDue() {
    for (;;) {
      Slave* next = nullptr;
      for (auto& s : slaves_) {
        const auto& late = s.second.late;
        if (late && late->due <= Clock::now() && (next == nullptr || late->due < next->late->due)) next = &s.second;
      }
      if (next == nullptr) return;
      const LateReply late = std::move(*next->late);
      next->late.reset();
      Send(late.fd, late.bytes.data(), static_cast<int>(late.bytes.size()));
      Log(late.request, next->id, vu7sim::kLateReplyLogMarker);
      TakeWaiting(*next);
    }
  }

  // A TCP peer that has gone: nothing more is sent to fd.
  void Forget(int fd) {
    for (auto& s : slaves_) {
      Slave& slave = s.second;
      slave.waiting.erase(std::remove_if(slave.waiting.begin(), slave.waiting.end(),
                                         [fd](const Request& r) { return r.fd == fd; }),
                          slave.waiting.end());
      if (slave.late && slave.late->fd == fd) slave.late.reset();
      TakeWaiting(slave);
    }
  }

 private:
  static bool Hits(long every, long n) { return every > 0 && n % every == 0; }

  // libmodbus's RTU receive keeps only the frames for its context's one slave id and returns 0 for the rest
  // (broadcasts included), leaving their bytes in req. A frame for another served id, or a broadcast, goes
  // through the library once more, from a socket pair, with the context set to the frame's own id: so the
  // library's own framing and check sum hold for every id on the line and nothing is framed here.
  int Reframe(std::uint8_t* req) {
    const int line = modbus_get_socket(ctx_);
    {
      // Having let a request pass, the backend takes the next frame for the other device's reply and drops
      // it. Here every served id answers from this process and nothing else talks on the line: a receive
      // from an empty socket pair whose far end is closed ends that wait (or, without it, fails at once).
      SocketPair ended;
      ended.CloseFar();
      std::uint8_t ignored[MODBUS_MAX_ADU_LENGTH];
      modbus_set_socket(ctx_, ended.near());
      modbus_receive(ctx_, ignored);
      modbus_set_socket(ctx_, line);
    }
    const int unit = req[0];
    if (unit != vu7sim::kBroadcastSlave && slaves_.count(unit) == 0) return 0;
    SocketPair pair;
    // The frame is at most the buffer; the library reads no further than the frame's end.
    if (!pair.ok() || write(pair.far(), req, MODBUS_RTU_MAX_ADU_LENGTH) != MODBUS_RTU_MAX_ADU_LENGTH) return -1;
    modbus_set_socket(ctx_, pair.near());
    modbus_set_slave(ctx_, unit);
    const int rc = modbus_receive(ctx_, req);
    modbus_set_slave(ctx_, *o_.slaves.begin());
    modbus_set_socket(ctx_, line);
    return rc;
  }

  // One received request of length rc (header and check sum included).
  void Handle(int fd, const std::uint8_t* req, int rc) {
    const int offset = modbus_get_header_length(ctx_);
    if (rc < offset + 1) return;
    const int unit = req[offset - 1];
    if (rtu_ && unit == vu7sim::kBroadcastSlave) {
      for (auto& s : slaves_) Deliver(s.second, fd, req, rc);
      return;
    }
    auto found = slaves_.find(unit);
    // Foreign ids go unanswered; a TCP peer's unit 0 addresses the one slave served.
    if (found == slaves_.end()) {
      if (!(unit == 0 && slaves_.size() == 1 && !rtu_)) return;
      found = slaves_.begin();
    }
    Deliver(found->second, fd, req, rc);
  }

  void Deliver(Slave& slave, int fd, const std::uint8_t* req, int rc) {
    if (slave.late || !slave.waiting.empty()) {
      slave.waiting.push_back({fd, Frame(req, req + rc)});
    } else {
      Serve(slave, fd, req, rc);
    }
  }

  void TakeWaiting(Slave& slave) {
    while (!slave.late && !slave.waiting.empty()) {
      const Request request = std::move(slave.waiting.front());
      slave.waiting.pop_front();
      Serve(slave, request.fd, request.bytes.data(), static_cast<int>(request.bytes.size()));
    }
  }

  void Serve(Slave& slave, int fd, const std::uint8_t* req, int rc) {
    const int offset = modbus_get_header_length(ctx_);
    const int unit = req[offset - 1];
    const int function = req[offset];
    const int address = rc >= offset + 3 ? (req[offset + 1] << 8 | req[offset + 2]) : 0;
    const int count = rc >= offset + 5 ? (req[offset + 3] << 8 | req[offset + 4]) : 0;
    const bool write_one = function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    const bool write_many = function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    const bool refused = (write_one && address < vu7sim::kFirstSettingRegister) ||
                         (write_many && address < vu7sim::kFirstSettingRegister && count > 0);
    modbus_set_socket(ctx_, fd);

    if (rtu_ && unit == vu7sim::kBroadcastSlave) {
      // Stored as asked, faults aside: they spoil replies, and a broadcast has none.
      if ((write_one || write_many) && !refused) {
        Capture([&] { return modbus_reply(ctx_, req, rc, slave.map); });
        if (o_.verbose) {
          std::printf("vu7-sim: broadcast to slave %d: write %d -> %d\n", slave.id, address,
                      slave.map->tab_registers[address % vu7sim::kRegisterCount]);
          std::fflush(stdout);
        }
      }
      return;
    }

    const SlaveSettings& f = slave.settings;
    const long n = ++slave.requests;
    if (Hits(f.no_reply_every, n)) {
      Log(n, unit, "no reply (fault)");
      return;
    }
    if (Hits(f.exception_every, n)) {
      Log(n, unit, "exception " + std::to_string(vu7sim::kBusyException) + " (fault)");
      modbus_reply_exception(ctx_, req, vu7sim::kBusyException);
      return;
    }
    // A late reply is made now and kept; it goes out when due, from the main loop.
    Frame kept;
    late_ = Hits(f.slow_every, n) ? &kept : nullptr;
    if (late_ != nullptr) Log(n, unit, "slow reply, " + std::to_string(f.slow_ms) + " ms (fault)");

    if (refused) {
      Log(n, unit, "write to reading register " + std::to_string(address) + " refused");
      Put([&] { return modbus_reply_exception(ctx_, req, vu7sim::kIllegalAddressException); });
    } else {
      const bool reads_readings =
          (function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS) &&
          address < vu7sim::kReadingCount;
      if (reads_readings && !f.fixed) {
        slave.drift.Step();
        slave.drift.Store(slave.map->tab_registers);
        std::copy_n(slave.map->tab_registers, vu7sim::kReadingCount, slave.map->tab_input_registers);
      }
      const bool garble = Hits(f.garble_every, n);
      const bool foreign = !garble && Hits(f.wrong_slave_every, n);
      if (foreign) {
        Log(n, unit, "reply as from slave " + std::to_string(vu7sim::ForeignSlave(unit)) + " (fault)");
        Foreign(req, rc, slave, unit);
      } else if (f.wrong_echo && (write_one || write_many) && !garble) {
        WrongEcho(req, rc, slave, n, unit, write_one, address, count);
      } else if (garble) {
        Log(n, unit, "garbled reply (fault)");
        Garble(req, rc, slave);
      } else {
        const int sent = Put([&] { return modbus_reply(ctx_, req, rc, slave.map); });
        if (o_.verbose) Describe(n, unit, function, address, count, slave, sent);
      }
    }
    if (late_ != nullptr) {
      slave.late = LateReply{Clock::now() + std::chrono::milliseconds(f.slow_ms), fd, n, std::move(kept)};
      late_ = nullptr;
    }
  }

  void Log(long n, int unit, const std::string& what) const {
    if (!o_.verbose) return;
    std::printf("vu7-sim: request %ld slave %d: %s\n", n, unit, what.c_str());
    std::fflush(stdout);
  }

  void Describe(long n, int unit, int function, int address, int count, const Slave& slave, int sent) const {
    if (sent < 0) {
      Log(n, unit, std::string("reply failed: ") + modbus_strerror(errno));
      return;
    }
    const bool holding = function == MODBUS_FC_READ_HOLDING_REGISTERS;
    if ((holding || function == MODBUS_FC_READ_INPUT_REGISTERS) && count > 0 &&
        address + count <= (holding ? vu7sim::kRegisterCount : vu7sim::kReadingCount)) {
      const std::uint16_t* regs = holding ? slave.map->tab_registers : slave.map->tab_input_registers;
      std::string text = "read " + std::to_string(address) + "+" + std::to_string(count) + vu7sim::kReadLogMarker;
      for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(regs[address + i]);
      Log(n, unit, text);
    } else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
      Log(n, unit, "write " + std::to_string(address) + " -> " + std::to_string(slave.map->tab_registers[address % vu7sim::kRegisterCount]));
    } else {
      Log(n, unit, "function " + std::to_string(function) + " answered");
    }
  }

  // Stores the write and sends an echo that is well formed but does not match the request.
  void WrongEcho(const std::uint8_t* req, int rc, Slave& slave, long n, int unit, bool write_one, int address, int count) {
    const int offset = modbus_get_header_length(ctx_);
    std::uint8_t echo[6];
    std::copy_n(req + offset - 1, 6, echo);  // unit, function, address, value or quantity
    std::uint16_t word = static_cast<std::uint16_t>(count);
    if (write_one) {
      if (address >= vu7sim::kRegisterCount) {
        Put([&] { return modbus_reply_exception(ctx_, req, vu7sim::kIllegalAddressException); });
        return;
      }
      word = static_cast<std::uint16_t>(word ^ vu7sim::kWrongEchoXor);
      slave.map->tab_registers[address] = word;
    } else {
      // The values are stored as asked (libmodbus checks the request); only the echoed quantity is wrong.
      const Frame reply = Capture([&] { return modbus_reply(ctx_, req, rc, slave.map); });
      if (static_cast<int>(reply.size()) <= offset) return;
      if (reply[offset] & 0x80) {
        // A request libmodbus refuses gets its exception, not an echo.
        Put(reply);
        return;
      }
      word = static_cast<std::uint16_t>(word ^ vu7sim::kWrongEchoXor);
    }
    echo[4] = static_cast<std::uint8_t>(word >> 8);
    echo[5] = static_cast<std::uint8_t>(word & 0xFF);
    // The raw request path frames the bytes (check sum or TCP header) like any reply.
    Put([&] { return modbus_send_raw_request(ctx_, echo, sizeof echo); });
    Log(n, unit, "write " + std::to_string(address) + " echoed wrongly as " + std::to_string(word) + " (fault)");
  }

  // Lets libmodbus write into a socket pair instead of the line; returns the bytes it wrote.
  template <typename Reply>
  Frame Capture(const Reply& reply) {
    SocketPair pair;
    if (!pair.ok()) return {};
    const int line = modbus_get_socket(ctx_);
    modbus_set_socket(ctx_, pair.near());
    const int sent = reply();
    modbus_set_socket(ctx_, line);
    Frame out(MODBUS_MAX_ADU_LENGTH);
    const ssize_t got = sent > 0 ? read(pair.far(), out.data(), out.size()) : 0;
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }

  // A reply made by libmodbus: onto the line now, or kept when it is to go out late.
  template <typename Reply>
  int Put(const Reply& reply) {
    if (late_ == nullptr) return reply();
    *late_ = Capture(reply);
    return late_->empty() ? -1 : static_cast<int>(late_->size());
  }

  void Put(const Frame& frame) {
    if (late_ != nullptr) {
      *late_ = frame;
    } else {
      Send(modbus_get_socket(ctx_), frame.data(), static_cast<int>(frame.size()));
    }
  }

  // The right reply with a broken check sum (RTU) or protocol id (TCP, which has no check sum).
  void Garble(const std::uint8_t* req, int rc, Slave& slave) {
    Frame frame = Capture([&] { return modbus_reply(ctx_, req, rc, slave.map); });
    if (frame.size() < 4) return;
    if (!rtu_) {
      frame[2] ^= 0xFF;
      frame[3] ^= 0xFF;
    } else {
      frame.back() ^= 0xFF;
    }
    Put(frame);
  }

  // The right reply under another slave id: the check sum (RTU) made anew, so that only the id is wrong.
  void Foreign(const std::uint8_t* req, int rc, Slave& slave, int unit) {
    Frame frame = Capture([&] { return modbus_reply(ctx_, req, rc, slave.map); });
    const int offset = modbus_get_header_length(ctx_);
    if (static_cast<int>(frame.size()) <= offset + 2) return;
    frame[static_cast<std::size_t>(offset - 1)] = static_cast<std::uint8_t>(vu7sim::ForeignSlave(unit));
    if (!rtu_) {
      Put(frame);
    } else {
      Put([&] { return modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size()) - 2); });
    }
  }

  void Send(int fd, const std::uint8_t* frame, int length) {
    if (length > 0 && write(fd, frame, static_cast<std::size_t>(length)) < 0 && o_.verbose) {
      std::printf("vu7-sim: write failed: %s\n", std::strerror(errno));
      std::fflush(stdout);
    }
  }

  const Options& o_;
  modbus_t* ctx_;
  const bool rtu_;
  std::map<int, Slave> slaves_;
  Frame* late_ = nullptr;  // where the reply being made goes when it is to go out late
  // Zeroed once: Reframe passes on the whole buffer, beyond the frame too.
  std::uint8_t req_[MODBUS_MAX_ADU_LENGTH] = {};
};

// Waits until a descriptor is readable or until (when given) has come; false on a stop signal. The stop
// signals are blocked outside this wait.
bool Wait(std::vector<pollfd>& fds, const std::optional<Clock::time_point>& until) {
  const sigset_t none = [] {
    sigset_t s;
    sigemptyset(&s);
    return s;
  }();
  for (;;) {
    if (g_stop) return false;
    timespec left{};
    if (until) {
      const auto ns = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now()).count());
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const int rc = ppoll(fds.data(), fds.size(), until ? &left : nullptr, &none);
    if (rc >= 0) return true;
    if (errno != EINTR) throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
  }
}

std::string Ids(const std::set<int>& slaves) {
  std::string ids;
  for (int id : slaves) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  return ids;
}

class PtyLink {
 public:
  explicit PtyLink(const std::string& link) : link_(link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("cannot name the pseudo-terminal");
    name_ = name;
    // Holding the far end open keeps the line up while masters come and go; raw, so nothing is echoed.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) throw std::runtime_error("cannot open " + name_);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);

    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      throw std::runtime_error(link + " exists and is not a symbolic link");
    }
    // A stale link from an earlier run is replaced in one step.
    const std::string temp = link + ".tmp" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(name, temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      unlink(temp.c_str());
      throw std::runtime_error("cannot link " + link + " to " + name_ + ": " + why);
    }
  }
  ~PtyLink() {
    char target[256];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == name_) unlink(link_.c_str());
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  int master() const { return master_; }
  const std::string& name() const { return name_; }

 private:
  std::string link_;
  std::string name_;
  int master_ = -1;
  int slave_ = -1;
};

int ServePty(const Options& o) {
  PtyLink pty(o.pty_link);
  // The backend frames RTU; the line is the pseudo-terminal's master side, never opened by path.
  modbus_t* ctx = modbus_new_rtu(pty.name().c_str(), 9600, 'N', 8, 1);
  if (ctx == nullptr) throw std::runtime_error(std::string("cannot set up RTU: ") + modbus_strerror(errno));
  modbus_set_slave(ctx, *o.slaves.begin());
  modbus_set_socket(ctx, pty.master());
  {
    Simulator sim(o, ctx);
    std::printf("vu7-sim: slave %s on %s, linked from %s\n", Ids(o.slaves).c_str(), pty.name().c_str(),
                o.pty_link.c_str());
    std::fflush(stdout);
    std::vector<pollfd> fds{{pty.master(), POLLIN, 0}};
    while (Wait(fds, sim.NextDue())) {
      sim.SendDue();
      if (fds[0].revents != 0) sim.Receive(pty.master());
    }
  }
  modbus_free(ctx);
  return 0;
}

int ServeTcp(const Options& o) {
  modbus_t* ctx = modbus_new_tcp_pi(o.tcp_host.c_str(), o.tcp_port.c_str());
  if (ctx == nullptr) throw std::runtime_error(std::string("cannot set up TCP: ") + modbus_strerror(errno));
  const int listener = modbus_tcp_pi_listen(ctx, 8);
  if (listener < 0) {
    const std::string why = modbus_strerror(errno);
    modbus_free(ctx);
    throw std::runtime_error("cannot listen on " + o.tcp_host + ":" + o.tcp_port + ": " + why);
  }
  // RTU frames: the TCP context only listens, an RTU one frames on each accepted socket as on the terminal.
  // Its close and flush, which are the terminal's, are never called.
  modbus_t* rtu = nullptr;
  if (o.rtu_tcp) {
    rtu = modbus_new_rtu((o.tcp_host + ":" + o.tcp_port).c_str(), 9600, 'N', 8, 1);
    if (rtu == nullptr) {
      close(listener);
      modbus_free(ctx);
      throw std::runtime_error(std::string("cannot set up RTU: ") + modbus_strerror(errno));
    }
    modbus_set_slave(rtu, *o.slaves.begin());
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  {
    Simulator sim(o, rtu != nullptr ? rtu : ctx);
    std::printf("vu7-sim: slave %s listening%s on %s:%d\n", Ids(o.slaves).c_str(),
                rtu != nullptr ? " for RTU frames" : "", o.tcp_host.c_str(), port);
    std::fflush(stdout);
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    while (Wait(fds, sim.NextDue())) {
      sim.SendDue();
      for (std::size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        if (i == 0) {
          const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) fds.push_back({client, POLLIN, 0});
          continue;
        }
        if (!sim.Receive(fds[i].fd)) {
          sim.Forget(fds[i].fd);
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      for (pollfd& p : fds) p.revents = 0;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }
  close(listener);
  if (rtu != nullptr) modbus_free(rtu);
  modbus_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vu7-sim: %s (see --help)\n", e.what());
    return 2;
  }
  // The stop signals are only taken while waiting for a request, so a reply in progress always completes.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t stop = StopSignals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  try {
    return o.pty_link.empty() ? ServeTcp(o) : ServePty(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vu7-sim: %s\n", e.what());
    return 1;
  }
}
