// The race program whose product path names no file, for the "spawn failed"
// row.
#include "tests/stream_hook_race/settings.h"

namespace race {

const Settings& program_settings() {
  static const Settings settings = [] {
    Settings s = configured_settings();
#ifdef _WIN32
    s.product.exe = "C:\\nonexistent\\drovel-missing\\drovel.exe";
#else
    s.product.exe = "/nonexistent/drovel-missing/drovel";
#endif
    return s;
  }();
  return settings;
}

}  // namespace race
