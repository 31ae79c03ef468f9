#include "standin/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <istream>
#include <iterator>
#include <ostream>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "standin/store.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kUsageError = 2;

std::string read_all(std::istream& in) {
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_line(Context& ctx, const Message& m) {
  const Faults& f = ctx.faults;
  std::string line = f.line_prefix + m.sender + ": " + m.body + f.line_suffix + "\n";
  if (f.crlf && !ctx.stdout_translates_newlines) {
    // As a text-mode stream would: every line feed goes out as CR LF.
    std::string widened;
    for (char c : line) {
      if (c == '\n') widened += '\r';
      widened += c;
    }
    line = std::move(widened);
  }
  for (int i = 0; i < (f.twice ? 2 : 1); ++i) ctx.out.write(line.data(), static_cast<std::streamsize>(line.size()));
  ctx.out.flush();
}

// Prints `total` bytes of numbered lines, in large writes: a listener with a
// lot to say, for measuring what its reader keeps.
void flood(Context& ctx, std::size_t total) {
  std::string chunk;
  std::uint64_t number = 0;
  while (total > 0) {
    chunk.clear();
    while (chunk.size() < 64 * 1024) {
      chunk += "drovel flood " + std::to_string(number++) + "\n";
    }
    const std::size_t n = std::min(total, chunk.size());
    ctx.out.write(chunk.data(), static_cast<std::streamsize>(n));
    total -= n;
  }
  ctx.out.flush();
}

// The listener's delivery: the line, or with flood-line one line of the
// asked length with the message's line in its middle, written in large
// pieces, so that a reader sees a line far longer than anything it keeps.
void deliver_line(Context& ctx, const Message& m) {
  const Faults& f = ctx.faults;
  if (f.flood_line_bytes == 0) {
    write_line(ctx, m);
    return;
  }
  const std::string middle = f.line_prefix + m.sender + ": " + m.body + f.line_suffix;
  std::string filler;
  while (filler.size() < 64 * 1024) filler += "drovel long line ";
  auto fill = [&](std::size_t total) {
    while (total > 0) {
      const std::size_t n = std::min(total, filler.size());
      ctx.out.write(filler.data(), static_cast<std::streamsize>(n));
      total -= n;
    }
  };
  fill(f.flood_line_bytes / 2);
  ctx.out.write(middle.data(), static_cast<std::streamsize>(middle.size()));
  fill(f.flood_line_bytes - f.flood_line_bytes / 2);
  ctx.out.write("\n", 1);
  ctx.out.flush();
}

// The claim of the claim-gap and claim-split faults, which is not atomic: the
// message is read, then removed and handed over whether or not another
// deliverer read or removed it meanwhile: after the gap with claim-gap, at
// once with claim-split. So two deliverers that look within that window of
// each other both deliver it. Nothing when it could not be read (gone, or
// for a moment unreadable).
std::optional<Message> split_claim(Context& ctx, const AgentStore& store, const std::string& id) {
  std::optional<Message> m = store.peek(id);
  if (!m) return std::nullopt;
  const std::chrono::milliseconds gap = ctx.faults.claim_gap.value_or(std::chrono::milliseconds(0));
  if (ctx.claim_wait) {
    ctx.claim_wait(gap);
  } else if (ctx.faults.claim_gap) {
    std::this_thread::sleep_for(gap);
  }
  (void)store.drop(id);
  return m;
}

// One deliverer's claim of the pending message `id`, as the switches have it:
// not atomic (claim-gap, claim-split) or atomic.
std::optional<Message> claim_one(Context& ctx, const AgentStore& store, const std::string& id,
                                 std::string_view claimer) {
  if (ctx.faults.claim_gap || ctx.faults.claim_split) return split_claim(ctx, store, id);
  return store.claim(id, claimer);
}

// True when the claim is atomic with a window for a second deliverer
// (claim-window, unless a claim that is not atomic overrides it).
bool claims_with_window(const Faults& f) {
  return f.claim_window && !f.claim_gap && !f.claim_split;
}

// The hang faults. The input is read to its end first, so that whoever
// feeds the command is never refused; then the command stops answering.
void hang(Context& ctx) {
  (void)read_all(ctx.in);
  if (ctx.hang) ctx.hang();
}

int usage(Context& ctx, const std::string& why) {
  ctx.err << "drovel: " << why << "\n"
          << "usage: drovel poll <agent> listen [--setup] [--pulse-interval <ms>]\n"
          << "       drovel send <agent> <sender>\n"
          << "       drovel hook-check\n"
          << "       drovel stop <agent>\n";
  ctx.err.flush();
  return kUsageError;
}

std::optional<AgentStore> open_agent(Context& ctx, const std::string& agent) {
  if (!ctx.vrk_home) {
    ctx.err << "drovel: VRK_HOME is not set\n";
    return std::nullopt;
  }
  if (!valid_agent_name(agent)) {
    ctx.err << "drovel: invalid agent name '" << agent << "'\n";
    return std::nullopt;
  }
  return AgentStore(*ctx.vrk_home, agent);
}

int listen(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() < 3 || args[2] != "listen") return usage(ctx, "poll needs <agent> listen");
  bool setup = false;
  int pulse_ms = 100;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--setup") {
      setup = true;
    } else if (args[i] == "--pulse-interval" && i + 1 < args.size()) {
      try {
        pulse_ms = std::stoi(args[++i]);
      } catch (const std::exception&) {
        return usage(ctx, "--pulse-interval needs milliseconds");
      }
      if (pulse_ms <= 0) return usage(ctx, "--pulse-interval needs milliseconds");
    } else {
      return usage(ctx, "unknown option '" + args[i] + "'");
    }
  }
  auto store = open_agent(ctx, args[1]);
  if (!store) return 1;
  const Faults& f = ctx.faults;
  if (setup) {
    store->prepare();
  } else if (!store->known()) {
    ctx.err << "drovel: unknown agent '" << args[1] << "' (run with --setup first)\n";
    return 1;
  }

  if (f.hold_seconds && ctx.spawn_holder) {
    if (auto err = ctx.spawn_holder(*f.hold_seconds, f.detach_holder)) {
      ctx.err << "drovel: hold: " << *err << "\n";
    }
  }

  const auto start = Clock::now();
  const auto pulse = std::chrono::milliseconds(pulse_ms);
  bool registered = !setup;
  struct Deferred {
    Clock::time_point due;
    Message message;
  };
  std::deque<Deferred> deferred;
  std::set<std::string> seen;    // for the both route, which leaves messages pending
  std::set<std::string> shared;  // given to the listener by a claim with a window
  bool look_again = true;

  for (;;) {
    // A listener whose home was removed under it (its test ended without
    // stopping it) has nobody left to serve.
    if (setup ? !store->marked() : !store->known()) {
      ctx.err << "drovel: the agent's directory is gone; ending\n";
      return 1;
    }
    auto now = Clock::now();
    if (f.exit_early && now - start >= *f.exit_early) return 0;
    if (!registered && !f.register_never &&
        now - start >= f.register_late.value_or(std::chrono::milliseconds(0))) {
      store->write_record(registration_record(f, store->agent(), make_session_id(), ctx.pid, pulse_ms));
      registered = true;
      if (f.listener_stderr_bytes > 0) {
        static constexpr std::string_view noise = "drovel listener diagnostic\n";
        std::string text;
        while (text.size() < f.listener_stderr_bytes) text += noise;
        text.resize(f.listener_stderr_bytes);
        ctx.err.write(text.data(), static_cast<std::streamsize>(text.size()));
        ctx.err.flush();
      }
      if (f.flood_bytes > 0) flood(ctx, f.flood_bytes);
    }

    // The queue is looked at on the first pulse, when a message was queued,
    // and again after a claim that neither side won (a passing error).
    const bool look = std::exchange(look_again, false) | store->take_doorbell();
    auto deliver = [&](Message m) {
      if (f.late.count() > 0) {
        deferred.push_back({Clock::now() + f.late, std::move(m)});
      } else {
        deliver_line(ctx, m);
      }
    };
    if (look && (f.route == Route::Race || f.route == Route::Stream) && claims_with_window(f)) {
      for (WindowClaim& c :
           store->look_within("listener", *f.claim_window, shared, ctx.look_clock)) {
        deliver(std::move(c.message));
      }
      if (!store->pending().empty()) look_again = true;
    } else if (look && (f.route == Route::Race || f.route == Route::Stream)) {
      for (const auto& id : store->pending()) {
        auto m = claim_one(ctx, *store, id, "listener");
        if (!m) {
          if (store->peek(id)) look_again = true;
          continue;
        }
        deliver(std::move(*m));
      }
    } else if (look && f.route == Route::Both) {
      for (const auto& id : store->pending()) {
        if (seen.count(id) != 0) continue;
        if (auto m = store->peek(id)) {
          seen.insert(id);
          deliver_line(ctx, *m);
        }
      }
    }
    while (!deferred.empty() && deferred.front().due <= Clock::now()) {
      deliver_line(ctx, deferred.front().message);
      deferred.pop_front();
    }

    // A delivery still owed is printed before stop is honoured.
    if (!f.ignore_stop && deferred.empty() && store->stop_requested()) return 0;
    std::this_thread::sleep_for(pulse);
  }
}

int send(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 3) return usage(ctx, "send needs <agent> <sender>");
  const Faults& f = ctx.faults;
  if (f.send_die && ctx.die) ctx.die();
  if (!f.send_stderr.empty()) {
    ctx.err.write(f.send_stderr.data(), static_cast<std::streamsize>(f.send_stderr.size()));
    ctx.err.flush();
  }
  if (f.send_hang) hang(ctx);
  if (f.send_exit) return *f.send_exit;
  auto store = open_agent(ctx, args[1]);
  if (!store) return 1;
  if (!valid_agent_name(args[2])) {
    ctx.err << "drovel: invalid sender name '" << args[2] << "'\n";
    return 1;
  }
  if (!store->registered()) {
    ctx.err << "drovel: unknown agent '" << args[1] << "': no listener has registered it\n";
    return 1;
  }
  std::string body = read_all(ctx.in);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  store->queue(args[2], body);
  return 0;
}

// The session id from the hook input record, if it is a JSON object with a
// string session_id.
std::optional<std::string> session_from_record(const std::string& input) {
  auto record = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  auto found = record.find("session_id");
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

int hook_check(Context& ctx, const std::vector<std::string>& args) {
  const Faults& f = ctx.faults;
  const int exit_code = f.hook_exit.value_or(0);
  if (args.size() != 1) {
    ctx.err << "drovel: hook-check takes no arguments\n";
    return exit_code;
  }
  std::string input;
  try {
    if (!f.hook_deaf) input = read_all(ctx.in);
  } catch (const std::exception& e) {
    ctx.err << "drovel: hook-check: cannot read the hook input: " << e.what() << "\n";
  }
  if (f.hook_stderr_bytes > 0) {
    std::string text(f.hook_stderr_bytes, 'h');
    ctx.err.write(text.data(), static_cast<std::streamsize>(text.size()));
    ctx.err.flush();
  }
  if (!f.hook_print.empty()) {
    ctx.out.write(f.hook_print.data(), static_cast<std::streamsize>(f.hook_print.size()));
    ctx.out.flush();
  }
  if (f.hook_hang) hang(ctx);
  if (!ctx.vrk_home) {
    ctx.err << "drovel: VRK_HOME is not set\n";
    return exit_code;
  }
  std::optional<std::string> session = session_from_record(input);
  if (!session) session = ctx.session_env;
  if (!session) {
    ctx.err << "drovel: hook-check: no session id in the hook input or DROVEL_SESSION_ID\n";
    return exit_code;
  }
  auto agent = find_agent_by_session(*ctx.vrk_home, *session);
  if (!agent) return exit_code;
  AgentStore store(*ctx.vrk_home, *agent);
  const std::string claimer = "hook-" + std::to_string(ctx.pid);
  if (f.hook_flood_bytes > 0) flood(ctx, f.hook_flood_bytes);
  if ((f.route == Route::Race || f.route == Route::Hook) && claims_with_window(f)) {
    std::set<std::string> shared;
    for (const WindowClaim& c :
         store.look_within(claimer, *f.claim_window, shared, ctx.look_clock)) {
      write_line(ctx, c.message);
    }
    if (f.hook_flood_bytes > 0) flood(ctx, f.hook_flood_bytes);
    return exit_code;
  }
  for (const auto& id : store.pending()) {
    std::optional<Message> m;
    if (f.route == Route::Race || f.route == Route::Hook) {
      m = claim_one(ctx, store, id, claimer);
    } else if (f.route == Route::Both) {
      m = store.peek(id);
    }
    if (m) write_line(ctx, *m);
  }
  if (f.hook_flood_bytes > 0) flood(ctx, f.hook_flood_bytes);
  return exit_code;
}

int stop(Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return usage(ctx, "stop needs <agent>");
  auto store = open_agent(ctx, args[1]);
  if (!store) return 1;
  if (!store->known()) {
    ctx.err << "drovel: unknown agent '" << args[1] << "'\n";
    return 1;
  }
  store->request_stop();
  if (ctx.faults.stop_hang) hang(ctx);
  return 0;
}

int hold(Context& ctx, const std::vector<std::string>& args) {
  int seconds = 0;
  try {
    seconds = args.size() == 2 ? std::stoi(args[1]) : -1;
  } catch (const std::exception&) {
    seconds = -1;
  }
  if (seconds < 0) return usage(ctx, "__hold needs <seconds>");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

}  // namespace

std::string registration_record(const Faults& faults, const std::string& agent,
                                const std::string& session_id, std::uint32_t pid, int pulse_ms) {
  auto record = [&](const std::string& id) {
    nlohmann::json j = {{"session_id", id}, {"agent", agent}, {"pid", pid}, {"pulse_interval_ms", pulse_ms}};
    return j.dump();
  };
  switch (faults.record) {
    case RecordKind::Normal: return record(session_id);
    case RecordKind::EmptyObject: return "{}";
    case RecordKind::Array: return "[]";
    case RecordKind::NumberId: return "{\"session_id\":7}";
    case RecordKind::TrailingText:
      // Only the id, so that a reader's error position does not move with
      // the length of the agent name or the pid.
      return nlohmann::json{{"session_id", session_id}}.dump() + " trailing";
    case RecordKind::InvalidUtf8: return "{\"session_id\":\"" + session_id + "\xff\"}";
    case RecordKind::EmptyId: return record("");
    case RecordKind::QuoteId: return record("q\"uote\\slash-" + session_id);
    case RecordKind::Raw: return faults.record_bytes;
  }
  return record(session_id);
}

int run_command(const std::vector<std::string>& args, Context& ctx) {
  if (args.empty()) return usage(ctx, "no command given");
  const std::string& cmd = args[0];
  try {
    if (cmd == "poll") return listen(ctx, args);
    if (cmd == "send") return send(ctx, args);
    if (cmd == "hook-check") return hook_check(ctx, args);
    if (cmd == "stop") return stop(ctx, args);
    if (cmd == "__hold") return hold(ctx, args);
  } catch (const std::exception& e) {
    ctx.err << "drovel: " << cmd << ": " << e.what() << "\n";
    ctx.err.flush();
    return cmd == "hook-check" ? ctx.faults.hook_exit.value_or(0) : 1;
  }
  return usage(ctx, "unknown command '" + cmd + "'");
}

}  // namespace standin
