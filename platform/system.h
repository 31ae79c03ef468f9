// System services that are not files: the process id, the wall clock, the
// operating system's random source, the environment and the machine's CPU
// use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// An unsigned 128-bit count (a GCC/Clang extension on 64-bit targets).
__extension__ typedef unsigned __int128 Uint128;

// Nanoseconds since the Unix epoch for a clock reading of `seconds` (negative
// before 1970) and `subsec_ns` (0..999,999,999) after it; 0 when the reading
// is before the epoch.
Uint128 unix_ns_from_parts(std::int64_t seconds, std::uint32_t subsec_ns);

// Nanoseconds since the Unix epoch for a Windows FILETIME count (100 ns units
// since 1601-01-01 UTC); 0 when the count is before 1970.
Uint128 unix_ns_from_filetime(std::uint64_t ticks_since_1601);

// The current process's id.
std::uint32_t process_id();

// Nanoseconds since 1970-01-01 00:00:00 UTC read from the real-time clock at
// the finest resolution it offers (Windows: GetSystemTimePreciseAsFileTime,
// 100 ns steps; POSIX: clock_gettime(CLOCK_REALTIME)). 0 when the clock reads
// earlier than the epoch.
Uint128 wall_clock_ns();

// Fills `n` bytes at `buf` from the operating system's cryptographic random
// source (Windows: ProcessPrng where it exists, else BCryptGenRandom; POSIX:
// getrandom, else /dev/urandom). Requires `buf` to hold `n` bytes.
Status os_random(void* buf, std::size_t n);

// The value of the environment variable `name` as UTF-8, absent when it is
// not set. An empty value is present and empty.
std::optional<std::string> get_env(std::string_view name);

// The version of Wine that runs this process ("9.0"), looked up at run time
// (ntdll's wine_get_version, which only Wine exports); absent on Windows
// itself and on every other system.
std::optional<std::string> wine_version();

// The machine's CPU time since it started, summed over its processors, in
// the system's own unit: how much of it was busy and how much passed in all.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The machine's CPU times now (Linux: the first line of /proc/stat, where
// idle and waiting for I/O count as not busy; Windows: GetSystemTimes);
// absent where the system does not tell.
std::optional<CpuTimes> machine_cpu_times();

// The CPU times in the text of /proc/stat: its "cpu" line's user, nice,
// system, idle, iowait, irq, softirq and steal counts (the later ones may be
// missing, the guest counts that follow are inside user and nice already);
// absent when the text does not start with such a line.
std::optional<CpuTimes> cpu_times_from_proc_stat(std::string_view text);

// The share of the time between two readings that was busy, 0 to 1; absent
// when no time passed between them or the later one is not later.
std::optional<double> busy_share(const CpuTimes& earlier, const CpuTimes& later);

}  // namespace platform
