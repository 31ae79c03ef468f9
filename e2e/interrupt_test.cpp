// A termination request in the middle of a run: the race program stops the
// product processes it started, removes its isolated home and ends with 101.
// POSIX only (the request is SIGTERM); runs the built program against the
// stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// Size of the heartbeat file that every stand-in process of the run appends
// to while it lives; 0 while it does not exist.
std::uintmax_t beats(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::uintmax_t>(in.tellg()) : 0;
}

// `bytes` as hexadecimal digits, as the stand-in's switches take a path.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// The listener's registration record once it exists below `tmp`.
bool listener_registered(const std::string& tmp) {
  const auto homes = platform::list_dir(tmp);
  if (!homes || homes.value().empty()) {
    return false;
  }
  const std::string registry = platform::join_path(
      platform::join_path(platform::join_path(tmp, homes.value()[0]), ".vrk"), "drovelery");
  const auto agents = platform::list_dir(registry);
  return agents && !agents.value().empty() &&
         platform::exists(
             platform::join_path(platform::join_path(registry, agents.value()[0]), "info.json"));
}

TEST(Interrupt, TerminationStopsTheListenerAndRemovesTheHome) {
  char pattern[] = "/tmp/race-interrupt-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string tmp = pattern;
  char beat_pattern[] = "/tmp/race-interrupt-beat-XXXXXX";
  const int beat_fd = ::mkstemp(beat_pattern);
  ASSERT_GE(beat_fd, 0);
  ::close(beat_fd);
  const std::string beat = beat_pattern;

  platform::Command command;
  command.program = RACE_PROGRAM;
  command.env = {{"TMPDIR", tmp},
                 // The listener owes a delivery for 30 s and starts a child
                 // of its own that lives for a minute.
                 {"DROVEL_STANDIN_FAULTS", "ignore-stop,late=30000,hold=60,beat=" + hex(beat)},
                 // The interrupted program ends on purpose while its case's
                 // threads still run; a ThreadSanitizer build would report
                 // them as leaked and change the status. Races still count.
                 {"TSAN_OPTIONS", "halt_on_error=1:report_thread_leaks=0"}};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  auto started = platform::spawn(command);
  ASSERT_TRUE(started.ok()) << started.error().render();
  platform::Child& race = started.value();

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!listener_registered(tmp) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listener_registered(tmp)) << "the listener never registered below " << tmp;
  // The listener and its child mark their lives.
  const std::uintmax_t before = beats(beat);
  std::this_thread::sleep_for(500ms);
  ASSERT_GT(beats(beat), before) << "the stand-in never marked its life in " << beat;

  ASSERT_EQ(::kill(static_cast<pid_t>(race.pid()), SIGTERM), 0);
  std::optional<platform::Pipe> out = race.take_stdout();
  std::optional<platform::Pipe> err = race.take_stderr();
  const auto outputs = platform::read_both_to_end(&*out, &*err);
  ASSERT_TRUE(outputs.ok());
  const auto status = race.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().code, 101) << outputs.value().second;
  EXPECT_NE(outputs.value().second.find("error: interrupted"), std::string::npos)
      << outputs.value().second;

  const auto left = platform::list_dir(tmp);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value().empty()) << "a home was left behind: " << left.value()[0];
  // The kill is immediate; a second covers the kernel's reaping. A process
  // still alive after that adds a byte every 100 ms.
  std::this_thread::sleep_for(1s);
  const std::uintmax_t after_grace = beats(beat);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(beats(beat), after_grace) << "a product process outlived the run";
  (void)platform::remove_tree(tmp);
  (void)::unlink(beat.c_str());
}

}  // namespace
