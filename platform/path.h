// Paths as the program handles them: UTF-8 text in std::string, converted to
// the OS's own form only inside the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True for a character that ends a path component on this platform.
constexpr bool is_path_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Joins one relative component to `base`: one separator is inserted unless
// `base` is empty or already ends with a separator.
inline std::string join_path(std::string_view base, std::string_view component) {
  std::string out(base);
  if (!out.empty() && !is_path_separator(out.back())) {
    out += kPathSeparator;
  }
  out += component;
  return out;
}

// `path` with every '/' turned into this platform's separator: paths that the
// build records relative to the project root use '/', and reports show them
// as the platform writes them.
inline std::string with_native_separators(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') {
      c = kPathSeparator;
    }
  }
  return out;
}

}  // namespace platform
