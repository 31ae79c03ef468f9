// A fake product for the launcher's tests. FAKE_PRODUCT_MODE picks what it
// does (standard output unless said otherwise):
//   echo     (default) copies standard input to standard output
//   args     each argument after the program as "<byte length>:<bytes>\n"
//   env      "NAME=<value>\n" or "NAME unset\n" for each name in
//            FAKE_PRODUCT_SHOW (comma-separated)
//   exit     exits with FAKE_PRODUCT_CODE (decimal, 0..4294967295)
//   flood    1 MiB to standard error, then "done\n"
//   invalid  a few ill-formed UTF-8 sequences between well-formed text
// Arguments are read as the system delivers them (CommandLineToArgvW on
// Windows) and reported as UTF-8.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

#ifdef _WIN32
std::string to_utf8(const wchar_t* w) {
  const int len = static_cast<int>(wcslen(w));
  if (len == 0) {
    return {};
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(to_utf8(wargv[i]));
  }
  LocalFree(wargv);
  return out;
}

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wname(name.begin(), name.end());
  std::wstring value(32768, L'\0');
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), 32768);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return std::nullopt;
  }
  value.resize(n);
  return to_utf8(value.c_str());
}

void write_stream(int which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) || done == 0) {
      ExitProcess(90);
    }
    bytes.remove_prefix(done);
  }
}

std::size_t read_stdin(char* buf, std::size_t len) {
  DWORD done = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(len), &done, nullptr)) {
    return 0;
  }
  return done;
}

[[noreturn]] void exit_with(std::uint32_t code) { ExitProcess(code); }
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void write_stream(int which, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(which, bytes.data(), bytes.size());
    if (n <= 0) {
      _exit(90);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_stdin(char* buf, std::size_t len) {
  const ssize_t n = ::read(0, buf, len);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

[[noreturn]] void exit_with(std::uint32_t code) { _exit(static_cast<int>(code & 0xFFU)); }
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env_value("FAKE_PRODUCT_MODE").value_or("echo");
  if (mode == "echo") {
    char buf[4096];
    for (std::size_t n; (n = read_stdin(buf, sizeof buf)) > 0;) {
      write_stream(1, std::string_view(buf, n));
    }
  } else if (mode == "args") {
    const std::vector<std::string> args = arguments(argc, argv);
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) {
      out += std::to_string(args[i].size()) + ":" + args[i] + "\n";
    }
    write_stream(1, out);
  } else if (mode == "env") {
    const std::string names = env_value("FAKE_PRODUCT_SHOW").value_or("");
    std::string out;
    std::size_t pos = 0;
    while (pos <= names.size()) {
      std::size_t comma = names.find(',', pos);
      if (comma == std::string::npos) {
        comma = names.size();
      }
      const std::string name = names.substr(pos, comma - pos);
      const std::optional<std::string> value = env_value(name);
      out += value ? name + "=" + *value + "\n" : name + " unset\n";
      pos = comma + 1;
    }
    write_stream(1, out);
  } else if (mode == "exit") {
    exit_with(static_cast<std::uint32_t>(
        std::strtoull(env_value("FAKE_PRODUCT_CODE").value_or("0").c_str(), nullptr, 10)));
  } else if (mode == "flood") {
    const std::string chunk(4096, 'e');
    for (int i = 0; i < 256; ++i) {
      write_stream(2, chunk);
    }
    write_stream(1, "done\n");
  } else if (mode == "invalid") {
    write_stream(1, "a\xff" "b\xc3(\r\n\xe2\x82\xac\xed\xa0\x80z");
  } else {
    write_stream(2, "unknown mode\n");
    return 92;
  }
  return 0;
}
