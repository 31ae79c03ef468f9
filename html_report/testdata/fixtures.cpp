// The reports of fixtures.h, built from a small deterministic generator so
// that every run of a test sees the same trials.
#include "html_report/testdata/fixtures.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "platform/splitmix64.h"

namespace html_report::testdata {
namespace {

// A fixed sequence of well-spread numbers from one seed.
std::uint64_t next(std::uint64_t& state) { return platform::splitmix64_next(state); }

// Fills only what does not depend on the trials. The counts of passed and failed stay with the
// callers: plain_run sets them outright, stress_run raises them trial by trial.
Header finished_header(bool failed, bool stress) {
  Header h;
  h.program = "sample_suite";
  h.product = "/opt/sample/bin/tool";
  h.platform = "Linux x86_64";
  if (stress) {
    h.stress_seed = 42;
  }
  h.verdict = failed ? Verdict::failed : Verdict::ok;
  h.elapsed = std::chrono::milliseconds(12345);
  h.rerun = "sample_suite -Z unstable-options --stress-count 3 --stress-seed 42";
  return h;
}

}  // namespace

// Times are whole tenths of a millisecond, so the beat at 5400 stands for 540.0 ms. With
// check_after 31 the check lane runs from 5431 to 5611 and the summary says "3.1 ms after"; with
// -30 it starts at 5370 and the summary says "3.0 ms before".
Timeline sample_timeline(Tenths check_after, bool open_last) {
  Timeline t;
  const Tenths beat = 5400;
  const Tenths check = beat + check_after;
  t.lanes.push_back(Lane{"worker", 120, 6900, {beat}, "beat"});
  t.lanes.push_back(Lane{"upload", 5100, 5300, {}, ""});
  t.lanes.push_back(Lane{"check", check, check + 180, {}, ""});
  Lane last{"shutdown", 6600, 6800, {}, ""};
  // An empty end is what marks a lane as never finished; plain_run asks for it when its case
  // failed.
  if (open_last) {
    last.end.reset();
  }
  t.lanes.push_back(last);
  t.last = 7000;
  // The sign goes into the words "before" and "after", so it is dropped before the split into
  // whole and tenth. With -5 kept as it is, the division would give 0 and the remainder -5, and
  // the text would read "0.-5". A gap of zero counts as after.
  const Tenths gap = check_after < 0 ? -check_after : check_after;
  t.summary = "check ran " + std::to_string(gap / 10) + "." + std::to_string(gap % 10) +
              (check_after < 0 ? " ms before" : " ms after") + " the first beat";
  return t;
}

MapKey sample_key() {
  MapKey key;
  // Marks store a position in this list, so the order must match kFirstPassing to kSecondFailure
  // in the header. The closing flag tells failures from passes, and zoomed_run reads it to leave
  // failed trials alone.
  key.categories = {{"passed one way", "one-way", "#0969da", false},
                    {"passed the other way", "other-way", "#2da44e", false},
                    {"broken invariant", "broken", "#cf222e", true},
                    {"other failure", "other-failure", "#fb8500", true}};
  key.across = {{"delay", 0, "delay (ms)", "its delay"},
                {"offset", 1, "offset, or delay (ms)", "its offset (or its delay)"}};
  key.up = {"check",
            1,
            "check after the beat (ms)",
            "when the check ran, relative to the worker's first beat",
            "before the beat",
            "after the beat",
            "no beat: the worker never beat",
            "no beat",
            "the worker never beat"};
  key.zero = {"even", "even", "even: the check ran at the beat",
              "The dashed line is where the check ran at the beat: above it the beat came "
              "first."};
  key.passing = "way";
  key.unplaced = "had no delay";
  return key;
}

RunReport plain_run(bool failed) {
  RunReport r;
  r.key = sample_key();
  r.header = finished_header(failed, false);
  r.header.passed = failed ? 0 : 1;
  r.header.failed = failed ? 1 : 0;
  Section s;
  s.title = "case_keeps_its_invariant";
  s.failed = failed;
  s.timeline = sample_timeline(31, failed);
  s.reruns = {{"replay", "sample_suite --exact case_keeps_its_invariant"}};
  if (failed) {
    s.message =
        "assertion `left == right` failed: invariant broken: first=1 second=1 (expected "
        "total=1)\n  left: 2\n right: 1";
    s.output = "\nthread 'case_keeps_its_invariant' panicked at x.cpp:1:2:\n" + s.message + "\n";
    // The section and its failure row carry the same number, 1 here and the trial's index in
    // stress_run, so the two can be matched.
    s.row = 1;
    // Copies the title, message and command out of the section, so it has to come before the
    // section is moved into the report.
    r.failure_rows.push_back({1, s.title, "", "", s.message, s.reruns.front().command});
  }
  r.sections.push_back(std::move(s));
  return r;
}

// All randomness comes from one state that is advanced in a fixed order: delay, kind, then a
// spread or a failure draw where the trial needs one. An added, dropped or reordered draw
// therefore changes every later trial for the same seed.
RunReport stress_run(std::uint64_t trials, std::uint64_t fail_every, std::uint64_t seed) {
  RunReport r;
  r.key = sample_key();
  r.stress = true;
  r.header = finished_header(fail_every != 0, true);
  r.header.trials_per_minute = 190.3;
  std::uint64_t state = seed;
  for (std::uint64_t i = 1; i <= trials; ++i) {
    TrialMark m;
    m.index = i;
    const auto delay = static_cast<std::int64_t>(next(state) % 101);
    m.x = static_cast<double>(delay);
    std::optional<Tenths> check_after;
    const std::uint64_t kind = next(state) % 10;
    // Seven kinds in ten get a time for the check. A delay of 0 gives -480 to -281 tenths and a
    // delay of 100 gives 520 to 719, so the marks cross zero near the middle of the delays. The
    // other three kinds leave check_after empty, which stands for a worker that never beat.
    if (kind < 7) {
      // The longer the delay, the later after the beat the check runs.
      check_after = delay * 10 - 480 + static_cast<Tenths>(next(state) % 200);
      m.category = kFirstPassing;
    } else {
      m.category = kSecondPassing;
    }
    // The test for zero comes first because a remainder by zero is undefined; it also makes 0 mean
    // that no trial fails.
    const bool failed = fail_every != 0 && i % fail_every == 0;
    if (failed) {
      // Every fourth failure is of the second kind: with fail_every 5, trials 5, 10 and 15 are of
      // the first and trial 20 of the second.
      m.category = i % (fail_every * 4) == 0 ? kSecondFailure : kFirstFailure;
      // Replaces any earlier value with one from -30 to 30 tenths, so a failed trial has a check
      // time even if its kind had none. The timeline below relies on that when it dereferences
      // check_after. The cast comes before the subtraction to keep the arithmetic signed.
      check_after = static_cast<Tenths>(next(state) % 61) - 30;
    }
    if (check_after) {
      m.y = static_cast<double>(*check_after) / 10.0;
    }
    if (failed) {
      Section s;
      s.title = "case_keeps_its_invariant [trial " + std::to_string(i) + "/" +
                std::to_string(trials) + ", delay " + std::to_string(delay) + " ms]";
      s.failed = true;
      s.row = i;
      s.message = m.category == kSecondFailure ? "tool crashed\n  signal 11"
                                               : "invariant broken: first=1 second=1";
      s.reruns = {{"replay (exact schedule, 20 trials)",
                   "sample_suite --exact case_keeps_its_invariant -Z "
                   "unstable-options --stress-count 20 --stress-keep-going --stress-replay "
                   "delay=" +
                       std::to_string(delay)},
                  {"seed form: gives trial " + std::to_string(i) + " the same seed",
                   "sample_suite -Z unstable-options --stress-count " + std::to_string(i) +
                       " --stress-seed 42"}};
      for (int line = 0; line < 40; ++line) {
        s.output += "tool worker diagnostic line " + std::to_string(line) + "\n";
      }
      s.timeline = sample_timeline(*check_after);
      FailureRow row;
      row.id = i;
      row.name = "trial " + std::to_string(i);
      row.schedule = "delay " + std::to_string(delay) + " ms";
      row.counts = "first 1, second 1";
      row.message = s.message;
      // Taken from the first rerun while the section still owns it; the section is moved away two
      // lines further on.
      row.replay = s.reruns.front().command;
      r.failure_rows.push_back(std::move(row));
      r.sections.push_back(std::move(s));
      ++r.header.failed;
    } else {
      ++r.header.passed;
    }
    r.trials.push_back(m);
  }
  return r;
}

RunReport zoomed_run(std::optional<std::string> assurance) {
  RunReport r = stress_run(300, 25);
  // A generator of its own, so the offsets do not disturb the sequence that stress_run drew from.
  std::uint64_t state = 7;
  // Every third trial held: the offset decides it, the first kind before
  // the line at +1.5 ms, the second after it.
  for (std::size_t i = 0; i < r.trials.size(); i += 3) {
    TrialMark& m = r.trials[i];
    // The remainder runs from 0 to 6000, so offsets cover -1.5 to 4.5 inclusive, the same bounds
    // as zoom.lo and zoom.hi below. Change them together.
    const double offset = -1.5 + static_cast<double>(next(state) % 6001) / 1000.0;
    m.across = 1;
    // The map gets the offset rounded to a tenth and the zoom panel keeps the thousandths: 1.234
    // is placed at 1.2 on the map.
    m.x = std::round(offset * 10) / 10;
    m.zoom = offset;
    if (!r.key.categories[m.category].failure) {
      // An offset of exactly 1.5 counts as after the line.
      m.category = offset < 1.5 ? kFirstPassing : kSecondPassing;
    }
  }
  Zoom& zoom = r.zoom.emplace();
  zoom.heading = "Held trials around the line";
  zoom.title = "offset after the upload (ms)";
  zoom.reference = "the upload";
  zoom.decimals = 3;
  zoom.lo = -1.5;
  zoom.hi = 4.5;
  zoom.line = 1.5;
  zoom.line_name = "turn";
  zoom.line_title = "turn at +1.5 ms";
  zoom.described = "The held trials by offset.";
  zoom.table_caption = "held trials by offset";
  zoom.columns = {"offset (ms)", "one way", "other way", "failed"};
  // These cells are literal text, so new seeds or draws above leave them unchanged.
  zoom.rows = {{"before -1.5", "0", "0", "0"},
               {"-1.5 to +1.5", "60", "0", "2"},
               {"+1.5 to +4.5", "0", "34", "1"},
               {"from +4.5", "0", "0", "0"}};
  zoom.assurance = std::move(assurance);
  r.map_lines = {{1, 1.5, "turn", "turn at +1.5 ms"}};
  return r;
}

RunReport nasty_run() {
  RunReport r = stress_run(20, 5);
  r.header.program = kNastyText;
  r.header.product = kNastyText;
  r.header.platform = kNastyText;
  r.header.rerun = kNastyText;
  r.header.build = kNastyText;
  r.header.started = kNastyText;
  r.header.wine = kNastyText;
  r.header.environment = {{kNastyText, kNastyText}};
  for (FailureRow& row : r.failure_rows) {
    row.name = kNastyText;
    row.schedule = kNastyText;
    row.counts = kNastyText;
    row.message = kNastyText;
    row.replay = kNastyText;
  }
  // Only the zoom is taken from the second report. Its bounds, line and decimals stay usable
  // numbers, so the page still has a panel to draw around the replaced texts.
  r.zoom = zoomed_run(std::string(kNastyText)).zoom;
  r.zoom->title = kNastyText;
  r.zoom->reference = kNastyText;
  r.zoom->described = kNastyText;
  r.zoom->line_name = kNastyText;
  r.zoom->line_title = kNastyText;
  r.zoom->table_caption = kNastyText;
  // One column and one row of one cell keep the table's shape consistent.
  r.zoom->columns = {kNastyText};
  r.zoom->rows = {{kNastyText}};
  r.map_lines = {{1, 0.0, kNastyText, kNastyText}};
  for (Section& s : r.sections) {
    s.title = kNastyText;
    s.message = kNastyText;
    s.reruns = {{kNastyText, kNastyText}};
    s.output = kNastyText;
    s.timeline.summary = kNastyText;
    for (Lane& lane : s.timeline.lanes) {
      lane.name = kNastyText;
      lane.tick_name = kNastyText;
    }
  }
  return r;
}

}  // namespace html_report::testdata
