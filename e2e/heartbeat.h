// The stand-in's heartbeat as the end-to-end tests read it: every stand-in
// process started with the switch beat=<hex path> appends a byte to that file
// about every 100 ms while it lives, so a file that stops growing tells from
// outside that none of them is left.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace e2e {

// Size of the heartbeat file at `path`; 0 while it does not exist.
inline std::uintmax_t beats(const std::string& path) {
  const auto bytes = platform::read_file(path);
  return bytes ? bytes.value().size() : 0;
}

// `bytes` as lower-case hexadecimal digits, as the stand-in's switches take
// a path.
inline std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace e2e
