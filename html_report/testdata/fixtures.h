// Reports of every kind the page must draw, for the renderer's tests and
// the sample pages whose validity a parser checks. Times and texts are those
// a run of a sample program gives, plus the worst its product could print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "html_report/model.h"

namespace html_report::testdata {

using namespace std::string_view_literals;

// What a product printed that must show as text: markup, quotes, an
// entity, NUL and other controls, and ill-formed UTF-8.
inline const std::string kNastyText{
    "worker: <script>alert(1)</script> \"quoted\" 'single' &amp; <b>bold</b>\n"
    "nul:\0:bel:\a:esc:\x1B[0m:del:\x7F:\r\n"
    "cut \xE2\x82 overlong \xC0\xAF surrogate \xED\xA0\x80 stray \x80 ff \xFF\n"sv};

// The key of the reports below: their categories in this order, trials
// placed across by a whole number (index 0) or a value in tenths (1).
MapKey sample_key();
inline constexpr std::uint16_t kFirstPassing = 0;
inline constexpr std::uint16_t kSecondPassing = 1;
inline constexpr std::uint16_t kFirstFailure = 2;
inline constexpr std::uint16_t kSecondFailure = 3;

// The four lanes of one run of the sample case: a worker with one beat, an
// upload, a check `check_after` tenths after the beat and a shutdown, which
// with `open_last` never ended (the case failed before).
Timeline sample_timeline(Tenths check_after, bool open_last = false);

// A finished plain run of one case that passed or failed.
RunReport plain_run(bool failed);

// A stress run of `trials` trials of which about every `fail_every`-th
// failed (0: none), with a section for each failure.
RunReport stress_run(std::uint64_t trials, std::uint64_t fail_every, std::uint64_t seed = 1);

// A stress run of 300 trials, every third held and placed on the zoom panel
// by an offset in thousandths, the first passing kind before +1.5 ms and the
// second after it; its zoom has a line there, a table and `assurance`.
RunReport zoomed_run(std::optional<std::string> assurance);

// Every text of the report set to kNastyText.
RunReport nasty_run();

}  // namespace html_report::testdata
