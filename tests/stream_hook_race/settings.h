// What one build of the race program is set to: the product it runs, how
// long each product step may take, and how long after the listener's start
// the case reads its registration. They are values, not macros spread over
// the sources: the case is one library (race_case), and each program links
// it with one settings source that defines program_settings(), the build's
// own (program_settings.cpp) or a variant's (e2e/settings/).
#pragma once

#include <chrono>

#include "support/product/product.h"

namespace race {

struct Settings {
  product::ProductSettings product;
  // A plain run reads the registration record once, this long after the
  // listener's start; a stress trial looks until then.
  std::chrono::milliseconds listener_startup_wait{500};
};

// What this build was configured with: the product PRODUCT_EXE, the step
// bound RACE_PRODUCT_STEP_BOUND_SECONDS (60 s unless the build sets another)
// and the 500 ms registration wait. Variants start from it.
Settings configured_settings();

// The settings of this program, defined by the settings source it links;
// the same object for the whole run.
const Settings& program_settings();

}  // namespace race
