#include "html_report/page.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "html_report/layout.h"
#include "html_report/testdata/fixtures.h"
#include "text/utf8.h"

namespace html_report {
namespace {

namespace td = testdata;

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
  EXPECT_GT(count(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 10U);
  EXPECT_GT(count(page, "&quot;quoted&quot; &#39;single&#39; &amp;amp;"), 10U);
  EXPECT_TRUE(text::is_valid_utf8(page));
  EXPECT_GT(count(page, "\xEF\xBF\xBD"), 10U);
  EXPECT_EQ(page.find('\0'), std::string::npos);
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_EQ(page.find('\x1B'), std::string::npos);
}

// Nothing that a browser would fetch or run: no script, no external style,
// image or frame, no link anywhere; the only URL is SVG's namespace name.
TEST(Page, NeedsNothingFromElsewhere) {
  for (const RunReport& report :
       {td::plain_run(false), td::plain_run(true), td::stress_run(300, 11),
        td::stress_run(5000, 101), td::nasty_run()}) {
    const std::string page = render_page(report);
    for (const std::string_view banned : {"<script", "<link", "<img", "<iframe", "<object",
                                          "<embed", " src=", " href=", "url(", "@import"}) {
      EXPECT_EQ(count(page, banned), 0U) << banned;
    }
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
  EXPECT_EQ(count(page, "1 trials had no delay"), 1U);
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
           "1 trials had no delay and are not on the map.",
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
  EXPECT_EQ(count(page, "1 trials are of no kind the map knows"), 1U);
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
  EXPECT_EQ(count(page, "invariant broken"), 2U);
  EXPECT_EQ(count(page, "<p class=\"rerun\">replay: <code>sample_suite --exact"), 1U);
}

TEST(Page, APassingPlainRunShowsItsLanes) {
  const std::string page = render_page(td::plain_run(false));
  EXPECT_EQ(count(page, "<span class=\"verdict-ok\">ok</span>"), 1U);
  EXPECT_EQ(count(page, "Failures (0)"), 1U);
  EXPECT_EQ(count(page, "Passed (1)"), 1U);
  EXPECT_EQ(count(page, "<article class=\"case passed\""), 1U);
  EXPECT_EQ(count(page, "<g class=\"lane"), 4U);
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

}  // namespace
}  // namespace html_report
