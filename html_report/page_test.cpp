#include "html_report/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "html_report/layout.h"
#include "html_report/testdata/fixtures.h"
#include "text/utf8.h"

namespace html_report {
namespace {

namespace td = testdata;

// Counts matches that do not overlap. The needle must not be empty, since the search moves on by
// its length.
std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(Page, ProductTextShowsAsText) {
  const std::string page = render_page(td::nasty_run());
  EXPECT_EQ(count(page, "<script"), 0U);
  EXPECT_EQ(count(page, "<b>"), 0U);
  // Asking for more than ten shows that the awkward text reached many places on the page;
  // otherwise the zero counts above could pass simply because it was never written.
  EXPECT_GT(count(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 10U);
  // The doubled form shows that an entity already in the input is escaped again, so the reader
  // sees it as the product printed it.
  EXPECT_GT(count(page, "&quot;quoted&quot; &#39;single&#39; &amp;amp;"), 10U);
  EXPECT_TRUE(text::is_valid_utf8(page));
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_GT(count(page, "\xEF\xBF\xBD"), 10U);
  EXPECT_EQ(page.find('\0'), std::string::npos);
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_EQ(page.find('\x1B'), std::string::npos);
}

// Nothing that a browser would fetch or run: no script, no external style,
// image or frame, no link out of the page (links go to its own parts); the
// only URL is SVG's namespace name.
TEST(Page, NeedsNothingFromElsewhere) {
  for (const RunReport& report :
       {td::plain_run(false), td::plain_run(true), td::stress_run(300, 11),
        td::stress_run(5000, 101), td::nasty_run(), td::zoomed_run("rules out")}) {
    const std::string page = render_page(report);
    for (const std::string_view banned :
         {"<script", "<link", "<img", "<iframe", "<object", "<embed", " src=", "url(", "@import"}) {
      EXPECT_EQ(count(page, banned), 0U) << banned;
    }
    EXPECT_EQ(count(page, " href="), count(page, " href=\"#"));
    EXPECT_EQ(count(page, "http"), count(page, "xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_TRUE(
        page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">"));
    EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  }
}

TEST(Page, OneMarkPerTrialColouredByOutcome) {
  RunReport report = td::stress_run(500, 37);
  // One trial without a place on the map is counted, not drawn.
  report.trials[3].x.reset();
  std::size_t by[4] = {0, 0, 0, 0};
  for (const TrialMark& trial : report.trials) {
    if (trial.x) {
      ++by[trial.category];
    }
  }
  ASSERT_GT(by[2], 0U);
  ASSERT_GT(by[3], 0U);
  const std::string page = render_page(report);
  EXPECT_EQ(count(page, "<circle class=\"mark one-way\""), by[0]);
  EXPECT_EQ(count(page, "<circle class=\"mark other-way\""), by[1]);
  EXPECT_EQ(count(page, "<circle class=\"mark broken\""), by[2]);
  EXPECT_EQ(count(page, "<circle class=\"mark other-failure\""), by[3]);
  EXPECT_EQ(count(page, "<rect class=\"cell"), 0U);
  EXPECT_EQ(count(page, "<line class=\"even\""), 1U);
  EXPECT_EQ(count(page, "1 trial had no delay and is not on the map"), 1U);
  // Failures are drawn last, on top of the passing trials.
  EXPECT_LT(page.rfind("<circle class=\"mark one-way\""),
            page.find("<circle class=\"mark broken\""));
}

// A key unlike the sample one: its failure listed first, two ways across,
// its own words for every part of the map.
MapKey odd_key() {
  MapKey key;
  key.categories = {{"crashed", "crash", "#ff0000", true},
                    {"went left", "left", "#00ff00", false},
                    {"went right", "right", "#0000ff", false}};
  key.across = {{"delay", 0, "delay (ms)", "its delay"},
                {"offset", 2, "offset, or delay (ms)", "its offset (or delay)"}};
  key.up = {"lag", 1, "lag (ms)", "its lag", "early", "late", "BAND", "CELL", "no lag seen"};
  key.zero = {"even", "even", "even: no lag", "The dashed line is where there is no lag."};
  key.passing = "direction";
  key.unplaced = "had no delay";
  return key;
}

TrialMark odd_mark(std::uint64_t index, std::uint16_t category, std::optional<double> x,
                   std::optional<double> y, std::uint8_t across = 0) {
  TrialMark m;
  m.index = index;
  m.category = category;
  m.x = x;
  m.y = y;
  m.across = across;
  return m;
}

TEST(Page, TheKeyNamesAndColoursTheMap) {
  RunReport report;
  report.stress = true;
  report.key = odd_key();
  report.trials = {odd_mark(1, 0, 5, -2.5), odd_mark(2, 1, 7, 3.25),
                   odd_mark(3, 2, 9, std::nullopt), odd_mark(4, 1, std::nullopt, 1),
                   odd_mark(5, 2, 11, 0)};
  std::string page = render_page(report);
  for (const std::string_view want : {
           ".swatch.crash{background:#ff0000}.swatch.left{background:#00ff00}"
           ".swatch.right{background:#0000ff}\n",
           ".crash{fill:#ff0000}.left{fill:#00ff00}.right{fill:#0000ff}\n",
           "\n.mark.crash{stroke:#fff;stroke-width:1}\n",
           "\n.even{stroke:#1f2328;stroke-dasharray:5 3}\n",
           "placed by its delay across and by its lag, up and down. The dashed line is where "
           "there is no lag.</p>",
           "<span><span class=\"swatch crash\"></span>crashed: 1</span><span><span "
           "class=\"swatch left\"></span>went left: 2</span><span><span class=\"swatch "
           "right\"></span>went right: 2</span>",
           "<line class=\"even\"",
           "<title>even: no lag</title>",
           ">even</text>",
           ">delay (ms)</text>",
           ">lag (ms)</text>",
           ">BAND</text>",
           "<title>trial 1: delay 5 ms; lag 2.5 ms early; crashed</title>",
           "<title>trial 2: delay 7 ms; lag 3.2 ms late; went left</title>",
           "<title>trial 3: delay 9 ms; no lag seen; went right</title>",
           "<title>trial 5: delay 11 ms; lag 0.0 ms late; went right</title>",
           "1 trial had no delay and is not on the map.",
       }) {
    EXPECT_EQ(count(page, want), 1U) << want;
  }
  EXPECT_EQ(count(page, "<circle class=\"mark "), 4U);
  // The failure, listed first, is drawn over the passing kinds; those in
  // the key's order.
  EXPECT_LT(page.find("<circle class=\"mark left\""), page.find("<circle class=\"mark right\""));
  EXPECT_LT(page.rfind("<circle class=\"mark right\""), page.find("<circle class=\"mark crash\""));

  // One trial placed the second way: the map takes that way's wording,
  // which covers both.
  report.trials[1].across = 1;
  page = render_page(report);
  EXPECT_EQ(count(page, "placed by its offset (or delay) across"), 1U);
  EXPECT_EQ(count(page, ">offset, or delay (ms)</text>"), 1U);
  EXPECT_EQ(count(page, "<title>trial 2: offset 7.00 ms; lag 3.2 ms late; went left</title>"), 1U);
  EXPECT_EQ(count(page, "<title>trial 1: delay 5 ms;"), 1U);
}

TEST(Page, ACellNamesItsCategoriesAndTakesTheKeysWords) {
  RunReport report;
  report.stress = true;
  report.key = odd_key();
  for (std::uint64_t i = 0; i <= kMarksLimit; ++i) {
    report.trials.push_back(
        odd_mark(i, i % 2 == 0 ? 1 : 2, 50, i % 4 < 2 ? std::optional(1.0) : std::nullopt));
  }
  report.trials.push_back(odd_mark(kMarksLimit + 1, 0, 50, std::nullopt));
  const std::string page = render_page(report);
  EXPECT_EQ(count(page, "<circle"), 0U);
  EXPECT_EQ(count(page, "else of the more frequent direction; the darker"), 1U);
  // Both of the cell's passing kinds, and the failure that colours the
  // band's cell.
  EXPECT_EQ(count(page, ", lag 0.97 to 1.00 ms: 1001 trials, 501 left, 500 right</title>"), 1U);
  EXPECT_EQ(count(page, ", CELL: 1001 trials, 1 crash, 500 left, 500 right</title>"), 1U);
  EXPECT_EQ(count(page, "<rect class=\"cell left\""), 1U);
  EXPECT_EQ(count(page, "<rect class=\"cell crash\""), 1U);
}

// Whatever the filler gives as a class or colour, the style and the
// document stay the page's own: a class that is not one plain word, that
// the page uses or that an earlier category took is replaced, a colour that
// is not "#rgb" or "#rrggbb" turns grey, and every text is escaped.
TEST(Page, AKeyCannotRestyleOrBreakThePage) {
  struct ClassCase {
    std::string css_class;
    std::string colour;
    std::string_view drawn_class;
    std::string_view drawn_colour;
  };
  const ClassCase cases[] = {
      {"ok-1", "#AbC", "ok-1", "#AbC"},
      {"bar", "#123456", "category-2", "#123456"},
      {"Upper", "#12345", "category-3", "#8c959f"},
      {"two words", "red", "category-4", "#8c959f"},
      {"x}</style><script>", "#000;}body{display:none", "category-5", "#8c959f"},
      {"ok-1", "#fff", "category-6", "#fff"},
      {"verdict-ok", "#0000000", "category-7", "#8c959f"},
      {"lane-2", "", "category-8", "#8c959f"},
      {"", "#fff", "category-9", "#fff"},
      {"9lives", "#fff", "category-10", "#fff"},
  };
  RunReport report;
  report.stress = true;
  report.key.categories.push_back({"<b>first</b>", "first", "#000", true});
  for (const ClassCase& c : cases) {
    report.key.categories.push_back({"<i>kind</i>", c.css_class, c.colour, false});
  }
  report.key.zero = {"<u>zero</u>", "mark", "<u>line</u>", "<u>said</u>"};
  report.key.up.name = "<u>up</u>";
  for (std::uint16_t i = 0; i < report.key.categories.size(); ++i) {
    report.trials.push_back(odd_mark(i, i, i, i % 2 == 0 ? std::optional(-1.0) : std::nullopt));
  }
  report.trials.push_back(
      odd_mark(99, static_cast<std::uint16_t>(report.key.categories.size()), 1, 1));
  const std::string page = render_page(report);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string drawn(cases[i].drawn_class);
    EXPECT_EQ(count(page, "<circle class=\"mark " + drawn + "\""), 1U) << cases[i].css_class;
    EXPECT_EQ(count(page, "." + drawn + "{fill:" + std::string(cases[i].drawn_colour) + "}"), 1U)
        << cases[i].css_class;
  }
  EXPECT_EQ(count(page, "<line class=\"zero-line\""), 1U);
  EXPECT_EQ(count(page, ".zero-line{stroke:"), 1U);
  for (const std::string_view banned : {"<script", "<b>", "<i>", "<u>", "display:none"}) {
    EXPECT_EQ(count(page, banned), 0U) << banned;
  }
  EXPECT_EQ(count(page, "&lt;i&gt;kind&lt;/i&gt;"), 2 * std::size(cases));
  EXPECT_EQ(count(page, "&lt;u&gt;up&lt;/u&gt;"), 6U);
  // The trial of a category the key lacks is counted apart, not drawn.
  EXPECT_EQ(count(page, "<title>trial 99:"), 0U);
  EXPECT_EQ(count(page, "1 trial is of no kind the map knows and is not on it"), 1U);
  EXPECT_TRUE(text::is_valid_utf8(page));
}

TEST(Page, AHundredThousandTrialsStayWithinTwoMebibytes) {
  // About one trial in a hundred fails, each with its section: the first
  // fifty are shown, the rest counted.
  const RunReport report = td::stress_run(100000, 97);
  const std::size_t failures = report.sections.size();
  ASSERT_GT(failures, kSectionsShown);
  const std::string page = render_page(report);
  EXPECT_LE(page.size(), 2U * 1024 * 1024);
  EXPECT_EQ(count(page, "<circle class=\"mark"), 0U);
  EXPECT_GT(count(page, "<rect class=\"cell broken\""), 0U);
  EXPECT_GT(count(page, "<rect class=\"cell one-way\""), 0U);
  EXPECT_EQ(count(page, "<article class=\"case failed\""), kSectionsShown);
  EXPECT_EQ(count(page, std::to_string(failures - kSectionsShown) + " more failed trials"), 1U);
  EXPECT_EQ(count(page, "Failures (" + std::to_string(failures) + ")"), 1U);
}

TEST(Page, FailuresLeftOutByTheFillerAreCounted) {
  RunReport report = td::stress_run(200, 50);
  report.failures_left_out = 7;
  const std::string page = render_page(report);
  // Every 50th of 200 trials fails, which gives 4 sections. All are shown, so the remainder of the
  // 11 failures is exactly the 7 left out.
  EXPECT_EQ(count(page, "<article class=\"case failed\""), 4U);
  EXPECT_EQ(count(page, "Failures (11)"), 1U);
  EXPECT_EQ(count(page, "7 more failed trials are not shown"), 1U);
}

// A section shows each of its commands, in their order, with what it gives
// and its text escaped.
TEST(Page, AFailedTrialsCommandsInTheirOrderEachWithWhatItGives) {
  RunReport report = td::stress_run(10, 10);
  ASSERT_EQ(report.sections.size(), 1U);
  report.sections[0].reruns = {{"replay (exact schedule, 20 trials)", "A='x y' prog <1>"},
                               {"seed form: gives trial 1 the same seed", "prog --stress-seed 1"}};
  const std::string page = render_page(report);
  const std::size_t exact = page.find(
      "<p class=\"rerun\">replay (exact schedule, 20 trials): <code>A=&#39;x y&#39; prog "
      "&lt;1&gt;</code></p>");
  const std::size_t seed = page.find(
      "<p class=\"rerun\">seed form: gives trial 1 the same seed: <code>prog --stress-seed "
      "1</code></p>");
  ASSERT_NE(exact, std::string::npos) << page;
  ASSERT_NE(seed, std::string::npos) << page;
  EXPECT_LT(exact, seed);
}

TEST(Page, LanesOnOneAxisWithTheirTicks) {
  const std::string page = render_page(td::plain_run(true));
  const std::size_t worker = page.find("<g class=\"lane lane-0\" data-lane=\"worker\">");
  const std::size_t upload = page.find("<g class=\"lane lane-1\" data-lane=\"upload\">");
  const std::size_t check = page.find("<g class=\"lane lane-2\" data-lane=\"check\">");
  const std::size_t shutdown = page.find("<g class=\"lane lane-3\" data-lane=\"shutdown\">");
  ASSERT_NE(worker, std::string::npos);
  EXPECT_LT(worker, upload);
  EXPECT_LT(upload, check);
  EXPECT_LT(check, shutdown);
  EXPECT_NE(shutdown, std::string::npos);
  EXPECT_EQ(count(page, "<svg class=\"timeline\""), 1U);
  EXPECT_EQ(count(page, "<line class=\"tick\""), 1U);
  EXPECT_EQ(count(page, "beat at 540.0 ms"), 1U);
  // Shutdown had not ended when the case failed: its bar runs open to the
  // end.
  EXPECT_EQ(count(page, "<rect class=\"bar open\""), 1U);
  EXPECT_EQ(count(page, "shutdown: from 660.0 ms, not ended when the case ended"), 1U);
  EXPECT_EQ(count(page, "check: from 543.1 ms to 561.1 ms"), 1U);
  EXPECT_EQ(count(page, "check ran 3.1 ms after the first beat"), 1U);
  // The message, the captured output, and the failures table's group and row.
  EXPECT_EQ(count(page, "invariant broken"), 4U);
  EXPECT_EQ(count(page, "<p class=\"rerun\">replay: <code>sample_suite --exact"), 1U);
}

TEST(Page, APassingPlainRunShowsItsLanes) {
  const std::string page = render_page(td::plain_run(false));
  EXPECT_EQ(count(page, "<span class=\"verdict-ok\">ok</span>"), 1U);
  EXPECT_EQ(count(page, "Failures (0)"), 1U);
  EXPECT_EQ(count(page, "Passed (1)"), 1U);
  EXPECT_EQ(count(page, "<article class=\"case passed\""), 1U);
  EXPECT_EQ(count(page, "<g class=\"lane"), 4U);
  // The closing quote in the needle excludes "bar open", so this also shows that all four lanes
  // ended.
  EXPECT_EQ(count(page, "<rect class=\"bar\""), 4U);
  EXPECT_EQ(count(page, "id=\"map\""), 0U);
}

TEST(Page, ALaneThatNeverStartedSaysSo) {
  RunReport report = td::plain_run(true);
  Lane& check = report.sections[0].timeline.lanes[2];
  check.start.reset();
  check.end.reset();
  const std::string page = render_page(report);
  EXPECT_EQ(count(page, "did not run"), 1U);
  EXPECT_EQ(count(page, "<rect class=\"bar"), 3U);
}

TEST(Page, LongOutputShowsItsHeadAndTail) {
  RunReport report = td::plain_run(true);
  std::string& output = report.sections[0].output;
  output = "FIRST LINE\n";
  while (output.size() < 1024 * 1024) {
    output += "tool worker diagnostic\n";
  }
  output += "LAST LINE\n";
  const std::string page = render_page(report);
  EXPECT_LT(page.size(), 64U * 1024);
  EXPECT_EQ(count(page, "FIRST LINE"), 1U);
  EXPECT_EQ(count(page, "LAST LINE"), 1U);
  EXPECT_EQ(count(page, "bytes in the middle are left out."), 1U);
  EXPECT_EQ(count(page, "captured output (" + std::to_string(output.size()) + " bytes)"), 1U);
}

TEST(Page, HeaderTellsTheVerdictAndHowToRunAgain) {
  struct VerdictCase {
    Verdict verdict;
    std::string_view shown;
  };
  for (const VerdictCase& c :
       {VerdictCase{Verdict::ok, "<span class=\"verdict-ok\">ok</span>"},
        VerdictCase{Verdict::failed, "verdict-failed\">FAILED</span>"},
        VerdictCase{Verdict::interrupted, "verdict-interrupted\">INTERRUPTED</span>"},
        VerdictCase{Verdict::running, "verdict-running\">RUNNING</span>"}}) {
    RunReport report = td::stress_run(10, 0);
    report.header.verdict = c.verdict;
    const std::string page = render_page(report);
    EXPECT_EQ(count(page, c.shown), 1U) << c.shown;
  }
  const std::string page = render_page(td::stress_run(10, 5));
  for (const std::string_view fact :
       {"<th>program</th><td>sample_suite</td>", "<th>product</th><td>/opt/sample/bin/tool</td>",
        "<th>platform</th><td>Linux x86_64</td>", "<th>stress seed</th><td>42</td>",
        "<th>counts</th><td>8 trials passed, 2 failed; 0 ignored, 0 filtered out</td>",
        "<th>elapsed</th><td>12.35 s</td>", "<th>trials per minute</th><td>190.3</td>",
        "<code>sample_suite -Z unstable-options --stress-count 3 --stress-seed 42</code>"}) {
    EXPECT_EQ(count(page, fact), 1U) << fact;
  }
}

// The ids in the order the page gives them, of `pattern`'s first group.
std::vector<std::uint64_t> ids_of(const std::string& page, const std::string& pattern) {
  std::vector<std::uint64_t> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoull((*it)[1].str()));
  }
  return out;
}

std::size_t matches(const std::string& page, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(page.begin(), page.end(), re), std::sregex_iterator()));
}

// `page` from the first `from` on, up to the next `to`.
std::string part(const std::string& page, std::string_view from, std::string_view to) {
  const std::size_t start = page.find(from);
  if (start == std::string::npos) {
    return {};
  }
  return page.substr(start, page.find(to, start) - start);
}

// Every failure has a row, also the many past the sections drawn in full:
// groups by the message's first line in the order of their first trial, each
// group's rows by trial; a row links to its section and its mark, the
// section and the mark link back.
TEST(Page, EveryFailureHasARowGroupedByMessageSortedByTrialAndLinkedBothWays) {
  RunReport report = td::stress_run(1500, 7);
  const std::size_t failures = report.failure_rows.size();
  ASSERT_GT(failures, kSectionsShown);
  std::reverse(report.failure_rows.begin(), report.failure_rows.end());
  std::map<std::string, std::vector<std::uint64_t>> by_message;
  for (const FailureRow& row : report.failure_rows) {
    by_message[row.message.substr(0, row.message.find('\n'))].push_back(row.id);
  }
  ASSERT_EQ(by_message.size(), 2U);
  const std::string page = render_page(report);
  const std::string table = part(page, "<table class=\"failures\">", "</table>");
  const std::vector<std::uint64_t> shown = ids_of(table, "<tr id=\"failure-(\\d+)\">");
  ASSERT_EQ(shown.size(), failures);
  // The group of trial 7 (the first failure) first, then the other.
  const std::string first_group = "invariant broken: first=1 second=1";
  const std::vector<std::uint64_t>& first = by_message[first_group];
  const std::vector<std::uint64_t>& second = by_message["tool crashed"];
  std::vector<std::uint64_t> want(first.rbegin(), first.rend());
  want.insert(want.end(), second.rbegin(), second.rend());
  EXPECT_EQ(shown, want);
  EXPECT_EQ(count(table, first_group + " &mdash; " + std::to_string(first.size()) + " trials"), 1U);
  EXPECT_EQ(count(table, "tool crashed &mdash; " + std::to_string(second.size()) + " trials"), 1U);
  // The first line only: the rest is in the section.
  EXPECT_EQ(count(table, "signal 11"), 0U);

  const std::vector<std::uint64_t> sections =
      ids_of(page, "<article class=\"case failed\" id=\"trial-(\\d+)\">");
  ASSERT_EQ(sections.size(), kSectionsShown);
  for (const std::uint64_t id : want) {
    const std::string n = std::to_string(id);
    const bool in_full = std::find(sections.begin(), sections.end(), id) != sections.end();
    const std::string row = part(table, "<tr id=\"failure-" + n + "\">", "</tr>");
    EXPECT_EQ(count(row, "<a href=\"#trial-" + n + "\">trial " + n + "</a>"), in_full ? 1U : 0U)
        << n;
    EXPECT_EQ(count(page, "<a class=\"back\" href=\"#failure-" + n + "\">"), in_full ? 1U : 0U)
        << n;
    EXPECT_EQ(count(row, "<a href=\"#mark-" + n + "\">"), 1U) << n;
    EXPECT_EQ(count(page, " id=\"mark-" + n + "\""), 1U) << n;
    EXPECT_EQ(count(page, "<a href=\"#failure-" + n + "\"><circle class=\"mark "), 1U) << n;
  }
  EXPECT_EQ(count(page, std::to_string(failures - kSectionsShown) +
                            " more failed trials are not shown in full here"),
            1U);
}

// A gathered map has no mark of its own to link to; the rows are all there.
TEST(Page, AGatheredMapsFailuresKeepTheirRowsWithoutMarks) {
  const RunReport report = td::stress_run(5000, 101);
  const std::string page = render_page(report);
  EXPECT_EQ(ids_of(page, "<tr id=\"failure-(\\d+)\">").size(), report.failure_rows.size());
  EXPECT_EQ(count(page, "id=\"mark-"), 0U);
  EXPECT_EQ(count(page, "href=\"#mark-"), 0U);
}

// The zoom draws the held trials only, within its span, with its line, the
// table, and the statement of what the run rules out only when there is one.
TEST(Page, TheZoomDrawsTheHeldTrialsItsLineAndTableAndAStatementOnlyWhenGiven) {
  RunReport report = td::zoomed_run("rules out: a window of 3.2 us or more (95%)");
  report.key.across[1].shape = Shape::diamond;
  report.key.across[1].marks = "held: at its offset";
  report.key.across[0].marks = "not held";
  std::size_t held = 0;
  std::size_t within = 0;
  for (const TrialMark& trial : report.trials) {
    if (trial.zoom) {
      ++held;
      within += *trial.zoom >= -1.5 && *trial.zoom <= 4.5 ? 1 : 0;
    }
  }
  report.trials[0].zoom = 40.0;  // beyond the span: counted, not drawn
  const std::string page = render_page(report);
  const std::string zoom = part(page, "<section id=\"zoom\">", "</section>");
  ASSERT_FALSE(zoom.empty());
  EXPECT_EQ(count(zoom, "<h2>Held trials around the line</h2>"), 1U);
  EXPECT_EQ(count(zoom, "class=\"mark "), within - 1);
  EXPECT_EQ(count(zoom, "1 trial lies beyond the panel's span."), 1U);
  EXPECT_EQ(count(zoom, "<line class=\"zoom-line\""), 1U);
  EXPECT_EQ(count(zoom, "<title>turn at +1.5 ms</title>"), 1U);
  EXPECT_EQ(count(zoom, ">offset after the upload (ms)</text>"), 1U);
  // The run's resolution: offsets to the thousandth, named against the
  // filler's reference.
  EXPECT_GT(matches(zoom, "<title>trial \\d+: -?\\d+\\.\\d{3} ms after the upload; "), 0U);
  EXPECT_EQ(count(zoom, "<th>offset (ms)</th><th>one way</th><th>other way</th><th>failed</th>"),
            1U);
  EXPECT_EQ(count(zoom, "<tr><td>-1.5 to +1.5</td><td>60</td><td>0</td><td>2</td></tr>"), 1U);
  EXPECT_EQ(count(zoom, "<p class=\"assurance\">rules out: a window of 3.2 us or more (95%)</p>"),
            1U);
  // On the map the held trials are diamonds, the others circles, and the
  // line is drawn across the held trials' way.
  const std::string map = part(page, "<section id=\"map\">", "</section>");
  EXPECT_EQ(count(map, "<path class=\"mark "), held);
  EXPECT_EQ(count(map, "<circle class=\"mark "), report.trials.size() - held);
  EXPECT_EQ(count(map, "&#9670; held: at its offset"), 1U);
  EXPECT_EQ(count(map, "&#9679; not held"), 1U);
  EXPECT_EQ(count(map, "<line class=\"map-line\""), 1U);

  report.zoom->assurance.reset();
  EXPECT_EQ(count(render_page(report), "assurance\">"), 0U);
  // Without a held trial, the line has no way across to be drawn on.
  for (TrialMark& trial : report.trials) {
    trial.across = 0;
  }
  EXPECT_EQ(count(render_page(report), "<line class=\"map-line\""), 0U);
}

// A page that was never replaced says so instead of counting no failures.
TEST(Page, APageOfARunThatDidNotFinishDoesNotReadAsClean) {
  RunReport running;
  running.stress = true;
  running.key = td::sample_key();
  const std::string page = render_page(running);
  EXPECT_EQ(count(page, "Failures (0)"), 0U);
  EXPECT_EQ(count(page, "None."), 0U);
  EXPECT_EQ(count(page, "<h2>Failures: not known</h2>"), 1U);
  EXPECT_EQ(count(page, "the run was killed or is still running"), 1U);
  EXPECT_EQ(count(page, "By then 0 trials had ended, 0 of them failed."), 1U);
  RunReport finished = td::stress_run(10, 0);
  const std::string clean = render_page(finished);
  EXPECT_EQ(count(clean, "Failures (0)"), 1U);
  EXPECT_EQ(count(clean, "<p>None.</p>"), 1U);
}

TEST(Page, TheHeaderGivesTheRunsContextWithRightPlurals) {
  RunReport report = td::stress_run(1, 0);
  Header& h = report.header;
  h.build = "v0.3-12-gabc1234";
  h.started = "2027-01-01 08:30:00 UTC";
  h.platform = "Windows x86_64";
  h.wine = "9.0";
  h.environment = {{"DROVEL_STANDIN_FAULTS", "claim-gap=5"}, {"RACE_TEST_THREADS", "4"}};
  h.parallelism = 4;
  const std::string page = render_page(report);
  for (const std::string_view fact :
       {"<th>build</th><td>v0.3-12-gabc1234</td>",
        "<th>started</th><td>2027-01-01 08:30:00 UTC</td>",
        "<th>platform</th><td>Windows x86_64, under Wine 9.0</td>",
        "<th>variables in force</th><td><code>DROVEL_STANDIN_FAULTS=claim-gap=5 "
        "RACE_TEST_THREADS=4</code></td>",
        "<th>at once</th><td>4 trials</td>",
        "<th>counts</th><td>1 trial passed, 0 failed; 0 ignored, 0 filtered out</td>"}) {
    EXPECT_EQ(count(page, fact), 1U) << fact;
  }
  h.environment.clear();
  h.wine.reset();
  h.parallelism = 1;
  const std::string plain = render_page(report);
  EXPECT_EQ(count(plain, "<th>variables in force</th><td>none of those that shape the run</td>"),
            1U);
  EXPECT_EQ(count(plain, "<th>platform</th><td>Windows x86_64</td>"), 1U);
  EXPECT_EQ(count(plain, "<th>at once</th><td>1 trial</td>"), 1U);
  EXPECT_EQ(count(render_page(td::plain_run(false)), "<td>1 case passed, 0 failed"), 1U);
}

// Drawings take the window's width (a narrow window scales them rather than
// scrolling), and a failure's captured output starts folded.
TEST(Page, DrawingsScaleToTheWindowAndOutputStartsFolded) {
  for (const RunReport& report :
       {td::plain_run(true), td::stress_run(300, 11), td::zoomed_run(std::nullopt)}) {
    const std::string page = render_page(report);
    const std::size_t drawings = count(page, "<svg ");
    EXPECT_GT(drawings, 0U);
    EXPECT_EQ(count(page, "<svg class=\""), drawings);
    EXPECT_EQ(matches(page,
                      "<svg class=\"[a-z]+\" xmlns=\"http://www.w3.org/2000/svg\" "
                      "width=\"100%\" viewBox=\"0 0 900(\\.0)? [0-9.]+\""),
              drawings);
    EXPECT_EQ(count(page, "<details open"), 0U);
    EXPECT_GT(count(page, "<details><summary>captured output"), 0U);
  }
}

}  // namespace
}  // namespace html_report
