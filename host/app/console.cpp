/*
 * Gathers each thread's output in its own pending text and writes only whole lines to fd_, so
 * lines from different threads never mix mid-line; a trailing partial line waits for its line
 * feed.
 */
#include "app/console.h"

#include "events/events.h"

#include <unistd.h>

#include <cerrno>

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
  // Searches only the newly appended bytes, as the older pending text holds no line feed.
  if (pending.find('\n', pending.size() - static_cast<std::size_t>(n)) != std::string::npos) WriteWholeLines();
  return n;
}

int LineConsole::sync() {
  WriteWholeLines();
  return 0;
}

void LineConsole::WriteWholeLines() {
  // While held, the text stays pending and is written by a later call once released.
  if (ConsoleHold::held()) return;
  std::string& pending = Pending();
  // The last line feed is used, so every complete line goes out in one write.
  const std::size_t end = pending.rfind('\n');
  if (end == std::string::npos) return;
  WriteAll(fd_, pending.data(), end + 1);
  pending.erase(0, end + 1);
}
