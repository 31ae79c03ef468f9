// A fake product for the launcher's tests. FAKE_PRODUCT_MODE picks what it
// does (standard output unless said otherwise):
//   echo     (default) copies standard input to standard output
//   args     each argument after the program as "<byte length>:<bytes>\n"
//   env      "NAME=<value>\n" or "NAME unset\n" for each name in
//            FAKE_PRODUCT_SHOW (comma-separated)
//   exit     exits with FAKE_PRODUCT_CODE (decimal, 0..4294967295)
//   flood    1 MiB to standard error, then "done\n"
//   print    FAKE_PRODUCT_TEXT written FAKE_PRODUCT_REPEAT times (decimal)
//   invalid  a few ill-formed UTF-8 sequences between well-formed text
//   hang     "stuck " and an ill-formed byte to standard error, then sleeps
//            for ten minutes
//   flood-hang  1 MiB to standard error ("e", the last 8 bytes "01234567"),
//            then sleeps for ten minutes
//   quiet-hang  closes standard output and error, then sleeps for ten minutes
//   deaf-hang  "deaf" to standard error, then sleeps for ten minutes without
//            ever reading standard input
//   stall    (POSIX) stops its parent for FAKE_PRODUCT_STALL_MS, lets it go
//            on, then sleeps for FAKE_PRODUCT_AFTER_MS and exits with 0
// Started as "hook-check" or "send" (as the launcher starts them) in any mode
// but echo and deaf-hang, it first reads its input to the end, as a hook check reads its
// record: a fake that ended at once could otherwise leave the launcher
// writing the input to a pipe without a reader. Arguments are read as the system
// delivers them (CommandLineToArgvW on Windows) and reported as UTF-8.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "platform/testdata/child_io.h"

using child_io::arguments;
using child_io::close_outputs;
using child_io::env_value;
using child_io::exit_with;
using child_io::read_stdin;
using child_io::write_stream;

int main(int argc, char** argv) {
  const std::string mode = env_value("FAKE_PRODUCT_MODE").value_or("echo");
  if (const std::vector<std::string> args = arguments(argc, argv);
      mode != "echo" && mode != "deaf-hang" && args.size() >= 2 &&
      (args[1] == "hook-check" || args[1] == "send")) {
    char buf[4096];
    while (read_stdin(buf, sizeof buf) > 0) {
    }
  }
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
  } else if (mode == "print") {
    const std::string text = env_value("FAKE_PRODUCT_TEXT").value_or("");
    const unsigned long long repeat =
        std::strtoull(env_value("FAKE_PRODUCT_REPEAT").value_or("1").c_str(), nullptr, 10);
    // In pieces whose size is no multiple of the text's, so that the reads
    // split it anywhere.
    std::string block;
    for (unsigned long long i = 0; i < repeat; ++i) {
      block += text;
      if (block.size() >= 65521) {
        write_stream(1, std::string_view(block).substr(0, 65521));
        block.erase(0, 65521);
      }
    }
    write_stream(1, block);
  } else if (mode == "invalid") {
    write_stream(1,
                 "a\xff"
                 "b\xc3(\r\n\xe2\x82\xac\xed\xa0\x80z");
  } else if (mode == "hang" || mode == "flood-hang" || mode == "quiet-hang" ||
             mode == "deaf-hang") {
    if (mode == "deaf-hang") {
      write_stream(2, "deaf");
    } else if (mode == "hang") {
      write_stream(2, "stuck \xff");
    } else if (mode == "flood-hang") {
      std::string flood((1 << 20) - 8, 'e');
      flood += "01234567";
      write_stream(2, flood);
    } else {
      close_outputs();
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
#ifndef _WIN32
  } else if (mode == "stall") {
    auto ms = [](const char* name) {
      return std::chrono::milliseconds(
          std::strtoll(env_value(name).value_or("0").c_str(), nullptr, 10));
    };
    const pid_t parent = ::getppid();
    ::kill(parent, SIGSTOP);
    std::this_thread::sleep_for(ms("FAKE_PRODUCT_STALL_MS"));
    ::kill(parent, SIGCONT);
    std::this_thread::sleep_for(ms("FAKE_PRODUCT_AFTER_MS"));
#endif
  } else {
    write_stream(2, "unknown mode\n");
    return 92;
  }
  return 0;
}
