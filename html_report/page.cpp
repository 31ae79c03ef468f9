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

// Renders the result of a test run as one self-contained HTML document held in a string.
// render_page first turns the key's categories into checked class names and colours, writes them
// into the inline style, and then has each writer append its part to the same buffer, so the order
// of calls is the order on the page. Stress runs also get a schedule map and, if asked for, a zoom
// panel, both drawn as inline SVG from a plan computed elsewhere. Marks, table rows and case
// sections point at each other through the ids failure-N, mark-N and trial-N, so the lists of
// linkable ids are gathered and sorted before the parts that consult them are written. Report text
// is escaped as it is appended, while class names and colours are checked once and then pasted as
// they are.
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
constexpr std::string_view kStyleDrawings =
    R"css(svg{display:block;margin:.4em 0;width:100%;max-width:900px;height:auto}
svg text{font-size:11px;fill:#57606a}
svg .title{font-size:12px;fill:#1f2328}
.grid{stroke:#eaeef2}
.axis{stroke:#8c959f}
.map-line,.zoom-line{stroke:#8250df;stroke-width:1.5;stroke-dasharray:6 3}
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
table.failures{border-collapse:collapse;width:100%;table-layout:fixed;font-size:13px}
table.failures th,table.failures td{text-align:left;vertical-align:top;padding:.2em .4em;border-bottom:1px solid #eaeef2;overflow-wrap:anywhere}
table.failures tr.group th{background:#f6f8fa;font-weight:600}
table.failures col.trial{width:5.5em}table.failures col.counts{width:7em}
table.findings{border-collapse:collapse;font-size:13px}
table.findings th,table.findings td{padding:.1em .8em .1em 0;text-align:right}
.assurance{font-weight:600}
.unfinished{border-left:4px solid #9a6700;padding-left:.8em}
a.back{font-size:12px;font-weight:400;margin-left:.6em}
)css";

// Appends escaped `raw`.
void esc(std::string& out, std::string_view raw) { text::append_html_escaped(out, raw); }

// Fixed-point text, which also ends up in SVG attributes and CSS values. Those accept only a full
// stop as the decimal point, so this relies on a C numeric locale that prints one.
std::string number(double v, int decimals) {
  // snprintf stops at the buffer's size, so a value of enormous magnitude is cut at 63 characters
  // instead of overrunning.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  std::string out = buffer;
  // A small negative value rounds to a signed zero: -0.04 at one decimal prints as "-0.0" and is
  // returned as "0.0".
  return out == "-0" || out == "-0.0" || out == "-0.00" ? out.substr(1) : out;
}

// Pixel coordinates with one decimal: enough for a screen, few bytes.
std::string px(double v) { return number(v, 1); }

// "51.2 ms" from tenths.
std::string tenths_text(Tenths t) { return number(static_cast<double>(t) / 10.0, 1) + " ms"; }

// A tick label: as few decimals as the step needs.
std::string axis_label(double v, double step) {
  // Tries 0, 1, 2 and then 3 decimals until the step scaled by that power of ten is whole. A step
  // of 0.25 gives 0.25, 2.5 and then 25, so its labels carry two decimals.
  int decimals = 0;
  // The tolerance absorbs binary rounding: 0.1 times 10 need not be exactly 1, and an exact test
  // could add a needless decimal.
  while (decimals < 3 && std::fabs(step * std::pow(10.0, decimals) -
                                   std::round(step * std::pow(10.0, decimals))) > 1e-6) {
    ++decimals;
  }
  return number(v, decimals);
}

// The classes of the page's own style, which no category may take, so that
// a category's fill cannot restyle the page.
constexpr std::string_view kPageClasses[] = {
    "assurance", "axis",       "back",      "band",     "bar",      "case",     "cell",
    "counts",    "facts",      "failed",    "failures", "findings", "grid",     "group",
    "lane",      "legend",     "left-out",  "map",      "map-line", "mark",     "note",
    "open",      "passed",     "rerun",     "swatch",   "tick",     "timeline", "title",
    "trial",     "unfinished", "zero-line", "zoom",     "zoom-line"};
// These families have variable endings, so they are reserved by prefix. Reserving "category-" also
// keeps a key's own name from colliding with the fallback names that style_of makes.
constexpr std::string_view kPageClassPrefixes[] = {"verdict-", "lane-", "category-"};

// A class a category or the zero line may carry: one lower-case word that
// the page does not use and an earlier one did not take.
bool usable_class(std::string_view name, const std::vector<std::string>& taken) {
  // The empty test must come first, since name[0] is read right after it. A leading digit or
  // hyphen is refused here although both are allowed further on in the name.
  if (name.empty() || name.size() > 40 || name[0] < 'a' || name[0] > 'z') {
    return false;
  }
  // With just these characters a name can go unescaped into a selector, an attribute and a
  // tooltip, which is what the writers below do.
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  const auto same = [&](std::string_view other) { return other == name; };
  // Comparing with the names already taken keeps two categories from sharing one fill rule, where
  // the later colour would win for both.
  return std::none_of(std::begin(kPageClasses), std::end(kPageClasses), same) &&
         std::none_of(std::begin(kPageClassPrefixes), std::end(kPageClassPrefixes),
                      [&](std::string_view prefix) { return name.starts_with(prefix); }) &&
         std::none_of(taken.begin(), taken.end(), same);
}

// "#rgb" or "#rrggbb": nothing else reaches the style.
bool usable_colour(std::string_view colour) {
  // The length is tested before colour[0] is read, so an empty string is refused without touching
  // it. The lengths 4 and 7 count the hash sign.
  if ((colour.size() != 4 && colour.size() != 7) || colour[0] != '#') {
    return false;
  }
  // The colour is pasted unescaped between braces in the style, so a stray brace or semicolon
  // would break the rules after it.
  return std::all_of(colour.begin() + 1, colour.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The key's classes and colours as the page uses them.
struct Style {
  // Both vectors run parallel to the key's categories: a trial's category number indexes either of
  // them, once it has been checked against the number of categories.
  std::vector<std::string> classes;
  std::vector<std::string> colours;
  // Differs from every entry in classes, so the zero line's stroke rule does not reach the marks.
  std::string zero_class;
};

// Settles names in the key's order, so the earlier category keeps a disputed one. If categories 0
// and 1 both ask for "slow", the second becomes "category-1". An entry is pushed for each
// category, even one whose name or colour is refused, which keeps the indexes aligned.
Style style_of(const MapKey& key) {
  Style style;
  for (std::size_t i = 0; i < key.categories.size(); ++i) {
    const Category& category = key.categories[i];
    style.classes.push_back(usable_class(category.css_class, style.classes)
                                ? category.css_class
                                : "category-" + std::to_string(i));
    style.colours.push_back(usable_colour(category.colour) ? category.colour : "#8c959f");
  }
  // Checked last, against the final names of all categories, so the zero line is the one to give
  // way in a clash.
  style.zero_class =
      usable_class(key.zero.css_class, style.classes) ? key.zero.css_class : "zero-line";
  return style;
}

// Interleaves the fixed pieces of style with rules generated from the key. The fixed pieces end
// where a generated part belongs, so the order of the appends matters for reading the result.
void write_style(std::string& out, const Style& style, const MapKey& key) {
  out += kStyleHead;
  for (std::size_t i = 0; i < style.classes.size(); ++i) {
    // Swatches are HTML elements, coloured by their background. The SVG shapes ignore that
    // property and take the fill written further down, hence two rules for each category.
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
  // Collects one selector list for all failure categories, such as ".mark.late,.mark.lost". Two
  // classes outrank the plain .mark rule, so the white outline wins over its "stroke:none".
  std::string outlined;
  for (std::size_t i = 0; i < style.classes.size(); ++i) {
    if (key.categories[i].failure) {
      outlined += (outlined.empty() ? ".mark." : ",.mark.") + style.classes[i];
    }
  }
  // Without a failure category the list is empty, and a rule with no selector would be malformed
  // CSS that could swallow the rule after it.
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
  // Reached only by a value outside the four enumerators, which then reads as a failure and not as
  // a pass.
  return "FAILED";
}

// The names have to match the .verdict- rules in kStyleHead. The fallback agrees with
// verdict_word, so the word and its colour cannot contradict each other.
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
  // Text that fits is returned whole with left_out at zero, which write_block reads as "nothing
  // was cut".
  if (raw.size() <= limit) {
    return std::string(raw);
  }
  // Half the limit goes to each end. With a limit of 1000 and 3000 bytes of text, the first cuts
  // fall at 500 and 2500.
  std::size_t head = limit / 2;
  // The text is longer than the limit here, so this lies at least one byte past the head's cut.
  // The head may grow by the one line break it takes in and still not pass the tail, so the
  // subtraction below cannot wrap.
  std::size_t tail_from = raw.size() - limit / 2;
  // Moves the head's cut back to just after a line break, but not into the first half of the head:
  // with a cut at 500, a break at or before 250 is ignored, because too much would be lost for a
  // tidy edge.
  if (const auto feed = raw.rfind('\n', head); feed != std::string_view::npos && feed > head / 2) {
    head = feed + 1;
  }
  // Moves the tail forward to the start of a line, by at most a quarter of the limit. In the
  // example a break counts if it lies before 2750; otherwise the tail starts mid-line.
  if (const auto feed = raw.find('\n', tail_from);
      feed != std::string_view::npos && feed < tail_from + limit / 4) {
    tail_from = feed + 1;
  }
  *left_out = tail_from - head;
  // The added line break keeps the two parts apart. Where the head already ends in one, a blank
  // line shows the place of the cut.
  return std::string(raw.substr(0, head)) + "\n" + std::string(raw.substr(tail_from));
}

// "1 trial", "2 trials".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural form, as in "0 trials".
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Skips leading blank lines and spaces, and gives an empty string for text that is all blank.
// failure_groups compares the result exactly, so lines that differ in trailing spaces count as
// different.
std::string first_line(std::string_view text) {
  const std::size_t start = text.find_first_not_of("\r\n \t");
  if (start == std::string_view::npos) {
    return std::string();
  }
  text.remove_prefix(start);
  // Without a line break this is npos, and substr then returns everything that remains.
  const std::size_t end = text.find_first_of("\r\n");
  return std::string(text.substr(0, end));
}

// Appends one row of the header's table. Both cells are escaped here, so callers pass plain text;
// escaping beforehand would show the entities to the reader.
void fact(std::string& out, std::string_view name, std::string_view value) {
  out += "<tr><th>";
  esc(out, name);
  out += "</th><td>";
  esc(out, value);
  out += "</td></tr>\n";
}

// Like fact(), but with the value in a code element, for text that is meant to be copied, such as
// a command or variable settings.
void code_fact(std::string& out, std::string_view name, std::string_view value) {
  out += "<tr><th>";
  esc(out, name);
  out += "</th><td><code>";
  esc(out, value);
  out += "</code></td></tr>\n";
}

// Optional facts get a row only when they are set or not empty, so a missing row means "not
// known", while a seed of 0 still appears.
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
  if (!h.build.empty()) {
    fact(out, "build", h.build);
  }
  if (!h.started.empty()) {
    fact(out, "started", h.started);
  }
  fact(out, "product", h.product);
  // The Wine version is optional and is read only when present; otherwise the platform stands
  // alone.
  fact(out, "platform", h.wine ? h.platform + ", under Wine " + *h.wine : h.platform);
  if (h.environment.empty()) {
    fact(out, "variables in force", "none of those that shape the run");
  } else {
    // Joins the settings as NAME=value with single spaces between them. Values are not quoted, so
    // one that contains a space runs into the next setting.
    std::string set;
    for (const auto& [name, value] : h.environment) {
      set += (set.empty() ? "" : " ") + name + "=" + value;
    }
    code_fact(out, "variables in force", set);
  }
  if (h.parallelism) {
    // A stress run counts trials and an ordinary run counts cases, so every counted noun in the
    // header depends on report.stress.
    fact(out, "at once",
         plural(*h.parallelism, report.stress ? "trial" : "case",
                report.stress ? "trials" : "cases"));
  }
  if (h.stress_seed) {
    fact(out, "stress seed", std::to_string(*h.stress_seed));
  }
  if (h.shuffle_seed) {
    fact(out, "shuffle seed", std::to_string(*h.shuffle_seed));
  }
  const std::string_view one = report.stress ? "trial" : "case";
  const std::string_view many = report.stress ? "trials" : "cases";
  // Only the first number carries the noun, for example "1 trial passed, 0 failed; 2 ignored, 5
  // filtered out".
  std::string counts = plural(h.passed, one, many) + " passed, " + std::to_string(h.failed) +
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
  // The conversion to a duration of double keeps the fraction of a second: 1534 ms becomes "1.53
  // s". A cast to whole seconds would drop it.
  fact(out, "elapsed", number(std::chrono::duration<double>(h.elapsed).count(), 2) + " s");
  if (h.trials_per_minute) {
    fact(out, "trials per minute", number(*h.trials_per_minute, 1));
  }
  code_fact(out, "runs the same again", h.rerun);
  out += "</table>\n</header>\n";
}

// --- the schedule map ---

constexpr double kMapWidth = 900;
// Positions are in viewBox units, which the browser scales to the page's width. SVG's y grows
// downwards, so the plot's top is the smaller number. The plot area measures 810 by 320 units.
constexpr double kPlotLeft = 70;
constexpr double kPlotRight = 880;
constexpr double kPlotTop = 24;
constexpr double kPlotBottom = 344;
// A separate strip under the plot for trials that have a place across but no value up and down. It
// shares the plot's horizontal scale.
constexpr double kBandTop = 362;
constexpr double kBandBottom = 392;
// Leaves 58 units below the band: tick labels sit at 408 and the axis title at 438.
constexpr double kMapHeight = 450;

// Escapes the text, but writes the anchor and class as given, so callers pass fixed words for
// those. y is the text's baseline, which is why callers add about 4 to centre a label on a line.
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

// Opens the drawing at the shared width and leaves it open: the caller must append the closing tag
// after its last shape. The label goes into an attribute unescaped, so it has to be a fixed word.
void svg_open(std::string& out, std::string_view cls, double height, std::string_view label) {
  out += "<svg class=\"";
  out += cls;
  out += "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" viewBox=\"0 0 " + px(kMapWidth) +
         " " + px(height) + "\" role=\"img\" aria-label=\"";
  out += label;
  out += "\">\n";
}

void vline(std::string& out, std::string_view cls, double x, double y1, double y2) {
  out += "<line class=\"";
  out += cls;
  out += "\" x1=\"" + px(x) + "\" y1=\"" + px(y1) + "\" x2=\"" + px(x) + "\" y2=\"" + px(y2) +
         "\"/>\n";
}

void hline(std::string& out, std::string_view cls, double x1, double x2, double y) {
  out += "<line class=\"";
  out += cls;
  out += "\" x1=\"" + px(x1) + "\" y1=\"" + px(y) + "\" x2=\"" + px(x2) + "\" y2=\"" + px(y) +
         "\"/>\n";
}

// The way a trial is placed across; a key without one has the defaults.
const Across& across_of(const MapKey& key, std::size_t index) {
  // Static, because the function returns a reference that has to outlive the call.
  static const Across kDefault;
  if (key.across.empty()) {
    return kDefault;
  }
  // An index past the end falls back to the last way: with two ways, index 5 means way 1. The
  // empty case has to be handled before this, as size() - 1 would wrap around.
  return key.across[std::min(index, key.across.size() - 1)];
}

// Reads trial.x without a test, so the caller must have made sure that the trial is placed across.
// write_map does so through its filter.
std::string place_text(const MapKey& key, const TrialMark& trial) {
  const Across& across = across_of(key, trial.across);
  return across.name + " " + number(*trial.x, across.decimals) + " ms";
}

// Turns the sign into a word: -3.2 is shown as 3.2 ms followed by the text for below. Exactly zero
// counts as above, and a trial without a value gets the key's own wording.
std::string up_text(const Up& up, const TrialMark& trial) {
  if (!trial.y) {
    return up.none_mark;
  }
  const double y = *trial.y;
  return up.name + " " + number(std::fabs(y), up.decimals) + " ms " + (y < 0 ? up.below : up.above);
}

// The ids of the failures that have a row, for the marks' links.
struct Links {
  // Has to be sorted before has() is called, because that is a binary search. Each list in this
  // file is filled in report order and then sorted once.
  std::vector<std::uint64_t> rows;
  [[nodiscard]] bool has(std::uint64_t id) const {
    return std::binary_search(rows.begin(), rows.end(), id);
  }
};

// One trial's mark at (cx, cy) in its way's shape, a failure's linked to its
// row in the failures table; `id` marks the map's own, which rows link back to.
void write_mark(std::string& out, const RunReport& report, const Style& style, const Links& links,
                const TrialMark& trial, double cx, double cy, bool id, std::string_view tip) {
  // The category is used as an index without a check. drawing_order has already dropped trials
  // whose category the key lacks.
  const bool failure = report.key.categories[trial.category].failure;
  // A passing trial is not linked even if its number is in the list, and a failure without a row
  // is drawn as a plain mark, since the link would lead nowhere.
  const bool linked = failure && links.has(trial.index);
  if (linked) {
    out += "<a href=\"#failure-" + std::to_string(trial.index) + "\">";
  }
  const Shape shape = across_of(report.key, trial.across).shape;
  const std::string cls = "mark " + style.classes[trial.category];
  if (shape == Shape::diamond) {
    // Starts at the top corner, 5 above the centre, and goes by relative steps to the right,
    // bottom and left corners before closing, which makes a diamond 10 units across.
    out += "<path class=\"" + cls + "\" d=\"M" + px(cx) + " " + px(cy - 5) + "l5 5-5 5-5-5z\"";
  } else {
    out += "<circle class=\"" + cls + "\" cx=\"" + px(cx) + "\" cy=\"" + px(cy) + "\" r=\"4\"";
  }
  // An id may occur once in a document, and the same trial can be drawn on both the map and the
  // zoom panel. The map passes true and the panel false.
  if (id && linked) {
    out += " id=\"mark-" + std::to_string(trial.index) + "\"";
  }
  // Browsers show a title element as a tooltip, so each mark can be read by pointing at it.
  out += "><title>trial " + std::to_string(trial.index) + ": ";
  esc(out, tip);
  out += shape == Shape::diamond ? "</title></path>" : "</title></circle>";
  out += linked ? "</a>\n" : "\n";
}

// Passing trials first, so that a failure is drawn on top of them; each kind
// in the key's order.
std::vector<const TrialMark*> drawing_order(const RunReport& report,
                                            bool (*drawn)(const TrialMark&)) {
  const std::vector<Category>& categories = report.key.categories;
  // Holds pointers into report.trials, so the report must stay unchanged while the result is in
  // use.
  std::vector<const TrialMark*> order;
  for (const TrialMark& trial : report.trials) {
    // The range check must precede the sort, whose comparison looks up each trial's category.
    if (trial.category < categories.size() && drawn(trial)) {
      order.push_back(&trial);
    }
  }
  // SVG paints later shapes over earlier ones, so the end of this list is the top layer. Being
  // stable, the sort keeps trials of one category in report order.
  std::stable_sort(order.begin(), order.end(), [&](const TrialMark* a, const TrialMark* b) {
    const bool a_fails = categories[a->category].failure;
    const bool b_fails = categories[b->category].failure;
    // When just one of the two fails, the passing one goes first; otherwise the lower category
    // number does.
    return a_fails != b_fails ? b_fails : a->category < b->category;
  });
  return order;
}

// The legend: each kind's swatch and count, then each way's shape.
void write_legend(std::string& out, const RunReport& report, const Style& style,
                  const std::vector<std::size_t>& counts, const std::vector<bool>& ways_used) {
  const MapKey& key = report.key;
  out += "<p class=\"legend\">";
  for (std::size_t i = 0; i < key.categories.size(); ++i) {
    out += "<span><span class=\"swatch " + style.classes[i] + "\"></span>";
    esc(out, key.categories[i].name);
    // Counts include trials that have no place across, so they can add up to more than the marks
    // on the map.
    out += ": " + std::to_string(counts[i]) + "</span>";
  }
  bool both = false;
  bool circle = false;
  bool diamond = false;
  // Notes which shapes occur among the ways that placed trials use. Ways that are in the key but
  // not on the map do not count.
  for (std::size_t i = 0; i < ways_used.size(); ++i) {
    if (ways_used[i]) {
      (across_of(key, i).shape == Shape::diamond ? diamond : circle) = true;
    }
  }
  both = circle && diamond;
  // With a single shape on the map there is nothing to tell apart, so the shapes are explained
  // only when both occur.
  if (both) {
    for (std::size_t i = 0; i < ways_used.size(); ++i) {
      if (ways_used[i]) {
        out += "<span>";
        out += across_of(key, i).shape == Shape::diamond ? "&#9670; " : "&#9679; ";
        esc(out, across_of(key, i).marks);
        out += "</span>";
      }
    }
  }
  out += "</p>\n";
}

// Draws the gathered form of the map: a rectangle for each cell that holds trials, first for the
// plot and then for the band below it.
void write_cells(std::string& out, const MapPlan& plan, const RunReport& report,
                 const Style& style) {
  const std::vector<Category>& categories = report.key.categories;
  const Up& up = report.key.up;
  const double cw = (kPlotRight - kPlotLeft) / static_cast<double>(plan.grid.cols);
  const double ch = (kPlotBottom - kPlotTop) / static_cast<double>(plan.grid.rows);
  // Starting at 1 keeps the logarithm used as a divisor above zero. The maximum is taken over plot
  // and band together, so equal shades mean equal numbers in both.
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
    // Passing cells range from 0.25 up to 1 on a logarithmic scale, so that sparse cells stay
    // visible beside crowded ones. If the fullest cell has 99 trials, one with 9 gets log 10 over
    // log 100, which is a half, and so an opacity of 0.625.
    const double opacity = categories[shown].failure
                               ? 1.0
                               : 0.25 + 0.75 * std::log1p(static_cast<double>(cell.total())) /
                                            std::log1p(static_cast<double>(most));
    out += "<rect class=\"cell " + style.classes[shown] + "\" x=\"" + px(x) + "\" y=\"" + px(y) +
           "\" width=\"" + px(cw) + "\" height=\"" + px(h) + "\" fill-opacity=\"" +
           number(opacity, 2) + "\"><title>";
    // Works the column back into the span it covers. On an axis from 0 to 60 with 30 columns,
    // column 4 covers 8 to 10 ms.
    const double lo = plan.x.lo + static_cast<double>(col) * (plan.x.hi - plan.x.lo) /
                                      static_cast<double>(plan.grid.cols);
    const double hi = lo + (plan.x.hi - plan.x.lo) / static_cast<double>(plan.grid.cols);
    out += number(lo, 2) + " to " + number(hi, 2) + " ms";
    esc(out, where);
    out += ": " + plural(cell.total(), "trial", "trials");
    for (std::size_t i = 0; i < categories.size(); ++i) {
      // Lists only the categories that occur in the cell. The class name is used as the label and
      // needs no escaping, because of the characters it is limited to.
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
    const std::string where = ", " + up.name + " " + number(lo, 2) + " to " + number(hi, 2) + " ms";
    for (std::size_t col = 0; col < plan.grid.cols; ++col) {
      // Cells are stored row by row, with row 0 holding the lowest values. It is therefore drawn
      // at the bottom: with 10 rows of 32 units, its top edge is at 312.
      cell_rect(plan.cells[row * plan.grid.cols + col], kPlotLeft + static_cast<double>(col) * cw,
                kPlotBottom - static_cast<double>(row + 1) * ch, ch, col, where);
    }
  }
  // The band has a single row, with one cell for each column of the plot, and its tooltips say in
  // words that there is no value.
  const std::string where = ", " + up.none_cell;
  for (std::size_t col = 0; col < plan.grid.cols; ++col) {
    cell_rect(plan.band[col], kPlotLeft + static_cast<double>(col) * cw, kBandTop,
              kBandBottom - kBandTop, col, where);
  }
}

// Writes the text and legend from the key, then the drawing from back to front: band, grid, axis,
// zero line, map lines, and the cells or marks last so that nothing covers them.
void write_map(std::string& out, const RunReport& report, const Style& style, const Links& links) {
  const MapKey& key = report.key;
  const std::vector<Category>& categories = key.categories;
  const MapPlan plan = plan_map(report.trials, categories.size());
  // The highest way index among the placed trials. That way supplies the title of the axis and the
  // description of the horizontal placement.
  std::size_t widest = 0;
  std::vector<std::size_t> counts(categories.size());
  // At least one slot, even for a key without ways, so that size() - 1 is a valid index below.
  std::vector<bool> ways_used(std::max<std::size_t>(key.across.size(), 1));
  for (const TrialMark& trial : report.trials) {
    if (trial.category < categories.size() && trial.x) {
      widest = std::max<std::size_t>(widest, trial.across);
      // Clamped just as in across_of, so a trial is booked under the way whose shape it is drawn
      // with.
      ways_used[std::min<std::size_t>(trial.across, ways_used.size() - 1)] = true;
    }
    // Counted apart from the placement test above, so the legend also covers trials that have no
    // place across.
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
  } else if (!links.rows.empty()) {
    out += " A failure's mark links to its row in the table of failures.";
  }
  out += "</p>\n";
  write_legend(out, report, style, counts, ways_used);

  const LinearScale sx{plan.x.lo, plan.x.hi, kPlotLeft, kPlotRight};
  // The pixel range is given bottom first, which turns the axis over: the lowest value lands at
  // the plot's bottom although SVG's y grows downwards.
  const LinearScale sy{plan.y.lo, plan.y.hi, kPlotBottom, kPlotTop};
  svg_open(out, "map", kMapHeight, "schedule map");
  out += "<rect class=\"band\" x=\"" + px(kPlotLeft) + "\" y=\"" + px(kBandTop) + "\" width=\"" +
         px(kPlotRight - kPlotLeft) + "\" height=\"" + px(kBandBottom - kBandTop) + "\"/>\n";
  // Grid lines run on through the band, since its trials share the horizontal axis.
  for (const double v : plan.x.ticks()) {
    vline(out, "grid", sx(v), kPlotTop, kBandBottom);
    map_text(out, sx(v), kBandBottom + 16, "middle", axis_label(v, plan.x.step));
  }
  for (const double v : plan.y.ticks()) {
    hline(out, "grid", kPlotLeft, kPlotRight, sy(v));
    // Positive labels get a plus sign, negative ones already carry their minus, and zero stays
    // bare.
    map_text(out, kPlotLeft - 6, sy(v) + 4, "end", (v > 0 ? "+" : "") + axis_label(v, plan.y.step));
  }
  hline(out, "axis", kPlotLeft, kPlotRight, kPlotBottom);
  // Drawn without a range test, unlike the map lines below, so it relies on the vertical axis
  // spanning zero.
  const double zero = sy(0);
  out += "<line class=\"" + style.zero_class + "\" x1=\"" + px(kPlotLeft) + "\" y1=\"" + px(zero) +
         "\" x2=\"" + px(kPlotRight) + "\" y2=\"" + px(zero) + "\"><title>";
  esc(out, key.zero.title);
  out += "</title></line>\n";
  map_text(out, kPlotRight, zero - 5, "end", key.zero.name, "title");
  // A line of one way across is drawn only where trials are placed that way,
  // and within the axis.
  for (const MapLine& line : report.map_lines) {
    // The same clamp as when ways_used was filled, so a line's index past the key's ways refers to
    // the last way here too.
    const std::size_t way = std::min<std::size_t>(line.across, ways_used.size() - 1);
    if (!ways_used[way] || line.at < plan.x.lo || line.at > plan.x.hi) {
      continue;
    }
    const double x = sx(line.at);
    out += "<line class=\"map-line\" x1=\"" + px(x) + "\" y1=\"" + px(kPlotTop) + "\" x2=\"" +
           px(x) + "\" y2=\"" + px(kBandBottom) + "\"><title>";
    esc(out, line.title);
    out += "</title></line>\n";
    map_text(out, x + 4, kPlotTop + 10, "start", line.name, "title");
  }
  map_text(out, kPlotLeft - 6, (kBandTop + kBandBottom) / 2 + 4, "end", "none");
  map_text(out, (kPlotLeft + kPlotRight) / 2, kMapHeight - 12, "middle", across.title, "title");
  // The position moves to the middle of the plot's height, (24 + 344) / 2 = 184, before the
  // rotation, so the text turns about its own anchor and reads upwards.
  out += "<text class=\"title\" transform=\"translate(14 " + px((kPlotTop + kPlotBottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">";
  esc(out, up.title);
  out += "</text>\n";
  map_text(out, kPlotLeft + 4, kBandTop - 5, "start", up.none_band);

  if (plan.gathered) {
    write_cells(out, plan, report, style);
  } else {
    // The filter is passed as a plain function pointer, so the lambda must not capture anything.
    // It guarantees the value of x that the loop reads.
    for (const TrialMark* trial :
         drawing_order(report, [](const TrialMark& t) { return t.x.has_value(); })) {
      // A trial without a vertical value goes to the middle of the band, at 377.
      const double cy = trial->y ? sy(*trial->y) : (kBandTop + kBandBottom) / 2;
      write_mark(out, report, style, links, *trial, sx(*trial->x), cy, true,
                 place_text(key, *trial) + "; " + up_text(up, *trial) + "; " +
                     categories[trial->category].name);
    }
  }
  out += "</svg>\n";
  if (plan.unplaced > 0) {
    // The key's own words complete the sentence, so they have to read on from "N trials" and lead
    // into "and are not on the map".
    out += "<p class=\"note\">" + plural(plan.unplaced, "trial", "trials") + " ";
    esc(out, key.unplaced);
    out += " and ";
    out += plan.unplaced == 1 ? "is" : "are";
    out += " not on the map.</p>\n";
  }
  if (plan.uncategorised > 0) {
    out += "<p class=\"note\">" + plural(plan.uncategorised, "trial is", "trials are") +
           " of no kind the map knows and " + (plan.uncategorised == 1 ? "is" : "are") +
           " not on it.</p>\n";
  }
  out += "</section>\n";
}

// --- the zoom panel ---

constexpr double kZoomTop = 16;
// The height given to each category's row. Cells leave 4 units free above and below, and the
// spread of the marks is sized to stay inside it.
constexpr double kZoomRow = 34;

// The table comes from the report as ready text and does not depend on the plan. Rows are written
// as long as they are, so the caller has to match them to the columns.
void write_zoom_table(std::string& out, const Zoom& zoom) {
  if (zoom.rows.empty()) {
    return;
  }
  out += "<table class=\"findings\">\n";
  if (!zoom.table_caption.empty()) {
    out += "<caption>";
    esc(out, zoom.table_caption);
    out += "</caption>\n";
  }
  out += "<thead><tr>";
  for (const std::string& column : zoom.columns) {
    out += "<th>";
    esc(out, column);
    out += "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (const std::vector<std::string>& row : zoom.rows) {
    out += "<tr>";
    for (const std::string& cell : row) {
      out += "<td>";
      esc(out, cell);
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

// Reads report.zoom without a test; render_page calls this only when it is set. The table at the
// end is written even when no trial can be drawn.
void write_zoom(std::string& out, const RunReport& report, const Style& style, const Links& links) {
  const Zoom& zoom = *report.zoom;
  const std::vector<Category>& categories = report.key.categories;
  const ZoomPlan plan = plan_zoom(report.trials, categories.size(), zoom.lo, zoom.hi, zoom.line);
  out += "<section id=\"zoom\">\n<h2>";
  esc(out, zoom.heading);
  out += "</h2>\n";
  if (!zoom.described.empty()) {
    out += "<p>";
    esc(out, zoom.described);
    out += "</p>\n";
  }
  if (zoom.assurance) {
    out += "<p class=\"assurance\">";
    esc(out, *zoom.assurance);
    out += "</p>\n";
  }
  // Without a trial inside or outside the span the drawing is left out, but one wholly outside
  // still yields an empty panel with its note.
  if (plan.shown + plan.outside > 0) {
    // One row for each category: three of them end at 16 + 102 = 118, which makes the drawing 158
    // high with the space for labels.
    const double rows_bottom = kZoomTop + kZoomRow * static_cast<double>(categories.size());
    const double height = rows_bottom + 40;
    // The panel starts 110 units further right than the map, at 180, to make room for the category
    // names. The same offset returns in each position below and has to change in all of them
    // together.
    const LinearScale sx{plan.x.lo, plan.x.hi, kPlotLeft + 110, kPlotRight};
    svg_open(out, "zoom", height, "zoom");
    for (const double v : plan.x.ticks()) {
      vline(out, "grid", sx(v), kZoomTop, rows_bottom);
      map_text(out, sx(v), rows_bottom + 14, "middle",
               (v > 0 ? "+" : "") + axis_label(v, plan.x.step));
    }
    for (std::size_t i = 0; i < categories.size(); ++i) {
      const double mid = kZoomTop + kZoomRow * (static_cast<double>(i) + 0.5);
      hline(out, "axis", kPlotLeft + 110, kPlotRight,
            kZoomTop + kZoomRow * static_cast<double>(i + 1));
      map_text(out, kPlotLeft + 102, mid + 4, "end", categories[i].name);
    }
    // The line is optional, and one outside the axis would be drawn over the labels or off the
    // panel, so it is skipped.
    if (zoom.line && *zoom.line >= plan.x.lo && *zoom.line <= plan.x.hi) {
      const double x = sx(*zoom.line);
      out += "<line class=\"zoom-line\" x1=\"" + px(x) + "\" y1=\"" + px(kZoomTop - 6) +
             "\" x2=\"" + px(x) + "\" y2=\"" + px(rows_bottom) + "\"><title>";
      esc(out, zoom.line_title);
      out += "</title></line>\n";
      map_text(out, x + 4, kZoomTop - 6 + 10, "start", zoom.line_name, "title");
    }
    map_text(out, (kPlotLeft + 110 + kPlotRight) / 2, height - 6, "middle", zoom.title, "title");
    if (plan.gathered) {
      // The 700 units between the shifted left edge and the right one, shared among the columns.
      const double cw = (kPlotRight - kPlotLeft - 110) / static_cast<double>(plan.cols);
      std::size_t most = 1;
      for (const std::size_t n : plan.cells) {
        most = std::max(most, n);
      }
      // A cell here belongs to one category, its row, and so holds a bare count. The map's cells
      // mix categories and have to choose which one to show.
      for (std::size_t row = 0; row < categories.size(); ++row) {
        for (std::size_t col = 0; col < plan.cols; ++col) {
          const std::size_t n = plan.cells[row * plan.cols + col];
          if (n == 0) {
            continue;
          }
          // The same shading as in write_cells: full strength for failures, a logarithmic scale
          // from 0.25 for the rest.
          const double opacity = categories[row].failure
                                     ? 1.0
                                     : 0.25 + 0.75 * std::log1p(static_cast<double>(n)) /
                                                  std::log1p(static_cast<double>(most));
          const double lo = plan.x.lo + static_cast<double>(col) * (plan.x.hi - plan.x.lo) /
                                            static_cast<double>(plan.cols);
          const double hi = lo + (plan.x.hi - plan.x.lo) / static_cast<double>(plan.cols);
          // The tooltip's bounds get one decimal more than a mark's offset, because the edges of
          // columns can fall between the steps of the offsets.
          out += "<rect class=\"cell " + style.classes[row] + "\" x=\"" +
                 px(kPlotLeft + 110 + static_cast<double>(col) * cw) + "\" y=\"" +
                 px(kZoomTop + kZoomRow * static_cast<double>(row) + 4) + "\" width=\"" + px(cw) +
                 "\" height=\"" + px(kZoomRow - 8) + "\" fill-opacity=\"" + number(opacity, 2) +
                 "\"><title>" + number(lo, zoom.decimals + 1) + " to " +
                 number(hi, zoom.decimals + 1) + " ms: " + plural(n, "trial", "trials") +
                 "</title></rect>\n";
        }
      }
    } else {
      for (const TrialMark* trial :
           drawing_order(report, [](const TrialMark& t) { return t.zoom.has_value(); })) {
        // The filter only proves that the trial has an offset. This keeps marks off the labels and
        // the margin when the offset is beyond the axis.
        if (*trial->zoom < plan.x.lo || *trial->zoom > plan.x.hi) {
          continue;
        }
        // Spread within the kind's row by the trial's index, so that trials
        // at one offset do not hide each other.
        const double spread = static_cast<double>((trial->index * 2654435761U) % 19) - 9.0;
        const double cy =
            kZoomTop + kZoomRow * (static_cast<double>(trial->category) + 0.5) + spread * 1.2;
        // The id is withheld, since the trial may already have its mark on the map. The link to
        // the failures table is kept.
        write_mark(out, report, style, links, *trial, sx(*trial->zoom), cy, false,
                   number(*trial->zoom, zoom.decimals) + " ms after " + zoom.reference + "; " +
                       categories[trial->category].name);
      }
    }
    out += "</svg>\n";
    if (plan.outside > 0) {
      out += "<p class=\"note\">" + plural(plan.outside, "trial lies", "trials lie") +
             " beyond the panel's span.</p>\n";
    }
  }
  write_zoom_table(out, zoom);
  out += "</section>\n";
}

// --- a case's timeline ---

constexpr double kLaneLabel = 110;
constexpr double kLaneRight = 880;
constexpr double kLaneRow = 26;
constexpr double kLaneTop = 8;

void write_timeline(std::string& out, const Timeline& timeline) {
  // An empty list of lanes would give a drawing with no rows, so a sentence takes its place and
  // the summary is skipped too.
  if (timeline.lanes.empty()) {
    out += "<p class=\"note\">The case recorded no timeline.</p>\n";
    return;
  }
  // At least one tenth of a millisecond, so that the axis does not collapse to zero width for a
  // case that ended at once.
  Tenths last = std::max<Tenths>(timeline.last, 1);
  for (const Lane& lane : timeline.lanes) {
    // Stretches the axis to the latest start, end or tick, in case a lane recorded something after
    // the timeline's own last time.
    last = std::max({last, lane.start.value_or(0), lane.end.value_or(0)});
    for (const Tenths t : lane.ticks) {
      last = std::max(last, t);
    }
  }
  // Times are kept in tenths of a millisecond and drawn in milliseconds: 512 becomes 51.2. The
  // same division appears wherever a time is given to the scale.
  const Axis axis = nice_axis(0, static_cast<double>(last) / 10.0, 8);
  const LinearScale sx{axis.lo, axis.hi, kLaneLabel, kLaneRight};
  const double rows_bottom = kLaneTop + kLaneRow * static_cast<double>(timeline.lanes.size());
  const double height = rows_bottom + 34;
  svg_open(out, "timeline", height, "timeline");
  for (const double v : axis.ticks()) {
    vline(out, "grid", sx(v), kLaneTop, rows_bottom);
    map_text(out, sx(v), rows_bottom + 14, "middle", axis_label(v, axis.step));
  }
  map_text(out, (kLaneLabel + kLaneRight) / 2, rows_bottom + 30, "middle",
           "ms since the case started", "title");
  for (std::size_t i = 0; i < timeline.lanes.size(); ++i) {
    const Lane& lane = timeline.lanes[i];
    const double top = kLaneTop + kLaneRow * static_cast<double>(i);
    const double mid = top + kLaneRow / 2;
    // The style has six lane colours, lane-0 to lane-5, so the seventh lane takes the first colour
    // again. The number here and the rules in kStyleTail must change together.
    out += "<g class=\"lane lane-" + std::to_string(i % 6) + "\" data-lane=\"";
    esc(out, lane.name);
    out += "\">\n";
    map_text(out, kLaneLabel - 8, mid + 4, "end", lane.name, "title");
    // A lane without a start gets words in place of a bar. Its ticks, if it has any, are still
    // drawn below.
    if (!lane.start) {
      map_text(out, kLaneLabel + 4, mid + 4, "start", "did not run");
    } else {
      const double x0 = sx(static_cast<double>(*lane.start) / 10.0);
      // A lane that has not ended runs to the latest time in the timeline, and the "open" class
      // makes its bar paler.
      const double x1 = lane.end ? sx(static_cast<double>(*lane.end) / 10.0)
                                 : sx(static_cast<double>(last) / 10.0);
      out += "<rect class=\"bar";
      out += lane.end ? "" : " open";
      // A lane that starts and ends in the same tenth would have no width, so the bar is kept at
      // least 1.5 units wide and can still be seen and pointed at.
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

// Shows text up to a limit and states above the block how many bytes were dropped. The limit
// applies to the raw text, so the escaped form on the page can be longer.
void write_block(std::string& out, std::string_view raw, std::size_t limit) {
  std::size_t left_out = 0;
  const std::string shown = head_and_tail(raw, limit, &left_out);
  if (left_out > 0) {
    out += "<p class=\"note\">" + plural(left_out, "byte", "bytes") +
           " in the middle are left out.</p>\n";
  }
  out += "<pre>";
  // Escaped after the cut: cutting escaped text could split an entity in two.
  esc(out, shown);
  out += "</pre>\n";
}

// Writes one case or trial in full. The number in the page serves only as an id for sections
// without a row, so callers must hand out distinct ones.
void write_section(std::string& out, const Section& section, std::size_t number_in_page) {
  out += "<article class=\"case";
  out += section.failed ? " failed" : " passed";
  out += "\" id=\"";
  // The failures table links to trial-N by the row's number, so the two forms have to stay in step
  // with write_failure_table.
  out += section.row ? "trial-" + std::to_string(*section.row)
                     : "case-" + std::to_string(number_in_page);
  out += "\">\n<h3>";
  esc(out, section.title);
  out += section.failed ? " FAILED" : " ok";
  if (section.row) {
    out += "<a class=\"back\" href=\"#failure-" + std::to_string(*section.row) +
           "\">its row in the failures table</a>";
  }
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
  // The size in the summary is that of the whole output, even when the block inside shows just its
  // head and tail.
  if (!section.output.empty()) {
    // Collapsed: a wall of output would bury the next failure.
    out += "<details><summary>captured output (" + plural(section.output.size(), "byte", "bytes") +
           ")</summary>\n";
    write_block(out, section.output, kOutputShown);
    out += "</details>\n";
  }
  out += "</article>\n";
}

// The failures' rows, grouped by the first line of their message (groups in
// the order of their first trial), each group's rows by trial.
std::vector<std::vector<const FailureRow*>> failure_groups(const std::vector<FailureRow>& rows) {
  // Sorts pointers and leaves the report's rows alone. The groups point into that same vector, so
  // it has to outlive them.
  std::vector<const FailureRow*> sorted;
  sorted.reserve(rows.size());
  for (const FailureRow& row : rows) {
    sorted.push_back(&row);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FailureRow* a, const FailureRow* b) { return a->id < b->id; });
  std::vector<std::vector<const FailureRow*>> groups;
  // Runs parallel to groups: the line at an index is the shared first line of the group at that
  // index.
  std::vector<std::string> lines;
  for (const FailureRow* row : sorted) {
    const std::string line = first_line(row->message);
    // Since the rows come by rising id, a group is created at its first trial. Rows 7 "timeout", 3
    // "bad sum" and 5 "timeout" become the groups 3 and then 5, 7.
    const auto at = std::find(lines.begin(), lines.end(), line);
    if (at == lines.end()) {
      lines.push_back(line);
      groups.push_back({row});
    } else {
      groups[static_cast<std::size_t>(at - lines.begin())].push_back(row);
    }
  }
  return groups;
}

// The two lists tell which link targets exist: with_section for trials written out in full,
// with_mark for those with a mark of their own on the map. A row without a target gets plain text.
void write_failure_table(std::string& out, const RunReport& report, const Links& with_section,
                         const Links& with_mark) {
  const auto groups = failure_groups(report.failure_rows);
  out +=
      "<table class=\"failures\">\n<colgroup><col class=\"trial\"><col><col "
      "class=\"counts\"><col><col></colgroup>\n<thead><tr><th>";
  out += report.stress ? "trial" : "case";
  out += "</th><th>schedule</th><th>counts</th><th>message</th><th>replay</th></tr></thead>\n";
  for (const auto& group : groups) {
    // Each group has its own table body, headed by a cell across all five columns. A group is
    // created with a row in it, so front() is valid.
    out += "<tbody>\n<tr class=\"group\"><th colspan=\"5\">";
    const std::string line = first_line(group.front()->message);
    esc(out, line.empty() ? std::string_view("(no message)") : std::string_view(line));
    out +=
        " &mdash; " +
        plural(group.size(), report.stress ? "trial" : "case", report.stress ? "trials" : "cases") +
        "</th></tr>\n";
    for (const FailureRow* row : group) {
      const std::string id = std::to_string(row->id);
      // The id that linked marks and the sections' back links point to.
      out += "<tr id=\"failure-" + id + "\"><td>";
      if (with_section.has(row->id)) {
        out += "<a href=\"#trial-" + id + "\">";
        esc(out, row->name);
        out += "</a>";
      } else {
        esc(out, row->name);
      }
      if (with_mark.has(row->id)) {
        out += " <a href=\"#mark-" + id + "\">(map)</a>";
      }
      out += "</td><td>";
      esc(out, row->schedule);
      out += "</td><td>";
      esc(out, row->counts);
      out += "</td><td>";
      esc(out, first_line(row->message));
      out += "</td><td><code>";
      esc(out, row->replay);
      out += "</code></td></tr>\n";
    }
    out += "</tbody>\n";
  }
  out += "</table>\n";
}

// Writes the failures' table, then the failed sections up to the cap, then the passed ones. Links
// from rows to sections must be known before the table, so the failed sections are gone through
// once to collect ids and again to write them.
void write_sections(std::string& out, const RunReport& report, const Links& with_mark) {
  std::size_t failed = 0;
  std::size_t passed = 0;
  for (const Section& section : report.sections) {
    (section.failed ? failed : passed) += 1;
  }
  const std::string_view one = report.stress ? "trial" : "case";
  const std::string_view many = report.stress ? "trials" : "cases";
  if (report.header.verdict == Verdict::running) {
    // A page that was never replaced: its run was killed (or still runs),
    // so no count on it is final and nothing of its clean-up is known.
    out +=
        "<section id=\"failures\">\n<h2>Failures: not known</h2>\n<p class=\"unfinished\">The "
        "run had not finished when this page was written, and the page was not replaced at "
        "its end: the run was killed or is still running, and its product processes may not "
        "have been stopped. By then " +
        plural(report.header.passed + report.header.failed, one, many) + " had ended, " +
        std::to_string(report.header.failed) + " of them failed.</p>\n";
  } else {
    // Sections and rows describe overlapping failures, so the larger count is used and not their
    // sum. With 3 failed sections, 2 left out and 8 rows, the heading says 8.
    const std::uint64_t all_failed =
        std::max<std::uint64_t>(failed + report.failures_left_out, report.failure_rows.size());
    out += "<section id=\"failures\">\n<h2>Failures (" + std::to_string(all_failed) + ")</h2>\n";
    if (all_failed == 0) {
      out += "<p>None.</p>\n";
    }
  }
  // Rows link to the sections drawn in full: the first kSectionsShown.
  Links with_section;
  std::size_t drawn = 0;
  for (const Section& section : report.sections) {
    // Must choose the same sections as the loop that writes them, or a row would link to a section
    // that is not on the page.
    if (section.failed && drawn < kSectionsShown) {
      ++drawn;
      if (section.row) {
        with_section.rows.push_back(*section.row);
      }
    }
  }
  // with_section.has() is a binary search, and the sections need not come in the order of their
  // ids.
  std::sort(with_section.rows.begin(), with_section.rows.end());
  if (!report.failure_rows.empty()) {
    write_failure_table(out, report, with_section, with_mark);
  }
  std::size_t shown = 0;
  for (const Section& section : report.sections) {
    if (section.failed && shown < kSectionsShown) {
      write_section(out, section, ++shown);
    }
  }
  // Counts failures that have or had a section, to tell how many were not written out. With 12
  // failed sections, 3 left out and a cap of 10, the note speaks of 5 more.
  const std::uint64_t all_failed = failed + report.failures_left_out;
  if (all_failed > shown) {
    out += "<p class=\"left-out\">" + std::to_string(all_failed - shown) + " more failed " +
           std::string(all_failed - shown == 1 ? one : many) + " " +
           (all_failed - shown == 1 ? "is" : "are") + " not shown in full here (the first " +
           std::to_string(kSectionsShown) + " are); the table lists every one.</p>\n";
  }
  out += "</section>\n";
  if (passed > 0) {
    out += "<section id=\"passed\">\n<h2>Passed (" + std::to_string(passed) + ")</h2>\n";
    // Numbers passed sections from just above the cap, so that their case-N ids cannot repeat one
    // given to a failed section.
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

// The style is resolved before anything is drawn, because the map, legend and zoom panel refer to
// its class names.
std::string render_page(const RunReport& report) {
  std::string out;
  // Starts with room for a modest page so that the many small appends do not keep reallocating.
  // The string still grows beyond this when needed.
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
  // The failures with a row, which marks link to; those whose mark the map
  // draws one by one, which rows link back to.
  Links rows;
  for (const FailureRow& row : report.failure_rows) {
    rows.rows.push_back(row.id);
  }
  std::sort(rows.rows.begin(), rows.rows.end());
  Links marks;
  // Must agree with plan_map on when trials are gathered: a gathered map has no marks with ids,
  // and the rows' links to it would lead nowhere.
  if (report.stress && report.trials.size() <= kMarksLimit) {
    for (const TrialMark& trial : report.trials) {
      // Repeats the conditions under which the map gives a mark its id: placed across, of a known
      // category, a failure, and with a row. A change in write_mark or in the map's filter belongs
      // here too.
      if (trial.x && trial.category < report.key.categories.size() &&
          report.key.categories[trial.category].failure && rows.has(trial.index)) {
        marks.rows.push_back(trial.index);
      }
    }
    std::sort(marks.rows.begin(), marks.rows.end());
  }
  // Ordinary runs have no schedule to plot, so they go from the header straight to the sections,
  // with the list of marks left empty.
  if (report.stress) {
    write_map(out, report, style, rows);
    if (report.zoom) {
      write_zoom(out, report, style, rows);
    }
  }
  write_sections(out, report, marks);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace html_report
