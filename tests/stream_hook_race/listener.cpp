// The listener's keeper: its standard-error drain and its end on failure.
#include "tests/stream_hook_race/listener.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/tail.h"
#include "text/utf8.h"

namespace race {
namespace {

using namespace std::chrono_literals;

// How long, from the listener's reaping, the standard-error drain may take to
// see the end of its pipe; a process that inherited the pipe may keep it
// open. It runs alongside the case's own wait for the listener's output,
// which a process like that would hold as well.
constexpr auto kStderrDrainLimit = 5000ms;

}  // namespace

void StreamTail::append(const char* bytes, std::size_t len) {
  const std::lock_guard<std::mutex> lock(mutex_);
  truncated_ = truncated_ || bytes_.size() + len > capacity_;
  platform::append_tail(bytes_, bytes, len, capacity_);
}

std::string StreamTail::text() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string out = bytes_;
  platform::finish_tail(out, capacity_);
  return out;
}

bool StreamTail::truncated() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return truncated_;
}

Listener::Listener(product::RunningProduct process)
    : process_(std::move(process)), stderr_tail_(std::make_shared<StreamTail>(kStderrTailBytes)) {
  std::optional<platform::Pipe> err = process_.child().take_stderr();
  if (!err) {
    return;
  }
  auto pipe = std::make_shared<platform::Pipe>(std::move(*err));
  stderr_drain_ = std::make_unique<runner::BoundedThread>([pipe, tail = stderr_tail_] {
    std::array<char, 8192> buffer{};
    for (;;) {
      const platform::Result<std::size_t> got = pipe->read(buffer.data(), buffer.size());
      if (!got || got.value() == 0) {
        break;
      }
      tail->append(buffer.data(), got.value());
    }
    pipe->close();
  });
}

void Listener::reap() {
  process_.reap();
  reaped_ = true;
  drain_deadline_ = std::chrono::steady_clock::now() + kStderrDrainLimit;
}

Listener::~Listener() {
  const bool failing = watch_.unwinding();
  if (!reaped_) {
    reap();
  }
  const auto drain_left = std::max(std::chrono::steady_clock::duration::zero(),
                                   drain_deadline_ - std::chrono::steady_clock::now());
  const bool drained =
      stderr_drain_ == nullptr ||
      stderr_drain_->join_within(std::chrono::ceil<std::chrono::milliseconds>(drain_left));
  if (!failing || (drained && stderr_tail_->text().empty())) {
    return;
  }
  std::string heading = "\n---- listener stderr";
  heading += stderr_tail_->truncated() ? " (last 65536 bytes)" : "";
  heading += drained ? "" : " (its pipe was still held open by another process)";
  heading += " ----\n";
  std::string tail = text::decode_lenient(stderr_tail_->text());
  if (!tail.empty() && tail.back() != '\n') {
    tail += '\n';
  }
  runner::print_out(heading + tail);
}

}  // namespace race
