#include "lines/modbus_port.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/host_error.h"

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{500};

// Errors after which the line itself is gone (a pseudo-terminal whose far end closed, a USB adapter
// pulled, a gateway that dropped the connection), as opposed to a device that did not answer.
bool LineLost(int error) {
  switch (error) {
    case EIO:
    case EBADF:
    case ENXIO:
    case ENODEV:
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

// A TCP connection to host:service made within timeout_ms, blocking once made; -1, with the reason, when none.
int Connect(const std::string& host, const std::string& service, int timeout_ms, std::string* why, int* os_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (looked_up != 0) {
    *why = gai_strerror(looked_up);
    *os_error = looked_up == EAI_SYSTEM ? errno : 0;
    return -1;
  }
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      *os_error = errno;
      continue;
    }
    int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      int rc = 0;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        rc = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (rc >= 0 || errno != EINTR) break;
      }
      socklen_t length = sizeof error;
      if (rc == 0) {
        error = ETIMEDOUT;
      } else if (rc < 0) {
        error = errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
    const int one = 1;
    if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error == 0) {
      // A request is one small write, to go out at once.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    *os_error = error;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) *why = std::strerror(*os_error);
  return fd;
}

// The RTU check sum, low byte first on the wire.
std::uint16_t Crc16(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

}  // namespace

std::string LineSettings::name() const { return tcp() ? host + ":" + service : path; }

std::unique_ptr<SPPort> MakePort(const LineSettings& settings) { return std::make_unique<ModbusPort>(settings); }


ModbusPort::ModbusPort(LineSettings settings) : settings_(std::move(settings)) {
  if (settings_.kind() == LineSettings::Kind::kTcp) {
    ctx_ = modbus_new_tcp_pi(settings_.host.c_str(), settings_.service.c_str());
  } else {
    // Over TCP the RTU backend only frames: the socket is given to it, never opened by it.
    const std::string device = settings_.tcp() ? name() : settings_.path;
    ctx_ = modbus_new_rtu(device.c_str(), settings_.baud, settings_.parity, settings_.data_bits, settings_.stop_bits);
  }
  if (ctx_ == nullptr) throw HostError("cannot set up line " + name() + ": " + modbus_strerror(errno));
}

ModbusPort::~ModbusPort() {
  Close();
  modbus_free(ctx_);
}

bool ModbusPort::Open(std::string* error) {
  if (open_) return true;
  bool connected = false;
  std::string why;
  if (settings_.kind() == LineSettings::Kind::kRtuOverTcp) {
    // Within the response time-out, as libmodbus connects a Modbus TCP line.
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    modbus_get_response_timeout(ctx_, &seconds, &microseconds);
    int os_error = 0;
    const int fd = Connect(settings_.host, settings_.service, static_cast<int>(seconds * 1000 + microseconds / 1000),
                           &why, &os_error);
    connected = fd >= 0;
    if (connected) modbus_set_socket(ctx_, fd);
  } else {
    connected = modbus_connect(ctx_) == 0;
    if (!connected) why = modbus_strerror(errno);
  }
  if (!connected) {
    *error = (settings_.tcp() ? "cannot connect to " : "cannot open serial port ") + name() + ": " + why;
    const std::chrono::milliseconds longest(settings_.backoff_max_ms);
    backoff_ = std::min(backoff_.count() == 0 ? kFirstBackoff : backoff_ * 2, longest);
    next_attempt_ = Clock::now() + backoff_;
    return false;
  }
  open_ = true;
  clean_ = false;
  backoff_ = std::chrono::milliseconds(0);
  lost_because_.clear();
  return true;
}

void ModbusPort::Close() {
  if (!open_) return;
  if (settings_.kind() == LineSettings::Kind::kRtuOverTcp) {
    // libmodbus's RTU close would restore terminal settings onto the socket first.
    close(modbus_get_socket(ctx_));
    modbus_set_socket(ctx_, -1);
  } else {
    modbus_close(ctx_);
  }
  open_ = false;
}

void ModbusPort::Flush() {
  if (settings_.kind() != LineSettings::Kind::kRtuOverTcp) {
    modbus_flush(ctx_);
    return;
  }
  // The RTU flush is tcflush, which a socket refuses: what waits is read and dropped.
  std::uint8_t waiting[MODBUS_MAX_ADU_LENGTH];
  while (recv(modbus_get_socket(ctx_), waiting, sizeof waiting, MSG_DONTWAIT) > 0) {
  }
}

bool ModbusPort::IsWaitingToReopen() const { return !open_ && Clock::now() < next_attempt_; }

ModbusReply ModbusPort::Fail(const std::string& what) {
  ModbusReply reply;
  reply.error = what;
  return reply;
}

void ModbusPort::WaitForGap() const {
  const auto ready = last_end_ + std::chrono::milliseconds(settings_.gap_ms);
  if (Clock::now() < ready) std::this_thread::sleep_until(ready);
}

ModbusReply ModbusPort::Transact(int slave, int timeout_ms, const ModbusRequest& request) {
  if (!open_) {
    if (IsWaitingToReopen()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - Clock::now());
      return Fail("line " + name() + " is down (" + lost_because_ + "); next attempt in " +
                  std::to_string(wait.count()) + " ms");
    }
    std::string error;
    if (!Open(&error)) {
      lost_because_ = error;
      return Fail(error);
    }
  }
  WaitForGap();
  modbus_set_slave(ctx_, slave);
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(timeout_ms / 1000),
                              static_cast<std::uint32_t>(timeout_ms % 1000) * 1000u);
  // A late reply to an earlier request must not pass for this one's. After a clean exchange the line is
  // flushed only if bytes wait: a flush of a pseudo-terminal also wakes its other end, and costs a busy
  // line a tenth of its rate.
  DropLateReply(slave);
  if (!clean_ || BytesWaiting()) Flush();

  int os_error = 0;
  ModbusReply reply = request.kind == ModbusRequest::Kind::kReadRegisters ? Read(slave, request, &os_error)
                                                                           : Write(slave, request, &os_error);
  last_end_ = Clock::now();
  clean_ = reply.ok;
  // RTU frames have no transaction ids: a reply that comes after its time-out would be taken for the
  // next request's. The line gets one more time-out to deliver it before the next request goes out.
  // A slave that has been silent for polls is not waited for (the line's other slaves would pay for it
  // at every one of its polls), except by a request to it again: a late frame of its own can pass for
  // that one's reply, while a request to another slave passes over it by its slave id.
  if (!reply.ok && os_error == ETIMEDOUT && settings_.rtu()) {
    late_until_ = last_end_ + std::chrono::milliseconds(timeout_ms);
    late_only_for_ = request.to_silent_slave ? slave : -1;
  }
  if (!reply.ok && LineLost(os_error)) {
    // Reopened on the next exchange; from then on failed attempts back off.
    Close();
    lost_because_ = reply.error;
    next_attempt_ = Clock::now();
    reply.error += "; line " + name() + " closed, to be reopened";
  }
  return reply;
}

bool ModbusPort::BytesWaiting() const {
  int waiting = 0;
  return ioctl(modbus_get_socket(ctx_), FIONREAD, &waiting) != 0 || waiting > 0;
}

void ModbusPort::DropLateReply(int slave) {
  // Another slave's request goes out at once; the window stays open for this slave's own next one.
  if (late_only_for_ >= 0 && late_only_for_ != slave) return;
  const int fd = modbus_get_socket(ctx_);
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(late_until_ - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if (rc > 0) Flush();
  }
  late_until_ = Clock::time_point{};
}

namespace {

bool SendAll(int fd, const std::uint8_t* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint8_t High(int word) { return static_cast<std::uint8_t>(word >> 8 & 0xFF); }
std::uint8_t Low(int word) { return static_cast<std::uint8_t>(word & 0xFF); }

}  // namespace

// Requests go out raw and replies are checked here: libmodbus does not compare the unit id of a TCP
// reply, gives every raw TCP request transaction id 0, does not compare the echo of function 06 and turns
// a wrong quantity in the echo of function 16 into an error of its own.
bool ModbusPort::Exchange(int slave, const std::uint8_t* request, int length, Frame* reply, std::string* error,
                      int* os_error) {
  static_assert(sizeof reply->bytes == MODBUS_MAX_ADU_LENGTH, "room for a reply");
  const auto fail = [&](const std::string& what, int os) {
    *error = what;
    *os_error = os;
    return false;
  };
  const bool tcp = !settings_.rtu();
  const int function = request[0];
  const std::uint16_t transaction = ++transaction_;
  std::uint8_t adu[MODBUS_MAX_ADU_LENGTH];
  int size = 0;
  if (tcp) {
    const std::uint8_t header[] = {High(transaction), Low(transaction), 0, 0, High(length + 1), Low(length + 1)};
    std::copy(std::begin(header), std::end(header), adu);
    size = sizeof header;
  }
  adu[size++] = static_cast<std::uint8_t>(slave);
  std::copy_n(request, length, adu + size);
  size += length;
  if (!SendFrame(adu, size)) return fail(modbus_strerror(errno), errno);

  const int offset = modbus_get_header_length(ctx_);
  const int trailer = tcp ? 0 : 2;  // the RTU check sum
  std::uint8_t* rsp = reply->bytes;
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  modbus_get_response_timeout(ctx_, &seconds, &microseconds);
  const auto until = Clock::now() + std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
  // A frame that is not the reply costs only itself: the next wait takes the time left, then the time-out
  // is the exchange's again.
  struct Restore {
    modbus_t* ctx;
    std::uint32_t seconds, microseconds;
    ~Restore() { modbus_set_response_timeout(ctx, seconds, microseconds); }
  } restore{ctx_, seconds, microseconds};
  int rc = 0;
  int foreign = -1;  // the slave id of the last frame passed over
  for (bool first = true;; first = false) {
    if (!first) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      if (left <= 0) {
        return fail(std::string(modbus_strerror(ETIMEDOUT)) + " (a frame from slave " + std::to_string(foreign) +
                        " passed over)",
                    ETIMEDOUT);
      }
      modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(left / 1000000),
                                  static_cast<std::uint32_t>(left % 1000000));
    }
    rc = modbus_receive_confirmation(ctx_, rsp);
    if (rc < 0) {
      const int os = errno;
      if (foreign < 0 || os != ETIMEDOUT) return fail(modbus_strerror(os), os);
      return fail(std::string(modbus_strerror(os)) + " (a frame from slave " + std::to_string(foreign) + " passed over)",
                  os);
    }
    // The RTU backend reads a whole frame from another slave and returns 0: on a shared line that is another
    // slave's late reply, and this slave's may still come.
    if (rc == 0) {
      foreign = rsp[0];
      continue;
    }
    if (rc < offset + 2 + trailer) return fail("short reply", 0);
    if (!tcp) break;
    if (rsp[2] != 0 || rsp[3] != 0) return fail("reply with a foreign protocol id", 0);
    // An earlier request's reply, come after its time-out; this one's follows it.
    if ((rsp[0] << 8 | rsp[1]) == transaction) break;
  }
  if (rsp[offset - 1] != slave) return fail("reply from slave " + std::to_string(rsp[offset - 1]), 0);
  if (rsp[offset] == (function | 0x80)) return fail(modbus_strerror(MODBUS_ENOBASE + rsp[offset + 1]), 0);
  if (rsp[offset] != function) return fail("reply with function " + std::to_string(rsp[offset]), 0);
  reply->begin = offset;
  reply->end = rc - trailer;
  return true;
}

ModbusReply ModbusPort::Read(int slave, const ModbusRequest& request, int* os_error) {
  const std::uint8_t pdu[] = {MODBUS_FC_READ_HOLDING_REGISTERS, High(request.address), Low(request.address),
                              High(request.count), Low(request.count)};
  Frame rsp;
  std::string error;
  if (!Exchange(slave, pdu, sizeof pdu, &rsp, &error, os_error)) return Fail(error);
  if (rsp[1] != request.count * 2 || rsp.size() < 2 + request.count * 2) {
    return Fail("reply of " + std::to_string(rsp[1]) + " bytes to a read of " + std::to_string(request.count) +
                " registers");
  }
  ModbusReply reply;
  reply.ok = true;
  reply.words.resize(static_cast<std::size_t>(request.count));
  for (int i = 0; i < request.count; ++i) {
    reply.words[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(rsp[2 + 2 * i] << 8 | rsp[3 + 2 * i]);
  }
  return reply;
}

ModbusReply ModbusPort::Write(int slave, const ModbusRequest& request, int* os_error) {
  const bool one = request.kind == ModbusRequest::Kind::kWriteRegister;
  const int function = one ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
  std::uint8_t pdu[MODBUS_MAX_PDU_LENGTH];
  int length = 0;
  pdu[length++] = static_cast<std::uint8_t>(function);
  pdu[length++] = High(request.address);
  pdu[length++] = Low(request.address);
  if (one) {
    pdu[length++] = High(request.values[0]);
    pdu[length++] = Low(request.values[0]);
  } else {
    pdu[length++] = High(request.count);
    pdu[length++] = Low(request.count);
    pdu[length++] = static_cast<std::uint8_t>(request.count * 2);
    for (int i = 0; i < request.count; ++i) {
      pdu[length++] = High(request.values[static_cast<std::size_t>(i)]);
      pdu[length++] = Low(request.values[static_cast<std::size_t>(i)]);
    }
  }
  Frame rsp;
  std::string error;
  if (!Exchange(slave, pdu, length, &rsp, &error, os_error)) return Fail(error);
  if (rsp.size() < 5) return Fail("short reply");
  const int echoed_address = rsp[1] << 8 | rsp[2];
  if (echoed_address != request.address) {
    return Fail("echo names register " + std::to_string(echoed_address) + ", not " + std::to_string(request.address));
  }
  const std::uint16_t word = static_cast<std::uint16_t>(rsp[3] << 8 | rsp[4]);
  ModbusReply reply;
  reply.ok = true;
  if (one) {
    reply.words = {word};
  } else {
    reply.words = {static_cast<std::uint16_t>(function), word};
  }
  return reply;
}

bool ModbusPort::SendFrame(std::uint8_t* adu, int size) {
  switch (settings_.kind()) {
    case LineSettings::Kind::kSerial:
      return modbus_send_raw_request(ctx_, adu, size) >= 0;
    case LineSettings::Kind::kTcp:
      return SendAll(modbus_get_socket(ctx_), adu, static_cast<std::size_t>(size));
    case LineSettings::Kind::kRtuOverTcp:
      break;
  }
  // libmodbus's RTU send is write(2): a serial server that has gone would end the process with SIGPIPE.
  const std::uint16_t crc = Crc16(adu, static_cast<std::size_t>(size));
  adu[size] = Low(crc);
  adu[size + 1] = High(crc);
  return SendAll(modbus_get_socket(ctx_), adu, static_cast<std::size_t>(size) + 2);
}

int ModbusPort::Send(const unsigned char* data, unsigned int length, bool framed) {
  std::string error;
  if (data == nullptr || length == 0 || !Open(&error)) return -1;
  WaitForGap();
  int rc = -1;
  if (framed) {
    if (length > MODBUS_MAX_PDU_LENGTH + 1) {
      rc = -1;
    } else if (settings_.kind() == LineSettings::Kind::kRtuOverTcp) {
      std::uint8_t adu[MODBUS_RTU_MAX_ADU_LENGTH];
      std::copy_n(data, length, adu);
      rc = SendFrame(adu, static_cast<int>(length)) ? static_cast<int>(length) + 2 : -1;
    } else {
      rc = modbus_send_raw_request(ctx_, data, static_cast<int>(length));
    }
  } else {
    // A gateway that has gone must not end the process with SIGPIPE.
    const ssize_t n = settings_.tcp() ? send(modbus_get_socket(ctx_), data, length, MSG_NOSIGNAL)
                                      : write(modbus_get_socket(ctx_), data, length);
    rc = n < 0 ? -1 : static_cast<int>(n);
  }
  last_end_ = Clock::now();
  return rc;
}
