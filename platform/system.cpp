// System services; the clock conversions are shared by both platforms so
// that either can be tested anywhere.
#include "platform/system.h"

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

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/system.inc"
#else
#include "platform/Unix/system.inc"
#endif
