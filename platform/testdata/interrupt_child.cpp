// A child for the interrupt tests (POSIX): installs the interrupt cleanup
// with exit status 7 and the note "noted\n"; with the argument "register"
// also registers a cleanup that writes "cleaned\n" to standard output. Then
// it writes "ready\n" and waits on its standard input, which the test never
// writes, until a signal ends it.
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/interrupt.h"

int main(int argc, char** argv) {
  platform::install_interrupt_cleanup(7, "noted\n");
  const bool register_one = argc > 1 && std::strcmp(argv[1], "register") == 0;
  std::optional<platform::InterruptCleanup> cleanup;
  if (register_one) {
    cleanup.emplace([] { (void)!::write(1, "cleaned\n", 8); });
  }
  (void)!::write(1, "ready\n", 6);
  char byte = 0;
  while (::read(0, &byte, 1) != 0) {
  }
  return 0;
}
