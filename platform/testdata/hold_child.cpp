// A program that holds a process tree frozen, for the process tests and for
// measuring what a freeze costs, and that ends process creation, which no
// test may do in its own process. Its first argument is the path of the
// process tests' child program; the second picks what it does:
//   die-frozen HOW   starts that child as "tree 600000" (a root and a
//                    sleeping grandchild) as an owned tree, freezes it,
//                    prints "<root pid> <grandchild pid> frozen\n" (or
//                    "thawed" if the hold's bound has thawed it already),
//                    and ends at once without releasing anything: HOW
//                    "kill" (POSIX: SIGKILL; Windows: TerminateProcess) or
//                    "exit" (no destructors run)
//   cost ROUNDS      starts the same tree, freezes and releases it ROUNDS
//                    times and prints, in microseconds, the median and the
//                    longest time of: the freeze call, its last part from
//                    the hold's frozen_at() on (the suspension itself), and
//                    the release call, one line each:
//                    "<what> median <us> max <us>"
//   stop-creation    starts that child as "exit 0", ends process creation
//                    (stop_process_creation) and tries again, printing for
//                    each try "started\n" or "refused <error kind>\n"
// Exits 93 when the tree cannot be started or frozen, with the reason on
// standard error, and 92 on a bad command line.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testdata/child_io.h"

namespace {

using platform::Child;
using platform::Result;
using platform::TreeHold;

[[noreturn]] void fail(const std::string& why) {
  child_io::write_stream(2, why + "\n");
  std::_Exit(93);
}

// Starts the tree and returns it with its grandchild's pid.
std::pair<Child, std::string> start_tree(const std::string& child_program) {
  platform::Command command;
  command.program = child_program;
  command.args = {"tree", "600000"};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::null;
  command.own_process_tree = true;
  Result<Child> child = platform::spawn(command);
  if (!child) {
    fail("cannot start the tree: " + child.error().render());
  }
  platform::Pipe out = *child.value().take_stdout();
  std::string line;
  char c = 0;
  for (;;) {
    Result<std::size_t> n = out.read(&c, 1);
    if (!n || n.value() == 0 || c == '\n') {
      break;
    }
    line += c;
  }
  if (line.empty()) {
    fail("the tree's root reported no grandchild");
  }
  return {std::move(child).value(), line};
}

[[noreturn]] void die_frozen(const std::string& child_program, const std::string& how) {
  auto [child, grandchild] = start_tree(child_program);
  Result<TreeHold> hold = TreeHold::freeze(child);
  if (!hold) {
    fail("cannot freeze the tree: " + hold.error().render());
  }
  const bool frozen = hold.value().thawed_by() == TreeHold::Thaw::not_yet;
  child_io::write_stream(
      1, std::to_string(child.pid()) + " " + grandchild + (frozen ? " frozen\n" : " thawed\n"));
  if (how == "kill") {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    ::raise(SIGKILL);
#endif
  }
  std::_Exit(0);
}

struct Spread {
  long long median;
  long long max;
};

Spread spread(std::vector<long long> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros.back()};
}

void cost(const std::string& child_program, int rounds) {
  auto [child, grandchild] = start_tree(child_program);
  (void)grandchild;
  using Clock = std::chrono::steady_clock;
  const auto micros = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  std::vector<long long> freezes;
  std::vector<long long> suspensions;
  std::vector<long long> releases;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    Result<TreeHold> hold = TreeHold::freeze(child);
    const auto frozen = Clock::now();
    if (!hold) {
      fail("cannot freeze the tree: " + hold.error().render());
    }
    if (!hold.value().release()) {
      fail("cannot thaw the tree");
    }
    const auto thawed = Clock::now();
    freezes.push_back(micros(frozen - start));
    suspensions.push_back(micros(frozen - hold.value().frozen_at()));
    releases.push_back(micros(thawed - frozen));
  }
  std::string report;
  for (const auto& [what, figures] :
       {std::pair{"freeze", &freezes}, std::pair{"suspension", &suspensions},
        std::pair{"release", &releases}}) {
    const Spread s = spread(*figures);
    report += std::string(what) + " median " + std::to_string(s.median) + " max " +
              std::to_string(s.max) + "\n";
  }
  child_io::write_stream(1, report);
}

void stop_creation(const std::string& child_program) {
  platform::Command command;
  command.program = child_program;
  command.args = {"exit", "0"};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::null;
  command.err = platform::Stdio::null;
  const auto attempt = [&command] {
    Result<Child> child = platform::spawn(command);
    if (!child) {
      return std::string("refused ") + platform::kind_name(child.error().kind()) + "\n";
    }
    (void)child.value().wait();
    return std::string("started\n");
  };
  std::string report = attempt();
  platform::stop_process_creation();
  report += attempt();
  child_io::write_stream(1, report);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = child_io::arguments(argc, argv);
  if (args.size() == 4 && args[2] == "die-frozen") {
    die_frozen(args[1], args[3]);
  }
  if (args.size() == 4 && args[2] == "cost" && std::atoi(args[3].c_str()) > 0) {
    cost(args[1], std::atoi(args[3].c_str()));
    return 0;
  }
  if (args.size() == 3 && args[2] == "stop-creation") {
    stop_creation(args[1]);
    return 0;
  }
  child_io::write_stream(
      2, "usage: hold_child CHILD die-frozen kill|exit | cost ROUNDS | stop-creation\n");
  return 92;
}
