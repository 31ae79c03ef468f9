// Process id, wall clock, random source and environment.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using platform::Uint128;

// Decimal text of a 128-bit count, for failure messages only.
std::string show(Uint128 v) {
  std::string digits;
  // The body runs once before the test, so zero gives "0" and not an empty string. Digits come out
  // lowest first and each goes in front: 120 builds "0", "20", "120".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// Typed as Uint128 so that a product with it is worked out in 128 bits: 20,000,000,000 s is 2 *
// 10^19 ns, more than 64 bits hold.
constexpr Uint128 kNanosPerSecond = 1'000'000'000u;

TEST(SystemClock, PartsAndFiletimeConvertToNanosSinceTheEpoch) {
  struct PartsCase {
    std::int64_t seconds;
    std::uint32_t nanos;
    Uint128 expected;
  };
  // The row of -1 s and 999,999,999 ns lies just 1 ns before the epoch and still gives 0, because
  // negative seconds return before the nanoseconds are looked at.
  const PartsCase parts[] = {
      {0, 0, 0},
      {0, 1, 1},
      {-1, 999'999'999, 0},
      {-86400LL * 365, 0, 0},
      {1'700'000'000, 123'456'700, Uint128{1'700'000'000} * kNanosPerSecond + 123'456'700},
      // Beyond 2^64 ns (year 2554): must not wrap.
      {20'000'000'000LL, 5, Uint128{20'000'000'000ULL} * kNanosPerSecond + 5},
  };
  for (const PartsCase& c : parts) {
    const Uint128 got = platform::unix_ns_from_parts(c.seconds, c.nanos);
    // Compared inside EXPECT_TRUE and printed through show(), since the standard streams have no
    // output operator for a 128-bit integer.
    EXPECT_TRUE(got == c.expected)
        << c.seconds << "s " << c.nanos << "ns: got " << show(got) << ", want " << show(c.expected);
  }

  // Written out again because the implementation's constant is local to its function; a change to
  // only one of the two fails the rows around the epoch.
  constexpr std::uint64_t kEpoch = 116'444'736'000'000'000u;
  struct FiletimeCase {
    std::uint64_t ticks;
    Uint128 expected;
  };
  // One tick before the epoch must clamp to 0, where a plain unsigned subtraction would wrap to a
  // huge count. The largest count checks that the multiplication by 100 is done in 128 bits.
  const FiletimeCase filetimes[] = {
      {0, 0},
      {kEpoch - 1, 0},
      {kEpoch, 0},
      {kEpoch + 1, 100},
      {kEpoch + 17'000'000'001'234'567ULL, Uint128{1'700'000'000'123'456'700ULL}},
      {~std::uint64_t{0}, Uint128{~std::uint64_t{0} - kEpoch} * 100},
  };
  for (const FiletimeCase& c : filetimes) {
    const Uint128 got = platform::unix_ns_from_filetime(c.ticks);
    EXPECT_TRUE(got == c.expected)
        << c.ticks << " ticks: got " << show(got) << ", want " << show(c.expected);
  }
}

TEST(SystemClock, WallClockAgreesWithTheStandardClock) {
  // 2020-01-01T00:00:00Z.
  const Uint128 year_2020 = Uint128{1'577'836'800} * kNanosPerSecond;
  // The reading under test is taken between two readings of the standard clock, so it must lie
  // between them, give or take the second allowed below.
  const auto before = std::chrono::system_clock::now();
  const Uint128 now = platform::wall_clock_ns();
  const auto after = std::chrono::system_clock::now();
  EXPECT_TRUE(now > year_2020) << show(now);
  // Both read the same real-time clock; allow a second for coarse ticks.
  const auto to_ns = [](std::chrono::system_clock::time_point t) {
    // The tick length of system_clock differs between standard libraries, so the count is
    // converted to nanoseconds before it is compared.
    return static_cast<Uint128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  EXPECT_TRUE(now + kNanosPerSecond >= to_ns(before)) << show(now);
  EXPECT_TRUE(now <= to_ns(after) + kNanosPerSecond) << show(now);
#ifdef _WIN32
  EXPECT_TRUE(now % 100 == 0) << show(now);
#endif
}

TEST(SystemProcess, ProcessIdIsStableAndNonZero) {
  const std::uint32_t pid = platform::process_id();
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(platform::process_id(), pid);
}

TEST(SystemRandom, FillsEveryByte) {
  // Two 64-byte draws: an all-zero buffer, or two equal draws, would mean
  // nothing was written (chance 2^-512 otherwise).
  std::array<unsigned char, 64> a{};
  std::array<unsigned char, 64> b{};
  // A failed draw ends the test here, since comparing buffers that were not filled would say
  // nothing about randomness.
  ASSERT_TRUE(platform::os_random(a.data(), a.size()).ok());
  ASSERT_TRUE(platform::os_random(b.data(), b.size()).ok());
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
  EXPECT_NE(a, b);

  // The tail of an odd-sized buffer is filled too: with 1000 bytes, the last
  // eight all staying at a sentinel value has chance 2^-64.
  std::array<unsigned char, 1000> big{};
  big.fill(0xA5);
  ASSERT_TRUE(platform::os_random(big.data(), big.size()).ok());
  // A random byte equals 0xA5 once in 256 draws, so a few matches in the tail are normal; only all
  // eight together count as unwritten.
  int sentinel_tail = 0;
  for (std::size_t i = big.size() - 8; i < big.size(); ++i) {
    sentinel_tail += big[i] == 0xA5 ? 1 : 0;
  }
  EXPECT_LT(sentinel_tail, 8);
  // A request for no bytes must succeed even with a null buffer.
  EXPECT_TRUE(platform::os_random(nullptr, 0).ok());
}

// ASSERT_ macros return from the function they stand in, so this helper must return void, and a
// failure leaves the helper but not the test that called it.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  ASSERT_EQ(_putenv_s(name, value), 0);
#else
  ASSERT_EQ(::setenv(name, value, 1), 0);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  // The Windows C runtime removes a variable when it is given an empty value.
  ASSERT_EQ(_putenv_s(name, ""), 0);
#else
  ASSERT_EQ(::unsetenv(name), 0);
#endif
}

// Only a Windows program can run under Wine; where it does, the version is
// Wine's "<major>.<minor>..." text.
TEST(SystemWine, VersionOnlyWhereWineRunsTheProgram) {
  const std::optional<std::string> version = platform::wine_version();
#ifdef _WIN32
  // Both outcomes pass on Windows, as the tests may run with or without Wine; only the form of a
  // version that is present is checked.
  if (version) {
    ASSERT_FALSE(version->empty());
    EXPECT_TRUE((*version)[0] >= '0' && (*version)[0] <= '9') << *version;
    EXPECT_NE(version->find('.'), std::string::npos) << *version;
  }
#else
  EXPECT_EQ(version, std::nullopt);
#endif
}

TEST(SystemEnvironment, ReadsSetAndUnsetVariables) {
  const char* name = "RACE_PLATFORM_TEST_VAR";
  set_env(name, "some value");
  EXPECT_EQ(platform::get_env(name), std::optional<std::string>("some value"));
  unset_env(name);
  EXPECT_EQ(platform::get_env(name), std::nullopt);
  EXPECT_EQ(platform::get_env("RACE_PLATFORM_TEST_NEVER_SET"), std::nullopt);
  EXPECT_TRUE(platform::get_env("PATH").has_value());
}

#ifdef _WIN32
// A value outside the ANSI code page arrives as UTF-8.
TEST(SystemEnvironment, ValuesAreUtf8) {
  // The three characters beyond ASCII take two, three and four bytes in UTF-8. The last is a
  // surrogate pair in UTF-16 and must arrive as one four-byte sequence.
  ASSERT_EQ(_wputenv_s(L"RACE_PLATFORM_TEST_WIDE", L"h\u00e9 \u20ac \U0001F600"), 0);
  EXPECT_EQ(platform::get_env("RACE_PLATFORM_TEST_WIDE"),
            std::optional<std::string>("h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  ASSERT_EQ(_wputenv_s(L"RACE_PLATFORM_TEST_WIDE", L""), 0);
}
#else
// POSIX only, because setting an empty value through the Windows runtime would remove the variable
// instead.
TEST(SystemEnvironment, EmptyValueIsPresent) {
  ASSERT_EQ(::setenv("RACE_PLATFORM_TEST_EMPTY", "", 1), 0);
  EXPECT_EQ(platform::get_env("RACE_PLATFORM_TEST_EMPTY"), std::optional<std::string>(""));
  ASSERT_EQ(::unsetenv("RACE_PLATFORM_TEST_EMPTY"), 0);
}
#endif

TEST(SystemCpuTimes, ProcStatCpuLineIsRead) {
  struct Row {
    const char* text;
    std::optional<platform::CpuTimes> expected;
  };
  using platform::CpuTimes;
  // In the first row the eight counts add up to 123, and without idle 100 and iowait 5 the busy
  // part is 18; the guest counts and the cpu0 line are not read. Three counts stop short of idle,
  // "cpu0" fails on the space in the label, and "4x" fails because a number must end at a space or
  // at the end of the line.
  const Row rows[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  10 2 3 100 5 1 1 1 7 7\ncpu0 1 1 1 1\n", CpuTimes{18, 123}},
      {"cpu 1 2 3 4\n", CpuTimes{6, 10}},
      {"cpu  0 0 0 0 0 0 0 0", CpuTimes{0, 0}},
      {"cpu 18446744073709551615 0 0 0",
       CpuTimes{18446744073709551615ULL, 18446744073709551615ULL}},
      {"cpu 1 2 3\n", std::nullopt},
      {"cpu0 1 2 3 4\n", std::nullopt},
      {"intr 1 2 3 4\n", std::nullopt},
      {"cpu 1 2 x 4\n", std::nullopt},
      {"cpu 1 2 3 4x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = platform::cpu_times_from_proc_stat(row.text);
    // Ends the test on a mismatch, so the expected value is known to be present when it is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (got) {
      EXPECT_EQ(got->busy, row.expected->busy);
      EXPECT_EQ(got->total, row.expected->total);
    }
  }
}

TEST(SystemCpuTimes, BusyShareOfTwoReadings) {
  using platform::CpuTimes;
  struct Row {
    CpuTimes earlier, later;
    std::optional<double> share;
  };
  // In the first row busy grew by 50 while the total grew by 100, hence 0.5. The last three rows
  // have no share: no time passed, the total went back, or the busy count went back.
  const Row rows[] = {
      {{10, 100}, {60, 200}, 0.5},
      {{10, 100}, {10, 200}, 0.0},
      {{10, 100}, {110, 200}, 1.0},
      // A busy count that grew more than the total is capped.
      {{10, 100}, {200, 150}, 1.0},
      {{10, 100}, {10, 100}, std::nullopt},
      {{10, 100}, {20, 90}, std::nullopt},
      {{10, 100}, {5, 200}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto got = platform::busy_share(row.earlier, row.later);
    ASSERT_EQ(got.has_value(), row.share.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *row.share);
    }
  }
}

// This thread's own work shows as busy time of the machine.
TEST(SystemCpuTimes, TheMachineReadingGrowsWithWork) {
  const auto first = platform::machine_cpu_times();
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(first->busy, first->total);
  // Bounds the loop, so a busy count that never moves fails the checks after it instead of hanging
  // the test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<platform::CpuTimes> later;
  // Volatile, so that the compiler must keep the additions and the loop really uses the processor.
  volatile std::uint64_t spin = 0;
  do {
    for (int i = 0; i < 100000; ++i) {
      spin = spin + 1;
    }
    later = platform::machine_cpu_times();
    ASSERT_TRUE(later.has_value());
  } while (later->busy == first->busy && std::chrono::steady_clock::now() < limit);
  EXPECT_GT(later->busy, first->busy);
  EXPECT_GT(later->total, first->total);
  EXPECT_LE(later->busy, later->total);
}

}  // namespace
