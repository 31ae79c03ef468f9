// The last bytes of a stream, kept in a string as they arrive: a drain that
// shows only a stream's end (a child's output under Keep, a listener's
// standard error) keeps it this way.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Appends `len` bytes to `text`, of which only the last `tail` bytes count.
// The excess is cut only once it is as large as what is kept, so that each
// byte is moved a bounded number of times however small the pieces; until
// finish_tail(), `text` may hold up to twice `tail` bytes.
void append_tail(std::string& text, const char* bytes, std::size_t len, std::size_t tail);

// Cuts `text` to its last `tail` bytes.
void finish_tail(std::string& text, std::size_t tail);

}  // namespace platform
