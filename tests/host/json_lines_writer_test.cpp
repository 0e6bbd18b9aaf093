// The JSON-lines writer against a pipe whose reader stops reading or goes away: delivery never waits,
// whole lines are dropped and counted, the start and end of dropping are said once each, and closing
// does not wait on the pipe.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "events/event_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    CloseRead();
    close(write_end);
  }
  void CloseRead() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  std::string Read() const {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  int read_end = -1;
  int write_end = -1;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lines of 100 bytes numbered from first, count of them.
std::string Lines(long first, long count) {
  std::string text;
  for (long i = first; i < first + count; ++i) {
    std::string line = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    line.append(100 - line.size() - 3, 'x');
    text += line + "\"}\n";
  }
  return text;
}

class JsonLinesWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // Delivers twice the bound in 10 KB chunks.
  static void Flood(JsonLinesWriter& writer, long* next) {
    for (std::size_t sent = 0; sent < 2 * JsonLinesWriter::kMaxQueued; sent += 10000) {
      writer.Deliver(Lines(*next, 100));
      *next += 100;
    }
  }

  Pipe out_;
  Pipe report_;
};

TEST_F(JsonLinesWriterTest, StalledReaderLosesWholeLinesAndGetsThemAgainOnceItReads) {
  JsonLinesWriter writer(out_.write_end, report_.write_end);
  writer.Start();
  long next = 0;
  Flood(writer, &next);
  EXPECT_GT(writer.dropped(), 0);
  std::string start;
  for (auto until = Clock::now() + 5s; Clock::now() < until && start.empty(); std::this_thread::sleep_for(10ms)) {
    start = report_.Read();
  }
  EXPECT_EQ(start, "devhost: event lines dropped from now on: standard output is not taking them\n");

  // Read everything: the queued lines come, whole and in order, then the end of dropping is said.
  std::string out;
  std::string said;
  for (auto until = Clock::now() + 5s; Clock::now() < until && said.empty(); std::this_thread::sleep_for(5ms)) {
    out += out_.Read();
    said = report_.Read();
  }
  out += out_.Read();
  EXPECT_NE(said.find("devhost: event lines dropped: " + std::to_string(writer.dropped()) +
                      ", until standard output took them again\n"),
            std::string::npos)
      << said;
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.size() % 100, 0u) << "a line was cut";
  const long lines = static_cast<long>(out.size() / 100);
  EXPECT_EQ(out, Lines(0, lines)) << "the lines that came are the first ones, in order";
  EXPECT_EQ(lines + writer.dropped(), next);
  EXPECT_LE(static_cast<std::size_t>(lines) * 100, JsonLinesWriter::kMaxQueued + 65536);

  // Taken again, a new line goes out.
  writer.Deliver(Lines(next, 1));
  std::string last;
  for (auto until = Clock::now() + 5s; Clock::now() < until && last.empty(); std::this_thread::sleep_for(5ms)) {
    last = out_.Read();
  }
  EXPECT_EQ(last, Lines(next, 1));
  const auto before = Clock::now();
  writer.Close();
  EXPECT_LT(Clock::now() - before, JsonLinesWriter::kStallLimit);
  EXPECT_EQ(report_.Read(), "") << "nothing more to say";
}

// Closing with the reader stalled (a full pipe) or gone (EPIPE) gives up on the lines left and says how
// many it dropped; stopping by a deadline gives up at the deadline.
TEST_F(JsonLinesWriterTest, CloseDoesNotWaitForAStalledOrClosedOutput) {
  struct Case {
    const char* name;
    bool reader_gone;
    bool deadline;
    const char* start;
  };
  const Case cases[] = {
      {"stalled, closed", false, false, "standard output is not taking them\n"},
      {"stalled, stopped by a deadline", false, true, "standard output is not taking them\n"},
      {"reader gone", true, false, "standard output failed (Broken pipe)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Pipe report;
    JsonLinesWriter writer(out.write_end, report.write_end);
    writer.Start();
    long next = 0;
    if (c.reader_gone) {
      out.CloseRead();
      writer.Deliver(Lines(next, 1));
      ++next;
      for (auto until = Clock::now() + 5s; Clock::now() < until && writer.dropped() == 0;) {
        std::this_thread::sleep_for(5ms);
      }
    }
    Flood(writer, &next);
    const auto before = Clock::now();
    if (c.deadline) {
      writer.Stop(before + 200ms);
    } else {
      writer.Close();
    }
    const auto took = Clock::now() - before;
    EXPECT_LT(took, c.deadline ? 1s : JsonLinesWriter::kStallLimit + 1s);
    const long written = c.reader_gone ? 0 : static_cast<long>(out.Read().size() / 100);
    EXPECT_EQ(written + writer.dropped(), next);
    const std::string said = report.Read();
    EXPECT_EQ(Count(said, "devhost: event lines dropped from now on: "), 1u) << said;
    EXPECT_NE(said.find(c.start), std::string::npos) << said;
    EXPECT_NE(said.find("devhost: event lines dropped: " + std::to_string(writer.dropped()) + ", until devhost stopped\n"),
              std::string::npos)
        << said;
  }
}

}  // namespace
