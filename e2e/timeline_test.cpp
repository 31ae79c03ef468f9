// The race program's timeline against the stand-in, read from its json
// report: the order of events exactly, and times only where the stand-in's
// own delays make the margin certain (a listener told to print a message
// 1500 ms after claiming it cannot print it sooner; the delivery window
// lasts 2 s). Where the listener's sighting races the case's own steps (a
// listener that prints at once), only the order that cannot vary is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/system.h"
#include "race_program_path.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMarker = "listener printed the marker";

struct Event {
  double at_ms;
  std::string what;
};

struct Run {
  std::string event;  // "ok" or "failed"
  std::vector<Event> events;
  std::string stdout_text;  // the case's captured output in the report
};

// Runs the race program with `faults` and its json report; fails the test
// on anything but a report with one finished case.
std::optional<Run> run_race(const std::string& faults) {
  const auto system_tmp = platform::temp_dir();
  EXPECT_TRUE(system_tmp.ok());
  if (!system_tmp.ok()) {
    return std::nullopt;
  }
  const std::string tmp = platform::join_path(
      system_tmp.value(), "race-timeline-" + std::to_string(platform::process_id()));
  EXPECT_TRUE(platform::create_dirs(tmp).ok());
  platform::Command command;
  command.program = RACE_PROGRAM;
  command.args = {"-Z", "unstable-options", "--format", "json"};
  command.env = {{"TMPDIR", tmp},
                 {"TMP", tmp},
                 {"TEMP", tmp},
                 {"DROVEL_STANDIN_FAULTS", faults},
                 {"RACE_TEST_NOCAPTURE", "0"}};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  auto started = platform::spawn(command);
  EXPECT_TRUE(started.ok()) << started.error().render();
  if (!started.ok()) {
    return std::nullopt;
  }
  platform::Child& race = started.value();
  auto out = race.take_stdout();
  auto err = race.take_stderr();
  const auto read =
      platform::read_both_until(&*out, &*err, std::chrono::steady_clock::now() + 120s);
  (void)race.wait();
  (void)platform::remove_tree(tmp);
  EXPECT_TRUE(read.ok() && read.value().at_end);
  if (!read.ok()) {
    return std::nullopt;
  }
  std::istringstream lines(read.value().out);
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || json.value("type", "") != "test" ||
        json.value("event", "") == "started") {
      continue;
    }
    Run run;
    run.event = json.value("event", "");
    run.stdout_text = json.value("stdout", "");
    for (const auto& e : json.value("events", nlohmann::json::array())) {
      run.events.push_back({e.at("at_ms").get<double>(), e.at("what").get<std::string>()});
    }
    return run;
  }
  ADD_FAILURE() << "no finished case in the report:\n" << read.value().out << read.value().err;
  return std::nullopt;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    out.push_back(e.what);
  }
  return out;
}

const Event& named(const std::vector<Event>& events, std::string_view what) {
  static const Event kNone{-1, ""};
  const auto found =
      std::find_if(events.begin(), events.end(), [what](const Event& e) { return e.what == what; });
  return found == events.end() ? kNone : *found;
}

std::vector<std::string> plain_run(std::string hook_ended, int sightings, bool before_stop) {
  std::vector<std::string> out = {"home ready",         "listener started",    "session id read",
                                  "send started",       "send ended (exit 0)", "hook check started",
                                  std::move(hook_ended)};
  if (before_stop) {
    out.insert(out.end(), sightings, std::string(kMarker));
  }
  out.insert(out.end(), {"stop started", "stop ended (exit 0)", "listener seen ended (exit 0)",
                         "collector ended"});
  return out;
}

const std::string kHookEmpty = "hook check ended (exit 0, 0 bytes printed, marker not in it)";

// Held back 1500 ms after its claim, the listener's line comes after the
// hook check and before the case, which saw it, stops the listener.
TEST(Timeline, ALateListenerPrintsAfterTheHookCheck) {
  struct Row {
    const char* faults;
    const char* event;
    int sightings;
  };
  for (const Row& row : {Row{"deliver=stream,late=1500", "ok", 1},
                         Row{"deliver=stream,twice,late=1500", "failed", 2}}) {
    const auto run = run_race(row.faults);
    ASSERT_TRUE(run) << row.faults;
    EXPECT_EQ(run->event, row.event) << row.faults;
    EXPECT_EQ(names(run->events), plain_run(kHookEmpty, row.sightings, true)) << row.faults;
    const double marker = named(run->events, kMarker).at_ms;
    EXPECT_GE(marker - named(run->events, "send started").at_ms, 1500.0 - 0.1) << row.faults;
    for (std::size_t i = 1; i < run->events.size(); ++i) {
      EXPECT_LE(run->events[i - 1].at_ms, run->events[i].at_ms) << row.faults;
    }
    const bool failed = std::string_view(row.event) == "failed";
    EXPECT_EQ(run->stdout_text.find("\n---- timeline ----\n") != std::string::npos, failed)
        << run->stdout_text;
    if (failed) {
      EXPECT_NE(run->stdout_text.find(" ms before the listener printed the marker\n"),
                std::string::npos)
          << run->stdout_text;
    }
  }
}

// Nobody delivers: no sighting, and stop comes only after the whole 2 s
// delivery window.
TEST(Timeline, NobodyDeliversTheWindowRunsOut) {
  const auto run = run_race("deliver=none");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->event, "failed");
  EXPECT_EQ(names(run->events), plain_run(kHookEmpty, 0, false));
  EXPECT_GE(
      named(run->events, "stop started").at_ms -
          named(run->events, "hook check ended (exit 0, 0 bytes printed, marker not in it)").at_ms,
      2000.0 - 0.1);
  EXPECT_NE(run->stdout_text.find(
                "\nhook check started; the marker never showed in the listener's output\n"),
            std::string::npos)
      << run->stdout_text;
}

// Both print at once: the listener's line races send's end and the hook
// check, so only its bounds are held: after send started, before the
// listener was seen to end; the summary's direction matches the times.
TEST(Timeline, BothDeliverTheSightingLiesWithinItsBounds) {
  const auto run = run_race("deliver=both");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->event, "failed");
  std::vector<Event> others;
  std::copy_if(run->events.begin(), run->events.end(), std::back_inserter(others),
               [](const Event& e) { return e.what != kMarker; });
  // The hook check printed the sender's name and the token, whose length
  // varies with the process id and the clock.
  std::vector<std::string> seen = names(others);
  ASSERT_EQ(seen.size(), 11U) << run->stdout_text;
  EXPECT_EQ(seen[6].rfind("hook check ended (exit 0, ", 0), 0U) << seen[6];
  EXPECT_TRUE(seen[6].ends_with(" bytes printed, marker in it)")) << seen[6];
  seen[6] = kHookEmpty;
  EXPECT_EQ(seen, plain_run(kHookEmpty, 0, false)) << run->stdout_text;
  EXPECT_EQ(std::count_if(run->events.begin(), run->events.end(),
                          [](const Event& e) { return e.what == kMarker; }),
            1);
  const double marker = named(run->events, kMarker).at_ms;
  EXPECT_GT(marker, named(run->events, "send started").at_ms);
  EXPECT_LT(marker, named(run->events, "listener seen ended (exit 0)").at_ms);
  const double after = named(run->events, "hook check started").at_ms - marker;
  const std::string direction = after >= 0 ? " after" : " before";
  EXPECT_NE(run->stdout_text.find(direction + " the listener printed the marker\n"),
            std::string::npos)
      << run->stdout_text;
}

}  // namespace
