#include "html_report/page.h"

#include <gtest/gtest.h>

#include <cstddef>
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
  EXPECT_EQ(count(page, "<circle class=\"mark listener\""), by[0]);
  EXPECT_EQ(count(page, "<circle class=\"mark hook-check\""), by[1]);
  EXPECT_EQ(count(page, "<circle class=\"mark violation\""), by[2]);
  EXPECT_EQ(count(page, "<circle class=\"mark other-failure\""), by[3]);
  EXPECT_EQ(count(page, "<rect class=\"cell"), 0U);
  EXPECT_EQ(count(page, "<line class=\"crossover\""), 1U);
  EXPECT_EQ(count(page, "1 trials had neither a schedule nor a pause"), 1U);
  // Failures are drawn last, on top of the passing trials.
  EXPECT_LT(page.rfind("<circle class=\"mark listener\""),
            page.find("<circle class=\"mark violation\""));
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
  EXPECT_GT(count(page, "<rect class=\"cell violation\""), 0U);
  EXPECT_GT(count(page, "<rect class=\"cell listener\""), 0U);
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

TEST(Page, LanesOnOneAxisWithTheSightings) {
  const std::string page = render_page(td::plain_run(true));
  const std::size_t listener = page.find("<g class=\"lane lane-0\" data-lane=\"listener\">");
  const std::size_t send = page.find("<g class=\"lane lane-1\" data-lane=\"send\">");
  const std::size_t hook = page.find("<g class=\"lane lane-2\" data-lane=\"hook check\">");
  const std::size_t stop = page.find("<g class=\"lane lane-3\" data-lane=\"stop\">");
  ASSERT_NE(listener, std::string::npos);
  EXPECT_LT(listener, send);
  EXPECT_LT(send, hook);
  EXPECT_LT(hook, stop);
  EXPECT_NE(stop, std::string::npos);
  EXPECT_EQ(count(page, "<svg class=\"timeline\""), 1U);
  EXPECT_EQ(count(page, "<line class=\"tick\""), 1U);
  EXPECT_EQ(count(page, "marker printed at 540.0 ms"), 1U);
  // Stop had not ended when the case failed: its bar runs open to the end.
  EXPECT_EQ(count(page, "<rect class=\"bar open\""), 1U);
  EXPECT_EQ(count(page, "stop: from 660.0 ms, not ended when the case ended"), 1U);
  EXPECT_EQ(count(page, "hook check: from 543.1 ms to 561.1 ms"), 1U);
  EXPECT_EQ(count(page, "hook check started 3.1 ms after the listener printed the marker"), 1U);
  EXPECT_EQ(count(page, "exactly-once invariant violated"), 2U);
  EXPECT_EQ(count(page, "<p class=\"rerun\">replay: <code>stream_hook_race --exact"), 1U);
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
  Lane& hook = report.sections[0].timeline.lanes[2];
  hook.start.reset();
  hook.end.reset();
  const std::string page = render_page(report);
  EXPECT_EQ(count(page, "did not run"), 1U);
  EXPECT_EQ(count(page, "<rect class=\"bar"), 3U);
}

TEST(Page, LongOutputShowsItsHeadAndTail) {
  RunReport report = td::plain_run(true);
  std::string& output = report.sections[0].output;
  output = "FIRST LINE\n";
  while (output.size() < 1024 * 1024) {
    output += "drovel listener diagnostic\n";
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
       {"<th>program</th><td>stream_hook_race</td>",
        "<th>product</th><td>/opt/drovel/bin/drovel</td>", "<th>platform</th><td>Linux x86_64</td>",
        "<th>stress seed</th><td>42</td>",
        "<th>counts</th><td>8 trials passed, 2 failed; 0 ignored, 0 filtered out</td>",
        "<th>elapsed</th><td>12.35 s</td>", "<th>trials per minute</th><td>190.3</td>",
        "<code>stream_hook_race -Z unstable-options --stress-count 3 --stress-seed 42</code>"}) {
    EXPECT_EQ(count(page, fact), 1U) << fact;
  }
}

}  // namespace
}  // namespace html_report
