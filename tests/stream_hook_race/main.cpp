// Process entry of the race program: registers its one case with the runner.
#include <array>

#include "platform/interrupt.h"
#include "runner/test.h"
#include "tests/stream_hook_race/report_lens.h"
#include "tests/stream_hook_race/steering.h"
#include "tests/stream_hook_race/stream_hook_race.h"

namespace {

constexpr std::array<const runner::TestDescriptor*, 1> kTests = {&race::kStreamHookRaceTest};

// A stress run's trials are steered (steering.h), and its summary shows
// which orders of the hook check and the listener's sighting they tried;
// the HTML report draws them.
void main_routine() {
  race::Steering steering;
  const race::ReportLens lens;
  runner::run_tests(kTests, &steering, &lens);
}

}  // namespace

// An interrupted run stops the product processes and removes the isolated
// home (the case registers both) and then ends as a failed run; from the
// program's first instruction on, before its static initialisers.
PLATFORM_INTERRUPT_CLEANUP_AT_START(
    101, "error: interrupted; product processes stopped and the isolated home removed\n");

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
