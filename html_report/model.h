// What an HTML report shows of one run, as plain data: the run's header, one
// mark per stress trial for the schedule map, and a section per case or
// trial worth reading in full, each with its timeline as lanes on one time
// axis. Whoever fills it knows what the run's events mean; the page only
// draws what is here (page.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace html_report {

// Times on a timeline, in tenths of a millisecond since the case started:
// the precision in which the race case records its events.
using Tenths = std::int64_t;

// How a trial ended, as the map colours it: delivered by the listener or by
// the hook check (both passed), or failed by the exactly-once check or by
// anything else.
enum class Outcome : std::uint8_t { listener, hook_check, violation, other_failure };

// One stress trial on the schedule map.
struct TrialMark {
  std::uint64_t index = 0;
  Outcome outcome = Outcome::listener;
  // The pause between send's end and the hook check's start (ms); where the
  // trial had no schedule of its own, the map places it by this.
  std::optional<std::int64_t> pause_ms;
  // The steering schedule's thaw offset of a held trial; when present it
  // places the trial instead of the pause.
  std::optional<Tenths> thaw_offset;
  // The hook check's start minus the listener's first sighting of the marker
  // (negative: it looked first); absent when the listener never printed it.
  std::optional<Tenths> hook_after_sighting;
};

// One product process (or step) of a timeline, from its start to its end,
// with the moments it was seen to do something (the listener's sightings of
// the marker).
struct Lane {
  std::string name;
  // Absent when it never started.
  std::optional<Tenths> start;
  // Absent when it had not ended when the case did (the case failed first).
  std::optional<Tenths> end;
  std::vector<Tenths> ticks;
  // What the ticks are, for the legend and tooltips ("marker printed").
  std::string tick_name;
};

struct Timeline {
  std::vector<Lane> lanes;
  // The last moment the case recorded; the axis runs at least this far.
  Tenths last = 0;
  // The case's own closing line about its timeline (may be empty).
  std::string summary;
};

// A case or trial shown in full.
struct Section {
  // "stream_and_hook_check_deliver_exactly_once [trial 17/200, pause 23 ms]".
  std::string title;
  bool failed = false;
  // The failure message (empty for a passing case).
  std::string message;
  // The command lines that run this case or trial again, each with what it
  // gives ("replay" for a case, "exact schedule, 20 trials", ...), the one
  // that reproduces it best first.
  struct Rerun {
    std::string label;
    std::string command;
  };
  std::vector<Rerun> reruns;
  // Captured output, raw bytes; the page shows its head and tail when long.
  std::string output;
  Timeline timeline;
};

enum class Verdict : std::uint8_t { running, ok, failed, interrupted };

struct Header {
  std::string program;
  std::string product;
  std::string platform;
  // Stress mode's seed, and the shuffle seed of a run in random order.
  std::optional<std::uint64_t> stress_seed;
  std::optional<std::uint64_t> shuffle_seed;
  // Cases, or in stress mode trials, by how they ended.
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t ignored = 0;
  std::uint64_t filtered_out = 0;
  Verdict verdict = Verdict::running;
  std::chrono::nanoseconds elapsed{0};
  // Stress mode only.
  std::optional<double> trials_per_minute;
  // The command line that runs the same again.
  std::string rerun;
};

struct RunReport {
  Header header;
  bool stress = false;
  // Stress mode: every trial that ended, in any order.
  std::vector<TrialMark> trials;
  // Failed cases or trials first, in the order they ended (the page shows
  // the first kSectionsShown of them); then, in a plain run, passing cases.
  std::vector<Section> sections;
  // Failed trials that whoever filled the report did not keep a section for.
  std::uint64_t failures_left_out = 0;
};

// Failed cases or trials shown in full; the rest are counted.
inline constexpr std::size_t kSectionsShown = 50;

}  // namespace html_report
