#pragma once

#include <cstddef>
#include <iostream>
#include <streambuf>
#include <string>

// Standard output of the plug-ins, shared by the line threads: what each thread writes is gathered on
// its own and goes out a whole line at a time, one write(2) per line (or per batch of lines while the
// thread holds the console, see ConsoleHold), so that lines of several threads never mix. A line without
// its end waits for it.
class LineConsole : public std::streambuf {
 public:
  explicit LineConsole(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void WriteWholeLines();
  const int fd_;
};

// Puts a console in place of a stream's buffer for as long as it lives.
class ConsoleGuard {
 public:
  ConsoleGuard(std::ostream& stream, std::streambuf* buffer) : stream_(stream), old_(stream.rdbuf(buffer)) {}
  ~ConsoleGuard() { stream_.rdbuf(old_); }
  ConsoleGuard(const ConsoleGuard&) = delete;
  ConsoleGuard& operator=(const ConsoleGuard&) = delete;

 private:
  std::ostream& stream_;
  std::streambuf* old_;
};

// Writes [data, data + size) to fd whole, again after a signal; stops at the first error.
void WriteAll(int fd, const char* data, std::size_t size);

// While a thread holds the console, the whole lines it writes to std::cout wait and go out together when
// it flushes or lets go: a line thread writes its cycle's console text with one write. The console is
// the one devhost puts in place of std::cout's buffer; other buffers are only flushed.
class ConsoleHold {
 public:
  ConsoleHold();
  ~ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;
  // Writes what this thread has held so far.
  static void Flush();
  static bool held();
};

// Ends with a line feed what this thread has written to std::cout's console without one (a plug-in that
// threw in the middle of a line), so that its next line does not run on from that text.
void EndPartialLine();

// Names the calling thread as tools show it (top -H, perf): at most 15 bytes.
void NameThread(const char* name);
