// Console streams, the command line and stack capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "crash_test_child_path.h"
#include "platform/backtrace.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

TEST(Console, CommandLineStartsWithThisProgram) {
  char arg0[] = "platform_test";
  char arg1[] = "--gtest_brief";
  char* argv[] = {arg0, arg1, nullptr};
  const auto args = platform::console::command_line(2, argv);
  ASSERT_FALSE(args.empty());
  // Windows reads the real command line; POSIX takes argv as given.
  EXPECT_NE(args.front().find("platform_test"), std::string::npos) << args.front();
}

TEST(Console, WritesToTheStandardStreamsSucceed) {
  platform::console::init();
  EXPECT_TRUE(platform::console::write_stdout("").ok());
  EXPECT_TRUE(platform::console::write_stderr("console test: a line on stderr\n").ok());
  EXPECT_TRUE(platform::console::flush_stdout().ok());
}

// A program that crashes ends: on Windows with the status it asked for and a
// line naming the fault, where the system would otherwise start a debugger
// and wait; on POSIX by the fault's signal (or a sanitizer's report).
TEST(Console, ACrashEndsTheProcess) {
  platform::Command command;
  command.program = CRASH_TEST_CHILD;
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  auto started = platform::spawn(command);
  ASSERT_TRUE(started.ok()) << started.error().render();
  platform::Child& child = started.value();
  std::optional<platform::Pipe> out = child.take_stdout();
  std::optional<platform::Pipe> err = child.take_stderr();
  const auto read = platform::read_both_until(
      &*out, &*err, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  ASSERT_TRUE(read.ok()) << read.error().render();
  ASSERT_TRUE(read.value().at_end) << "the crashed program did not end";
  const auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error().render();
#ifdef _WIN32
  EXPECT_EQ(status.value().code, 101);
  EXPECT_EQ(read.value().err.rfind("error: the program crashed: exception 0xc0000005 at ", 0), 0U)
      << read.value().err;
  EXPECT_NE(read.value().err.find("its stack:\n  0: "), std::string::npos) << read.value().err;
#else
  // No code (the signal), or a sanitizer's own failure status after its
  // report.
  EXPECT_FALSE(status.value().success());
#endif
}

[[gnu::noinline]] std::string capture_one_level_down() {
  std::string trace = platform::capture_backtrace();
  // Keeps the call from becoming a tail call, which would drop this frame.
  asm volatile("" ::: "memory");
  return trace;
}

TEST(Backtrace, OneNumberedLinePerFrame) {
  const std::string trace = capture_one_level_down();
  ASSERT_FALSE(trace.empty());
  ASSERT_EQ(trace.back(), '\n');
  std::size_t frame = 0;
  std::size_t start = 0;
  while (start < trace.size()) {
    const std::size_t end = trace.find('\n', start);
    const std::string line = trace.substr(start, end - start);
    const std::string prefix = "  " + std::to_string(frame) + ": ";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    EXPECT_GT(line.size(), prefix.size()) << line;
    ++frame;
    start = end + 1;
  }
  // At least the helper, this test and gtest's callers.
  EXPECT_GE(frame, 3U);
}

TEST(Backtrace, SkippingDropsInnerFrames) {
  const std::string all = capture_one_level_down();
  const std::string fewer = platform::capture_backtrace(1);
  auto lines = [](const std::string& t) {
    std::size_t n = 0;
    for (char c : t) n += c == '\n' ? 1 : 0;
    return n;
  };
  // `all` has the helper frame on top; `fewer` also drops this test's own.
  EXPECT_EQ(lines(fewer) + 2, lines(all));
}

}  // namespace
