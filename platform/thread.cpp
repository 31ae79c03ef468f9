// Native threads: the parts shared by both systems; the OS calls live in
// Unix/thread.inc and Windows/thread.inc.
#include "platform/thread.h"

#include <utility>

namespace platform {

NativeThread::NativeThread() = default;
NativeThread::NativeThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NativeThread::NativeThread(NativeThread&&) noexcept = default;

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) {
      detach();
    }
    handle_ = std::move(other.handle_);
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (joinable()) {
    detach();
  }
}

bool NativeThread::joinable() const { return handle_ != nullptr; }

namespace {

// Cuts `name` to at most `max_bytes` without splitting a UTF-8 sequence.
[[maybe_unused]] std::string_view truncate_utf8(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) {
    return name;
  }
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands on a lead byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return name.substr(0, end);
}

}  // namespace
}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/thread.inc"
#else
#include "platform/Unix/thread.inc"
#endif
