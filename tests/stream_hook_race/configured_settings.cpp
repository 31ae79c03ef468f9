// The race program's settings as CMake was given them: the one place where
// the build's values become the program's.
#include "race_build_settings.h"  // generated; link race_build_settings
#include "tests/stream_hook_race/settings.h"

namespace race {

Settings configured_settings() {
  Settings settings;
  settings.product.exe = RACE_PRODUCT_EXE;
  settings.product.step_bound = std::chrono::seconds(RACE_PRODUCT_STEP_BOUND_SECONDS);
  return settings;
}

}  // namespace race
