/*
 * Turns a comma-separated list of switches into a Faults value, or into a FaultError for the first
 * switch that fails. parse_faults cuts the text into name and optional value, and apply matches
 * the name and writes the field, using small converters for numbers, hex, record kinds and routes.
 * Switches are applied left to right onto one Faults object, so later ones overwrite earlier ones.
 * After an error that object is dropped, which is why apply may leave it half changed.
 */
#include "standin/faults.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

namespace standin {
namespace {

// Strips spaces and tabs only; a newline stays and makes the name or value fail to match. The
// result is a view into the same characters, so it lives no longer than the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // The whole text must be consumed, so "12x" fails because ptr stops at the x. from_chars skips
  // no blanks and takes no plus sign, and a number too large for T sets ec: 4294967296 fails for a
  // 32-bit unsigned type.
  if (s.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Normal and Raw are absent from the table, so neither can be requested by name: Normal is the
// default and Raw is set by record-hex.
std::optional<RecordKind> parse_record_kind(std::string_view s) {
  static constexpr std::pair<std::string_view, RecordKind> kinds[] = {
      {"empty-object", RecordKind::EmptyObject}, {"array", RecordKind::Array},
      {"number-id", RecordKind::NumberId},       {"trailing-text", RecordKind::TrailingText},
      {"invalid-utf8", RecordKind::InvalidUtf8}, {"empty-id", RecordKind::EmptyId},
      {"quote-id", RecordKind::QuoteId},
  };
  for (const auto& [name, kind] : kinds) {
    if (s == name) return kind;
  }
  return std::nullopt;
}

std::optional<Route> parse_route(std::string_view s) {
  static constexpr std::pair<std::string_view, Route> routes[] = {
      {"race", Route::Race}, {"stream", Route::Stream}, {"hook", Route::Hook},
      {"none", Route::None}, {"both", Route::Both},
  };
  for (const auto& [name, route] : routes) {
    if (s == name) return route;
  }
  return std::nullopt;
}

// Applies one switch; returns an error text on failure.
std::optional<std::string> apply(Faults& f, std::string_view name,
                                 std::optional<std::string_view> value) {
  auto bad = [&](std::string_view why) {
    return std::optional<std::string>("switch '" + std::string(name) + "': " + std::string(why));
  };
  // Tests whether an equals sign was present, not whether text followed it: "twice=" carries an
  // empty value and is rejected.
  auto no_value = [&]() -> std::optional<std::string> {
    if (value) return bad("takes no value");
    return std::nullopt;
  };
  auto millis = [&](std::optional<std::chrono::milliseconds>& out) -> std::optional<std::string> {
    if (!value) return bad("needs a value in milliseconds");
    // The 32-bit type sets the accepted maximum, and any such number fits in the chrono type it is
    // stored in.
    auto n = parse_number<std::uint32_t>(*value);
    if (!n) return bad("not a number of milliseconds: '" + std::string(*value) + "'");
    out = std::chrono::milliseconds(*n);
    return std::nullopt;
  };
  auto micros = [&](std::optional<std::chrono::microseconds>& out) -> std::optional<std::string> {
    if (!value) return bad("needs a value in microseconds");
    auto n = parse_number<std::uint32_t>(*value);
    if (!n) return bad("not a number of microseconds: '" + std::string(*value) + "'");
    out = std::chrono::microseconds(*n);
    return std::nullopt;
  };
  auto count = [&](std::size_t& out) -> std::optional<std::string> {
    if (!value) return bad("needs a count");
    auto n = parse_number<std::size_t>(*value);
    if (!n) return bad("not a count: '" + std::string(*value) + "'");
    out = *n;
    return std::nullopt;
  };
  auto code = [&](std::optional<int>& out) -> std::optional<std::string> {
    if (!value) return bad("needs an exit code");
    auto n = parse_number<int>(*value);
    if (!n) return bad("not an exit code: '" + std::string(*value) + "'");
    out = *n;
    return std::nullopt;
  };
  // The field is set before the value is checked; this relies on parse_faults discarding the
  // object when an error comes back.
  auto flag = [&](bool& out) -> std::optional<std::string> {
    out = true;
    return no_value();
  };
  // An empty value is valid and stores an empty string, while a switch without an equals sign is
  // an error.
  auto bytes = [&](std::string& out) -> std::optional<std::string> {
    if (!value) return bad("needs hex bytes");
    auto b = decode_hex(*value);
    if (!b) return bad("not an even run of hex digits: '" + std::string(*value) + "'");
    out = std::move(*b);
    return std::nullopt;
  };

  if (name == "register-late") return millis(f.register_late);
  if (name == "register-never") return flag(f.register_never);
  if (name == "record") {
    if (!value) return bad("needs a record kind");
    auto kind = parse_record_kind(*value);
    if (!kind) return bad("unknown record kind '" + std::string(*value) + "'");
    f.record = *kind;
    return std::nullopt;
  }
  if (name == "record-hex") {
    // Shares the record field with the record switch, so whichever of the two comes last decides
    // the kind.
    f.record = RecordKind::Raw;
    return bytes(f.record_bytes);
  }
  if (name == "deliver") {
    if (!value) return bad("needs a route");
    auto route = parse_route(*value);
    if (!route) return bad("unknown route '" + std::string(*value) + "'");
    f.route = *route;
    return std::nullopt;
  }
  if (name == "claim-gap") return millis(f.claim_gap);
  if (name == "claim-split") return flag(f.claim_split);
  if (name == "claim-window") return micros(f.claim_window);
  if (name == "twice") return flag(f.twice);
  if (name == "late") {
    // The late field is not optional, so the number goes through a temporary and is copied only if
    // parsing succeeded.
    std::optional<std::chrono::milliseconds> ms;
    auto err = millis(ms);
    if (ms) f.late = *ms;
    return err;
  }
  if (name == "ignore-stop") return flag(f.ignore_stop);
  if (name == "exit-early") return millis(f.exit_early);
  if (name == "prefix") return bytes(f.line_prefix);
  if (name == "suffix") return bytes(f.line_suffix);
  if (name == "crlf") return flag(f.crlf);
  if (name == "send-exit") return code(f.send_exit);
  if (name == "send-stderr") return bytes(f.send_stderr);
  if (name == "send-die") return flag(f.send_die);
  if (name == "send-hang") return flag(f.send_hang);
  if (name == "hook-exit") return code(f.hook_exit);
  if (name == "hook-stderr") return count(f.hook_stderr_bytes);
  if (name == "hook-print") return bytes(f.hook_print);
  if (name == "hook-hang") return flag(f.hook_hang);
  if (name == "hook-deaf") return flag(f.hook_deaf);
  if (name == "stop-hang") return flag(f.stop_hang);
  if (name == "listener-stderr") return count(f.listener_stderr_bytes);
  if (name == "hold") {
    std::optional<int> seconds;
    auto err = code(seconds);
    // code accepts negative numbers, so the sign is checked here. The error test must come first,
    // because seconds is empty after a failure.
    if (!err && *seconds < 0) return bad("needs a number of seconds");
    f.hold_seconds = seconds;
    return err;
  }
  if (name == "detach") return flag(f.detach_holder);
  if (name == "flood") return count(f.flood_bytes);
  if (name == "hook-flood") return count(f.hook_flood_bytes);
  if (name == "flood-line") return count(f.flood_line_bytes);
  if (name == "beat") {
    auto err = bytes(f.beat_path);
    // bytes lets an empty value through, but an empty path means no beat file, so it is refused
    // here.
    if (!err && f.beat_path.empty()) return bad("needs a path");
    return err;
  }
  return std::optional<std::string>("unknown switch '" + std::string(name) + "'");
}

}  // namespace

std::optional<std::string> decode_hex(std::string_view hex) {
  // The even length also keeps the read of hex[i + 1] below within bounds. Empty input passes and
  // yields an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(static_cast<unsigned char>(hi * 16 + lo)));
  }
  return out;
}

std::variant<Faults, FaultError> parse_faults(std::string_view text) {
  Faults faults;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would never end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Skips empty items, so doubled or trailing commas and blank text are harmless.
    if (item.empty()) continue;
    // Only the first equals sign splits; later ones stay in the value. For " late = 5" the name is
    // "late" and the value "5".
    std::size_t eq = item.find('=');
    std::string_view name = trim(item.substr(0, eq));
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = trim(item.substr(eq + 1));
    if (auto err = apply(faults, name, value)) return FaultError{std::move(*err)};
  }
  return faults;
}

}  // namespace standin
