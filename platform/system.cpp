// System services; the clock conversions are shared by both platforms so
// that either can be tested anywhere.
#include "platform/system.h"

#include <array>
#include <charconv>

namespace platform {

Uint128 unix_ns_from_parts(std::int64_t seconds, std::uint32_t subsec_ns) {
  if (seconds < 0) {
    return 0;
  }
  return static_cast<Uint128>(seconds) * 1'000'000'000u + subsec_ns;
}

Uint128 unix_ns_from_filetime(std::uint64_t ticks_since_1601) {
  // 1601-01-01 to 1970-01-01: 11,644,473,600 s in 100 ns ticks.
  constexpr std::uint64_t kEpochTicks = 116'444'736'000'000'000u;
  if (ticks_since_1601 < kEpochTicks) {
    return 0;
  }
  return static_cast<Uint128>(ticks_since_1601 - kEpochTicks) * 100u;
}

std::optional<CpuTimes> cpu_times_from_proc_stat(std::string_view text) {
  constexpr std::string_view kLabel = "cpu ";
  if (text.substr(0, kLabel.size()) != kLabel) {
    return std::nullopt;
  }
  text.remove_prefix(kLabel.size());
  text = text.substr(0, text.find('\n'));
  // user, nice, system, idle, iowait, irq, softirq, steal.
  std::array<std::uint64_t, 8> counts{};
  std::size_t read = 0;
  while (read < counts.size()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), counts[read]);
    if (error != std::errc() || (end != text.data() + text.size() && *end != ' ')) {
      return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    ++read;
  }
  // Up to idle at least: older kernels stop after it.
  if (read < 4) {
    return std::nullopt;
  }
  CpuTimes times;
  for (const std::uint64_t count : counts) {
    times.total += count;
  }
  times.busy = times.total - counts[3] - counts[4];
  return times;
}

std::optional<double> busy_share(const CpuTimes& earlier, const CpuTimes& later) {
  if (later.total <= earlier.total || later.busy < earlier.busy) {
    return std::nullopt;
  }
  const auto busy = static_cast<double>(later.busy - earlier.busy);
  const auto total = static_cast<double>(later.total - earlier.total);
  return busy > total ? 1.0 : busy / total;
}

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/system.inc"
#else
#include "platform/Unix/system.inc"
#endif
