#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

// Standard output of the plug-ins, shared by the line threads: what each thread writes is gathered on
// its own and goes out a whole line at a time, one write(2) per line (or per batch of lines while the
// thread holds the console, see ConsoleHold), so that lines of several threads never mix. A line without
// its end waits for it.
// A write that fd does not take whole (a non-blocking pipe that is full) loses its lines; they are added
// to *unwritten when given.
class LineConsole : public std::streambuf {
 public:
  explicit LineConsole(int fd, std::atomic<long>* unwritten = nullptr) : fd_(fd), unwritten_(unwritten) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void WriteWholeLines();
  const int fd_;
  std::atomic<long>* const unwritten_;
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

// Writes [data, data + size) to fd whole, again after a signal; stops at the first error (EAGAIN included).
// The bytes written.
std::size_t WriteAll(int fd, const char* data, std::size_t size);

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

// Where the plug-ins' console lines go.
struct PluginConsole {
  enum class Mode { kStderr, kOff, kFile };
  Mode mode = Mode::kStderr;
  std::string path;                         // kFile
  long long max_bytes = 8LL << 20;          // kFile: past it the file becomes PATH.1 and a new one begins
};

// Stands between everything the process writes to fds 1 and 2 and the real standard error, so that a
// reader of standard error that stalls (a paused pipe, journald's back-pressure) holds up no thread but
// this one's. Start puts the write ends of two non-blocking pipes on fds 1 (the plug-ins' console) and 2
// (devhost's own messages); a thread reads them, whole lines at a time, into two queues of their own
// bounds and writes those to the real standard error without ever blocking on it, devhost's messages
// first. A line that does not fit is dropped and counted, and dropping lasts until the queue has drained,
// so each gap is one run: devhost says once when it starts and once when it ends. The plug-ins' lines may
// instead go to a size-bounded file, or nowhere (counted). The thread writes into neither pipe.
class ConsoleDrain {
 public:
  static constexpr std::size_t kMaxPluginQueued = std::size_t{256} << 10;
  static constexpr std::size_t kMaxOwnQueued = std::size_t{256} << 10;
  // Longer than this without a line ends at one.
  static constexpr std::size_t kMaxLine = std::size_t{16} << 10;
  // How long Stop waits for a standard error that takes nothing.
  static constexpr std::chrono::milliseconds kStallLimit{500};

  // Opens the file of a kFile console (appending); throws HostError when it cannot.
  explicit ConsoleDrain(const PluginConsole& where);
  // Stops as Stop with no deadline.
  ~ConsoleDrain();
  ConsoleDrain(const ConsoleDrain&) = delete;
  ConsoleDrain& operator=(const ConsoleDrain&) = delete;

  // Puts the pipes in place of fds 1 and 2 and starts the thread; throws HostError when it cannot.
  void Start();
  // Writes what is queued while standard error takes some of it every kStallLimit, until by at the latest,
  // drops the rest, ends the thread and gives fds 1 and 2 back to the real standard error.
  void Stop(std::chrono::steady_clock::time_point by);

  // The plug-ins' console lines dropped (and those a writer could not put into the pipe).
  long plugin_dropped() const {
    return plugin_dropped_.load(std::memory_order_relaxed) + unwritten_.load(std::memory_order_relaxed);
  }
  // devhost's own lines dropped.
  long own_dropped() const { return own_dropped_.load(std::memory_order_relaxed); }
  // For the console on fd 1: lines it could not write count as dropped.
  std::atomic<long>* unwritten() { return &unwritten_; }

 private:
  // Lines waiting for standard error, with the run of dropped lines they are in. Each read's lines carry
  // its number, so that the two queues go out in the order their lines came.
  struct Queue {
    Queue(const char* w, std::size_t l, std::atomic<long>* d) : what(w), limit(l), dropped(d) {}
    void Append(std::string_view lines, std::uint64_t read);
    // The bytes at the front from one read.
    std::size_t FrontBytes() const { return reads.empty() ? 0 : reads.front().second; }
    void Consume(std::size_t n);
    // Drops and counts everything queued.
    void DropAll();
    const char* what;
    std::size_t limit;
    std::atomic<long>* dropped;
    std::string text;
    std::deque<std::pair<std::uint64_t, std::size_t>> reads;  // (read, bytes), front first
    bool dropping = false;
    long run = 0;
  };
  void Run();
  // Reads some of what both pipes hold and hands on the whole lines; false when they held nothing.
  bool ReadBoth();
  bool ReadSome(int fd, std::string& partial);
  // Hands on the whole lines of partial.
  void RouteWhole(std::string& partial, bool own);
  void Route(std::string_view lines, bool own);
  void Enqueue(Queue& q, std::string_view lines);
  void Report(const std::string& message);
  // Writes some of the queues to standard error; true when some went.
  bool WriteSome();
  void EndRuns(const char* why);
  void ToFile(std::string_view lines);
  void FileFailed(const std::string& what, int error);

  const PluginConsole where_;
  int file_ = -1;
  long long file_size_ = 0;
  bool file_reported_ = false;
  int real_err_ = -1;
  bool real_err_regular_ = false;
  bool real_err_gone_ = false;
  int plugin_read_ = -1;
  int own_read_ = -1;
  std::atomic<long> plugin_dropped_{0};
  std::atomic<long> own_dropped_{0};
  std::atomic<long> unwritten_{0};
  Queue own_{"its own messages", kMaxOwnQueued, &own_dropped_};
  Queue plugin_{"plug-in console lines", kMaxPluginQueued, &plugin_dropped_};
  std::uint64_t read_ = 0;  // the current read's number
  std::string plugin_partial_;
  std::string own_partial_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point by_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};
