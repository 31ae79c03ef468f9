// The process's console streams and command line.
//
// Writes go straight to the OS handle, unbuffered, so that what the program
// prints and what a child process inherits on the same stream keep their
// order; each write reports failure as a Status instead of losing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::console {

// Prepares the standard streams once at start-up. POSIX: SIGPIPE is ignored,
// so a write to a closed pipe fails with BrokenPipe instead of killing the
// process. Windows: stdout and stderr are put in binary mode (no "\r\n" for
// "\n") and the console's output code page is set to UTF-8.
void init();

// True when standard output is a terminal (a console on Windows).
bool stdout_is_terminal();

// Makes colour control sequences work on standard output and tells whether
// they do: on a Windows console this switches on virtual-terminal
// processing; on POSIX a terminal understands them already.
bool enable_colour();

// Writes all of `bytes` (UTF-8) to standard output / standard error.
Status write_stdout(std::string_view bytes);
Status write_stderr(std::string_view bytes);

// Pushes out anything that the C library still buffers for standard output.
Status flush_stdout();

// Flushes what the C library buffers for every stream and ends the process
// with `status` at once: no exit-time destructor or handler runs and no
// other thread is waited for. Windows: the process terminates itself
// (TerminateProcess), since an orderly exit runs the statically linked
// runtimes' thread-storage clean-ups: the C++ runtime deletes a thread-storage
// key while the process exits, and winpthreads' key lock, which every thread
// takes as it ends, can leave that deletion waiting forever (under Wine, a
// program that prints its whole report and never ends). POSIX: _Exit.
[[noreturn]] void exit_now(int status);

// Makes a crash (a fault that nothing handles, an access violation say) end
// the process at once with `status`, after a line on standard error that
// names the fault and where it happened, and the crashed thread's stack.
// Windows: the system would otherwise start a debugger or show an error box
// and the program would wait for it (under Wine it waited for ever: seen as a
// stress run that stopped in its middle). The job objects of product
// processes still end them with the process. POSIX: does nothing; the
// fault's signal ends the process by itself.
void end_process_on_crash(int status);

// The end of a program whose report is out: on Windows it ends the process
// as exit_now() does, for the same reason; on POSIX it returns `status` for
// main() to return, so that exit-time checks (the sanitizers' leak check)
// still run.
int finish_process(int status);

// The command line as UTF-8, program name first. POSIX: argv as given.
// Windows: the wide command line split by the system's rules, so arguments
// outside the ANSI code page survive; argc/argv serve only if that fails.
std::vector<std::string> command_line(int argc, char** argv);

}  // namespace platform::console
