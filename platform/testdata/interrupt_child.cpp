// A child for the interrupt tests (POSIX): installs the interrupt cleanup
// with exit status 7 and the note "noted\n"; with the argument "register"
// also registers a cleanup that writes "cleaned\n" to standard output; with
// "register-spawn", one that tries to start this program again and writes
// "started\n" or "refused <error kind>\n". Then it writes "ready\n" and
// waits until a signal ends it, or until its standard input, which the test
// never writes, ends.
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/interrupt.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::install_interrupt_cleanup(7, "noted\n");
  const bool register_one = argc > 1 && std::strcmp(argv[1], "register") == 0;
  std::optional<platform::InterruptCleanup> cleanup;
  if (register_one) {
    cleanup.emplace([] { (void)!::write(1, "cleaned\n", 8); });
  }
  if (argc > 1 && std::strcmp(argv[1], "register-spawn") == 0) {
    cleanup.emplace([program = std::string(argv[0])] {
      platform::Command command;
      command.program = program;
      command.in = platform::Stdio::null;
      command.out = platform::Stdio::null;
      command.err = platform::Stdio::null;
      const auto started = platform::spawn(command);
      const std::string report =
          started ? std::string("started\n")
                  : std::string("refused ") + platform::kind_name(started.error().kind()) + "\n";
      (void)!::write(1, report.data(), report.size());
    });
  }
  (void)!::write(1, "ready\n", 6);
  // Polls in short rounds instead of blocking in one read: ThreadSanitizer
  // holds a signal back until the thread leaves an intercepted call, and a
  // read that never returns would never let it through.
  for (;;) {
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, 10) > 0) {
      char byte = 0;
      if (::read(0, &byte, 1) <= 0) {
        return 0;  // the test went away
      }
    }
  }
}
