// Process entry of the race program: registers its one case with the runner.
#include <array>

#include "platform/interrupt.h"
#include "runner/test.h"
#include "tests/stream_hook_race/order_histogram.h"
#include "tests/stream_hook_race/report_lens.h"
#include "tests/stream_hook_race/stream_hook_race.h"

namespace {

constexpr std::array<const runner::TestDescriptor*, 1> kTests = {&race::kStreamHookRaceTest};

// A stress run's summary shows which orders of the hook check and the
// listener's sighting its trials tried; the HTML report draws them.
void main_routine() {
  race::OrderSummary orders;
  const race::ReportLens lens;
  runner::run_tests(kTests, &orders, &lens);
}

}  // namespace

int main(int argc, char** argv) {
  // An interrupted run stops the product processes and removes the isolated
  // home (the case registers both) and then ends as a failed run.
  platform::install_interrupt_cleanup(
      101, "error: interrupted; product processes stopped and the isolated home removed\n");
  return runner::runtime_start(argc, argv, main_routine);
}
