// The calling thread's trial and the per-trial seed.
#include "runner/trial.h"

#include <string>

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
  // splitmix64 (Steele, Lea, Flood): its state after `index` steps, mixed.
  std::uint64_t z = run_seed + index * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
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
