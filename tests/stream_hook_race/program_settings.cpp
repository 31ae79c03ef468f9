// The settings source of the race program itself: the build's configuration
// as it is.
#include "tests/stream_hook_race/settings.h"

namespace race {

const Settings& program_settings() {
  static const Settings settings = configured_settings();
  return settings;
}

}  // namespace race
