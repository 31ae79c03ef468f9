// Where the product executable is: an absolute path fixed when the program is
// built (the CMake cache variable PRODUCT_EXE), never read at run time.
#pragma once

#include <string>

#ifndef RACE_PRODUCT_EXE
#error "RACE_PRODUCT_EXE must be defined by the build (link the product_config target)"
#endif

namespace product {

// A fresh copy of the product's absolute path, exactly as configured.
inline std::string product_exe() { return RACE_PRODUCT_EXE; }

}  // namespace product
