// Process entry of the race program: registers its one case with the runner.
#include <array>

#include "runner/test.h"
#include "tests/stream_hook_race/stream_hook_race.h"

namespace {

constexpr std::array<const runner::TestDescriptor*, 1> kTests = {&race::kStreamHookRaceTest};

void main_routine() { runner::run_tests(kTests); }

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
