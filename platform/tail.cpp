// Keeping the last bytes of a stream.
#include "platform/tail.h"

namespace platform {

void append_tail(std::string& text, const char* bytes, std::size_t len, std::size_t tail) {
  text.append(bytes, len);
  if (text.size() > tail && text.size() - tail >= tail) {
    text.erase(0, text.size() - tail);
  }
}

void finish_tail(std::string& text, std::size_t tail) {
  if (text.size() > tail) {
    text.erase(0, text.size() - tail);
  }
}

}  // namespace platform
