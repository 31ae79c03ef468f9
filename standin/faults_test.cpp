/*
 * Checks how a comma-separated list of switches becomes a Faults value, or a FaultError when an
 * item is malformed. Tests of accepted lists go through one helper that unwraps the parser's
 * variant, while the test of refused lists reads the error alternative itself. The program's main
 * reads such a list from an environment variable, and on an error prints the message and exits
 * with 2. The tests therefore pin down the defaults, the limits of the values and the naming of
 * the bad switch. The hex decoding of byte strings is also checked on its own.
 */
#include "standin/faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace standin {
namespace {

// On a rejected list this returns default Faults, so the caller's checks still run, against
// defaults.
Faults parsed(const std::string& text) {
  auto result = parse_faults(text);
  if (auto* error = std::get_if<FaultError>(&result)) {
    // ADD_FAILURE marks the test failed without returning. The fatal FAIL() would not compile
    // here, as it needs a function that returns void.
    ADD_FAILURE() << "'" << text << "' rejected: " << error->message;
    return {};
  }
  return std::get<Faults>(result);
}

TEST(Faults, EmptyListMeansNoFault) {
  // Blank items are skipped, not refused: " , ,," style gaps between commas count as no switch at
  // all.
  for (const char* text : {"", " ", ",", " , ,"}) {
    Faults f = parsed(text);
    EXPECT_EQ(f.route, Route::Race) << text;
    EXPECT_EQ(f.record, RecordKind::Normal) << text;
    // Fields such as claim_gap and exit_early are tested for presence, not for value, so one
    // holding 0 would fail here too.
    EXPECT_FALSE(f.register_late || f.register_never || f.twice || f.ignore_stop || f.exit_early ||
                 f.send_exit || f.send_die || f.send_hang || f.hook_exit || f.hook_hang ||
                 f.stop_hang || f.hold_seconds || f.crlf || f.detach_holder || f.flood_bytes != 0 ||
                 f.flood_line_bytes != 0 || f.claim_gap || f.claim_split || f.claim_window || !f.beat_path.empty())
        << text;
    EXPECT_EQ(f.late.count(), 0) << text;
  }
}

TEST(Faults, EachSwitchSetsItsField) {
  struct Case {
    const char* text;
    // A predicate rather than an expected value, so that a row can also demand that a neighbouring
    // field stays unset, as claim-split does with claim_gap.
    std::function<bool(const Faults&)> holds;
  };
  // Each row is parsed alone. Hex values arrive as raw bytes: 09225c becomes tab, quote,
  // backslash. For claim-gap, claim-window and exit-early a 0 is present, not absent. 4294967295
  // is the largest 32-bit unsigned value and still accepted. The NUL suffix is compared with
  // std::string(1, '\0') because a plain "\0" literal would be read as an empty string.
  const Case cases[] = {
      {"register-late=750",
       [](const Faults& f) { return f.register_late && f.register_late->count() == 750; }},
      {"register-never", [](const Faults& f) { return f.register_never; }},
      {"record=empty-object", [](const Faults& f) { return f.record == RecordKind::EmptyObject; }},
      {"record=array", [](const Faults& f) { return f.record == RecordKind::Array; }},
      {"record=number-id", [](const Faults& f) { return f.record == RecordKind::NumberId; }},
      {"record=trailing-text",
       [](const Faults& f) { return f.record == RecordKind::TrailingText; }},
      {"record=invalid-utf8", [](const Faults& f) { return f.record == RecordKind::InvalidUtf8; }},
      {"record=empty-id", [](const Faults& f) { return f.record == RecordKind::EmptyId; }},
      {"record=quote-id", [](const Faults& f) { return f.record == RecordKind::QuoteId; }},
      {"record-hex=7b7dff",
       [](const Faults& f) { return f.record == RecordKind::Raw && f.record_bytes == "{}\xff"; }},
      {"deliver=stream", [](const Faults& f) { return f.route == Route::Stream; }},
      {"deliver=hook", [](const Faults& f) { return f.route == Route::Hook; }},
      {"deliver=none", [](const Faults& f) { return f.route == Route::None; }},
      {"deliver=both", [](const Faults& f) { return f.route == Route::Both; }},
      {"deliver=race", [](const Faults& f) { return f.route == Route::Race; }},
      {"claim-gap=5", [](const Faults& f) { return f.claim_gap && f.claim_gap->count() == 5; }},
      {"claim-gap=0", [](const Faults& f) { return f.claim_gap && f.claim_gap->count() == 0; }},
      {"claim-split", [](const Faults& f) { return f.claim_split && !f.claim_gap; }},
      {"claim-window=1000",
       [](const Faults& f) { return f.claim_window && f.claim_window->count() == 1000; }},
      {"claim-window=0",
       [](const Faults& f) { return f.claim_window && f.claim_window->count() == 0; }},
      {"claim-window=4294967295",
       [](const Faults& f) { return f.claim_window && f.claim_window->count() == 4294967295; }},
      {"twice", [](const Faults& f) { return f.twice; }},
      {"late=2600", [](const Faults& f) { return f.late.count() == 2600; }},
      {"ignore-stop", [](const Faults& f) { return f.ignore_stop; }},
      {"exit-early=0", [](const Faults& f) { return f.exit_early && f.exit_early->count() == 0; }},
      {"prefix=09225c", [](const Faults& f) { return f.line_prefix == "\t\"\\"; }},
      {"suffix=0D", [](const Faults& f) { return f.line_suffix == "\r"; }},
      {"suffix=00", [](const Faults& f) { return f.line_suffix == std::string(1, '\0'); }},
      {"prefix=", [](const Faults& f) { return f.line_prefix.empty(); }},
      {"crlf", [](const Faults& f) { return f.crlf; }},
      {"send-exit=3", [](const Faults& f) { return f.send_exit == 3; }},
      {"send-stderr=c328ff", [](const Faults& f) { return f.send_stderr == "\xc3\x28\xff"; }},
      {"send-die", [](const Faults& f) { return f.send_die; }},
      {"send-hang", [](const Faults& f) { return f.send_hang; }},
      {"hook-hang", [](const Faults& f) { return f.hook_hang; }},
      {"hook-deaf", [](const Faults& f) { return f.hook_deaf && !f.hook_hang; }},
      {"stop-hang", [](const Faults& f) { return f.stop_hang; }},
      {"hook-exit=-2", [](const Faults& f) { return f.hook_exit == -2; }},
      {"hook-stderr=100000", [](const Faults& f) { return f.hook_stderr_bytes == 100000; }},
      {"hook-print=41", [](const Faults& f) { return f.hook_print == "A"; }},
      {"hook-flood=5000", [](const Faults& f) { return f.hook_flood_bytes == 5000; }},
      {"flood-line=209715200", [](const Faults& f) { return f.flood_line_bytes == 209715200; }},
      {"listener-stderr=70000", [](const Faults& f) { return f.listener_stderr_bytes == 70000; }},
      {"hold=30", [](const Faults& f) { return f.hold_seconds == 30; }},
      {"hold=30,detach", [](const Faults& f) { return f.hold_seconds == 30 && f.detach_holder; }},
      {"flood=1048576", [](const Faults& f) { return f.flood_bytes == 1048576; }},
      {"beat=2f746d702f62c3a974", [](const Faults& f) { return f.beat_path == "/tmp/b\xc3\xa9t"; }},
  };
  for (const Case& c : cases) {
    // Rows whose expected value equals the default, such as deliver=race and "prefix=", hold even
    // for a rejected list; there only the failure recorded in parsed() reveals the rejection.
    EXPECT_TRUE(c.holds(parsed(c.text))) << c.text;
  }
}

TEST(Faults, SwitchesCombineAndLaterOnesWin) {
  // The spaces must be trimmed before values are read: "0d0a " with its trailing blank would be
  // five characters, and an odd length is no valid hex.
  Faults f = parsed(" deliver=stream , twice,late=10,deliver=hook, suffix=0d0a ");
  // deliver appears twice without being an error; Stream is set first and Hook then replaces it.
  EXPECT_EQ(f.route, Route::Hook);
  EXPECT_TRUE(f.twice);
  EXPECT_EQ(f.late.count(), 10);
  EXPECT_EQ(f.line_suffix, "\r\n");
}

TEST(Faults, MalformedSwitchesAreRejectedWithTheirName) {
  struct Case {
    const char* text;
    // Text that the error message must contain; a substring is enough, so the wording around it
    // may change.
    const char* names;
  };
  // Switches without a value refuse even an empty one ("claim-split="), and "beat=" is refused
  // although "prefix=" is accepted. 4294967296 is one past the largest accepted gap or window.
  // "abc" fails for its odd length, "zz" for its digits. In the last row a valid switch ahead of
  // the bad one does not save the list.
  const Case cases[] = {
      {"no-such-switch", "no-such-switch"},
      {"twice=1", "twice"},
      {"register-late", "register-late"},
      {"register-late=soon", "register-late"},
      {"register-late=-5", "register-late"},
      {"late=1.5", "late"},
      {"claim-gap", "claim-gap"},
      {"claim-gap=", "claim-gap"},
      {"claim-gap=-1", "claim-gap"},
      {"claim-gap=2ms", "claim-gap"},
      {"claim-gap=4294967296", "claim-gap"},
      {"claim-split=1", "claim-split"},
      {"claim-window", "claim-window"},
      {"claim-window=", "claim-window"},
      {"claim-window=-1", "claim-window"},
      {"claim-window=1.5", "claim-window"},
      {"claim-window=5us", "claim-window"},
      {"claim-window=4294967296", "claim-window"},
      {"claim-split=", "claim-split"},
      {"record=object", "record"},
      {"record", "record"},
      {"deliver=sometimes", "deliver"},
      {"prefix=abc", "prefix"},
      {"prefix=zz", "prefix"},
      {"send-exit=three", "send-exit"},
      {"hook-stderr=lots", "hook-stderr"},
      {"hold=-1", "hold"},
      {"detach=1", "detach"},
      {"send-hang=1", "send-hang"},
      {"stop-hang=", "stop-hang"},
      {"flood=much", "flood"},
      {"flood-line=long", "flood-line"},
      {"beat=", "beat"},
      {"beat=2f7", "beat"},
      {"twice,bogus=1", "bogus"},
  };
  for (const Case& c : cases) {
    auto result = parse_faults(c.text);
    // Points into result, which therefore has to outlive the checks below.
    auto* error = std::get_if<FaultError>(&result);
    // Fatal, unlike the other checks, because the next line dereferences the pointer; the first
    // row wrongly accepted ends the test and leaves later rows unchecked.
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_NE(error->message.find(c.names), std::string::npos) << c.text << ": " << error->message;
  }
}

TEST(Faults, HexDecoding) {
  // Empty text is a success with no bytes, distinct from the nullopt that marks a refusal.
  EXPECT_EQ(decode_hex(""), std::string());
  EXPECT_EQ(decode_hex("e2808b"), std::string("\xe2\x80\x8b"));
  // Upper-case digits decode like lower-case ones.
  EXPECT_EQ(decode_hex("C2A0"), std::string("\xc2\xa0"));
  // Two digits make one byte, so a lone digit is refused rather than padded.
  EXPECT_EQ(decode_hex("0"), std::nullopt);
  // The bad digit is tried in both halves of the pair, so a decoder that checks only one half
  // fails here or on the next line.
  EXPECT_EQ(decode_hex("0g"), std::nullopt);
  EXPECT_EQ(decode_hex("g0"), std::nullopt);
}

}  // namespace
}  // namespace standin
