#include "common/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/host_error.h"

namespace {

// What this thread has written and not yet ended with a line feed.
std::string& Pending() {
  thread_local std::string pending;
  return pending;
}

}  // namespace

LineConsole::int_type LineConsole::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Pending() += ch;
  if (ch == '\n') WriteWholeLines();
  return c;
}

std::streamsize LineConsole::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::string& pending = Pending();
  pending.append(s, static_cast<std::size_t>(n));
  if (pending.find('\n', pending.size() - static_cast<std::size_t>(n)) != std::string::npos) WriteWholeLines();
  return n;
}

int LineConsole::sync() {
  WriteWholeLines();
  return 0;
}

void LineConsole::WriteWholeLines() {
  if (ConsoleHold::held()) return;
  std::string& pending = Pending();
  const std::size_t end = pending.rfind('\n');
  if (end == std::string::npos) return;
  const std::size_t written = WriteAll(fd_, pending.data(), end + 1);
  if (written < end + 1 && unwritten_ != nullptr) {
    // Text of a line cut short counts as that line.
    const long lines = static_cast<long>(std::count(pending.begin() + static_cast<long>(written),
                                                    pending.begin() + static_cast<long>(end + 1), '\n'));
    unwritten_->fetch_add(lines, std::memory_order_relaxed);
  }
  pending.erase(0, end + 1);
}

std::size_t WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t total = 0;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
  }
  return total;
}

namespace {
thread_local int console_holds = 0;
thread_local bool console_flushing = false;
}  // namespace

ConsoleHold::ConsoleHold() { ++console_holds; }

ConsoleHold::~ConsoleHold() {
  --console_holds;
  Flush();
}

void ConsoleHold::Flush() {
  console_flushing = true;
  std::cout.flush();
  console_flushing = false;
}

bool ConsoleHold::held() { return console_holds > 0 && !console_flushing; }

void EndPartialLine() {
  const std::string& pending = Pending();
  if (!pending.empty() && pending.back() != '\n') std::cout.put('\n');
}

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

namespace {

using Clock = std::chrono::steady_clock;

long CountLines(std::string_view text) { return static_cast<long>(std::count(text.begin(), text.end(), '\n')); }

// fd moved to 3 or above (fds 0 to 2 may have been closed when devhost started), close-on-exec.
int Above2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

ConsoleDrain::ConsoleDrain(const PluginConsole& where) : where_(where) {
  if (where_.mode != PluginConsole::Mode::kFile) return;
  file_ = Above2(open(where_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (file_ < 0) throw HostError("cannot open the plug-in console file " + where_.path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(file_, &st) == 0) file_size_ = st.st_size;
}

ConsoleDrain::~ConsoleDrain() {
  Stop(Clock::time_point::max());
  if (file_ >= 0) close(file_);
}

void ConsoleDrain::Start() {
  real_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);  // none when fd 2 was closed: its lines are dropped
  struct stat st {};
  real_err_regular_ = real_err_ >= 0 && fstat(real_err_, &st) == 0 && S_ISREG(st.st_mode);
  real_err_gone_ = real_err_ < 0;
  int plugin[2];
  int own[2];
  if (pipe2(plugin, O_CLOEXEC | O_NONBLOCK) != 0) throw HostError(std::string("console pipe: ") + std::strerror(errno));
  if (pipe2(own, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    close(plugin[0]);
    close(plugin[1]);
    throw HostError(std::string("console pipe: ") + std::strerror(error));
  }
  for (int* fd : {&plugin[0], &plugin[1], &own[0], &own[1]}) *fd = Above2(*fd);
  // Room for bursts while this thread is not scheduled; the default where the system refuses more.
  fcntl(plugin[1], F_SETPIPE_SZ, 256 << 10);
  fcntl(own[1], F_SETPIPE_SZ, 256 << 10);
  std::fflush(stdout);
  std::fflush(stderr);
  const bool moved = dup2(plugin[1], STDOUT_FILENO) >= 0 && dup2(own[1], STDERR_FILENO) >= 0;
  const int error = errno;
  close(plugin[1]);
  close(own[1]);
  plugin_read_ = plugin[0];
  own_read_ = own[0];
  if (!moved) {
    if (real_err_ >= 0) dup2(real_err_, STDERR_FILENO);
    throw HostError(std::string("cannot redirect the console: ") + std::strerror(error));
  }
  thread_ = std::thread(&ConsoleDrain::Run, this);
}

void ConsoleDrain::Stop(Clock::time_point by) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    by_ = std::min(by_, by);
  }
  if (!thread_.joinable()) return;
  thread_.join();
  // What is written after this (a sanitizer's report at exit) goes straight out.
  if (real_err_ >= 0) {
    dup2(real_err_, STDOUT_FILENO);
    dup2(real_err_, STDERR_FILENO);
    close(real_err_);
    real_err_ = -1;
  }
  close(plugin_read_);
  close(own_read_);
  plugin_read_ = own_read_ = -1;
}

void ConsoleDrain::Run() {
  NameThread("vadid-console");
  Clock::time_point progress = Clock::now();
  bool stopping = false;
  Clock::time_point by = Clock::time_point::max();
  for (;;) {
    if (!stopping) {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      by = by_;
      if (stopping) progress = Clock::now();
    }
    if (stopping) {
      // Everything has been written by now (the summary last): take it all, end the lines cut short.
      for (int round = 0; round < 64 && ReadBoth(); ++round) {
      }
      for (auto [partial, own] : {std::pair<std::string*, bool>{&own_partial_, true}, {&plugin_partial_, false}}) {
        if (!partial->empty()) {
          partial->push_back('\n');
          Route(*partial, own);
          partial->clear();
        }
      }
      EndRuns("devhost stopped");
      if (own_.text.empty() && plugin_.text.empty()) return;
      const Clock::time_point now = Clock::now();
      if (real_err_gone_ || now >= by || now - progress >= kStallLimit) {
        own_.DropAll();
        plugin_.DropAll();
        return;
      }
    }
    pollfd fds[3] = {{own_read_, POLLIN, 0}, {plugin_read_, POLLIN, 0}, {-1, POLLOUT, 0}};
    const bool waiting = !own_.text.empty() || !plugin_.text.empty();
    if (waiting && !real_err_gone_ && !real_err_regular_) fds[2].fd = real_err_;
    const int ready = poll(fds, 3, waiting && real_err_regular_ ? 0 : 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) ReadBoth();
    if (waiting && (real_err_regular_ || (ready > 0 && fds[2].revents != 0))) {
      if (WriteSome()) progress = Clock::now();
    }
  }
}

bool ConsoleDrain::ReadBoth() {
  // devhost's messages first, then the plug-ins' lines, which go first: a plug-in's line written before a
  // message of devhost (about the plug-in's failure, say) is in its pipe by the time the message is read.
  const bool own = ReadSome(own_read_, own_partial_);
  const bool plugin = ReadSome(plugin_read_, plugin_partial_);
  ++read_;
  if (plugin) RouteWhole(plugin_partial_, false);
  if (own) RouteWhole(own_partial_, true);
  return own || plugin;
}

bool ConsoleDrain::ReadSome(int fd, std::string& partial) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  partial.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void ConsoleDrain::RouteWhole(std::string& partial, bool own) {
  const std::size_t end = partial.rfind('\n');
  if (end != std::string::npos) {
    Route(std::string_view(partial).substr(0, end + 1), own);
    partial.erase(0, end + 1);
  }
  if (partial.size() > kMaxLine) {
    partial.push_back('\n');
    Route(partial, own);
    partial.clear();
  }
}

void ConsoleDrain::Route(std::string_view lines, bool own) {
  if (own) return Enqueue(own_, lines);
  switch (where_.mode) {
    case PluginConsole::Mode::kStderr:
      return Enqueue(plugin_, lines);
    case PluginConsole::Mode::kOff:
      plugin_dropped_.fetch_add(CountLines(lines), std::memory_order_relaxed);
      return;
    case PluginConsole::Mode::kFile:
      return ToFile(lines);
  }
}

void ConsoleDrain::Enqueue(Queue& q, std::string_view lines) {
  if (real_err_gone_) {
    q.dropped->fetch_add(CountLines(lines), std::memory_order_relaxed);
    return;
  }
  // Line by line: what fits of a burst goes, the rest is one run.
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end + 1);
    lines.remove_prefix(line.size());
    if (!q.dropping && q.text.size() + line.size() <= q.limit) {
      q.Append(line, read_);
      continue;
    }
    if (!q.dropping) {
      q.dropping = true;
      q.run = 0;
      Report(std::string("devhost: ") + q.what + " dropped from now on: standard error is not taking them\n");
    }
    ++q.run;
    q.dropped->fetch_add(1, std::memory_order_relaxed);
  }
}

// Above the bound of devhost's queue: the reports are two a run, and a run ends only once the queue is empty.
void ConsoleDrain::Report(const std::string& message) {
  if (!real_err_gone_) own_.Append(message, read_);
}

void ConsoleDrain::EndRuns(const char* why) {
  for (Queue* q : {&plugin_, &own_}) {
    if (q->dropping && (q->text.empty() || why != nullptr)) {
      q->dropping = false;
      Report(std::string("devhost: ") + q->what + " dropped: " + std::to_string(q->run) + ", until " +
             (why != nullptr ? why : "standard error took them again") + "\n");
    }
  }
}

bool ConsoleDrain::WriteSome() {
  // In the order the lines came; devhost's messages first while the plug-ins' lines are being dropped.
  const bool own_first = !own_.text.empty() && (plugin_.text.empty() || plugin_.dropping ||
                                                own_.reads.front().first < plugin_.reads.front().first);
  Queue& q = own_first ? own_ : plugin_;
  // A descriptor left blocking (it may be the shell's terminal) takes PIPE_BUF bytes without blocking once
  // it polls writable; a file takes everything of a read.
  std::size_t size = real_err_regular_ ? q.FrontBytes() : std::min<std::size_t>(q.FrontBytes(), PIPE_BUF);
  const ssize_t n = write(real_err_, q.text.data(), size);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return false;
    // Gone (EPIPE): nobody will read what is queued or what comes.
    real_err_gone_ = true;
    for (Queue* each : {&own_, &plugin_}) {
      each->DropAll();
      each->dropping = false;
    }
    return false;
  }
  q.Consume(static_cast<std::size_t>(n));
  size = static_cast<std::size_t>(n);
  if (q.text.empty()) EndRuns(nullptr);
  return size > 0;
}

void ConsoleDrain::Queue::Append(std::string_view lines, std::uint64_t read) {
  text += lines;
  if (!reads.empty() && reads.back().first == read) {
    reads.back().second += lines.size();
  } else {
    reads.emplace_back(read, lines.size());
  }
}

void ConsoleDrain::Queue::Consume(std::size_t n) {
  text.erase(0, n);
  while (n > 0 && !reads.empty()) {
    const std::size_t part = std::min(n, reads.front().second);
    reads.front().second -= part;
    n -= part;
    if (reads.front().second == 0) reads.pop_front();
  }
}

void ConsoleDrain::Queue::DropAll() {
  dropped->fetch_add(CountLines(text), std::memory_order_relaxed);
  text.clear();
  reads.clear();
}

void ConsoleDrain::ToFile(std::string_view lines) {
  if (file_ < 0) {
    // Lost at a rotation: tried again with each batch.
    file_ = Above2(open(where_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    struct stat st {};
    file_size_ = file_ >= 0 && fstat(file_, &st) == 0 ? st.st_size : 0;
  }
  while (!lines.empty()) {
    // Whole lines up to the bound; a single line above it goes alone.
    std::size_t take = 0;
    const long long room = where_.max_bytes - file_size_;
    for (std::size_t end; take < lines.size() && (end = lines.find('\n', take)) != std::string_view::npos;) {
      if (static_cast<long long>(end + 1) > room && (take > 0 || file_size_ > 0)) break;
      take = end + 1;
    }
    if (take == 0) {
      // Full: the file becomes PATH.1 (replacing the last one) and a new one begins.
      if (file_ >= 0) close(file_);
      file_size_ = 0;
      if (std::rename(where_.path.c_str(), (where_.path + ".1").c_str()) != 0) FileFailed("cannot rename", errno);
      file_ = Above2(open(where_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
      if (file_ < 0) FileFailed("cannot open", errno);
      continue;
    }
    const std::string_view chunk = lines.substr(0, take);
    lines.remove_prefix(take);
    const std::size_t written = file_ < 0 ? 0 : WriteAll(file_, chunk.data(), chunk.size());
    file_size_ += static_cast<long long>(written);
    if (written < chunk.size()) {
      if (file_ >= 0) FileFailed("cannot write", errno);
      plugin_dropped_.fetch_add(CountLines(chunk.substr(written)), std::memory_order_relaxed);
      // Whatever part of a line went, the next begins on a line of its own.
      if (written > 0 && file_ >= 0 && WriteAll(file_, "\n", 1) == 1) ++file_size_;
      if (file_ < 0 || written == 0) {
        plugin_dropped_.fetch_add(CountLines(lines), std::memory_order_relaxed);
        return;
      }
    }
  }
}

void ConsoleDrain::FileFailed(const std::string& what, int error) {
  if (file_reported_) return;
  file_reported_ = true;
  Enqueue(own_, "devhost: plug-in console file " + where_.path + ": " + what + ": " + std::strerror(error) +
                    "; the lines it does not take are dropped and counted\n");
}
