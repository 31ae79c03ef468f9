// A termination request in the middle of a run: the race program stops the
// product processes it started, removes its isolated home and ends with 101.
// POSIX only (the request is SIGTERM); runs the built program against the
// stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// Processes whose command line mentions `needle`.
std::vector<std::string> processes_mentioning(const std::string& needle) {
  std::vector<std::string> found;
  const auto entries = platform::list_dir("/proc");
  if (!entries) {
    return found;
  }
  for (const std::string& entry : entries.value()) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in("/proc/" + entry + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) {
      found.push_back(entry);
    }
  }
  return found;
}

// The listener's registration record once it exists below `tmp`.
bool listener_registered(const std::string& tmp) {
  const auto homes = platform::list_dir(tmp);
  if (!homes || homes.value().empty()) {
    return false;
  }
  const std::string registry =
      platform::join_path(platform::join_path(platform::join_path(tmp, homes.value()[0]), ".vrk"),
                          "drovelery");
  const auto agents = platform::list_dir(registry);
  return agents && !agents.value().empty() &&
         platform::exists(
             platform::join_path(platform::join_path(registry, agents.value()[0]), "info.json"));
}

TEST(Interrupt, TerminationStopsTheListenerAndRemovesTheHome) {
  char pattern[] = "/tmp/race-interrupt-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string tmp = pattern;

  platform::Command command;
  command.program = RACE_PROGRAM;
  command.env = {{"TMPDIR", tmp},
                 {"DROVEL_STANDIN_FAULTS", "ignore-stop,late=30000"},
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
  const std::string agent_prefix = "stream_hook_race_" + std::to_string(race.pid()) + "_";

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!listener_registered(tmp) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listener_registered(tmp)) << "the listener never registered below " << tmp;
  ASSERT_FALSE(processes_mentioning(agent_prefix).empty());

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
  // The kill is immediate, but the kernel may take a moment to reap.
  for (int i = 0; i < 100 && !processes_mentioning(agent_prefix).empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(processes_mentioning(agent_prefix).empty()) << "a product process outlived the run";
  (void)platform::remove_tree(tmp);
}

}  // namespace
