// The registry of interrupt cleanups; the signal and console-event plumbing
// lives in Unix/interrupt.inc and Windows/interrupt.inc.
#include "platform/interrupt.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "platform/process.h"

namespace platform {
namespace {

// Writes `note` (null: nothing) to standard error; async-signal-safe on POSIX.
void write_note(const char* note);

// Makes sure that an interrupt from now on runs the registered cleanups.
void start_watching();

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> cleanups;
  int exit_status = 1;
  const char* note = nullptr;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: used during exit
  return *instance;
}

// Ends process creation, then runs every cleanup, newest first, and keeps
// the lock so that no owner unregisters (and frees what a cleanup names)
// meanwhile. Returns the status to end the process with.
int run_cleanups() {
  // Before the lock: a spawn under way may be about to register the cleanup
  // of the process that it starts.
  stop_process_creation();
  Registry& r = registry();
  r.mutex.lock();
  for (auto it = r.cleanups.rbegin(); it != r.cleanups.rend(); ++it) {
    it->second();
  }
  std::fflush(stdout);
  write_note(r.note);
  return r.exit_status;
}

}  // namespace

InterruptCleanup::InterruptCleanup(std::function<void()> cleanup) {
  start_watching();
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  id_ = r.next_id++;
  r.cleanups.emplace(id_, std::move(cleanup));
}

void InterruptCleanup::release() {
  if (!registered_) {
    return;
  }
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.cleanups.erase(id_);
  registered_ = false;
}

InterruptCleanup::~InterruptCleanup() { release(); }

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/interrupt.inc"
#else
#include "platform/Unix/interrupt.inc"
#endif
