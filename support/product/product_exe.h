// Where the product executable is: an absolute path fixed when the program is
// built (the CMake cache variable PRODUCT_EXE), never read at run time.
#pragma once

#include <string>

#include "product_exe_config.h"  // generated; link the product_config target

namespace product {

// A fresh copy of the product's absolute path, exactly as configured.
inline std::string product_exe() { return RACE_PRODUCT_EXE; }

}  // namespace product
