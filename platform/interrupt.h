// Cleanup when the user or the system interrupts the program.
//
// A test run that is stopped by Ctrl+C or a termination request must not
// leave product processes or temporary directories behind. Code that owns
// such things registers a cleanup for as long as it owns them. On a signal
// that would otherwise end the process from outside (POSIX: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1/2, the timer, resource-limit and real-time
// signals) or on a console control event (Windows), the registered cleanups
// run, newest first, and the process then ends with the status given at
// installation. A cleanup runs on a thread of its own while the rest of the
// program may still be running, so it must work from copies (a path, a
// process tree's name: platform::end_process_tree in process.h), never from
// objects that their owners may be changing. Crashes and SIGKILL
// run no cleanup; the process service's tree watchdog (process.h) ends the
// product processes then. SIGQUIT ends the process with the same status as
// the others rather than with a core dump, so that a build tool reads every
// interruption alike; SIGABRT is a fault, not an interruption, and still
// dumps core.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Installs the handlers once per process; later calls do nothing. A POSIX
// signal that is ignored or handled by someone else when this is called (nohup
// ignores SIGHUP; sanitizers and profilers install handlers) is left alone.
// `note`, when not null, is written to standard error after the cleanups have
// run; it must live until the process ends. On POSIX the thread that runs the
// cleanups starts with the first registered cleanup, so that a program that
// never registers one (a listing, --help) starts no thread: an interrupt
// before then writes the note and ends the process at once.
void install_interrupt_cleanup(int exit_status, const char* note = nullptr);

// Written once at namespace scope in a program's main file, installs the
// handlers as install_interrupt_cleanup(exit_status, note) does before any
// other code of the program runs, so that an interrupt in the program's
// start (its static initialisers, the runtime's set-up before main) ends it
// as any later one does. On Linux the call sits in the executable's
// pre-initialisation array, which the loader runs before the initialisers
// of every library and of the program; elsewhere it is the first static
// initialiser. What the system does before that (the exec and, for a
// dynamically linked program, the loader, some hundreds of microseconds)
// runs no code of the program, and a signal then meets the default
// disposition.
#if defined(__linux__)
#define PLATFORM_INTERRUPT_CLEANUP_AT_START(exit_status, note)                                   \
  namespace {                                                                                    \
  void platform_interrupt_cleanup_at_start() {                                                   \
    ::platform::install_interrupt_cleanup((exit_status), (note));                                \
  }                                                                                              \
  [[gnu::used,                                                                                   \
    gnu::section(".preinit_array")]] void (*const platform_interrupt_cleanup_at_start_entry)() = \
      platform_interrupt_cleanup_at_start;                                                       \
  }                                                                                              \
  static_assert(true, "a semicolon follows")
#else
#define PLATFORM_INTERRUPT_CLEANUP_AT_START(exit_status, note)           \
  namespace {                                                            \
  [[gnu::constructor(101)]] void platform_interrupt_cleanup_at_start() { \
    ::platform::install_interrupt_cleanup((exit_status), (note));        \
  }                                                                      \
  }                                                                      \
  static_assert(true, "a semicolon follows")
#endif

// One registered cleanup: registered on construction, unregistered on
// destruction (which waits while an interrupt is running the cleanups).
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::function<void()> cleanup);
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  ~InterruptCleanup();

  // Unregisters early; the destructor then does nothing.
  void release();

 private:
  std::uint64_t id_;
  bool registered_ = true;
};

}  // namespace platform
