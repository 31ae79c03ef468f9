// The calling thread's stack as text, for failure reports when the backtrace
// variable asks for one.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// One line per frame, innermost first, each "  <n>: <frame>\n", where the
// frame is what the system can tell about the return address (a symbol, or a
// module and an offset). The `skip` innermost frames above the caller are
// left out, and so is this function's own frame. Never fails; an empty text
// means that no frames could be read.
std::string capture_backtrace(std::size_t skip = 0);

}  // namespace platform
