// The reports of fixtures.h, built from a small deterministic generator so
// that every run of a test sees the same trials.
#include "html_report/testdata/fixtures.h"

#include <optional>
#include <utility>

namespace html_report::testdata {
namespace {

// SplitMix64: a fixed sequence of well-spread numbers from one seed.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

Header finished_header(bool failed, bool stress) {
  Header h;
  h.program = "stream_hook_race";
  h.product = "/opt/drovel/bin/drovel";
  h.platform = "Linux x86_64";
  if (stress) {
    h.stress_seed = 42;
  }
  h.verdict = failed ? Verdict::failed : Verdict::ok;
  h.elapsed = std::chrono::milliseconds(12345);
  h.rerun = "stream_hook_race -Z unstable-options --stress-count 3 --stress-seed 42";
  return h;
}

}  // namespace

Timeline race_timeline(Tenths hook_after, bool open_stop) {
  Timeline t;
  const Tenths sighting = 5400;
  const Tenths hook = sighting + hook_after;
  t.lanes.push_back(Lane{"listener", 120, 6900, {sighting}, "marker printed"});
  t.lanes.push_back(Lane{"send", 5100, 5300, {}, ""});
  t.lanes.push_back(Lane{"hook check", hook, hook + 180, {}, ""});
  Lane stop{"stop", 6600, 6800, {}, ""};
  if (open_stop) {
    stop.end.reset();
  }
  t.lanes.push_back(stop);
  t.last = 7000;
  const Tenths gap = hook_after < 0 ? -hook_after : hook_after;
  t.summary = "hook check started " + std::to_string(gap / 10) + "." + std::to_string(gap % 10) +
              (hook_after < 0 ? " ms before" : " ms after") + " the listener printed the marker";
  return t;
}

MapKey sample_key() {
  MapKey key;
  key.categories = {{"delivered by the listener", "listener", "#0969da", false},
                    {"delivered by the hook check", "hook-check", "#2da44e", false},
                    {"exactly-once violation", "violation", "#cf222e", true},
                    {"other failure", "other-failure", "#fb8500", true}};
  key.across = {{"pause", 0, "pause after send (ms)", "its pause after send"},
                {"thaw offset", 1, "thaw offset, or pause after send (ms)",
                 "its thaw offset (or its pause, where it was not held)"}};
  key.up = {"hook check",
            1,
            "hook check after the sighting (ms)",
            "when the hook check looked, relative to the listener's first sighting of the marker",
            "before the sighting",
            "after the sighting",
            "no sighting: only the hook check delivered, or nothing did",
            "no sighting",
            "the listener never printed the marker"};
  key.zero = {"crossover", "crossover",
              "crossover: the hook check looked as the listener printed the marker",
              "The dashed line is the crossover: above it the listener printed first, below it "
              "the hook check looked first."};
  key.passing = "delivery";
  key.unplaced = "had neither a schedule nor a pause";
  return key;
}

RunReport plain_run(bool failed) {
  RunReport r;
  r.key = sample_key();
  r.header = finished_header(failed, false);
  r.header.passed = failed ? 0 : 1;
  r.header.failed = failed ? 1 : 0;
  Section s;
  s.title = "stream_and_hook_check_deliver_exactly_once";
  s.failed = failed;
  s.timeline = race_timeline(31, failed);
  s.reruns = {{"replay", "stream_hook_race --exact stream_and_hook_check_deliver_exactly_once"}};
  if (failed) {
    s.message =
        "assertion `left == right` failed: exactly-once invariant violated: stream_count=1 "
        "hook_count=1 (expected total=1)\n  left: 2\n right: 1";
    s.output = "\nthread 'stream_and_hook_check_deliver_exactly_once' panicked at x.cpp:1:2:\n" +
               s.message + "\n";
  }
  r.sections.push_back(std::move(s));
  return r;
}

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
    const auto pause = static_cast<std::int64_t>(next(state) % 101);
    m.x = static_cast<double>(pause);
    std::optional<Tenths> hook_after;
    const std::uint64_t kind = next(state) % 10;
    if (kind < 7) {
      // The later the hook check, the later after the sighting it looks.
      hook_after = pause * 10 - 480 + static_cast<Tenths>(next(state) % 200);
      m.category = kFirstPassing;
    } else {
      m.category = kSecondPassing;
    }
    const bool failed = fail_every != 0 && i % fail_every == 0;
    if (failed) {
      m.category = i % (fail_every * 4) == 0 ? kSecondFailure : kFirstFailure;
      hook_after = static_cast<Tenths>(next(state) % 61) - 30;
    }
    if (hook_after) {
      m.y = static_cast<double>(*hook_after) / 10.0;
    }
    if (failed) {
      Section s;
      s.title = "stream_and_hook_check_deliver_exactly_once [trial " + std::to_string(i) + "/" +
                std::to_string(trials) + ", pause " + std::to_string(pause) + " ms]";
      s.failed = true;
      s.message = "exactly-once invariant violated: stream_count=1 hook_count=1";
      s.reruns = {{"replay (exact schedule, 20 trials)",
                   "stream_hook_race --exact stream_and_hook_check_deliver_exactly_once -Z "
                   "unstable-options --stress-count 20 --stress-keep-going --stress-replay "
                   "pause=" +
                       std::to_string(pause)},
                  {"seed form: gives trial " + std::to_string(i) + " the same seed",
                   "stream_hook_race -Z unstable-options --stress-count " + std::to_string(i) +
                       " --stress-seed 42"}};
      for (int line = 0; line < 40; ++line) {
        s.output += "drovel listener diagnostic line " + std::to_string(line) + "\n";
      }
      s.timeline = race_timeline(*hook_after);
      r.sections.push_back(std::move(s));
      ++r.header.failed;
    } else {
      ++r.header.passed;
    }
    r.trials.push_back(m);
  }
  return r;
}

RunReport nasty_run() {
  RunReport r = stress_run(20, 5);
  r.header.program = kNastyText;
  r.header.product = kNastyText;
  r.header.platform = kNastyText;
  r.header.rerun = kNastyText;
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
