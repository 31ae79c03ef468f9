// The reports of fixtures.h, built from a small deterministic generator so
// that every run of a test sees the same trials.
#include "html_report/testdata/fixtures.h"

#include <utility>

#include "platform/splitmix64.h"

namespace html_report::testdata {
namespace {

// A fixed sequence of well-spread numbers from one seed.
std::uint64_t next(std::uint64_t& state) { return platform::splitmix64_next(state); }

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

RunReport plain_run(bool failed) {
  RunReport r;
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
  r.stress = true;
  r.header = finished_header(fail_every != 0, true);
  r.header.trials_per_minute = 190.3;
  std::uint64_t state = seed;
  for (std::uint64_t i = 1; i <= trials; ++i) {
    TrialMark m;
    m.index = i;
    m.pause_ms = static_cast<std::int64_t>(next(state) % 101);
    const std::uint64_t kind = next(state) % 10;
    if (kind < 7) {
      // The later the hook check, the later after the sighting it looks.
      m.hook_after_sighting = *m.pause_ms * 10 - 480 + static_cast<Tenths>(next(state) % 200);
      m.outcome = Outcome::listener;
    } else {
      m.outcome = Outcome::hook_check;
    }
    const bool failed = fail_every != 0 && i % fail_every == 0;
    if (failed) {
      m.outcome = i % (fail_every * 4) == 0 ? Outcome::other_failure : Outcome::violation;
      m.hook_after_sighting = static_cast<Tenths>(next(state) % 61) - 30;
      Section s;
      s.title = "stream_and_hook_check_deliver_exactly_once [trial " + std::to_string(i) + "/" +
                std::to_string(trials) + ", pause " + std::to_string(*m.pause_ms) + " ms]";
      s.failed = true;
      s.message = "exactly-once invariant violated: stream_count=1 hook_count=1";
      s.reruns = {{"replay (exact schedule, 20 trials)",
                   "stream_hook_race --exact stream_and_hook_check_deliver_exactly_once -Z "
                   "unstable-options --stress-count 20 --stress-keep-going --stress-replay "
                   "pause=" +
                       std::to_string(*m.pause_ms)},
                  {"seed form: gives trial " + std::to_string(i) + " the same seed",
                   "stream_hook_race -Z unstable-options --stress-count " + std::to_string(i) +
                       " --stress-seed 42"}};
      for (int line = 0; line < 40; ++line) {
        s.output += "drovel listener diagnostic line " + std::to_string(line) + "\n";
      }
      s.timeline = race_timeline(*m.hook_after_sighting);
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
