// The exactly-once race: one message sent to a listening agent must show up
// exactly once over the listener's stream and one hook check's output.
//
// The case owns, in order of creation: the isolated home, the listener, the
// shared stream buffer and its collector thread. Every failed step ends the
// case at once; the locals then go in reverse order, so the home is removed
// last, after the listener's handles and the collector's handle are gone.
#include "tests/stream_hook_race/stream_hook_race.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/stall_watch.h"
#include "runner/check.h"
#include "support/fixtures/isolated_home.h"
#include "support/fixtures/unique_name.h"
#include "support/product/product.h"
#include "support/stream_collector/stream_collector.h"
#include "tests/stream_hook_race/bounded_wait.h"
#include "tests/stream_hook_race/listener.h"
#include "tests/stream_hook_race/registration.h"
#include "tests/stream_hook_race/settings.h"
#include "tests/stream_hook_race/steering.h"
#include "tests/stream_hook_race/timeline.h"
#include "text/utf8.h"

namespace race {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPauseAfterSend = 50ms;
constexpr auto kDeliveryWindow = 2s;
constexpr auto kDeliveryPollInterval = 100ms;
constexpr auto kStopGracePeriod = 12s;
constexpr auto kExitPollInterval = 200ms;
// A stress trial waits for each event itself, within the same bounds, rather
// than sleeping them out: the fixed sleeps were most of a trial's time, and
// the number of trials is what finds a narrow race. It looks for the
// registration record this often from the listener's start; a look before
// the record is there costs one failed open.
constexpr auto kRegistrationLookInterval = 5ms;
// How long the listener's output may take to reach its end once the listener
// has been reaped; longer means another process inherited and holds it.
constexpr auto kCollectorJoinLimit = 5000ms;

std::string exit_text(std::int32_t code) { return "exit " + std::to_string(code); }

// The listener's hold in a held trial (a schedule with a thaw offset); in
// any other run it holds nothing and only notes when the hook check starts.
// Its events go into the timeline: the freeze, the hook check's start, the
// write of a held input and the thaw as it happened, which may be earlier
// than planned when the hold's bound came first.
class ListenerHold {
 public:
  // Freezes the listener's tree now when `schedule` holds it; a freeze that
  // fails fails the case.
  ListenerHold(platform::Child& listener, const Schedule& schedule, EventLog& log)
      : schedule_(schedule), log_(log) {
    if (!schedule_.thaw) {
      return;
    }
    platform::Result<platform::TreeHold> frozen = platform::TreeHold::freeze(listener);
    if (!frozen) {
      runner::fail("the listener's process tree could not be frozen: " + frozen.error().render());
    }
    hold_ = std::move(frozen).value();
    log_.record_at(hold_.frozen_at(), EventKind::listener_frozen);
  }
  ListenerHold(const ListenerHold&) = delete;
  ListenerHold& operator=(const ListenerHold&) = delete;
  // On a way out before thaw(): the hold's own release thaws the tree; the
  // timeline still gets the thaw.
  ~ListenerHold() {
    (void)hold_.release();
    note_thaw();
  }

  // Just before the hook check starts, sets when the thaw is due. From the
  // start: at its offset after the start, which is now. From the input's
  // write: one at or after the write is set once the input has been written
  // (input_written()); one before it, at its offset from when the write is
  // due. A thaw due before the start thaws the listener now and waits out
  // the rest before the start.
  void before_hook_check() {
    hook_check_start_ = Clock::now();
    if (!schedule_.thaw) {
      return;
    }
    const bool from_input =
        schedule_.input_delay && schedule_.thaw_from == ThawFrom::hook_input_written;
    if (from_input && *schedule_.thaw >= Micros(0)) {
      return;
    }
    const Clock::time_point due =
        hook_check_start_ +
        (from_input ? Clock::duration(*schedule_.input_delay) : Clock::duration(0)) +
        *schedule_.thaw;
    if (due < hook_check_start_) {
      const Clock::duration lead = hook_check_start_ - due;
      check(hold_.release());
      hook_check_start_ = *hold_.thawed_at() + lead;
      std::this_thread::sleep_until(hook_check_start_);
      hook_check_start_ = Clock::now();
    } else {
      check(hold_.release_at(due));
    }
  }

  [[nodiscard]] Clock::time_point hook_check_start() const { return hook_check_start_; }

  // How the launcher is to hold back the hook check's input: absent, written
  // at once.
  [[nodiscard]] std::optional<product::HeldInput> held_input() {
    if (!schedule_.input_delay) {
      return std::nullopt;
    }
    return product::HeldInput{hook_check_start_ + *schedule_.input_delay,
                              [this](Clock::time_point at) { input_written(at); }};
  }

  // Once the hook check has ended: a listener still frozen has nothing left
  // to race for, and what comes next waits on it.
  void thaw() {
    check(set_on_write_);
    check(hold_.release());
    note_thaw();
  }

 private:
  // On the launcher's writing thread, while the case's thread waits on the
  // hook check and touches neither the hold nor this: notes the write and
  // sets a thaw due from it. An error is checked by thaw(), on the case's
  // thread.
  void input_written(Clock::time_point at) {
    log_.record_at(at, EventKind::hook_input_written);
    if (schedule_.thaw && schedule_.thaw_from == ThawFrom::hook_input_written &&
        *schedule_.thaw >= Micros(0)) {
      set_on_write_ = hold_.release_at(at + *schedule_.thaw);
    }
  }
  void check(const platform::Status& thawed) {
    if (!thawed) {
      runner::fail("the listener's process tree could not be thawed: " + thawed.error().render());
    }
  }
  void note_thaw() {
    if (const auto at = hold_.thawed_at(); at && !thaw_noted_) {
      thaw_noted_ = true;
      log_.record_at(*at, EventKind::listener_thawed);
    }
  }

  const Schedule& schedule_;
  EventLog& log_;
  platform::TreeHold hold_;
  Clock::time_point hook_check_start_ = Clock::now();
  platform::Status set_on_write_ = platform::ok_status();
  bool thaw_noted_ = false;
};

// Hands `race_token` to the agent through the product's "send" and requires exit 0.
void send_message(const product::Launcher& launcher, const std::string& agent_name,
                  const std::string& race_token, EventLog& log) {
  log.record(EventKind::send_started);
  const product::StepEnd end = launcher.send(agent_name, race_token);
  log.record(EventKind::send_ended,
             end.status ? " (" + exit_text(end.status->code) + ")" : " at its bound");
  if (!end.status) {
    runner::fail(
        product::step_timeout_message(product::kSendStep, launcher.step_bound(), end.output));
  }
  runner::assert_eq(end.status->code, 0,
                    "send must exit 0; stderr: " + text::decode_lenient(end.output.err));
}

// Asks the product to stop the agent; every outcome but a failed read of its
// outputs is ignored. One that runs past its bound is ended and noted.
void stop_agent(const product::Launcher& launcher, const std::string& agent_name, EventLog& log) {
  log.record(EventKind::stop_started);
  const platform::Result<product::StepEnd, product::StepFault> end = launcher.stop(agent_name);
  if (!end && end.error().kind == product::StepFault::Kind::spawn) {
    log.record(EventKind::stop_not_started);
    return;
  }
  if (!end) {
    log.record(EventKind::stop_ended, " (its outputs could not be read)");
  } else if (end.value().status) {
    log.record(EventKind::stop_ended, " (" + exit_text(end.value().status->code) + ")");
  } else {
    log.record(EventKind::stop_ended, " at its bound");
    runner::print_out("note: " + std::string(product::kStopStep) + " did not end within " +
                      std::to_string(launcher.step_bound().count()) +
                      " s; it was ended and the case goes on\n");
  }
}

// The delivery window: until the marker shows in the listener's stored
// output or in the hook check's, or the window has passed (moved on by
// stalls of the program, bounded_wait.h). A plain run looks at fixed
// intervals; a stress trial looks again each time the collector has stored
// a line. Leaving without a sighting is no failure: only the count judges.
void await_delivery(const stream_collector::StreamOutput& stream_output,
                    const stream_collector::LineSignal& stored,
                    const product::KeptText& hook_stdout, bool stress, EventLog& log) {
  BoundedWait window("delivery window", Clock::now(), kDeliveryWindow, log);
  if (hook_stdout.marker_count() > 0) {
    return;
  }
  for (;;) {
    const std::uint64_t seen = stored.stored();
    if (stream_collector::markers_stored(stream_output) > 0 ||
        (Clock::now() >= window.deadline() && !window.extended_by_stalls())) {
      return;
    }
    if (stress) {
      (void)stored.wait_past(seen, window.deadline());
    } else {
      std::this_thread::sleep_for(kDeliveryPollInterval);
    }
  }
}

// Watches for the listener's exit after stop, for at most the grace period
// (moved on by stalls of the program, bounded_wait.h): a plain run asks at
// fixed intervals, a stress trial waits on the process itself. Records a
// seen end and returns an empty text; otherwise returns the note of the
// termination event to record once it has been terminated.
std::string_view await_listener_exit(platform::Child& listener, bool stress, EventLog& log) {
  BoundedWait grace("stop grace", Clock::now(), kStopGracePeriod, log);
  const auto seen_ended = [&log](const platform::ExitStatus& status) {
    log.record(EventKind::listener_seen_ended, " (" + exit_text(status.code) + ")");
    return std::string_view();
  };
  constexpr std::string_view kAfterGrace = " after the grace period";
  if (stress) {
    for (;;) {
      const platform::Result<std::optional<platform::ExitStatus>> waited =
          listener.wait_until(grace.deadline());
      if (waited && waited.value()) {
        return seen_ended(*waited.value());
      }
      if (!waited) {
        return " (its exit could not be awaited)";
      }
      if (!grace.extended_by_stalls()) {
        return kAfterGrace;
      }
    }
  }
  while (Clock::now() < grace.deadline() || grace.extended_by_stalls()) {
    const platform::Result<std::optional<platform::ExitStatus>> polled = listener.try_wait();
    if (!polled) {
      return " (its exit could not be polled)";
    }
    if (polled.value().has_value()) {
      return seen_ended(*polled.value());
    }
    std::this_thread::sleep_for(kExitPollInterval);
  }
  return kAfterGrace;
}

}  // namespace

RUNNER_CASE(stream_and_hook_check_deliver_exactly_once) {
  // The run's record is kept from the start, so that a trial that fails
  // early still reports its schedule, and one that ends before its verdict
  // counts as another failure than the race's.
  const runner::Trial* trial = runner::current_trial();
  const bool stress = trial != nullptr;
  const Schedule schedule = trial ? schedule_of(*trial) : Schedule{kPauseAfterSend, std::nullopt};
  EventLog log;
  RecordKeeper keeper(log, schedule);

  const Settings& settings = program_settings();
  // The bounded waits below count only time in which the program could run;
  // the watcher that tells it looks from before the first of them begins.
  (void)platform::StallWatch::program();
  const fixtures::IsolatedHome home = fixtures::setup_home(settings.product.exe);
  log.record(EventKind::home_ready);
  const std::string agent_name = fixtures::unique_name("stream_hook_race");

  // A stress trial keeps of each output only its head and tail, so that
  // a product that prints without end costs a trial, and its report, no
  // more than that; the marker is counted in all of it either way.
  const std::optional<product::KeepBound> keep_bound =
      stress ? std::optional<product::KeepBound>(product::kStressKeepBound) : std::nullopt;
  const product::Launcher launcher(
      settings.product, home.path(), keep_bound,
      [&log](std::string_view step, std::chrono::nanoseconds extension) {
        record_stall_extension(std::string(step) + " bound", extension, log);
      });
  Listener listener(launcher.listen(agent_name));
  const auto listener_started_at = Clock::now();
  log.record(EventKind::listener_started);
  platform::Pipe listener_stdout =
      runner::expect_present(listener.child().take_stdout(), "stream child stdout missing");

  // Made before the collector starts, so that the marker is counted in every
  // line it stores.
  const std::string race_token = "RACE_TOKEN_" + fixtures::unique_name("body");
  const stream_collector::StreamOutput stream_output =
      stream_collector::make_stream_output(keep_bound, race_token);
  const auto arrivals = std::make_shared<stream_collector::ArrivalLog>();
  const auto lines_stored = std::make_shared<stream_collector::LineSignal>();
  const auto collector_end = std::make_shared<stream_collector::CollectorEndNote>();
  runner::BoundedThread collector(
      [output = stream_output, arrivals, lines_stored, collector_end,
       source = stream_collector::read_from(std::move(listener_stdout))]() mutable {
        stream_collector::collect_stream_output(std::move(output), std::move(source),
                                                std::move(arrivals), std::move(lines_stored),
                                                std::move(collector_end));
      });

  std::string session_id;
  {
    BoundedWait wait("registration wait", listener_started_at, settings.listener_startup_wait, log);
    if (stress) {
      session_id = await_session_id(home.path(), agent_name, wait, kRegistrationLookInterval);
    } else {
      wait.sleep_out();
      session_id = read_session_id(home.path(), agent_name);
    }
  }
  log.record(EventKind::session_id_read);

  // Each stored line that holds the marker, at its arrival; once, from the
  // final text, or on a failure before that from what was stored by then.
  bool sightings_recorded = false;
  auto record_sightings = [&](const product::KeptText& text) {
    for (const std::uint64_t start : text.marker_lines()) {
      if (const auto arrived = arrivals->arrival_of(start)) {
        log.record_at(*arrived, EventKind::marker_printed);
      }
    }
    sightings_recorded = true;
    return text.marker_count();
  };
  // When and why the collector stopped reading, once it has.
  bool collector_end_recorded = false;
  auto record_collector_end = [&] {
    if (const auto end = collector_end->get(); end && !collector_end_recorded) {
      collector_end_recorded = true;
      log.record_at(end->at, EventKind::listener_output_ended, collector_end_note(*end));
    }
  };
  const runner::OnFailure sightings_on_failure([&] {
    record_collector_end();
    if (sightings_recorded) {
      return;
    }
    std::optional<product::KeptText> stored;
    if (auto guard = stream_output->lock()) {
      stored = *guard.value();
    }
    if (stored) {
      (void)record_sightings(*stored);
    }
  });
  // A held trial freezes the listener before `send`, holds back the hook
  // check's input for the schedule's delay, and thaws the listener at the
  // schedule's offset from the hook check's start or from the input's write,
  // so that the listener's first look after the thaw may fall before, at or
  // after the hook check's, however long the platform takes to start a
  // process. The hold is thawed before anything below waits on the
  // listener, and on any way out.
  ListenerHold hold(listener.child(), schedule, log);
  send_message(launcher, agent_name, race_token, log);
  std::this_thread::sleep_for(schedule.pause);
  hold.before_hook_check();

  log.record_at(hold.hook_check_start(), EventKind::hook_check_started);
  const product::HookCheckResult hook =
      launcher.hook_check(session_id, race_token, hold.held_input());
  hold.thaw();
  log.record(EventKind::hook_check_ended,
             " (" + exit_text(hook.exit_code) + ", " + std::to_string(hook.stdout_kept.size()) +
                 " bytes printed, marker " +
                 (hook.stdout_kept.marker_count() > 0 ? "in it" : "not in it") + ")");
  runner::assert_eq(hook.exit_code, 0, "hook-check must always exit 0");

  await_delivery(stream_output, *lines_stored, hook.stdout_kept, stress, log);

  stop_agent(launcher, agent_name, log);
  const std::string_view termination_note = await_listener_exit(listener.child(), stress, log);
  listener.reap();
  if (!termination_note.empty()) {
    log.record(EventKind::listener_terminated, std::string(termination_note));
  }
  if (collector.join_within(kCollectorJoinLimit)) {
    record_collector_end();
    log.record(EventKind::collector_ended);
  } else {
    log.record(EventKind::collector_given_up,
               " after " + std::to_string(kCollectorJoinLimit.count()) + " ms");
    runner::print_out(
        "note: another process still held the listener's standard output open after the "
        "listener had ended; the count uses what was read until then\n");
  }

  const product::KeptText final_stream = stream_collector::kept_snapshot(stream_output);
  const std::uint64_t stream_count = record_sightings(final_stream);
  const std::uint64_t hook_count = hook.stdout_kept.marker_count();
  const std::uint64_t total = stream_count + hook_count;
  keeper.judge(Verdict{stream_count, hook_count});
  if (total == 1) {
    return;
  }
  // Only a failing run quotes the outputs: a listener that printed a lot
  // would otherwise have its whole output copied twice more on every pass.
  runner::assert_eq(total, std::uint64_t{1},
                    "exactly-once invariant violated: stream_count=" +
                        std::to_string(stream_count) + " hook_count=" + std::to_string(hook_count) +
                        " (expected total=1)\nstream stdout: " + product::quoted(final_stream) +
                        "\nhook stdout: " + product::quoted(hook.stdout_kept));
}

const runner::TestDescriptor kStreamHookRaceTest = {
    .name = "stream_and_hook_check_deliver_exactly_once",
    .ignore = false,
    .ignore_message = nullptr,
    .source_path = "tests/stream_hook_race/stream_hook_race.cpp",
    .start_line = stream_and_hook_check_deliver_exactly_once_position.line,
    .start_col = stream_and_hook_check_deliver_exactly_once_position.start_col,
    .end_line = stream_and_hook_check_deliver_exactly_once_position.line,
    .end_col = stream_and_hook_check_deliver_exactly_once_position.end_col,
    .expected_failure = {},
    .expect_build_failure = false,
    .build_only = false,
    .test_kind = runner::TestKind::integration,
    .test_function = runner::run_body<stream_and_hook_check_deliver_exactly_once>,
};

}  // namespace race
