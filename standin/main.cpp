// drovel: the stand-in product. Reads its environment, sets up its standard
// streams and hands the command line to the commands.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "standin/commands.h"
#include "standin/faults.h"
#include "standin/host.h"
#include "standin/store.h"

namespace {

// Far beyond the race program's bound on a product step.
constexpr int kHangSeconds = 600;

// Marks, for as long as the process lives, that it still does: a byte
// appended to a file outside the home every 100 ms. Nothing waits for the
// thread; it ends with the process.
void start_heartbeat(const std::string& utf8_path) {
  std::thread([path = standin::path_from_utf8(utf8_path)] {
    for (;;) {
      {
        std::ofstream beat(path, std::ios::binary | std::ios::app);
        beat.put('.');
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

// The commands that a caller feeds on standard input. They take that input
// whole before anything else, whatever their switches make them do next
// (fail, exit with a code, die): a caller's write then never meets a process
// that has already gone, and its outcome does not hang on timing.
bool takes_input(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "send" || args[0] == "hook-check");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = standin::host::arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  auto parsed = standin::parse_faults(standin::host::env("DROVEL_STANDIN_FAULTS").value_or(""));
  auto* error = std::get_if<standin::FaultError>(&parsed);
  standin::host::set_binary_stdio(error == nullptr && std::get<standin::Faults>(parsed).crlf);
  if (error == nullptr && !std::get<standin::Faults>(parsed).beat_path.empty()) {
    start_heartbeat(std::get<standin::Faults>(parsed).beat_path);
  }
  std::istringstream input;
  if (takes_input(args)) {
    input.str({std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()});
  }
  if (error != nullptr) {
    std::cerr << "drovel: DROVEL_STANDIN_FAULTS: " << error->message << "\n";
    return 2;
  }
  standin::Faults faults = std::get<standin::Faults>(std::move(parsed));

  std::optional<std::filesystem::path> vrk_home;
  if (auto value = standin::host::env("VRK_HOME"); value && !value->empty()) {
    vrk_home = standin::path_from_utf8(*value);
  }
  standin::Context ctx{
      .vrk_home = vrk_home,
      .faults = std::move(faults),
      .session_env = standin::host::env("DROVEL_SESSION_ID"),
      .in = takes_input(args) ? static_cast<std::istream&>(input) : std::cin,
      .out = std::cout,
      .err = std::cerr,
      .pid = standin::host::pid(),
      .stdout_translates_newlines = standin::host::stdout_translates_newlines(),
      .die = [] { standin::host::die_without_exit_code(); },
      .spawn_holder = [](int seconds,
                         bool detach) { return standin::host::spawn_holder(seconds, detach); },
      // A step that never ends, with a child of its own that holds its
      // outputs too, as a stuck product with helpers would.
      .hang =
          [] {
            (void)standin::host::spawn_holder(kHangSeconds, false);
            std::this_thread::sleep_for(std::chrono::seconds(kHangSeconds));
          },
  };
  int code = standin::run_command(args, ctx);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
