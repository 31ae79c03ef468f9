// The report page, written into one buffer: header, schedule map, sections.
// Drawings use classes that the inline style colours, so that a mark's
// category can be read from the document as well as seen.
#include "html_report/page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "html_report/layout.h"
#include "text/html.h"

namespace html_report {
namespace {

constexpr std::string_view kStyleHead = R"css(
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;margin:1.5em auto;max-width:960px;padding:0 1em;color:#1f2328;background:#fff}
h1{font-size:1.5em;margin:.2em 0 .6em}
h2{font-size:1.2em;margin:1.6em 0 .5em;border-bottom:1px solid #d0d7de}
h3{font-size:1em;margin:1.2em 0 .3em;word-break:break-all}
table.facts{border-collapse:collapse}
table.facts th{text-align:left;font-weight:600;padding:.1em 1.2em .1em 0;vertical-align:top;white-space:nowrap}
table.facts td{padding:.1em 0;word-break:break-all}
code,pre{font:12px/1.4 ui-monospace,"Cascadia Mono","DejaVu Sans Mono",monospace}
pre{background:#f6f8fa;border:1px solid #d0d7de;border-radius:4px;padding:.6em;white-space:pre-wrap;word-break:break-all;margin:.3em 0}
.verdict-ok{color:#1a7f37}
.verdict-failed,.verdict-interrupted{color:#cf222e}
.verdict-running{color:#9a6700}
.legend span{display:inline-block;margin-right:1.2em}
.swatch{display:inline-block;width:.8em;height:.8em;border-radius:50%;margin-right:.3em;vertical-align:-.05em}
)css";
// Then the legend's swatches of the categories.
constexpr std::string_view kStyleDrawings = R"css(svg{display:block;margin:.4em 0}
svg text{font-size:11px;fill:#57606a}
svg .title{font-size:12px;fill:#1f2328}
.grid{stroke:#eaeef2}
.axis{stroke:#8c959f}
)css";
// Then the zero line.
constexpr std::string_view kStyleMarks = R"css(.mark,.cell{stroke:none}
)css";
// Then the categories' fills and the outline of the failures' marks.
constexpr std::string_view kStyleTail = R"css(.band{fill:#f6f8fa}
.bar{fill-opacity:.85}
.bar.open{fill-opacity:.35}
.lane-0 .bar{fill:#0969da}.lane-1 .bar{fill:#8250df}.lane-2 .bar{fill:#2da44e}.lane-3 .bar{fill:#57606a}.lane-4 .bar{fill:#bf8700}.lane-5 .bar{fill:#bc4c00}
.tick{stroke:#cf222e;stroke-width:2}
.case{border-left:4px solid #2da44e;padding-left:.8em;margin:1em 0}
.case.failed{border-color:#cf222e}
.note{color:#57606a}
)css";

// Appends escaped `raw`.
void esc(std::string& out, std::string_view raw) { text::append_html_escaped(out, raw); }

std::string number(double v, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  std::string out = buffer;
  return out == "-0" || out == "-0.0" || out == "-0.00" ? out.substr(1) : out;
}

// Pixel coordinates with one decimal: enough for a screen, few bytes.
std::string px(double v) { return number(v, 1); }

// "51.2 ms" from tenths.
std::string tenths_text(Tenths t) { return number(static_cast<double>(t) / 10.0, 1) + " ms"; }

// A tick label: as few decimals as the step needs.
std::string axis_label(double v, double step) {
  int decimals = 0;
  while (decimals < 3 && std::fabs(step * std::pow(10.0, decimals) -
                                   std::round(step * std::pow(10.0, decimals))) > 1e-6) {
    ++decimals;
  }
  return number(v, decimals);
}

// The classes of the page's own style, which no category may take, so that
// a category's fill cannot restyle the page.
constexpr std::string_view kPageClasses[] = {
    "axis",  "band",   "bar",      "case",     "cell",  "facts",    "failed", "grid",
    "lane",  "legend", "left-out", "map",      "mark",  "note",     "open",   "passed",
    "rerun", "swatch", "tick",     "timeline", "title", "zero-line"};
constexpr std::string_view kPageClassPrefixes[] = {"verdict-", "lane-", "category-"};

// A class a category or the zero line may carry: one lower-case word that
// the page does not use and an earlier one did not take.
bool usable_class(std::string_view name, const std::vector<std::string>& taken) {
  if (name.empty() || name.size() > 40 || name[0] < 'a' || name[0] > 'z') {
    return false;
  }
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  const auto same = [&](std::string_view other) { return other == name; };
  return std::none_of(std::begin(kPageClasses), std::end(kPageClasses), same) &&
         std::none_of(std::begin(kPageClassPrefixes), std::end(kPageClassPrefixes),
                      [&](std::string_view prefix) { return name.starts_with(prefix); }) &&
         std::none_of(taken.begin(), taken.end(), same);
}

// "#rgb" or "#rrggbb": nothing else reaches the style.
bool usable_colour(std::string_view colour) {
  if ((colour.size() != 4 && colour.size() != 7) || colour[0] != '#') {
    return false;
  }
  return std::all_of(colour.begin() + 1, colour.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The key's classes and colours as the page uses them.
struct Style {
  std::vector<std::string> classes;
  std::vector<std::string> colours;
  std::string zero_class;
};

Style style_of(const MapKey& key) {
  Style style;
  for (std::size_t i = 0; i < key.categories.size(); ++i) {
    const Category& category = key.categories[i];
    style.classes.push_back(usable_class(category.css_class, style.classes)
                                ? category.css_class
                                : "category-" + std::to_string(i));
    style.colours.push_back(usable_colour(category.colour) ? category.colour : "#8c959f");
  }
  style.zero_class =
      usable_class(key.zero.css_class, style.classes) ? key.zero.css_class : "zero-line";
  return style;
}

void write_style(std::string& out, const Style& style, const MapKey& key) {
  out += kStyleHead;
  for (std::size_t i = 0; i < style.classes.size(); ++i) {
    out += ".swatch." + style.classes[i] + "{background:" + style.colours[i] + "}";
  }
  out += "\n";
  out += kStyleDrawings;
  out += "." + style.zero_class + "{stroke:#1f2328;stroke-dasharray:5 3}\n";
  out += kStyleMarks;
  for (std::size_t i = 0; i < style.classes.size(); ++i) {
    out += "." + style.classes[i] + "{fill:" + style.colours[i] + "}";
  }
  out += "\n";
  std::string outlined;
  for (std::size_t i = 0; i < style.classes.size(); ++i) {
    if (key.categories[i].failure) {
      outlined += (outlined.empty() ? ".mark." : ",.mark.") + style.classes[i];
    }
  }
  if (!outlined.empty()) {
    out += outlined + "{stroke:#fff;stroke-width:1}\n";
  }
  out += kStyleTail;
}

const char* verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::running:
      return "RUNNING";
    case Verdict::ok:
      return "ok";
    case Verdict::failed:
      return "FAILED";
    case Verdict::interrupted:
      return "INTERRUPTED";
  }
  return "FAILED";
}

const char* verdict_class(Verdict verdict) {
  switch (verdict) {
    case Verdict::running:
      return "verdict-running";
    case Verdict::ok:
      return "verdict-ok";
    case Verdict::failed:
      return "verdict-failed";
    case Verdict::interrupted:
      return "verdict-interrupted";
  }
  return "verdict-failed";
}

// `raw`, or its head and tail with the number of bytes left out between
// them, cut at line breaks where there is one near the cut.
std::string head_and_tail(std::string_view raw, std::size_t limit, std::size_t* left_out) {
  *left_out = 0;
  if (raw.size() <= limit) {
    return std::string(raw);
  }
  std::size_t head = limit / 2;
  std::size_t tail_from = raw.size() - limit / 2;
  if (const auto feed = raw.rfind('\n', head); feed != std::string_view::npos && feed > head / 2) {
    head = feed + 1;
  }
  if (const auto feed = raw.find('\n', tail_from);
      feed != std::string_view::npos && feed < tail_from + limit / 4) {
    tail_from = feed + 1;
  }
  *left_out = tail_from - head;
  return std::string(raw.substr(0, head)) + "\n" + std::string(raw.substr(tail_from));
}

void fact(std::string& out, std::string_view name, std::string_view value) {
  out += "<tr><th>";
  esc(out, name);
  out += "</th><td>";
  esc(out, value);
  out += "</td></tr>\n";
}

void write_header(std::string& out, const RunReport& report) {
  const Header& h = report.header;
  out += "<header>\n<h1>";
  esc(out, h.program.empty() ? std::string_view("test run") : std::string_view(h.program));
  out += ": <span class=\"";
  out += verdict_class(h.verdict);
  out += "\">";
  out += verdict_word(h.verdict);
  out += "</span></h1>\n<table class=\"facts\">\n";
  fact(out, "program", h.program);
  fact(out, "product", h.product);
  fact(out, "platform", h.platform);
  if (h.stress_seed) {
    fact(out, "stress seed", std::to_string(*h.stress_seed));
  }
  if (h.shuffle_seed) {
    fact(out, "shuffle seed", std::to_string(*h.shuffle_seed));
  }
  const char* unit = report.stress ? " trials" : " cases";
  std::string counts = std::to_string(h.passed) + unit + " passed, " + std::to_string(h.failed) +
                       " failed; " + std::to_string(h.ignored) + " ignored, " +
                       std::to_string(h.filtered_out) + " filtered out";
  fact(out, "counts", counts);
  std::string verdict = verdict_word(h.verdict);
  if (h.verdict == Verdict::running) {
    verdict += " (the run had not finished when this page was written)";
  } else if (h.verdict == Verdict::interrupted) {
    verdict += " (the page shows the trials and cases that ended before the interrupt)";
  }
  fact(out, "verdict", verdict);
  fact(out, "elapsed", number(std::chrono::duration<double>(h.elapsed).count(), 2) + " s");
  if (h.trials_per_minute) {
    fact(out, "trials per minute", number(*h.trials_per_minute, 1));
  }
  out += "<tr><th>runs the same again</th><td><code>";
  esc(out, h.rerun);
  out += "</code></td></tr>\n</table>\n</header>\n";
}

// --- the schedule map ---

constexpr double kMapWidth = 900;
constexpr double kPlotLeft = 70;
constexpr double kPlotRight = 880;
constexpr double kPlotTop = 24;
constexpr double kPlotBottom = 344;
constexpr double kBandTop = 362;
constexpr double kBandBottom = 392;
constexpr double kMapHeight = 450;

void map_text(std::string& out, double x, double y, std::string_view anchor, std::string_view text,
              std::string_view cls = "") {
  out += "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\" text-anchor=\"";
  out += anchor;
  out += "\"";
  if (!cls.empty()) {
    out += " class=\"";
    out += cls;
    out += "\"";
  }
  out += ">";
  esc(out, text);
  out += "</text>\n";
}

// The way a trial is placed across; a key without one has the defaults.
const Across& across_of(const MapKey& key, std::size_t index) {
  static const Across kDefault;
  if (key.across.empty()) {
    return kDefault;
  }
  return key.across[std::min(index, key.across.size() - 1)];
}

std::string place_text(const MapKey& key, const TrialMark& trial) {
  const Across& across = across_of(key, trial.across);
  return across.name + " " + number(*trial.x, across.decimals) + " ms";
}

std::string up_text(const Up& up, const TrialMark& trial) {
  if (!trial.y) {
    return up.none_mark;
  }
  const double y = *trial.y;
  return up.name + " " + number(std::fabs(y), up.decimals) + " ms " + (y < 0 ? up.below : up.above);
}

void write_map(std::string& out, const RunReport& report, const Style& style) {
  const MapKey& key = report.key;
  const std::vector<Category>& categories = key.categories;
  const MapPlan plan = plan_map(report.trials, categories.size());
  std::size_t widest = 0;
  std::vector<std::size_t> counts(categories.size());
  for (const TrialMark& trial : report.trials) {
    widest = std::max<std::size_t>(widest, trial.across);
    if (trial.category < categories.size()) {
      ++counts[trial.category];
    }
  }
  const Across& across = across_of(key, widest);
  const Up& up = key.up;
  out += "<section id=\"map\">\n<h2>Schedule map</h2>\n<p>Each ";
  out += plan.gathered ? "cell gathers the trials" : "mark is one trial";
  out += ", placed by ";
  esc(out, across.placed_by);
  out += " across and by ";
  esc(out, up.placed_by);
  out += ", up and down.";
  if (!key.zero.described.empty()) {
    out += " ";
    esc(out, key.zero.described);
  }
  if (plan.gathered) {
    out += " A cell takes the colour of a failure that fell in it, else of the more frequent ";
    esc(out, key.passing);
    out += "; the darker, the more trials.";
  }
  out += "</p>\n<p class=\"legend\">";
  for (std::size_t i = 0; i < categories.size(); ++i) {
    out += "<span><span class=\"swatch " + style.classes[i] + "\"></span>";
    esc(out, categories[i].name);
    out += ": " + std::to_string(counts[i]) + "</span>";
  }
  out += "</p>\n";

  const LinearScale sx{plan.x.lo, plan.x.hi, kPlotLeft, kPlotRight};
  const LinearScale sy{plan.y.lo, plan.y.hi, kPlotBottom, kPlotTop};
  out += "<svg class=\"map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px(kMapWidth) +
         "\" height=\"" + px(kMapHeight) + "\" viewBox=\"0 0 " + px(kMapWidth) + " " +
         px(kMapHeight) + "\" role=\"img\" aria-label=\"schedule map\">\n";
  out += "<rect class=\"band\" x=\"" + px(kPlotLeft) + "\" y=\"" + px(kBandTop) + "\" width=\"" +
         px(kPlotRight - kPlotLeft) + "\" height=\"" + px(kBandBottom - kBandTop) + "\"/>\n";
  for (const double v : plan.x.ticks()) {
    const double x = sx(v);
    out += "<line class=\"grid\" x1=\"" + px(x) + "\" y1=\"" + px(kPlotTop) + "\" x2=\"" + px(x) +
           "\" y2=\"" + px(kBandBottom) + "\"/>\n";
    map_text(out, x, kBandBottom + 16, "middle", axis_label(v, plan.x.step));
  }
  for (const double v : plan.y.ticks()) {
    const double y = sy(v);
    out += "<line class=\"grid\" x1=\"" + px(kPlotLeft) + "\" y1=\"" + px(y) + "\" x2=\"" +
           px(kPlotRight) + "\" y2=\"" + px(y) + "\"/>\n";
    map_text(out, kPlotLeft - 6, y + 4, "end", (v > 0 ? "+" : "") + axis_label(v, plan.y.step));
  }
  out += "<line class=\"axis\" x1=\"" + px(kPlotLeft) + "\" y1=\"" + px(kPlotBottom) + "\" x2=\"" +
         px(kPlotRight) + "\" y2=\"" + px(kPlotBottom) + "\"/>\n";
  const double zero = sy(0);
  out += "<line class=\"" + style.zero_class + "\" x1=\"" + px(kPlotLeft) + "\" y1=\"" + px(zero) +
         "\" x2=\"" + px(kPlotRight) + "\" y2=\"" + px(zero) + "\"><title>";
  esc(out, key.zero.title);
  out += "</title></line>\n";
  map_text(out, kPlotRight, zero - 5, "end", key.zero.name, "title");
  map_text(out, kPlotLeft - 6, (kBandTop + kBandBottom) / 2 + 4, "end", "none");
  map_text(out, (kPlotLeft + kPlotRight) / 2, kMapHeight - 12, "middle", across.title, "title");
  out += "<text class=\"title\" transform=\"translate(14 " + px((kPlotTop + kPlotBottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">";
  esc(out, up.title);
  out += "</text>\n";
  map_text(out, kPlotLeft + 4, kBandTop - 5, "start", up.none_band);

  if (plan.gathered) {
    const double cw = (kPlotRight - kPlotLeft) / static_cast<double>(plan.grid.cols);
    const double ch = (kPlotBottom - kPlotTop) / static_cast<double>(plan.grid.rows);
    std::size_t most = 1;
    for (const Cell& cell : plan.cells) {
      most = std::max(most, cell.total());
    }
    for (const Cell& cell : plan.band) {
      most = std::max(most, cell.total());
    }
    const auto cell_rect = [&](const Cell& cell, double x, double y, double h, std::size_t col,
                               const std::string& where) {
      if (cell.total() == 0) {
        return;
      }
      // A failure must stand out however few trials share its cell.
      const std::size_t shown = cell.shown(categories);
      const double opacity = categories[shown].failure
                                 ? 1.0
                                 : 0.25 + 0.75 * std::log1p(static_cast<double>(cell.total())) /
                                              std::log1p(static_cast<double>(most));
      out += "<rect class=\"cell " + style.classes[shown] + "\" x=\"" + px(x) + "\" y=\"" + px(y) +
             "\" width=\"" + px(cw) + "\" height=\"" + px(h) + "\" fill-opacity=\"" +
             number(opacity, 2) + "\"><title>";
      const double lo = plan.x.lo + static_cast<double>(col) * (plan.x.hi - plan.x.lo) /
                                        static_cast<double>(plan.grid.cols);
      const double hi = lo + (plan.x.hi - plan.x.lo) / static_cast<double>(plan.grid.cols);
      out += number(lo, 2) + " to " + number(hi, 2) + " ms";
      esc(out, where);
      out += ": " + std::to_string(cell.total()) + " trials";
      for (std::size_t i = 0; i < categories.size(); ++i) {
        if (const std::size_t n = cell.count[i]) {
          out += ", " + std::to_string(n) + " " + style.classes[i];
        }
      }
      out += "</title></rect>\n";
    };
    for (std::size_t row = 0; row < plan.grid.rows; ++row) {
      const double lo = plan.y.lo + static_cast<double>(row) * (plan.y.hi - plan.y.lo) /
                                        static_cast<double>(plan.grid.rows);
      const double hi = lo + (plan.y.hi - plan.y.lo) / static_cast<double>(plan.grid.rows);
      const std::string where =
          ", " + up.name + " " + number(lo, 2) + " to " + number(hi, 2) + " ms";
      for (std::size_t col = 0; col < plan.grid.cols; ++col) {
        cell_rect(plan.cells[row * plan.grid.cols + col], kPlotLeft + static_cast<double>(col) * cw,
                  kPlotBottom - static_cast<double>(row + 1) * ch, ch, col, where);
      }
    }
    const std::string where = ", " + up.none_cell;
    for (std::size_t col = 0; col < plan.grid.cols; ++col) {
      cell_rect(plan.band[col], kPlotLeft + static_cast<double>(col) * cw, kBandTop,
                kBandBottom - kBandTop, col, where);
    }
  } else {
    // Passing trials first, so that a failure is drawn on top of them; each
    // kind in the key's order.
    std::vector<const TrialMark*> order;
    order.reserve(report.trials.size());
    for (const TrialMark& trial : report.trials) {
      if (trial.category < categories.size() && trial.x) {
        order.push_back(&trial);
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](const TrialMark* a, const TrialMark* b) {
      const bool a_fails = categories[a->category].failure;
      const bool b_fails = categories[b->category].failure;
      return a_fails != b_fails ? b_fails : a->category < b->category;
    });
    for (const TrialMark* trial : order) {
      const double cy = trial->y ? sy(*trial->y) : (kBandTop + kBandBottom) / 2;
      out += "<circle class=\"mark " + style.classes[trial->category] + "\" cx=\"" +
             px(sx(*trial->x)) + "\" cy=\"" + px(cy) + "\" r=\"4\"><title>trial " +
             std::to_string(trial->index) + ": ";
      esc(out, place_text(key, *trial) + "; " + up_text(up, *trial) + "; " +
                   categories[trial->category].name);
      out += "</title></circle>\n";
    }
  }
  out += "</svg>\n";
  if (plan.unplaced > 0) {
    out += "<p class=\"note\">" + std::to_string(plan.unplaced) + " trials ";
    esc(out, key.unplaced);
    out += " and are not on the map.</p>\n";
  }
  if (plan.uncategorised > 0) {
    out += "<p class=\"note\">" + std::to_string(plan.uncategorised) +
           " trials are of no kind the map knows and are not on it.</p>\n";
  }
  out += "</section>\n";
}

// --- a case's timeline ---

constexpr double kLaneLabel = 110;
constexpr double kLaneRight = 880;
constexpr double kLaneRow = 26;
constexpr double kLaneTop = 8;

void write_timeline(std::string& out, const Timeline& timeline) {
  if (timeline.lanes.empty()) {
    out += "<p class=\"note\">The case recorded no timeline.</p>\n";
    return;
  }
  Tenths last = std::max<Tenths>(timeline.last, 1);
  for (const Lane& lane : timeline.lanes) {
    last = std::max({last, lane.start.value_or(0), lane.end.value_or(0)});
    for (const Tenths t : lane.ticks) {
      last = std::max(last, t);
    }
  }
  const Axis axis = nice_axis(0, static_cast<double>(last) / 10.0, 8);
  const LinearScale sx{axis.lo, axis.hi, kLaneLabel, kLaneRight};
  const double rows_bottom = kLaneTop + kLaneRow * static_cast<double>(timeline.lanes.size());
  const double height = rows_bottom + 34;
  out += "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px(kMapWidth) +
         "\" height=\"" + px(height) + "\" viewBox=\"0 0 " + px(kMapWidth) + " " + px(height) +
         "\" role=\"img\" aria-label=\"timeline\">\n";
  for (const double v : axis.ticks()) {
    const double x = sx(v);
    out += "<line class=\"grid\" x1=\"" + px(x) + "\" y1=\"" + px(kLaneTop) + "\" x2=\"" + px(x) +
           "\" y2=\"" + px(rows_bottom) + "\"/>\n";
    map_text(out, x, rows_bottom + 14, "middle", axis_label(v, axis.step));
  }
  map_text(out, (kLaneLabel + kLaneRight) / 2, rows_bottom + 30, "middle",
           "ms since the case started", "title");
  for (std::size_t i = 0; i < timeline.lanes.size(); ++i) {
    const Lane& lane = timeline.lanes[i];
    const double top = kLaneTop + kLaneRow * static_cast<double>(i);
    const double mid = top + kLaneRow / 2;
    out += "<g class=\"lane lane-" + std::to_string(i % 6) + "\" data-lane=\"";
    esc(out, lane.name);
    out += "\">\n";
    map_text(out, kLaneLabel - 8, mid + 4, "end", lane.name, "title");
    if (!lane.start) {
      map_text(out, kLaneLabel + 4, mid + 4, "start", "did not run");
    } else {
      const double x0 = sx(static_cast<double>(*lane.start) / 10.0);
      const double x1 = lane.end ? sx(static_cast<double>(*lane.end) / 10.0)
                                 : sx(static_cast<double>(last) / 10.0);
      out += "<rect class=\"bar";
      out += lane.end ? "" : " open";
      out += "\" x=\"" + px(x0) + "\" y=\"" + px(top + 6) + "\" width=\"" +
             px(std::max(x1 - x0, 1.5)) + "\" height=\"" + px(kLaneRow - 12) + "\"><title>";
      esc(out, lane.name);
      out += ": from " + tenths_text(*lane.start);
      out += lane.end ? " to " + tenths_text(*lane.end)
                      : std::string(", not ended when the case ended");
      out += "</title></rect>\n";
    }
    for (const Tenths t : lane.ticks) {
      const double x = sx(static_cast<double>(t) / 10.0);
      out += "<line class=\"tick\" x1=\"" + px(x) + "\" y1=\"" + px(top + 2) + "\" x2=\"" + px(x) +
             "\" y2=\"" + px(top + kLaneRow - 2) + "\"><title>";
      esc(out,
          lane.tick_name.empty() ? std::string_view("event") : std::string_view(lane.tick_name));
      out += " at " + tenths_text(t) + "</title></line>\n";
    }
    out += "</g>\n";
  }
  out += "</svg>\n";
  if (!timeline.summary.empty()) {
    out += "<p>";
    esc(out, timeline.summary);
    out += "</p>\n";
  }
}

void write_block(std::string& out, std::string_view raw, std::size_t limit) {
  std::size_t left_out = 0;
  const std::string shown = head_and_tail(raw, limit, &left_out);
  if (left_out > 0) {
    out += "<p class=\"note\">" + std::to_string(left_out) +
           " bytes in the middle are left out.</p>\n";
  }
  out += "<pre>";
  esc(out, shown);
  out += "</pre>\n";
}

void write_section(std::string& out, const Section& section, std::size_t number_in_page) {
  out += "<article class=\"case";
  out += section.failed ? " failed" : " passed";
  out += "\" id=\"case-" + std::to_string(number_in_page) + "\">\n<h3>";
  esc(out, section.title);
  out += section.failed ? " FAILED" : " ok";
  out += "</h3>\n";
  write_timeline(out, section.timeline);
  if (!section.message.empty()) {
    out += "<h4>failure</h4>\n";
    write_block(out, section.message, kMessageShown);
  }
  for (const Section::Rerun& rerun : section.reruns) {
    out += "<p class=\"rerun\">";
    esc(out, rerun.label);
    out += ": <code>";
    esc(out, rerun.command);
    out += "</code></p>\n";
  }
  if (!section.output.empty()) {
    out += "<details";
    out += section.failed ? " open" : "";
    out += "><summary>captured output (" + std::to_string(section.output.size()) +
           " bytes)</summary>\n";
    write_block(out, section.output, kOutputShown);
    out += "</details>\n";
  }
  out += "</article>\n";
}

void write_sections(std::string& out, const RunReport& report) {
  std::size_t failed = 0;
  std::size_t passed = 0;
  for (const Section& section : report.sections) {
    (section.failed ? failed : passed) += 1;
  }
  const std::uint64_t all_failed = failed + report.failures_left_out;
  out += "<section id=\"failures\">\n<h2>Failures (" + std::to_string(all_failed) + ")</h2>\n";
  if (all_failed == 0) {
    out += "<p>None.</p>\n";
  }
  std::size_t shown = 0;
  for (const Section& section : report.sections) {
    if (section.failed && shown < kSectionsShown) {
      write_section(out, section, ++shown);
    }
  }
  if (all_failed > shown) {
    out += "<p class=\"left-out\">" + std::to_string(all_failed - shown) + " more failed " +
           (report.stress ? "trials" : "cases") + " are not shown here (the first " +
           std::to_string(kSectionsShown) + " are).</p>\n";
  }
  out += "</section>\n";
  if (passed > 0) {
    out += "<section id=\"passed\">\n<h2>Passed (" + std::to_string(passed) + ")</h2>\n";
    std::size_t n = kSectionsShown;
    for (const Section& section : report.sections) {
      if (!section.failed) {
        write_section(out, section, ++n);
      }
    }
    out += "</section>\n";
  }
}

}  // namespace

std::string render_page(const RunReport& report) {
  std::string out;
  out.reserve(64 * 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  esc(out, report.header.program.empty() ? std::string_view("test run")
                                         : std::string_view(report.header.program));
  out += ": ";
  out += verdict_word(report.header.verdict);
  out += "</title>\n<style>";
  const Style style = style_of(report.key);
  write_style(out, style, report.key);
  out += "</style>\n</head>\n<body>\n";
  write_header(out, report);
  if (report.stress) {
    write_map(out, report, style);
  }
  write_sections(out, report);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace html_report
