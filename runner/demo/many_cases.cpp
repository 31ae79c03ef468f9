// A test program with more cases than one terse line holds: 180 passing
// cases "case_000" to "case_179" and, last in name order, "z", which fails.
// Its terse report shows the line breaks with their progress and a failed
// case on a line of its own (runner/golden/).
//
// Everything is built at compile time, so that the program, like every test
// program, starts without dynamic initialisation of its case list.
#include <array>
#include <cstddef>
#include <cstdint>

#include "runner/check.h"
#include "runner/runtime.h"
#include "runner/test.h"

namespace {

using runner::TestDescriptor;
using runner::TestKind;

constexpr std::size_t kPassing = 180;
constexpr const char* kSource = "runner/demo/many_cases.cpp";

// "case_" and three digits, with room for the terminating NUL.
struct CaseName {
  char text[9];
};

constexpr std::array<CaseName, kPassing> make_names() {
  std::array<CaseName, kPassing> names{};
  for (std::size_t i = 0; i < kPassing; ++i) {
    CaseName& name = names[i];
    const char prefix[] = "case_";
    for (std::size_t c = 0; c < 5; ++c) {
      name.text[c] = prefix[c];
    }
    name.text[5] = static_cast<char>('0' + i / 100);
    name.text[6] = static_cast<char>('0' + i / 10 % 10);
    name.text[7] = static_cast<char>('0' + i % 10);
    name.text[8] = '\0';
  }
  return names;
}

constexpr std::array<CaseName, kPassing> kNames = make_names();

constexpr std::uint64_t passes_line = __LINE__;
void passes() {}

constexpr std::uint64_t z_line = __LINE__;
void z() { runner::fail("the last case fails"); }

constexpr TestDescriptor make(const char* name, std::uint64_t line, runner::TestFunction fn,
                              std::uint64_t name_length) {
  return TestDescriptor{name, false, nullptr, kSource,        line, 6, line, 6 + name_length,
                        {},   false, false,   TestKind::unit, fn};
}

constexpr std::array<TestDescriptor, kPassing + 1> make_descriptors() {
  std::array<TestDescriptor, kPassing + 1> out{};
  for (std::size_t i = 0; i < kPassing; ++i) {
    out[i] = make(kNames[i].text, passes_line + 1, runner::run_body<passes>, 6);
  }
  out[kPassing] = make("z", z_line + 1, runner::run_body<z>, 1);
  return out;
}

constexpr std::array<TestDescriptor, kPassing + 1> kDescriptors = make_descriptors();

constexpr std::array<const TestDescriptor*, kPassing + 1> make_list() {
  std::array<const TestDescriptor*, kPassing + 1> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = &kDescriptors[i];
  }
  return out;
}

constexpr std::array<const TestDescriptor*, kPassing + 1> kTests = make_list();

}  // namespace

int main(int argc, char** argv) {
  return runner::runtime_start(argc, argv, [] { runner::run_tests(kTests); });
}
