// A test program that exercises every path of the runner: passing and
// ignored cases, each kind of failed check, expected failures, captured
// output, a failing thread started by a case, mode words and a slow case.
// Its reports are compared with golden files (runner/golden/).
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error.h"
#include "runner/check.h"
#include "runner/runtime.h"
#include "runner/test.h"

namespace {

using runner::ExpectedFailure;
using runner::TestDescriptor;
using runner::TestKind;
using runner::TestResult;

// Defines a case body `name` and records the line its name is on; the name
// starts in column 11, just after "DEMO_CASE(".
#define DEMO_CASE(name)                                      \
  constexpr std::uint64_t name##_line = __LINE__; /* NOLINT */ \
  void name()

DEMO_CASE(adds_numbers) { runner::assert_eq(2 + 2, 4); }

DEMO_CASE(assert_eq_with_message) { runner::assert_eq(1 + 1, 3, "the sum is off"); }

// The sides differ in type, a std::string and a char array, but each reaches a text overload of
// debug_repr, so the message shows both quoted.
DEMO_CASE(assert_eq_without_message) { runner::assert_eq(std::string("left"), "right"); }

DEMO_CASE(expect_present_fails) {
  (void)runner::expect_present(std::optional<int>{}, "session id missing");
}

DEMO_CASE(expect_ok_fails) {
  platform::Result<int> result = platform::Error::custom(platform::ErrorKind::NotFound, "no record");
  (void)runner::expect_ok(std::move(result), "info.json missing");
}

// unwrap_ok hands over to expect_ok with kUnwrapText, so the error's rendering follows that fixed
// text after ": ".
DEMO_CASE(unwrap_ok_fails) {
  platform::Result<int> result =
      platform::Error::custom(platform::ErrorKind::PermissionDenied, "locked");
  (void)runner::unwrap_ok(std::move(result));
}

// Nothing in the case catches this; the catch-all in run_case does, and the text from
// report_escaped_exception becomes the failure message.
DEMO_CASE(throws_exception) { throw std::runtime_error("boom"); }

DEMO_CASE(prints_output) {
  runner::print_out("hello from the case\n");
  runner::print_err("and from its error stream\n");
}

DEMO_CASE(prints_invalid_utf8_then_fails) {
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that the space does not
  // continue. That space also ends the hex escape, which would otherwise take in the "e" of "end".
  runner::print_out("bytes \xFF\xC3 end\n");
  runner::fail("printed bad bytes");
}

DEMO_CASE(unnamed_thread_fails) {
  // The failure happens on the worker's own thread, outside the try block of run_case, so it does
  // not fail this case by itself. The case passes if join() compares equal to false.
  runner::JoinHandle worker = runner::spawn([] { runner::fail("worker gave up"); });
  runner::assert_eq(worker.join(), false, "the worker thread failed");
}

DEMO_CASE(should_fail_any) { runner::fail("anything at all"); }

DEMO_CASE(should_fail_containing_match) { runner::fail("token missing from the output"); }

DEMO_CASE(should_fail_containing_mismatch) { runner::fail("the listener crashed"); }

// judge() turns this normal return into a failure whose message holds the source path, line and
// column, so moving the case to another line changes its report.
DEMO_CASE(should_fail_but_passes) {}

DEMO_CASE(compile_fail_example) {}

DEMO_CASE(build_only_example) {}

// The body fails on purpose: a run that should skip the case but enters it shows a failed case
// instead of an ignored one.
DEMO_CASE(ignored_plain) { runner::fail("an ignored case ran"); }

DEMO_CASE(ignored_with_reason) { runner::fail("an ignored case ran"); }

// Longer than the runner's slow-case limit, to show its warning when run with
// more than one worker thread: `--ignored slow_case --test-threads 2`.
DEMO_CASE(slow_case) { std::this_thread::sleep_for(std::chrono::seconds(62)); }

// Returns its failure instead of raising it, so judge() adds the text to the output as a note. The
// line constant below counts back by one and must stay directly under this function.
TestResult returns_failure_text() { return TestResult::failed("the function said no"); }
constexpr std::uint64_t returns_failure_text_line = __LINE__ - 1;

constexpr const char* kSource = "runner/demo/demo_tests.cpp";

// The end column is the start column plus the name's length: "adds_numbers" has 12 characters, so
// it runs from column 11 to 23.
constexpr TestDescriptor make(const char* name, std::uint64_t line, runner::TestFunction fn,
                              std::uint64_t column = 11) {
  // The values are matched by position, so their order must follow the member order of
  // TestDescriptor.
  return TestDescriptor{name,
                        false,
                        nullptr,
                        kSource,
                        line,
                        column,
                        line,
                        column + std::char_traits<char>::length(name),
                        {},
                        false,
                        false,
                        TestKind::unit,
                        fn};
}

// Works on its own copy of the descriptor, so it can wrap make() in a constant expression. The
// text matters only for Kind::containing; judge() reads a null one as empty.
constexpr TestDescriptor expecting(TestDescriptor d, ExpectedFailure::Kind kind,
                                   const char* text = nullptr) {
  d.expected_failure = ExpectedFailure{kind, text};
  return d;
}

constexpr TestDescriptor ignored(TestDescriptor d, const char* message = nullptr) {
  d.ignore = true;
  d.ignore_message = message;
  return d;
}

// Needs the bare name of a DEMO_CASE, since it is turned into a string, joined to "_line" and used
// as the template argument of run_body.
#define DEMO_ENTRY(name) make(#name, name##_line, runner::run_body<name>)

constexpr TestDescriptor kAddsNumbers = DEMO_ENTRY(adds_numbers);
constexpr TestDescriptor kAssertEqWithMessage = DEMO_ENTRY(assert_eq_with_message);
constexpr TestDescriptor kAssertEqWithoutMessage = DEMO_ENTRY(assert_eq_without_message);
constexpr TestDescriptor kExpectPresent = DEMO_ENTRY(expect_present_fails);
constexpr TestDescriptor kExpectOk = DEMO_ENTRY(expect_ok_fails);
constexpr TestDescriptor kUnwrapOk = DEMO_ENTRY(unwrap_ok_fails);
constexpr TestDescriptor kThrows = DEMO_ENTRY(throws_exception);
constexpr TestDescriptor kPrints = DEMO_ENTRY(prints_output);
constexpr TestDescriptor kInvalidUtf8 = DEMO_ENTRY(prints_invalid_utf8_then_fails);
constexpr TestDescriptor kUnnamedThread = DEMO_ENTRY(unnamed_thread_fails);
constexpr TestDescriptor kShouldFailAny =
    expecting(DEMO_ENTRY(should_fail_any), ExpectedFailure::Kind::any);
// Passes: the failure message "token missing from the output" contains "token missing".
constexpr TestDescriptor kShouldFailMatch = expecting(
    DEMO_ENTRY(should_fail_containing_match), ExpectedFailure::Kind::containing, "token missing");
// Reported as failed although the body fails as expected, because "the listener crashed" lacks the
// wanted text; the report quotes both.
constexpr TestDescriptor kShouldFailMismatch =
    expecting(DEMO_ENTRY(should_fail_containing_mismatch), ExpectedFailure::Kind::containing,
              "token missing");
constexpr TestDescriptor kShouldFailPasses =
    expecting(DEMO_ENTRY(should_fail_but_passes), ExpectedFailure::Kind::any);
constexpr TestDescriptor kIgnoredPlain = ignored(DEMO_ENTRY(ignored_plain));
constexpr TestDescriptor kIgnoredReason =
    ignored(DEMO_ENTRY(ignored_with_reason), "needs a real product");
constexpr TestDescriptor kSlow =
    ignored(DEMO_ENTRY(slow_case), "runs for over a minute");
// Built without DEMO_ENTRY, as the function already returns a TestResult and needs no run_body.
// Its name starts in column 12, after "TestResult ".
constexpr TestDescriptor kReturnsFailure =
    make("returns_failure_text", returns_failure_text_line, returns_failure_text, 12);

// The conditional selects one of two flags as an lvalue, so the assignment sets just that one:
// expect_build_failure for true, build_only for false.
constexpr TestDescriptor compile_mode(TestDescriptor d, bool fail) {
  (fail ? d.expect_build_failure : d.build_only) = true;
  return d;
}
constexpr TestDescriptor kCompileFail = compile_mode(DEMO_ENTRY(compile_fail_example), true);
constexpr TestDescriptor kBuildOnly = compile_mode(DEMO_ENTRY(build_only_example), false);

// Not in name order: the runner sorts.
constexpr std::array<const TestDescriptor*, 20> kTests = {
    &kUnwrapOk,          &kAddsNumbers,        &kAssertEqWithMessage, &kAssertEqWithoutMessage,
    &kExpectPresent,     &kExpectOk,           &kThrows,              &kPrints,
    &kInvalidUtf8,       &kUnnamedThread,      &kShouldFailAny,       &kShouldFailMatch,
    &kShouldFailMismatch, &kShouldFailPasses,  &kIgnoredPlain,        &kIgnoredReason,
    &kSlow,              &kReturnsFailure,     &kCompileFail,         &kBuildOnly,
};

}  // namespace

int main(int argc, char** argv) {
  // kTests has static storage, so the lambda needs no capture. The array's size is written by
  // hand: one larger than its list would leave null pointers at the end.
  return runner::runtime_start(argc, argv, [] { runner::run_tests(kTests); });
}
