// The race program that reads the listener's registration only after 10 s,
// for the tests that end the program from outside once its product processes
// are up. They are not about the wait, and beside two busy loops an ASan
// stand-in can register later than 500 ms, which would fail the program
// before the signal comes. They never wait out the 10 s: the signal or the
// kill comes as soon as the processes are up.
#include "tests/stream_hook_race/settings.h"

namespace race {

const Settings& program_settings() {
  static const Settings settings = [] {
    Settings s = configured_settings();
    s.listener_startup_wait = std::chrono::seconds(10);
    return s;
  }();
  return settings;
}

}  // namespace race
