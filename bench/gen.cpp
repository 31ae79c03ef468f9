// The benchmarks' writer: pours a given number of bytes of 64-byte lines
// (63 printable ASCII bytes and a line feed) onto one of its output streams,
// in 64 KiB writes, as fast as the reader takes them.
//
//   race_bench_gen <fd> <bytes>   writes <bytes> to descriptor <fd> (1 or 2)
//   race_bench_gen hook-check     behaves as a hook check that talks on
//                                 standard error: reads standard input to its
//                                 end, writes RACE_BENCH_GEN_BYTES bytes to
//                                 standard error, then prints "wrote <bytes>"
//                                 and a line feed on standard output
//
// <bytes> must be a multiple of 64, so that every line is whole.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kBlock = 64 * 1024;

bool parse(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// One block of whole lines; each line carries its number within the block so
// that the text is not a single repeated byte.
std::string make_block() {
  std::string block;
  block.reserve(kBlock);
  for (std::size_t i = 0; block.size() < kBlock; ++i) {
    char line[kLine + 1];
    std::snprintf(line, sizeof line, "line %04zu abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                  i % 10000);
    line[kLine - 1] = '\n';
    block.append(line, kLine);
  }
  return block;
}

bool pour(int fd, std::uint64_t bytes) {
  const std::string block = make_block();
  while (bytes > 0) {
    const std::size_t n = bytes < block.size() ? static_cast<std::size_t>(bytes) : block.size();
    if (!write_all(fd, block.data(), n)) {
      return false;
    }
    bytes -= n;
  }
  return true;
}

int usage() {
  std::fputs("usage: race_bench_gen <1|2> <bytes>  |  race_bench_gen hook-check\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 0;
  if (argc == 2 && std::string_view(argv[1]) == "hook-check") {
    const char* size = std::getenv("RACE_BENCH_GEN_BYTES");
    if (size == nullptr || !parse(size, bytes) || bytes % kLine != 0) {
      return usage();
    }
    char sink[4096];
    for (;;) {
      const ssize_t n = ::read(0, sink, sizeof sink);
      if (n == 0) {
        break;
      }
      if (n < 0 && errno != EINTR) {
        return 1;
      }
    }
    if (!pour(2, bytes)) {
      return 1;
    }
    const std::string done = "wrote " + std::to_string(bytes) + "\n";
    return write_all(1, done.data(), done.size()) ? 0 : 1;
  }
  std::uint64_t fd = 0;
  if (argc != 3 || !parse(argv[1], fd) || (fd != 1 && fd != 2) || !parse(argv[2], bytes) ||
      bytes % kLine != 0) {
    return usage();
  }
  return pour(static_cast<int>(fd), bytes) ? 0 : 1;
}
