// The race program killed outright in the middle of a run, by the hardest
// means the system has (POSIX: SIGKILL; Windows: TerminateProcess): it can
// clean up nothing, yet no stand-in process may outlive it. On Windows the
// kill-on-close job of each product process does it, on POSIX the process
// service's watchdog. Judged by the stand-in's heartbeat file, so the same
// test runs on both systems; the home that the killed program could not
// remove is the test's to remove.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/heartbeat.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/system.h"
#include "race_program_path.h"

namespace {

using namespace std::chrono_literals;
using e2e::beats;
using e2e::hex;
using Clock = std::chrono::steady_clock;

// Bounds each wait for an event; reached only when the event never comes.
constexpr auto kEventLimit = 60s;

// The one agent's folder below `tmp`, once the listener has made it.
std::optional<std::string> agent_dir(const std::string& tmp) {
  const auto homes = platform::list_dir(tmp);
  if (!homes || homes.value().empty()) {
    return std::nullopt;
  }
  const std::string registry = platform::join_path(
      platform::join_path(platform::join_path(tmp, homes.value()[0]), ".vrk"), "drovelery");
  const auto agents = platform::list_dir(registry);
  if (!agents || agents.value().empty()) {
    return std::nullopt;
  }
  return platform::join_path(registry, agents.value()[0]);
}

// The listener's registration record once it exists below `tmp`.
bool listener_registered(const std::string& tmp) {
  const std::optional<std::string> agent = agent_dir(tmp);
  return agent && platform::exists(platform::join_path(*agent, "info.json"));
}

// A message that `send` queued and no one has claimed yet, below `tmp`.
bool message_pending(const std::string& tmp) {
  const std::optional<std::string> agent = agent_dir(tmp);
  if (!agent) {
    return false;
  }
  const auto pending =
      platform::list_dir(platform::join_path(platform::join_path(*agent, "inbox"), "pending"));
  return pending && !pending.value().empty();
}

struct KillCase {
  const char* name;
  std::vector<std::string> args;
  std::string faults;  // the beat is added
  bool (*ready)(const std::string& tmp);
};

class Kill : public testing::TestWithParam<KillCase> {};

TEST_P(Kill, NoStandInOutlivesTheKilledProgram) {
  const KillCase& c = GetParam();
  const auto system_tmp = platform::temp_dir();
  ASSERT_TRUE(system_tmp.ok());
  const std::string base = platform::join_path(
      system_tmp.value(), "race-kill-" + std::to_string(platform::process_id()));
  const std::string tmp = platform::join_path(base, "tmp");
  const std::string beat = platform::join_path(base, "beat");
  ASSERT_TRUE(platform::create_dirs(tmp).ok());

  platform::Command command;
  command.program = RACE_PROGRAM;
  command.args = c.args;
  command.env = {{"TMPDIR", tmp},
                 {"TMP", tmp},
                 {"TEMP", tmp},
                 {"DROVEL_STANDIN_FAULTS", c.faults + ",beat=" + hex(beat)},
                 {"TSAN_OPTIONS", "halt_on_error=1:report_thread_leaks=0"}};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::null;
  command.err = platform::Stdio::null;
  auto started = platform::spawn(command);
  ASSERT_TRUE(started.ok()) << started.error().render();
  platform::Child& race = started.value();

  // Registered, and the stand-in marks its life; then the case's own moment.
  const auto deadline = Clock::now() + kEventLimit;
  while (!listener_registered(tmp) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listener_registered(tmp)) << "the listener never registered below " << tmp;
  const std::uintmax_t registered_beats = beats(beat);
  while (beats(beat) <= registered_beats && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(beats(beat), registered_beats) << "the stand-in never marked its life in " << beat;
  while (!c.ready(tmp) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(c.ready(tmp)) << "the moment to kill never came";

  ASSERT_TRUE(race.terminate().ok());
  const auto status = race.wait();
  ASSERT_TRUE(status.ok()) << status.error().render();
  EXPECT_NE(status.value().code, 0);

  // The kill is immediate; a second covers the system's reaping. A stand-in
  // still alive after that adds a byte every 100 ms.
  std::this_thread::sleep_for(1s);
  const std::uintmax_t after_grace = beats(beat);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(beats(beat), after_grace) << "a stand-in process outlived the killed program";
  (void)platform::remove_tree(base);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Kill,
    testing::Values(
        // The listener owes a delivery for 30 s, ignores stop and starts a
        // child of its own that lives for a minute.
        KillCase{
            "WhileTheListenerWaits", {}, "ignore-stop,late=30000,hold=60", listener_registered},
        // Every trial holds its listener frozen from before `send` until the
        // hold's bound (the replayed thaw comes 150 ms after the hook check's
        // start, and the hook check keeps the message 2 s before it takes
        // it), so a message still pending is one that a frozen listener has
        // not taken yet: the kill comes while it is frozen, but on a machine
        // stalled for the rest of the bound. The 100 ms pause after `send`
        // keeps the kill away from the hook check's start: under Wine a
        // process that is being created when its parent dies can be left
        // half made, outside any job, holding the test's output open.
        KillCase{"WhileTheListenerIsFrozen",
                 {"-Z", "unstable-options", "--stress-count", "1000", "--test-threads", "1",
                  "--stress-keep-going", "--stress-replay", "pause=100,thaw=+150.0"},
                 "claim-gap=2000,hold=60",
                 message_pending}),
    [](const testing::TestParamInfo<KillCase>& param) { return std::string(param.param.name); });

}  // namespace
