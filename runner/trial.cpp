// The calling thread's trial and the per-trial seed.
#include "runner/trial.h"

#include <string>

#include "platform/splitmix64.h"

namespace runner {
namespace {

// Only the case's own thread reads or writes its trial while it is bound, so
// no lock is needed; the runner reads it after the case has returned on that
// thread.
thread_local Trial* t_trial = nullptr;

}  // namespace

Trial* bind_thread_trial(Trial* trial) {
  Trial* previous = t_trial;
  t_trial = trial;
  return previous;
}

std::uint64_t trial_seed(std::uint64_t run_seed, std::uint64_t index) {
  return platform::splitmix64_at(run_seed, index);
}

const Trial* current_trial() { return t_trial; }

void set_trial_label(std::string_view label) {
  if (t_trial != nullptr) {
    t_trial->label = std::string(label);
  }
}

void set_trial_detail(std::string_view detail) {
  if (t_trial != nullptr) {
    t_trial->detail = std::string(detail);
  }
}

}  // namespace runner
