// The homes of a race program killed outright (POSIX: SIGKILL; Windows:
// TerminateProcess), which it cannot remove itself, are removed by the next
// run in the same temporary directory; a run beside one that still runs
// leaves that one's homes alone, and both pass. Another program's directory
// named as a home stays through it all. The program is the one that waits
// 10 s for its listener's registration: a stress trial reads it as soon as
// it is there, and under Wine two programs at once make each other's
// listeners register later than the usual 500 ms now and then, which fails
// a trial whoever's home it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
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
using platform::join_path;

// Bounds each wait for an event; reached only when the event never comes.
constexpr auto kEventLimit = 120s;
// A stress run that is killed lasts this long unless killed; the kill falls
// anywhere in it, from the program's start on.
constexpr int kKilledRunMs = 2000;
// How long the row waits for the product processes of a killed run to end
// before it goes on without them.
constexpr auto kSurvivorGrace = 5s;
// A run after the killed ones, or beside the live one: a short stress run.
const std::vector<std::string> kNextRun = {"-Z", "unstable-options", "--stress-count",
                                           "2",  "--test-threads",   "2"};
// Another program's directory, named as a home is, holding a file of its own.
constexpr const char* kForeign = ".tmpFORGN0";

// A scratch directory of the row's own, with the temporary directory that
// the programs are given inside it.
class StaleHome : public testing::Test {
 protected:
  void SetUp() override {
    const auto system_tmp = platform::temp_dir();
    ASSERT_TRUE(system_tmp.ok());
    base_ = join_path(system_tmp.value(), "race-stale-" + std::to_string(platform::process_id()));
    (void)platform::remove_tree(base_);
    tmp_ = join_path(base_, "tmp");
    beat_ = join_path(base_, "beat");
    ASSERT_TRUE(platform::create_dirs(tmp_).ok());
    const std::string foreign = join_path(tmp_, kForeign);
    ASSERT_TRUE(platform::create_dir(foreign).ok());
    ASSERT_TRUE(platform::write_file(join_path(foreign, "theirs"), "keep me").ok());
  }
  void TearDown() override { (void)platform::remove_tree(base_); }

  // Starts the race program with `args`, its temporary directory the row's;
  // its stand-ins beat into the row's file when `beating`, and its outputs
  // go to pipes (for finish()) or, when `beating`, nowhere.
  platform::Child start(const std::vector<std::string>& args, bool beating) {
    platform::Command command;
    command.program = RACE_PROGRAM;
    command.args = args;
    command.env = {{"TMPDIR", tmp_},
                   {"TMP", tmp_},
                   {"TEMP", tmp_},
                   {"DROVEL_STANDIN_FAULTS", beating ? "beat=" + hex(beat_) : ""},
                   {"TSAN_OPTIONS", "halt_on_error=1:report_thread_leaks=0"}};
    command.in = platform::Stdio::null;
    command.out = beating ? platform::Stdio::null : platform::Stdio::pipe;
    command.err = command.out;
    auto started = platform::spawn(command);
    EXPECT_TRUE(started.ok()) << started.error().render();
    return std::move(started).value();
  }

  // Reads both outputs of `child` to their end and waits for it; its exit
  // code, with what it printed shown when that is not 0.
  static int finish(platform::Child& child, const char* what) {
    std::optional<platform::Pipe> out = child.take_stdout();
    std::optional<platform::Pipe> err = child.take_stderr();
    const auto outputs = platform::read_both_to_end(out ? &*out : nullptr, err ? &*err : nullptr);
    const auto status = child.wait();
    EXPECT_TRUE(status.ok());
    const int code = status ? status.value().code : -1;
    if (code != 0 && outputs) {
      ADD_FAILURE() << what << " ended with " << code << "\n---- stdout ----\n"
                    << outputs.value().first << "\n---- stderr ----\n"
                    << outputs.value().second;
    }
    return code;
  }

  // The entries of the row's temporary directory other than the foreign one.
  [[nodiscard]] std::vector<std::string> homes() const {
    auto names = platform::list_dir(tmp_);
    EXPECT_TRUE(names.ok());
    std::vector<std::string> found;
    for (const std::string& name : names ? names.value() : std::vector<std::string>{}) {
      if (name != kForeign) {
        found.push_back(name);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Waits until no stand-in beats any more (a second without a beat, ten
  // beats' time, after the last one), for at most `bound`; whether none did.
  [[nodiscard]] bool no_stand_in_within(std::chrono::seconds bound) const {
    const auto deadline = Clock::now() + bound;
    std::uintmax_t seen = beats(beat_);
    auto still_since = Clock::now();
    while (Clock::now() - still_since < 1s) {
      if (Clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
      if (const std::uintmax_t now = beats(beat_); now != seen) {
        seen = now;
        still_since = Clock::now();
      }
    }
    return true;
  }

  void expect_foreign_kept() const {
    const auto theirs = platform::read_file(join_path(join_path(tmp_, kForeign), "theirs"));
    EXPECT_TRUE(theirs.ok() && theirs.value() == "keep me") << "another program's directory";
  }

  std::string base_;
  std::string tmp_;
  std::string beat_;
};

// Two stress runs killed one after the other, each at a moment drawn across
// its run, leave what homes they had; the next run removes them all and
// passes. A home that a kill caught in the microseconds before its mark
// existed carries none and cannot be told from another program's directory:
// it stays, and it is empty.
TEST_F(StaleHome, AKilledRunsHomesAreRemovedByTheNextRun) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_ms(0, kKilledRunMs);
  bool survivor = false;
  for (int run = 0; run < 2; ++run) {
    platform::Child killed = start({"-Z", "unstable-options", "--stress-duration",
                                    std::to_string(kKilledRunMs / 1000), "--test-threads", "4"},
                                   true);
    const int at = moment_ms(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(at));
    ASSERT_TRUE(killed.terminate().ok());
    ASSERT_TRUE(killed.wait().ok());
    // Its product processes end with it (e2e_kill_test holds that); one
    // that outlived it anyway ends by itself once its home has gone, which
    // is the next run's to remove.
    const bool ended = no_stand_in_within(kSurvivorGrace);
    survivor = survivor || !ended;
    std::cout << "killed " << at << " ms after its start; in the directory now: " << homes().size()
              << (ended ? "" : "; a stand-in of it still runs") << "\n";
  }

  platform::Child next = start(kNextRun, false);
  EXPECT_EQ(finish(next, "the next run"), 0);
  if (survivor) {
    // A product process that still wrote into its home while the next run
    // removed it can leave part of it, marked still; the run after that
    // removes the rest, once that process has ended.
    EXPECT_TRUE(no_stand_in_within(kEventLimit)) << "a stand-in lived on after its home had gone";
    platform::Child after = start(kNextRun, false);
    EXPECT_EQ(finish(after, "the run after"), 0);
  }
  for (const std::string& name : homes()) {
    const std::string path = join_path(tmp_, name);
    const auto inside = platform::list_dir(path);
    EXPECT_TRUE(platform::is_dir(path) && inside && inside.value().empty())
        << name << " outlived the next run";
  }
  expect_foreign_kept();
}

// A stress run whose trials keep making homes, and beside it one short run
// after another, each of which sweeps the directory as it starts: every one
// passes, the stress run included, and its homes go only with it.
TEST_F(StaleHome, ALiveRunBesideANewOneKeepsItsHomesAndPasses) {
  platform::Child live =
      start({"-Z", "unstable-options", "--stress-duration", "6", "--test-threads", "4"}, false);
  // Its outputs are read to their end while the others run.
  std::atomic<bool> live_ended{false};
  int live_code = -1;
  std::thread reader([&] {
    live_code = finish(live, "the stress run");
    live_ended = true;
  });
  const auto deadline = Clock::now() + kEventLimit;
  while (homes().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (homes().empty()) {
    reader.join();
    FAIL() << "the stress run never made a home";
  }

  int beside = 0;
  for (int run = 0; run < 3 && !live_ended; ++run) {
    platform::Child next = start(kNextRun, false);
    EXPECT_EQ(finish(next, "a run beside the stress run"), 0);
    ++beside;
  }
  reader.join();
  EXPECT_GE(beside, 1) << "the stress run ended before any run beside it";
  EXPECT_EQ(live_code, 0);
  EXPECT_EQ(homes(), std::vector<std::string>{});
  expect_foreign_kept();
}

}  // namespace
