// devhost's standard output as a pipe that its reader stops reading, or closes: devhost's memory stays
// bounded, the rounds go on, the lines it cannot write are dropped and counted, it says so on standard
// error once when dropping starts and once when it ends, and a stop signal still ends it at once. The same
// for standard error, where the plug-ins' console lines go unless they go to a file or nowhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <fstream>
#include <optional>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// devhost's own bound on the event lines waiting for standard output.
constexpr long kQueueBound = 4L << 20;
// What else may come and go meanwhile: allocator slack, SQLite's cache, the history's batches.
constexpr long kMargin = 16L << 20;
// A sanitizer's allocator keeps freed memory back (ASan's quarantine is 256 MiB) and adds its own: resident
// memory there says nothing of devhost's bound, which the normal build checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryMeansLiveMemory = false;
#else
constexpr bool kResidentMemoryMeansLiveMemory = true;
#endif

const char kStart[] = "devhost: event lines dropped from now on: ";
const char kEnd[] = "devhost: event lines dropped: ";

long ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The end of devhost's standard error, where its own messages are among the plug-ins' console lines.
std::string Said(const std::string& err) {
  std::string said;
  for (std::size_t at = err.find("devhost: "); at != std::string::npos; at = err.find("devhost: ", at + 1)) {
    said += err.substr(at, err.find('\n', at) - at + 1);
  }
  return said;
}

class OutputE2E : public HostE2E {
 protected:
  void SetUp() override {
    HostE2E::SetUp();
    ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0);
    // The read end first, so that devhost's open of the write end does not wait for a reader.
    reader_ = open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }
  void TearDown() override { CloseReader(); }

  fs::path fifo() const { return dir_ / "out.fifo"; }

  void CloseReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }

  // Reads what the pipe holds; the bytes read.
  std::size_t Drain() const {
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(reader_, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    return total;
  }

  // Six sensors on one TCP simulator and six on a second, each polled 200 times a second (about as fast
  // as the history keeps up with on a loaded machine), with standard output into the pipe.
  std::unique_ptr<Process> StartFast() { return StartFast(fifo(), err(), {"--listen", "0"}); }

  std::unique_ptr<Process> StartFast(const fs::path& out, const fs::path& err, const std::vector<std::string>& args) {
    std::vector<Json::Value> devices;
    for (int sim = 0; sim < 2; ++sim) {
      sims_.push_back(StartTcpSim({"--slave", "1,2,3,4,5,6"}, 0, "sim" + std::to_string(sim) + ".log"));
      for (int slave = 1; slave <= 6; ++slave) {
        devices.push_back(Device("s" + std::to_string(sim) + "-" + std::to_string(slave), 1201, TcpBus(slave)));
      }
    }
    const fs::path config = Config(devices);
    std::vector<std::string> argv{DEVHOST, "-C", dir_.path().string(), "--config", config.string(), "--history",
                                  history().string(), "--interval", "0.005"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, out, err);
  }

  // A figure of /metrics without labels; -1 when it is not there.
  static long Figure(const std::string& base, const std::string& name) {
    httplib::Client client(base);
    client.set_read_timeout(5, 0);
    const auto res = client.Get("/metrics");
    if (!res || res->status != 200) return -1;
    const std::size_t at = res->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stol(res->body.substr(at + name.size() + 2));
  }

  // With nothing taking standard output for ten seconds: devhost's memory stays within the bound, its
  // rounds are stored, and the lines it drops are counted.
  void ExpectUnharmedWhileStalled(Process& devhost, const std::string& base) {
    EXPECT_TRUE(WaitFor([&] { return ReadFile(err()).find(kStart) != std::string::npos; }, kPatience))
        << "devhost never said it drops event lines\n" << Said(ReadFile(err()));
    const long rss = ResidentBytes(devhost.pid());
    const long rows = Figure(base, "vadid_history_rows_total");
    const long dropped = Figure(base, "vadid_events_dropped_lines_total");
    EXPECT_GT(dropped, 0);
    long peak = rss;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(500ms);
      peak = std::max(peak, ResidentBytes(devhost.pid()));
    }
    std::cout << "figures: resident " << rss / 1024 << " KiB once dropping, peak " << peak / 1024
              << " KiB over 10 s" << std::endl;
    if (kResidentMemoryMeansLiveMemory) {
      EXPECT_LT(peak - rss, kQueueBound + kMargin) << "resident memory grew from " << rss << " to " << peak;
    }
    EXPECT_GT(Figure(base, "vadid_history_rows_total"), rows + 100) << "the rounds stalled with the output";
    EXPECT_GT(Figure(base, "vadid_events_dropped_lines_total"), dropped) << "dropped lines are not counted";
  }

  // SIGINT ends devhost, exit status 0, within 2 s.
  static void ExpectPromptStop(Process& devhost) {
    const auto signalled = std::chrono::steady_clock::now();
    devhost.Signal(SIGINT);
    const std::optional<int> status = devhost.Wait(2s);
    ASSERT_TRUE(status) << "devhost still running 2 s after SIGINT";
    std::cout << "figures: stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms after SIGINT" << std::endl;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  int reader_ = -1;
  std::vector<std::unique_ptr<Process>> sims_;
};

TEST_F(OutputE2E, StalledReaderCostsOnlyTheLinesItDoesNotRead) {
  auto devhost = StartFast();
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << Said(ReadFile(err()));
  ExpectUnharmedWhileStalled(*devhost, base);
  if (HasFatalFailure()) return;

  // Reading again, the queue drains and dropping ends, once.
  std::size_t read = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        read += Drain();
        return ReadFile(err()).find(kEnd) != std::string::npos;
      },
      kPatience))
      << Said(ReadFile(err()));
  const std::string said = ReadFile(err());
  EXPECT_EQ(Occurrences(said, kStart), 1u) << Said(said);
  EXPECT_EQ(Occurrences(said, kEnd), 1u) << Said(said);
  EXPECT_NE(said.find(", until standard output took them again"), std::string::npos) << Said(said);
  EXPECT_GT(read, static_cast<std::size_t>(kQueueBound) / 2) << "the queued lines did not come out";

  // Stalled again, a stop signal is not held up by the full pipe.
  ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(err()), kStart) == 2; }, kPatience)) << Said(ReadFile(err()));
  ExpectPromptStop(*devhost);
  EXPECT_EQ(Occurrences(ReadFile(err()), ", until devhost stopped"), 1u) << Said(ReadFile(err()));
}

TEST_F(OutputE2E, ClosedOutputCostsOnlyItsLines) {
  auto devhost = StartFast();
  const std::string base = ApiBase();
  ASSERT_FALSE(base.empty()) << Said(ReadFile(err()));
  ASSERT_TRUE(WaitFor([&] { return Drain() > 0; }, kPatience)) << "no event lines came";
  CloseReader();
  ExpectUnharmedWhileStalled(*devhost, base);
  if (HasFatalFailure()) return;
  const std::string said = ReadFile(err());
  EXPECT_NE(said.find(std::string(kStart) + "standard output failed (Broken pipe)"), std::string::npos) << Said(said);
  ExpectPromptStop(*devhost);
  const std::string last = ReadFile(err());
  EXPECT_EQ(Occurrences(last, kStart), 1u) << Said(last);
  EXPECT_EQ(Occurrences(last, kEnd), 1u) << Said(last);
  EXPECT_NE(last.find(", until devhost stopped"), std::string::npos) << Said(last);
}

const char kConsoleStart[] = "devhost: plug-in console lines dropped from now on: standard error is not taking them\n";
const char kConsoleEnd[] = ", until standard error took them again\n";
const char kPluginsDropped[] = "vadid_console_dropped_lines_total{source=\"plugins\"}";
const char kOwnDropped[] = "vadid_console_dropped_lines_total{source=\"devhost\"}";
// The plug-in's console line of each round, and another it writes now and then.
const char kPluginLine[] = "rvSize is ";
const char kControlLine[] = "VADID_EV7::DeviceIoControl ";

// Standard error as a second pipe, read into said_ only when the test reads it.
class ConsoleE2E : public OutputE2E {
 protected:
  void SetUp() override {
    OutputE2E::SetUp();
    ASSERT_EQ(mkfifo(err_fifo().c_str(), 0600), 0);
    err_reader_ = open(err_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(err_reader_, 0);
  }
  void TearDown() override {
    if (err_reader_ >= 0) close(err_reader_);
    OutputE2E::TearDown();
  }

  fs::path err_fifo() const { return dir_ / "err.fifo"; }

  void ReadErr() {
    char buffer[65536];
    for (ssize_t n; (n = read(err_reader_, buffer, sizeof buffer)) > 0;) {
      said_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Standard output read all along (into nothing), standard error into the pipe, the API on a port of ours,
  // the devices polled flat out: thousands of console lines a second.
  std::unique_ptr<Process> StartFlooding(const std::vector<std::string>& args = {}) {
    base_ = "http://127.0.0.1:" + std::to_string(FreePort());
    std::vector<std::string> all{"--listen", base_.substr(base_.rfind(':') + 1), "--interval", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return StartFast("/dev/null", err_fifo(), all);
  }

  int err_reader_ = -1;
  std::string said_;
  std::string base_;
};

TEST_F(ConsoleE2E, StalledStandardErrorCostsOnlyConsoleLines) {
  auto devhost = StartFlooding();
  ASSERT_TRUE(WaitFor([&] { return Figure(base_, "vadid_history_rows_total") > 0; }, kPatience)) << "no rows stored";
  // Long enough for any pipe on the way to fill.
  std::this_thread::sleep_for(1s);
  const long rows = Figure(base_, "vadid_history_rows_total");
  std::this_thread::sleep_for(2s);
  EXPECT_GT(Figure(base_, "vadid_history_rows_total"), rows + 100) << "the rounds stalled with standard error";
  EXPECT_TRUE(WaitFor([&] { return Figure(base_, kPluginsDropped) > 0; }, kPatience)) << "no console lines dropped";
  const long dropped = Figure(base_, kPluginsDropped);
  EXPECT_TRUE(WaitFor([&] { return Figure(base_, kPluginsDropped) > dropped; }, kPatience))
      << "dropped lines are not counted";
  // devhost's own messages have a queue of their own.
  EXPECT_EQ(Figure(base_, kOwnDropped), 0);

  // Read again: what was queued comes out, the run of dropped lines ends and says how long it was.
  EXPECT_TRUE(WaitFor(
      [&] {
        ReadErr();
        return said_.find(kConsoleEnd) != std::string::npos;
      },
      kPatience))
      << Said(said_);
  EXPECT_NE(said_.find(kConsoleStart), std::string::npos) << Said(said_);
  EXPECT_NE(said_.find("devhost: plug-in console lines dropped: "), std::string::npos) << Said(said_);
  EXPECT_NE(said_.find(kPluginLine), std::string::npos) << "no console line came through";

  // Stopped while read, the summary comes last.
  devhost->Signal(SIGINT);
  std::optional<int> status;
  const auto signalled = std::chrono::steady_clock::now();
  while (!(status = devhost->Wait(10ms)) && std::chrono::steady_clock::now() - signalled < 2s) ReadErr();
  ASSERT_TRUE(status) << "devhost still running 2 s after SIGINT";
  ReadErr();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::size_t summary = said_.rfind("devhost: ");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_NE(said_.find(" polls, ", summary), std::string::npos) << "no summary at the end: " << Said(said_);
  EXPECT_EQ(said_.back(), '\n');
}

TEST_F(ConsoleE2E, StopIsNotHeldByAStalledStandardError) {
  auto devhost = StartFlooding();
  ASSERT_TRUE(WaitFor([&] { return Figure(base_, "vadid_history_rows_total") > 0; }, kPatience)) << "no rows stored";
  // Every buffer on the way full, lines dropped.
  std::this_thread::sleep_for(3s);
  ExpectPromptStop(*devhost);
}

// The plug-ins' console lines kept out of standard error: counted when off; in a file that turns into
// FILE.1 at its bound, so at most twice that on disk.
TEST_F(ConsoleE2E, PluginConsoleOffOrToAFile) {
  {
    SCOPED_TRACE("off");
    auto devhost = StartFast("/dev/null", err(), {"--listen", "0", "--plugin-console", "off"});
    const std::string base = ApiBase();
    ASSERT_FALSE(base.empty()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return Figure(base, kPluginsDropped) > 100; }, kPatience)) << ReadFile(err());
    ExpectPromptStop(*devhost);
    const std::string text = ReadFile(err());
    EXPECT_EQ(text.find(kPluginLine), std::string::npos) << Said(text);
    EXPECT_NE(text.find(" polls, "), std::string::npos) << Said(text);
  }
  sims_.clear();
  {
    SCOPED_TRACE("file");
    const long bound = 2048;  // 0.001953125 MiB
    const fs::path file = dir_ / "logs/console.log";
    fs::create_directories(file.parent_path());
    WriteFile(file.string() + ".1", "the last run's\n");
    auto devhost = StartFast("/dev/null", err(),
                             {"--plugin-console", "logs/console.log", "--plugin-console-max-mb", "0.001953125"});
    // Turned over a few times.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(file.string() + ".1").find(kPluginLine) != std::string::npos; },
                        kPatience));
    std::this_thread::sleep_for(200ms);
    ExpectPromptStop(*devhost);
    const std::string text = ReadFile(err());
    EXPECT_EQ(text.find(kPluginLine), std::string::npos) << Said(text);
    EXPECT_NE(text.find(" polls, "), std::string::npos) << Said(text);
    for (const std::string& name : {file.string(), file.string() + ".1"}) {
      SCOPED_TRACE(name);
      const std::string lines = ReadFile(name);
      EXPECT_LE(static_cast<long>(lines.size()), bound);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), '\n');
      // Whole lines, of the plug-in only.
      for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        EXPECT_TRUE(line.rfind(kPluginLine, 0) == 0 || line.rfind(kControlLine, 0) == 0) << line;
      }
    }
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
  }
}

}  // namespace
}  // namespace e2e
