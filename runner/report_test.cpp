// The reporters, fed with events directly: line forms with one and with
// several worker threads, the sections, terse wrapping, the machine formats,
// the listing and the stream's write errors.
#include "runner/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "platform/path.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

TestResult pass() { return TestResult::success(); }

TestDescriptor make(const char* name) {
  return TestDescriptor{name,  false, nullptr, "runner/report_test.cpp", 3, 4, 3, 9, {},
                        false, false, TestKind::unit, pass};
}

CaseOutcome outcome(CaseOutcome::Status status, std::string output = "") {
  CaseOutcome out;
  out.status = status;
  out.output = std::move(output);
  out.duration = 1600us;
  return out;
}

struct Collected {
  std::string text;
  ReportStream stream{[this](std::string_view piece) {
    text += piece;
    return platform::ok_status();
  }};
};

TEST(PrettyReport, OneThreadWritesThePrefixWhenTheCaseStarts) {
  Collected out;
  ReportConfig config;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  reporter->run_started(1, std::nullopt);
  reporter->case_started(a);
  EXPECT_EQ(out.text, "\nrunning 1 test\ntest alpha ... ");
  reporter->case_finished(a, outcome(CaseOutcome::Status::ok));
  EXPECT_EQ(out.text, "\nrunning 1 test\ntest alpha ... ok\n");
}

TEST(PrettyReport, SeveralThreadsWriteTheWholeLineAtTheEnd) {
  Collected out;
  ReportConfig config;
  config.single_thread = false;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  const TestDescriptor b = make("beta");
  reporter->run_started(2, std::nullopt);
  reporter->case_started(a);
  reporter->case_started(b);
  EXPECT_EQ(out.text, "\nrunning 2 tests\n");
  reporter->case_slow(a, 60);
  reporter->case_finished(b, outcome(CaseOutcome::Status::failed, "oops\n"));
  reporter->case_finished(a, outcome(CaseOutcome::Status::ok));
  RunTotals totals;
  totals.passed = 1;
  totals.failed = 1;
  totals.filtered_out = 3;
  totals.duration = 1234ms;
  reporter->run_finished(totals);
  EXPECT_EQ(out.text,
            "\nrunning 2 tests\n"
            "test alpha has been running for over 60 seconds\n"
            "test beta ... FAILED\n"
            "test alpha ... ok\n"
            "\nfailures:\n"
            "\n---- beta stdout ----\noops\n\n"
            "\nfailures:\n    beta\n"
            "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
            "finished in 1.23s\n\n");
}

TEST(PrettyReport, SectionsListNamesSortedAndSkipEmptyOutput) {
  Collected out;
  ReportConfig config;
  config.show_output = true;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor z = make("zed");
  const TestDescriptor m = make("mid");
  const TestDescriptor q = make("quiet");
  reporter->run_started(3, 99);
  for (const TestDescriptor* t : {&z, &m, &q}) {
    reporter->case_started(*t);
    reporter->case_finished(*t, outcome(CaseOutcome::Status::ok, t == &q ? "" : "said \xFF\n"));
  }
  RunTotals totals;
  totals.passed = 3;
  reporter->run_finished(totals);
  EXPECT_EQ(out.text,
            "\nrunning 3 tests, shuffle seed: 99\n"
            "test zed ... ok\ntest mid ... ok\ntest quiet ... ok\n"
            "\nsuccesses:\n"
            "\n---- zed stdout ----\nsaid \xEF\xBF\xBD\n\n"
            "---- mid stdout ----\nsaid \xEF\xBF\xBD\n\n"
            "\nsuccesses:\n    mid\n    quiet\n    zed\n"
            "\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(PrettyReport, ModeWordsIgnoredMessageColoursAndTimes) {
  Collected out;
  ReportConfig config;
  config.colour = true;
  config.report_time = true;
  config.time_limits[0] = {1, 2};
  auto reporter = make_reporter(config, out.stream);
  TestDescriptor compile_fail = make("cf");
  compile_fail.expect_build_failure = true;
  TestDescriptor compile = make("co");
  compile.build_only = true;
  TestDescriptor skipped = make("sk");
  skipped.ignore = true;
  skipped.ignore_message = "later";
  reporter->case_started(compile_fail);
  reporter->case_finished(compile_fail, outcome(CaseOutcome::Status::ok));
  reporter->case_started(compile);
  reporter->case_finished(compile, outcome(CaseOutcome::Status::failed));
  reporter->case_started(skipped);
  reporter->case_finished(skipped, outcome(CaseOutcome::Status::ignored));
  EXPECT_EQ(out.text,
            "test cf - compile fail ... \x1b[32mok\x1b[0m \x1b[33m<0.002s>\x1b[0m\n"
            "test co - compile ... \x1b[31mFAILED\x1b[0m \x1b[33m<0.002s>\x1b[0m\n"
            "test sk ... \x1b[33mignored, later\x1b[0m\n");
}

TEST(TerseReport, OneCharacterPerCaseWrappedWithProgress) {
  Collected out;
  ReportConfig config;
  config.format = Format::terse;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor t = make("t");
  reporter->run_started(90, std::nullopt);
  for (int i = 0; i < 90; ++i) {
    reporter->case_started(t);
    reporter->case_finished(t, outcome(i == 5 ? CaseOutcome::Status::ignored
                                              : CaseOutcome::Status::ok));
  }
  RunTotals totals;
  totals.passed = 89;
  totals.ignored = 1;
  reporter->run_finished(totals);
  const std::string first_line = "....." + std::string("i") + std::string(82, '.') + " 88/90\n";
  EXPECT_EQ(out.text.substr(0, 17), "\nrunning 90 tests");
  EXPECT_EQ(out.text.substr(17, 1 + first_line.size() + 3), "\n" + first_line + "..\n");
}

TEST(JsonReport, OneObjectPerEventWrittenAtTheEnd) {
  Collected out;
  ReportConfig config;
  config.format = Format::json;
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("alpha");
  TestDescriptor b = make("beta");
  b.ignore = true;
  b.ignore_message = "not now";
  reporter->run_started(2, std::nullopt);
  reporter->case_started(a);
  reporter->case_finished(a, outcome(CaseOutcome::Status::failed, "bad \xC3 byte\n"));
  reporter->case_started(b);
  reporter->case_finished(b, outcome(CaseOutcome::Status::ignored));
  EXPECT_EQ(out.text, "");
  RunTotals totals;
  totals.failed = 1;
  totals.ignored = 1;
  reporter->run_finished(totals);

  std::vector<nlohmann::json> events;
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 6U) << out.text;
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[0]["test_count"], 2);
  EXPECT_EQ(events[2]["name"], "alpha");
  EXPECT_EQ(events[2]["event"], "failed");
  EXPECT_EQ(events[2]["stdout"], "bad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(events[4]["event"], "ignored");
  EXPECT_EQ(events[4]["message"], "not now");
  EXPECT_EQ(events[5]["type"], "suite");
  EXPECT_EQ(events[5]["event"], "failed");
  EXPECT_EQ(events[5]["failed"], 1);
  EXPECT_EQ(events[5]["ignored"], 1);
}

TEST(JunitReport, CountsAndEscapedFailure) {
  Collected out;
  ReportConfig config;
  config.format = Format::junit;
  config.program = "prog";
  auto reporter = make_reporter(config, out.stream);
  const TestDescriptor a = make("a<b");
  const TestDescriptor c = make("c");
  CaseOutcome failed = outcome(CaseOutcome::Status::failed, "x & \"y\"\x01\n");
  failed.message = "broke <here>";
  reporter->case_finished(a, failed);
  reporter->case_finished(c, outcome(CaseOutcome::Status::ignored));
  RunTotals totals;
  reporter->run_finished(totals);
  const std::string& xml = out.text;
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", 0), 0U);
  EXPECT_NE(xml.find("<testsuite name=\"prog\" tests=\"2\" failures=\"1\" errors=\"0\" "
                     "skipped=\"1\" time=\"0.000\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<testcase classname=\"prog\" name=\"a&lt;b\" time=\"0.002\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<failure type=\"failure\" message=\"broke &lt;here&gt;\">x &amp; "
                     "&quot;y&quot;\xEF\xBF\xBD\n</failure>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped/>"), std::string::npos) << xml;
  const std::string tail = "  </testsuite>\n</testsuites>\n";
  ASSERT_GE(xml.size(), tail.size());
  EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
}

TEST(ListText, PrettyTerseAndJson) {
  const TestDescriptor a = make("alpha");
  const TestDescriptor b = make("beta");
  const std::vector<const TestDescriptor*> both = {&a, &b};
  const std::vector<const TestDescriptor*> one = {&a};
  EXPECT_EQ(list_text(both, Format::pretty), "alpha: test\nbeta: test\n\n2 tests, 0 benchmarks\n");
  EXPECT_EQ(list_text(one, Format::pretty), "alpha: test\n\n1 test, 0 benchmarks\n");
  EXPECT_EQ(list_text({}, Format::pretty), "0 tests, 0 benchmarks\n");
  EXPECT_EQ(list_text(both, Format::terse), "alpha: test\nbeta: test\n");

  std::istringstream lines(list_text(one, Format::json));
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 3U);
  const auto& test = events[1];
  EXPECT_EQ(test["name"], "alpha");
  EXPECT_EQ(test["source_path"],
            "runner" + std::string(1, platform::kPathSeparator) + "report_test.cpp");
  EXPECT_EQ(test["start_line"], 3);
  EXPECT_EQ(test["start_col"], 4);
  EXPECT_EQ(test["end_line"], 3);
  EXPECT_EQ(test["end_col"], 9);
  EXPECT_EQ(events[2]["tests"], 1);
}

TEST(ReportStream, KeepsTheFirstErrorAndWritesNothingAfterIt) {
  std::string written;
  int calls = 0;
  ReportStream stream([&](std::string_view piece) -> platform::Status {
    ++calls;
    if (calls == 2) {
      return platform::Error::custom(platform::ErrorKind::BrokenPipe, "reader went away");
    }
    written += piece;
    return platform::ok_status();
  });
  stream.write("one ");
  stream.write("two ");
  stream.write("three");
  ASSERT_TRUE(stream.error().has_value());
  EXPECT_EQ(stream.error()->kind(), platform::ErrorKind::BrokenPipe);
  EXPECT_EQ(written, "one ");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace runner
