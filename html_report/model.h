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
#include <utility>
#include <vector>

namespace html_report {

// Times on a timeline, in tenths of a millisecond since the case started.
using Tenths = std::int64_t;

// A kind of trial on the map, as whoever fills the report names it: what
// the legend and the tooltips call it, the class its marks and cells carry
// (a lower-case word of letters, digits and '-' that is none of the page's
// own classes; another gets the class "category-<index>"), their colour
// ("#rgb" or "#rrggbb"; another shows grey) and whether it is a failure. A
// failure is drawn over the passing kinds and colours any cell it falls in.
struct Category {
  std::string name;
  std::string css_class;
  std::string colour;
  bool failure = false;
};

// One way of placing a trial across the map. A trial's tooltip shows its
// value as "<name> <value> ms" with `decimals` decimals; the map's axis
// title and description are those of the highest way any trial is placed
// by, so that each way's wording also covers the ways before it.
// How a trial's mark is drawn, so that trials placed in different ways are
// told apart by shape as well as by where they lie.
enum class Shape : std::uint8_t { circle, diamond };

struct Across {
  std::string name = "x";
  int decimals = 1;
  std::string title = "x (ms)";
  std::string placed_by = "x";
  Shape shape = Shape::circle;
  // The legend's words for the trials placed this way ("held").
  std::string marks = "placed by x";
};

// What the map's vertical axis measures, in ms: a trial's tooltip says
// "<name> <|value|> ms <below or above>", where `below` is for a negative
// value; trials without a value are drawn in a band of their own.
struct Up {
  std::string name = "y";
  int decimals = 1;
  std::string title = "y (ms)";
  std::string placed_by = "y";
  std::string below = "below zero";
  std::string above = "above zero";
  // The band's caption, a cell's place in it and a mark's tooltip.
  std::string none_band = "no value";
  std::string none_cell = "no value";
  std::string none_mark = "no value";
};

// The dashed line at zero on the vertical axis, always in view: its label,
// its class, its tooltip and the sentence that explains it.
struct ZeroLine {
  std::string name = "zero";
  std::string css_class = "zero-line";
  std::string title = "zero";
  std::string described;
};

// The words and colours of the schedule map.
struct MapKey {
  // A mark's category indexes these; listed in the legend in this order. A
  // mark of an index beyond them is counted, not drawn.
  std::vector<Category> categories;
  // A mark's `across` indexes these; an index beyond them takes the last,
  // and a key without any has Across's defaults.
  std::vector<Across> across;
  Up up;
  ZeroLine zero;
  // What the passing categories have in common ("a cell takes the colour
  // ... else of the more frequent <passing>").
  std::string passing = "kind";
  // Why a trial without a place across is not on the map ("<n> trials
  // <unplaced> and are not on the map").
  std::string unplaced = "had no place across";
};

// A vertical line across the map at a value of one way across (the one
// `across` indexes): drawn where some trial is placed that way.
struct MapLine {
  std::uint8_t across = 0;
  double at = 0;
  std::string name;
  std::string title;
};

// One stress trial on the schedule map.
struct TrialMark {
  std::uint64_t index = 0;
  // Into MapKey::categories.
  std::uint16_t category = 0;
  // Into MapKey::across: which way `x` places the trial.
  std::uint8_t across = 0;
  // Its place across and up, in ms; without `x` it is not drawn, without
  // `y` it is drawn in the band below the axes.
  std::optional<double> x;
  std::optional<double> y;
  // Its place on the zoom panel's axis, in ms: set for the trials that the
  // panel shows only.
  std::optional<double> zoom;
};

// The panel that zooms in on where the outcome turns, with its own axis (a
// measure of the trials that the map's across only roughly shows), the
// findings' table and what a run ruled out. Its words come from whoever
// fills the report.
struct Zoom {
  std::string heading = "Zoom";
  // The axis: its title, and the moment its zero is measured from.
  std::string title = "offset (ms)";
  std::string reference;
  // Decimals of a trial's place in the tooltips.
  int decimals = 1;
  // The span the axis shows, when the table gives one; else the trials'.
  std::optional<double> lo;
  std::optional<double> hi;
  // Where the outcome turns, and its name and explanation.
  std::optional<double> line;
  std::string line_name = "line";
  std::string line_title;
  // Sentences under the heading (may be empty).
  std::string described;
  // The table of the trials by their place, as text cells.
  std::string table_caption;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  // What the run rules out, when the account gives a statement of it.
  std::optional<std::string> assurance;
};

// One failed case or trial in the table of failures; every failure has one,
// also past the sections shown in full.
struct FailureRow {
  // The trial's index (a plain run: the failure's place in the run); the
  // row's, the mark's and the section's anchors are made from it.
  std::uint64_t id = 0;
  std::string name;
  std::string schedule;
  std::string counts;
  // The whole message; the table shows its first line.
  std::string message;
  // The command that reproduces it best.
  std::string replay;
};

// One process (or step) of a timeline, from its start to its end, with the
// moments it was seen to do something.
struct Lane {
  std::string name;
  // Absent when it never started.
  std::optional<Tenths> start;
  // Absent when it had not ended when the case did (the case failed first).
  std::optional<Tenths> end;
  std::vector<Tenths> ticks;
  // What the ticks are, for the tooltips.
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
  // The case's name, and for a trial its place in the run.
  std::string title;
  // The FailureRow::id of a failure's section.
  std::optional<std::uint64_t> row;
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
  // Set when the program ran under Wine: its version.
  std::optional<std::string> wine;
  // The program's build (version or commit) when the build knows it.
  std::string build;
  // When the run started, "2027-01-01 08:30:00 UTC".
  std::string started;
  // The variables that shaped the run, as set.
  std::vector<std::pair<std::string, std::string>> environment;
  // How many cases or trials ran at once.
  std::optional<std::uint64_t> parallelism;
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
  // Stress mode: every trial that ended, in any order, and what the map
  // calls them.
  std::vector<TrialMark> trials;
  MapKey key;
  // Vertical lines on the map (the zoom's line where the map shows it).
  std::vector<MapLine> map_lines;
  // The zoom panel, when whoever filled the report has one.
  std::optional<Zoom> zoom;
  // One row per failed case or trial, in any order.
  std::vector<FailureRow> failure_rows;
  // Failed cases or trials first, in the order they ended (the page shows
  // the first kSectionsShown of them); then, in a plain run, passing cases.
  std::vector<Section> sections;
  // Failed trials that whoever filled the report did not keep a section for.
  std::uint64_t failures_left_out = 0;
};

// Failed cases or trials shown in full; the rest are counted.
inline constexpr std::size_t kSectionsShown = 50;

}  // namespace html_report
