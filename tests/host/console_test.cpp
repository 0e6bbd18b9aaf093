// The plug-ins' console on the non-blocking pipe devhost puts on fd 1: a full pipe costs lines, counted,
// never a wait, and the lines after it come out whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>

#include "common/console.h"

namespace {

class FullPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string block(4096, 'x');
    while (write(fds_[1], block.data(), block.size()) > 0) {
    }
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string ReadAll() const {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FullPipe, LinesItDoesNotTakeAreCountedAndTheNextGoWhole) {
  std::atomic<long> unwritten{0};
  LineConsole console(fds_[1], &unwritten);
  std::ostream out(&console);
  out << "one\n" << "two\nthr";
  out.flush();
  EXPECT_EQ(unwritten.load(), 2);

  ReadAll();
  out << "ee\nfour" << std::endl;
  EXPECT_EQ(ReadAll(), "three\nfour\n");
  EXPECT_EQ(unwritten.load(), 2);
}

}  // namespace
