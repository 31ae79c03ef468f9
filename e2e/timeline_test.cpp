// The race program's timeline against the stand-in, read from its json
// report: the order of events exactly, and times only where the stand-in's
// own delays make the margin certain (a listener told to print a message
// 1500 ms after claiming it cannot print it sooner; the delivery window
// lasts 2 s). Where the listener's sighting races the case's own steps (a
// listener that prints at once), only the order that cannot vary is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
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
  std::string label;        // a trial's
  std::string detail;       // a trial's
};

// The json report of one run: its finished cases (or trials) and the
// closing suite event.
struct Report {
  std::vector<Run> runs;
  nlohmann::json suite;
  std::string text;  // everything the program printed, for failure messages
};

// Runs the race program with `faults`, `extra` arguments and its json
// report; fails the test on a report without a finished case.
std::optional<Report> run_report(const std::string& faults,
                                 const std::vector<std::string>& extra = {}) {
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
  command.args.insert(command.args.end(), extra.begin(), extra.end());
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
  Report report;
  report.text = read.value().out + read.value().err;
  std::istringstream lines(read.value().out);
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
      continue;
    }
    if (json.value("type", "") == "suite" && json.value("event", "") != "started") {
      report.suite = json;
    }
    if (json.value("type", "") != "test" || json.value("event", "") == "started") {
      continue;
    }
    Run run;
    run.event = json.value("event", "");
    run.stdout_text = json.value("stdout", "");
    run.label = json.value("label", "");
    run.detail = json.value("detail", "");
    for (const auto& e : json.value("events", nlohmann::json::array())) {
      std::string what = e.at("what").get<std::string>();
      // A wait that a stall of the machine extended is the machine's event,
      // not an order that these rows hold the case to.
      if (what.starts_with("stall: ")) {
        continue;
      }
      run.events.push_back({e.at("at_ms").get<double>(), std::move(what)});
    }
    report.runs.push_back(std::move(run));
  }
  if (report.runs.empty()) {
    ADD_FAILURE() << "no finished case in the report:\n" << report.text;
    return std::nullopt;
  }
  return report;
}

// The one finished case of a plain run with `faults`.
std::optional<Run> run_race(const std::string& faults) {
  auto report = run_report(faults);
  if (!report) {
    return std::nullopt;
  }
  EXPECT_EQ(report->runs.size(), 1U) << report->text;
  return report->runs.front();
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    out.push_back(e.what);
  }
  return out;
}

// A held stress trial's two events of its own, where they stand: the freeze
// after the registration and before `send`, the thaw after the freeze and at
// the latest as the hook check ends (once it ends nothing is left to race
// for), before anything waits on the listener. Returns the other names, in
// order, for a comparison with a plain run's.
std::vector<std::string> without_hold(const std::vector<Event>& events) {
  std::vector<std::string> all = names(events);
  const auto at = [&all](std::string_view what) {
    return std::find(all.begin(), all.end(), what) - all.begin();
  };
  const auto count = static_cast<std::ptrdiff_t>(all.size());
  const std::ptrdiff_t frozen = at("listener frozen");
  const std::ptrdiff_t thawed = at("listener thawed");
  if (frozen != count || thawed != count) {
    EXPECT_EQ(frozen, at("session id read") + 1) << testing::PrintToString(all);
    EXPECT_LT(frozen, at("send started")) << testing::PrintToString(all);
    EXPECT_GT(thawed, frozen) << testing::PrintToString(all);
    const auto hook_ended =
        std::find_if(all.begin(), all.end(),
                     [](const std::string& name) { return name.starts_with("hook check ended"); }) -
        all.begin();
    EXPECT_LT(thawed, hook_ended) << testing::PrintToString(all);
  }
  // A held input is written once, after the hook check's start and before
  // its end.
  const std::ptrdiff_t written = at("hook input written");
  if (written != count) {
    EXPECT_GT(written, at("hook check started")) << testing::PrintToString(all);
    const auto hook_ended =
        std::find_if(all.begin(), all.end(),
                     [](const std::string& name) { return name.starts_with("hook check ended"); }) -
        all.begin();
    EXPECT_LT(written, hook_ended) << testing::PrintToString(all);
    EXPECT_EQ(std::count(all.begin(), all.end(), "hook input written"), 1)
        << testing::PrintToString(all);
  }
  std::erase_if(all, [](const std::string& name) {
    return name == "listener frozen" || name == "listener thawed" || name == "hook input written";
  });
  return all;
}

// The collector's end at the end of the listener's input, where it stands:
// once, after stop started (the listener ends on stop) and before the case
// joined the collector; its place among the case's look at the listener's
// end varies. Returns the other events.
std::vector<Event> without_end_of_input(const std::vector<Event>& events) {
  std::vector<Event> others;
  std::vector<Event> ends;
  for (const Event& e : events) {
    (e.what.starts_with("listener's output read to its end (") ? ends : others).push_back(e);
  }
  EXPECT_EQ(ends.size(), 1U) << testing::PrintToString(names(events));
  const auto at = [&events](std::string_view what) {
    const auto found = std::find_if(events.begin(), events.end(),
                                    [what](const Event& e) { return e.what == what; });
    return found == events.end() ? -1.0 : found->at_ms;
  };
  for (const Event& end : ends) {
    EXPECT_GE(end.at_ms, at("stop started")) << end.what;
    EXPECT_LE(end.at_ms, at("collector ended")) << end.what;
    EXPECT_TRUE(end.what.ends_with(" lines)") || end.what.ends_with(" line)")) << end.what;
  }
  return others;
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
    EXPECT_EQ(names(without_end_of_input(run->events)), plain_run(kHookEmpty, row.sightings, true))
        << row.faults;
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
  EXPECT_EQ(names(without_end_of_input(run->events)), plain_run(kHookEmpty, 0, false));
  EXPECT_NE(run->stdout_text.find("listener's output read to its end (0 bytes, 0 lines)"),
            std::string::npos)
      << run->stdout_text;
  EXPECT_GE(
      named(run->events, "stop started").at_ms -
          named(run->events, "hook check ended (exit 0, 0 bytes printed, marker not in it)").at_ms,
      2000.0 - 0.1);
  EXPECT_NE(run->stdout_text.find(
                "\nhook check started; the marker never showed in the listener's output\n"),
            std::string::npos)
      << run->stdout_text;
}

// A delivery in a line that is not UTF-8 after ten good lines of 15 bytes:
// the collector stops there, and the timeline says where, at the time the
// line came (the listener prints 1500 ms after its claim, after the hook
// check); nothing of the line is stored, so nobody delivered.
TEST(Timeline, ALineThatIsNotUtf8EndsTheReadingWhereItBegins) {
  const auto run = run_race("deliver=stream,late=1500,flood=150,prefix=ff");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->event, "failed");
  std::vector<std::string> expected = plain_run(kHookEmpty, 0, false);
  const std::string refused =
      "listener's output no longer read: line 11, from byte 150, is not UTF-8";
  expected.insert(std::find(expected.begin(), expected.end(), "stop started"), refused);
  EXPECT_EQ(names(run->events), expected) << run->stdout_text;
  EXPECT_GE(named(run->events, refused).at_ms - named(run->events, "send started").at_ms,
            1500.0 - 0.1);
  EXPECT_NE(run->stdout_text.find("stream_count=0 hook_count=0"), std::string::npos)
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
  const std::vector<Event> all = without_end_of_input(run->events);
  std::copy_if(all.begin(), all.end(), std::back_inserter(others),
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

// A claim that is not atomic, its gap far longer than the case's 50 ms
// pause: the hook check looks while the listener still holds its look open,
// so both deliver, and each prints only when its own gap is over. The hook
// check therefore starts before the sighting, which comes at least the gap
// after send started; the hook check takes at least the gap.
TEST(Timeline, AClaimGapLetsBothDeliverTheHookCheckStartingFirst) {
  const auto run = run_race("claim-gap=2000");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->event, "failed");
  EXPECT_EQ(std::count_if(run->events.begin(), run->events.end(),
                          [](const Event& e) { return e.what == kMarker; }),
            1)
      << run->stdout_text;
  const double marker = named(run->events, kMarker).at_ms;
  const double hook_started = named(run->events, "hook check started").at_ms;
  const auto hook_ended = std::find_if(run->events.begin(), run->events.end(), [](const Event& e) {
    return e.what.rfind("hook check ended (exit 0, ", 0) == 0;
  });
  ASSERT_NE(hook_ended, run->events.end()) << run->stdout_text;
  EXPECT_TRUE(hook_ended->what.ends_with(" bytes printed, marker in it)")) << hook_ended->what;
  EXPECT_GE(marker - named(run->events, "send started").at_ms, 2000.0 - 0.1);
  EXPECT_GE(hook_ended->at_ms - hook_started, 2000.0 - 0.1);
  EXPECT_LT(hook_started, marker);
  EXPECT_LT(marker, named(run->events, "listener seen ended (exit 0)").at_ms);
  EXPECT_NE(run->stdout_text.find(" ms before the listener printed the marker\n"),
            std::string::npos)
      << run->stdout_text;
}

// A stress trial waits for each event rather than sleeping the plain run's
// fixed times: it reads a record written 100 ms after the listener's start
// once it is there, before the 500 ms that a plain run sleeps; and its
// delivery window still waits for a listener that prints 600 ms after its
// claim, stopping it only after the line.
TEST(Timeline, AStressTrialWaitsForItsEventsNotForFixedTimes) {
  struct Row {
    const char* faults;
    double record_after_ms;  // the record's delay, at the least
    double marker_after_send_ms;
  };
  for (const Row& row :
       {Row{"register-late=100", 100, 0}, Row{"deliver=stream,late=600", 0, 600}}) {
    const auto report = run_report(
        row.faults, {"--stress-count", "2", "--test-threads", "1", "--stress-seed", "3"});
    ASSERT_TRUE(report) << row.faults;
    ASSERT_EQ(report->runs.size(), 2U) << report->text;
    for (const auto& trial : report->runs) {
      EXPECT_EQ(trial.event, "ok") << row.faults << "\n" << trial.stdout_text;
      const double listener = named(trial.events, "listener started").at_ms;
      const double read = named(trial.events, "session id read").at_ms;
      EXPECT_GE(read - listener, row.record_after_ms - 0.1) << row.faults;
      EXPECT_LT(read - listener, 500.0) << row.faults << ": read no sooner than a plain run";
      const double marker = named(trial.events, kMarker).at_ms;
      if (row.marker_after_send_ms > 0) {
        EXPECT_EQ(without_hold(without_end_of_input(trial.events)), plain_run(kHookEmpty, 1, true))
            << row.faults;
        EXPECT_GE(marker - named(trial.events, "send started").at_ms,
                  row.marker_after_send_ms - 0.1)
            << row.faults;
        // The stop follows the stored line at once, often within the tenth
        // of a millisecond that times are printed in; the order is held
        // above, by the names.
        EXPECT_LE(marker, named(trial.events, "stop started").at_ms) << row.faults;
      }
    }
  }
}

// A held trial starts the hook check with its input open and writes the
// hook input record only after the schedule's delay; the listener's thaw is
// placed from the write. Times come to the tenth of a ms, hence the margins
// of a tenth. A trial that ended before its hook check (a machine so busy
// that the listener registered late, as Wine under load does now and then)
// has nothing of this to show; the others must.
TEST(Timeline, AHeldTrialWritesTheHookInputAfterItsDelay) {
  struct Row {
    const char* schedule;
    const char* detail;
    double delay_ms;
  };
  const Row rows[] = {
      {"pause=2,input=150,thaw=input+0.5",
       "pause 2 ms, input after 150 ms, thaw +0.5 ms from the input", 150},
      {"pause=2,input=40,thaw=input+5.0",
       "pause 2 ms, input after 40 ms, thaw +5.0 ms from the input", 40},
  };
  // The longest the listener stays frozen (platform::TreeHold::kMaxHold).
  constexpr double kMaxHoldMs = 2000;
  for (const Row& row : rows) {
    const auto report =
        run_report("", {"--stress-count", "3", "--test-threads", "1", "--stress-seed", "5",
                        "--stress-keep-going", "--stress-replay", row.schedule});
    ASSERT_TRUE(report) << row.schedule;
    ASSERT_EQ(report->runs.size(), 3U) << report->text;
    int reached = 0;
    for (const auto& trial : report->runs) {
      EXPECT_NE(trial.detail.find(row.detail), std::string::npos) << trial.detail;
      if (named(trial.events, "hook check started").at_ms < 0) {
        EXPECT_EQ(trial.label, "other failure") << trial.stdout_text;
        continue;
      }
      ++reached;
      EXPECT_EQ(trial.event, "ok") << row.schedule << "\n" << trial.stdout_text;
      const double started = named(trial.events, "hook check started").at_ms;
      const double written = named(trial.events, "hook input written").at_ms;
      const double thawed = named(trial.events, "listener thawed").at_ms;
      const double frozen = named(trial.events, "listener frozen").at_ms;
      EXPECT_GE(written - started, row.delay_ms - 0.1) << row.schedule;
      // A thaw placed after the write never comes before it, unless the
      // hold's bound came first. (It may come before its offset: when the
      // hook check ends first, nothing is left to race for.)
      EXPECT_GE(thawed, std::min(written, frozen + kMaxHoldMs) - 0.1) << row.schedule;
      // The freeze, the write and the thaw each in their place among the
      // case's events (without_hold checks them).
      (void)without_hold(trial.events);
    }
    EXPECT_GE(reached, 1) << report->text;
  }
}

// The bucket a trial belongs in, by its timeline, as the summary's
// histogram labels it.
std::string bucket_of(const std::vector<Event>& events) {
  const Event& marker = named(events, kMarker);
  if (marker.at_ms < 0) {
    return "hook check only";
  }
  // Times come with one decimal; work in tenths to round as the program does.
  const long long started = std::llround(named(events, "hook check started").at_ms * 10);
  const long long tenths = started - std::llround(marker.at_ms * 10);
  if (tenths < 0) {
    return "before the sighting";
  }
  const long long from = tenths / 50 * 5;
  return std::to_string(from) + "-" + std::to_string(from + 5) + " ms after";
}

// A stress run's summary carries the histogram of its trials' orders: one
// bar per bucket whose counts add up to the trials, each trial counted in
// the bucket its own timeline puts it in.
TEST(Timeline, AStressRunsSummaryCountsEveryTrialInItsOrderBucket) {
  const auto report =
      run_report("", {"--stress-count", "4", "--test-threads", "1", "--stress-seed", "11"});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->runs.size(), 4U) << report->text;
  ASSERT_TRUE(report->suite.contains("stress")) << report->text;
  const std::string histogram = report->suite["stress"].value("program_summary", "");
  ASSERT_EQ(histogram.rfind("hook check started against the listener's first sighting", 0), 0U)
      << histogram;
  std::map<std::string, int> counts;
  std::istringstream lines(histogram);
  std::string line;
  std::getline(lines, line);  // the heading
  int total = 0;
  // The reference of the thaws and the outcomes by thaw offset follow the
  // histogram, each under a line of its own.
  while (std::getline(lines, line) && !line.starts_with("thaw placed from: ") &&
         !line.starts_with("held trials by thaw offset")) {
    // "  <label>  <bar>  <count>": the label ends before the first run of
    // two spaces after it, the count is the last word.
    ASSERT_EQ(line.rfind("  ", 0), 0U) << line;
    const std::string body = line.substr(2);
    const std::string label = body.substr(0, body.find("  "));
    const int count = std::stoi(body.substr(body.find_last_of(' ') + 1));
    counts[label] = count;
    total += count;
  }
  EXPECT_EQ(total, 4) << histogram;
  for (const auto& trial : report->runs) {
    EXPECT_EQ(trial.event, "ok") << trial.stdout_text;
    const std::string bucket = bucket_of(trial.events);
    EXPECT_GE(counts[bucket], 1) << bucket << "\n" << histogram;
  }
}

}  // namespace

namespace {

// A stress trial keeps of each output it quotes only 32 KiB of head and 32
// KiB of tail, whatever the product prints, and still counts every marker:
// the listener prints 2 MB before it delivers twice, the hook check 1 MB
// before and 1 MB after it delivers twice, so two of the markers are in the
// part of the hook check's output that is left out. A plain run quotes the
// same outputs whole.
TEST(Report, AStressTrialQuotesEachOutputWithinItsBoundAndCountsEveryMarker) {
  const std::string faults = "deliver=both,twice,flood=2000000,hook-flood=1000000";
  const auto stress =
      run_report(faults, {"--stress-count", "4", "--test-threads", "1", "--stress-keep-going"});
  ASSERT_TRUE(stress);
  ASSERT_EQ(stress->runs.size(), 4U) << stress->text.substr(0, 4096);
  int violations = 0;
  for (const auto& trial : stress->runs) {
    EXPECT_EQ(trial.event, "failed");
    // A listener that registers late on a stalled machine (under Wine now
    // and then) fails its own trial before anything is printed.
    if (trial.label == "other failure" &&
        trial.stdout_text.find("info.json missing") != std::string::npos) {
      continue;
    }
    ++violations;
    EXPECT_EQ(trial.label, "exactly-once violation");
    EXPECT_NE(trial.stdout_text.find("stream_count=2 hook_count=2 (expected total=1)"),
              std::string::npos)
        << trial.stdout_text.substr(0, 2048);
    // Of the listener's 2 MB and the hook check's 2 MB, each quoted with
    // what was left out between its head and its tail.
    const std::size_t stream_at = trial.stdout_text.find("\nstream stdout: \"drovel flood 0\\n");
    const std::size_t hook_at = trial.stdout_text.find("\nhook stdout: \"drovel flood 0\\n");
    ASSERT_NE(stream_at, std::string::npos) << trial.stdout_text.substr(0, 2048);
    ASSERT_NE(hook_at, std::string::npos) << trial.stdout_text.substr(0, 2048);
    const std::string left_out = " bytes left out ...] \"";
    EXPECT_NE(trial.stdout_text.find(left_out, stream_at), std::string::npos);
    EXPECT_NE(trial.stdout_text.find(left_out, hook_at), std::string::npos);
    EXPECT_LT(trial.stdout_text.size(), 320U * 1024U);
    const auto hook_ended = std::find_if(
        trial.events.begin(), trial.events.end(),
        [](const Event& e) { return e.what.starts_with("hook check ended (exit 0, "); });
    ASSERT_NE(hook_ended, trial.events.end());
    EXPECT_GT(
        std::stoull(hook_ended->what.substr(std::string("hook check ended (exit 0, ").size())),
        2000000U)
        << hook_ended->what;
  }
  EXPECT_GE(violations, 1) << stress->text.substr(0, 4096);
  EXPECT_LT(stress->text.size(), 4U * 320U * 1024U);

  // Again only when the listener registered late, which is not what this
  // run is for.
  std::optional<::Run> plain;
  for (int attempt = 0; attempt < 3; ++attempt) {
    plain = run_race(faults);
    if (!plain || plain->stdout_text.find("info.json missing") == std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->stdout_text.find("stream_count=2 hook_count=2 (expected total=1)"),
            std::string::npos);
  EXPECT_EQ(plain->stdout_text.find(" bytes left out ...]"), std::string::npos);
  EXPECT_GT(plain->stdout_text.size(), 4000000U);
}

// How many of a stress run's trials each label counts, from its summary.
std::map<std::string, std::uint64_t> passed_by(const Report& report) {
  std::map<std::string, std::uint64_t> out;
  if (report.suite.contains("stress")) {
    for (const auto& [label, count] : report.suite["stress"]["passed_by"].items()) {
      out[label] = count.get<std::uint64_t>();
    }
  }
  return out;
}

// Steered trials against the correct stand-in: held ones thawed well before
// the hook check starts leave the message to the listener, those thawed
// after it has looked leave it to the hook check, so both sides deliver
// and no trial breaks the invariant. Each held trial's timeline holds its
// freeze and thaw where they belong (without_hold), and its detail names the
// schedule. Keep-going, so that a listener that registers late on a busy
// machine (a failure labelled apart, with nothing to do with the steering)
// fails its own trial only; the run still needs most of its trials passed.
TEST(Steering, ASteeredRunAgainstACorrectProductPassesWithBothSidesDelivering) {
  const auto report = run_report("", {"--stress-count", "40", "--test-threads", "2",
                                      "--stress-seed", "5", "--stress-keep-going"});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->runs.size(), 40U) << report->text;
  std::size_t held = 0;
  std::size_t passed = 0;
  for (const auto& trial : report->runs) {
    passed += trial.event == "ok" ? 1 : 0;
    EXPECT_TRUE(trial.event == "ok" || trial.label == "other failure")
        << trial.label << ", " << trial.detail << "\n"
        << trial.stdout_text;
    const bool holds = trial.detail.find(", thaw ") != std::string::npos;
    EXPECT_TRUE(holds || trial.detail.ends_with(", no hold")) << trial.detail;
    held += holds ? 1 : 0;
    if (trial.event != "ok") {
      continue;  // it may have ended before its freeze
    }
    const std::vector<std::string> names = without_hold(trial.events);
    EXPECT_EQ(names.size() != trial.events.size(), holds) << trial.detail;
  }
  EXPECT_GT(held, 20U);
  EXPECT_GE(passed, 30U) << report->text;
  const auto counts = passed_by(*report);
  EXPECT_GT(counts.count("stream") ? counts.at("stream") : 0, 0U) << report->text;
  EXPECT_GT(counts.count("hook check") ? counts.at("hook check") : 0, 0U) << report->text;
  const std::string summary = report->suite["stress"].value("program_summary", "");
  EXPECT_NE(summary.find("held trials by thaw offset"), std::string::npos) << summary;

  // The same table as fields: each held trial that came as far as the hook
  // check counts once, in the column of how it went.
  std::uint64_t want_listener = 0;
  std::uint64_t want_hook_check = 0;
  std::uint64_t want_failed = 0;
  for (const auto& trial : report->runs) {
    const auto has = [&trial](std::string_view what) {
      return std::any_of(trial.events.begin(), trial.events.end(),
                         [what](const Event& e) { return e.what == what; });
    };
    if (!has("listener thawed") || !has("hook check started")) {
      continue;
    }
    ++(trial.event != "ok"       ? want_failed
       : trial.label == "stream" ? want_listener
                                 : want_hook_check);
  }
  const nlohmann::json& findings = report->suite["stress"]["program_findings"];
  ASSERT_TRUE(findings.is_object()) << report->suite.dump();
  ASSERT_TRUE(findings.contains("crossover_ms")) << findings.dump();
  ASSERT_TRUE(findings["within_1ms_of_crossover"].is_number_integer()) << findings.dump();
  const nlohmann::json& rows = findings["held_trials_by_thaw_offset"];
  ASSERT_TRUE(rows.is_array()) << findings.dump();
  std::uint64_t listener = 0;
  std::uint64_t hook_check = 0;
  std::uint64_t failed = 0;
  for (const nlohmann::json& row : rows) {
    listener += row.at("listener").get<std::uint64_t>();
    hook_check += row.at("hook_check").get<std::uint64_t>();
    failed += row.at("failed").get<std::uint64_t>();
  }
  EXPECT_EQ(listener, want_listener) << findings.dump();
  EXPECT_EQ(hook_check, want_hook_check) << findings.dump();
  EXPECT_EQ(failed, want_failed) << findings.dump();
  // A table around a crossover runs from an open start to an open end.
  if (!findings["crossover_ms"].is_null()) {
    ASSERT_GE(rows.size(), 2U) << findings.dump();
    EXPECT_TRUE(rows.front()["from_ms"].is_null()) << findings.dump();
    EXPECT_TRUE(rows.back()["to_ms"].is_null()) << findings.dump();
  }
}

// A claim that is not atomic by 30 ms: the steering brings the two looks
// within that of each other, where starting a process alone never would
// under Wine (about a third of the trials find it there); the failed
// trial's note gives the command that replays its schedule. Keep-going and
// four trials at once, so that a listener registering late on a busy
// machine fails its own trial only and ends no run early.
TEST(Steering, FindsAClaimGapOfThirtyMilliseconds) {
  const auto report = run_report(
      "claim-gap=30", {"--stress-count", "60", "--test-threads", "4", "--stress-keep-going"});
  ASSERT_TRUE(report);
  const auto failed = std::find_if(report->runs.begin(), report->runs.end(), [](const auto& run) {
    return run.event == "failed" && run.label == "exactly-once violation";
  });
  ASSERT_NE(failed, report->runs.end()) << report->text;
  EXPECT_NE(failed->stdout_text.find(" (" + failed->detail + ") failed; trial seed "),
            std::string::npos)
      << failed->stdout_text;
  EXPECT_NE(failed->stdout_text.find(" --exact stream_and_hook_check_deliver_exactly_once -Z "
                                     "unstable-options --stress-count 20 --stress-keep-going "
                                     "--stress-replay "),
            std::string::npos)
      << failed->stdout_text;
}

// A replay runs every trial with the one schedule and counts how many of
// them failed: all of them against a claim gap far wider than the whole
// trial, none against the correct stand-in.
TEST(Steering, AReplayRunsOneScheduleAndReportsHowOftenItFailed) {
  struct Row {
    const char* faults;
    const char* rate;
  };
  for (const Row& row : {Row{"claim-gap=2000", "3 of 3 trials failed (100.0%)"},
                         Row{"", "0 of 3 trials failed (0.0%)"}}) {
    const auto report = run_report(row.faults, {"--stress-count", "3", "--stress-keep-going",
                                                "--stress-replay", "pause=2,thaw=+1.5"});
    ASSERT_TRUE(report) << row.faults;
    ASSERT_EQ(report->runs.size(), 3U) << report->text;
    for (const auto& trial : report->runs) {
      EXPECT_EQ(trial.detail, "pause 2 ms, thaw +1.5 ms") << row.faults;
    }
    const std::string summary = report->suite["stress"].value("program_summary", "");
    EXPECT_NE(summary.find(std::string("replayed schedule pause=2,thaw=+1.5: ") + row.rate),
              std::string::npos)
        << row.faults << "\n"
        << summary;
  }
}

}  // namespace
