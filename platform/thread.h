// Native threads: start one with a chosen stack size, join or detach it, and
// the identity and OS-visible name of the calling thread.
//
// The runtime (runner/runtime.h) builds its reporting threads on this; test
// code uses runner::spawn instead.
//
// No thread_local of the project has a destructor (each declaration says so
// in a static_assert). With the Windows toolchain, GCC's emulated thread
// storage keeps each thread's objects in blocks freed by one winpthreads key
// destructor, and the C++ runtime runs thread_local destructors from another
// key, created later and so run later: every such destructor runs on freed
// memory, which another thread may already be using. Per-thread state that
// owns something is reached through a plain pointer and freed by hand
// (runner/runtime.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Owner of one started OS thread. Move-only. Destroying a thread that was
// neither joined nor detached detaches it.
class NativeThread {
 public:
  NativeThread();
  NativeThread(NativeThread&&) noexcept;
  NativeThread& operator=(NativeThread&&) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();

  // Waits without a time limit until the thread has ended. Requires
  // joinable(); afterwards the object is empty.
  Status join();
  // Lets the thread run on by itself. Requires joinable().
  void detach();
  // True while the object owns a thread that was neither joined nor detached.
  [[nodiscard]] bool joinable() const;

  struct Handle;

 private:
  friend Result<NativeThread> start_thread(std::size_t, std::function<void()>);
  explicit NativeThread(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Starts `body` on a new thread whose stack holds `stack_size` bytes (0: the
// system's default; other sizes are rounded up to what the system accepts).
// `body` must not throw. The error of a refusal keeps the OS code; kind
// WouldBlock means that a thread limit was reached.
Result<NativeThread> start_thread(std::size_t stack_size, std::function<void()> body);

// The operating system's id of the calling thread (Linux: gettid, Windows:
// GetCurrentThreadId), as shown in failure reports.
std::uint64_t current_thread_id();

// Gives the calling thread an OS-visible name for debuggers and process
// listings. Best effort: POSIX keeps at most 15 bytes (cut at a character
// boundary); Windows versions without SetThreadDescription keep none.
void set_os_thread_name(std::string_view name);

}  // namespace platform
