// The race program whose product steps may take 2 s rather than the
// configured bound, for the rows of a step that never ends.
#include "tests/stream_hook_race/settings.h"

namespace race {

const Settings& program_settings() {
  static const Settings settings = [] {
    Settings s = configured_settings();
    s.product.step_bound = std::chrono::seconds(2);
    return s;
  }();
  return settings;
}

}  // namespace race
