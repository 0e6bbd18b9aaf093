#include "common/console.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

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
  WriteAll(fd_, pending.data(), end + 1);
  pending.erase(0, end + 1);
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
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
