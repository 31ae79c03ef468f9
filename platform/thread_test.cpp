// Native threads: bodies run and are released before join returns, stack
// sizes are honoured, ids tell threads apart.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string>

namespace {

TEST(NativeThread, JoinWaitsForTheBodyAndItsCapturesAreReleased) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  int seen = 0;
  auto started = platform::start_thread(0, [token = std::move(token), &seen] { seen = *token; });
  ASSERT_TRUE(started.ok()) << started.error().render();
  platform::NativeThread thread = std::move(started).value();
  EXPECT_TRUE(thread.joinable());
  ASSERT_TRUE(thread.join().ok());
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(seen, 7);
  // The body was destroyed on the thread, before join returned.
  EXPECT_TRUE(watch.expired());
}

TEST(NativeThread, DetachedThreadRunsToTheEnd) {
  std::atomic<bool> done{false};
  {
    auto started = platform::start_thread(0, [&done] { done.store(true); });
    ASSERT_TRUE(started.ok());
    // Leaving the scope detaches.
  }
  while (!done.load()) {
  }
}

// Touches `kBytes` of stack; far beyond the default stack of either system
// (8 MiB on Linux, 1 or 2 MiB on Windows), so it only survives when the
// requested size was applied.
constexpr std::size_t kBytes = 12U << 20;

[[gnu::noinline]] unsigned touch_stack() {
  volatile unsigned char block[kBytes];
  for (std::size_t i = 0; i < kBytes; i += 4096) {
    block[i] = static_cast<unsigned char>(i >> 12);
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBytes; i += 4096) {
    sum += block[i];
  }
  return sum;
}

TEST(NativeThread, RequestedStackSizeIsAvailable) {
  unsigned sum = 0;
  auto started = platform::start_thread(16U << 20, [&sum] { sum = touch_stack(); });
  ASSERT_TRUE(started.ok()) << started.error().render();
  ASSERT_TRUE(std::move(started).value().join().ok());
  unsigned expected = 0;
  for (std::size_t i = 0; i < kBytes; i += 4096) {
    expected += static_cast<unsigned char>(i >> 12);
  }
  EXPECT_EQ(sum, expected);
}

TEST(NativeThread, OddStackSizesAreRoundedUpNotRefused) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{65537}}) {
    bool ran = false;
    auto started = platform::start_thread(size, [&ran] { ran = true; });
    ASSERT_TRUE(started.ok()) << size << ": " << started.error().render();
    ASSERT_TRUE(std::move(started).value().join().ok());
    EXPECT_TRUE(ran) << size;
  }
}

TEST(NativeThread, IdsDifferBetweenThreadsAndStayFixedWithinOne) {
  const std::uint64_t mine = platform::current_thread_id();
  EXPECT_NE(mine, 0U);
  EXPECT_EQ(platform::current_thread_id(), mine);
  std::uint64_t theirs = 0;
  auto started = platform::start_thread(0, [&theirs] { theirs = platform::current_thread_id(); });
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(std::move(started).value().join().ok());
  EXPECT_NE(theirs, 0U);
  EXPECT_NE(theirs, mine);
}

#ifdef __linux__
// The kernel's record of the calling thread's name.
std::string kernel_thread_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(platform::current_thread_id()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(NativeThread, NamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    const char* name;
    const char* kept;
  };
  const Case cases[] = {
      {"worker", "worker"},
      // Over 15 bytes: the kernel would refuse the whole name.
      {"stream_and_hook_check_deliver_exactly_once", "stream_and_hook"},
      // The 15-byte cut would split the two-byte "\xC3\xA9".
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    std::string seen;
    auto started = platform::start_thread(0, [&c, &seen] {
      platform::set_os_thread_name(c.name);
      seen = kernel_thread_name();
    });
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(std::move(started).value().join().ok());
    EXPECT_EQ(seen, c.kept) << c.name;
  }
}
#endif

}  // namespace
