// A child for the interrupt tests (POSIX) whose interrupt cleanup (exit
// status 7, the note "noted\n") is declared to be in place at the program's
// start. A static initialiser raises the signal whose number the variable
// INTERRUPT_EARLY_SIGNAL holds, long before main; main itself is never
// meant to run and ends with 3 if it does.
#include <signal.h>

#include <cstdlib>

#include "platform/interrupt.h"

PLATFORM_INTERRUPT_CLEANUP_AT_START(7, "noted\n");

namespace {

struct RaisesAtStart {
  RaisesAtStart() {
    if (const char* signo = std::getenv("INTERRUPT_EARLY_SIGNAL"); signo != nullptr) {
      ::raise(std::atoi(signo));
    }
  }
};

const RaisesAtStart raises_at_start;

}  // namespace

int main() { return 3; }
