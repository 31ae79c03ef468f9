#include "standin/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "standin/store.h"
#include "standin/test_support.h"

namespace standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_of;
using testing::LockedBuffer;
using testing::read_when_readable;
using testing::ScratchDir;

Faults faults_of(const std::string& text) {
  auto parsed = parse_faults(text);
  if (auto* error = std::get_if<FaultError>(&parsed)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<Faults>(parsed);
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs one command to its end in this process.
Outcome run(const std::vector<std::string>& args, std::optional<fs::path> vrk_home,
            const std::string& faults = "", const std::string& input = "",
            std::optional<std::string> session_env = std::nullopt) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  Context ctx{.vrk_home = std::move(vrk_home), .faults = faults_of(faults),
              .session_env = std::move(session_env), .in = in, .out = out, .err = err, .pid = 77};
  int code = run_command(args, ctx);
  return {code, out.str(), err.str()};
}

// Waits, polling, until `ready` holds; false if it never does within a
// generous bound that only a broken build reaches.
template <class Pred>
bool eventually(Pred ready) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A listener ("poll <agent> listen --setup") running on a thread of its own.
// No join waits for ever: a listener that has not ended by itself in time, or
// is still running when the test ends, is ended before it is joined (asked to
// stop, and its marker file removed, which ends even one told to ignore
// stop).
class Listener {
 public:
  Listener(const fs::path& vrk_home, const std::string& agent, const std::string& faults,
           std::function<void(std::chrono::milliseconds)> claim_wait = {},
           std::function<std::uint64_t()> look_clock = {})
      : store_(vrk_home, agent), out_(&out_buf_), err_(&err_buf_) {
    ctx_.emplace(Context{.vrk_home = vrk_home,
                         .faults = faults_of(faults),
                         .session_env = {},
                         .in = in_,
                         .out = out_,
                         .err = err_,
                         .pid = 42,
                         .claim_wait = std::move(claim_wait),
                         .look_clock = std::move(look_clock)});
    thread_ = std::thread([this, agent] {
      code_ = run_command({"poll", agent, "listen", "--setup", "--pulse-interval", "5"}, *ctx_);
      done_ = true;
    });
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (thread_.joinable()) {
      end();
      thread_.join();
    }
  }
  // Waits for the listener to end by itself and returns its exit code. One
  // still running after a bound that only a broken build reaches is a test
  // failure, and is ended.
  int join() {
    if (!eventually([this] { return done_.load(); })) {
      ADD_FAILURE() << "the listener did not end by itself";
      end();
    }
    thread_.join();
    return code_;
  }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] std::string out() const { return out_buf_.snapshot(); }
  [[nodiscard]] std::string err() const { return err_buf_.snapshot(); }

 private:
  // Repeated until the listener has ended: one that had not yet prepared its
  // directory would otherwise write its marker again after the first removal.
  void end() {
    while (!done_) {
      try {
        store_.request_stop();
      } catch (const fs::filesystem_error&) {
      }
      std::error_code ec;
      fs::remove(store_.dir() / "listening", ec);
      std::this_thread::sleep_for(5ms);
    }
  }

  AgentStore store_;
  std::istringstream in_;
  LockedBuffer out_buf_;
  LockedBuffer err_buf_;
  std::ostream out_;
  std::ostream err_;
  std::optional<Context> ctx_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int code_ = -100;
};

std::string session_of(const AgentStore& store) {
  auto record = nlohmann::json::parse(read_when_readable(store.info_path()).value_or(""));
  return record.at("session_id").get<std::string>();
}

TEST(Commands, UsageErrorsAndMissingHome) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    bool with_home;
    const char* says;
  };
  const Case cases[] = {
      {{}, true, "no command"},
      {{"frobnicate"}, true, "unknown command"},
      {{"send", "a"}, true, "send needs"},
      {{"stop"}, true, "stop needs"},
      {{"poll", "a", "watch"}, true, "poll needs"},
      {{"poll", "a", "listen", "--pulse-interval", "x"}, true, "--pulse-interval"},
      {{"poll", "a", "listen", "--loud"}, true, "unknown option"},
      {{"send", "a", "racesender"}, false, "VRK_HOME is not set"},
      {{"stop", "a"}, false, "VRK_HOME is not set"},
      {{"poll", "a", "listen", "--setup"}, false, "VRK_HOME is not set"},
      {{"send", "../x", "racesender"}, true, "invalid agent name"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args, c.with_home ? std::optional<fs::path>(dir.path()) : std::nullopt);
    EXPECT_NE(o.code, 0) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

TEST(Commands, SendAndStopToAnUnknownAgentFail) {
  ScratchDir dir;
  Outcome sent = run({"send", "nobody", "racesender"}, dir.path(), "", "hello\n");
  EXPECT_EQ(sent.code, 1);
  EXPECT_NE(sent.err.find("unknown agent 'nobody'"), std::string::npos) << sent.err;
  Outcome stopped = run({"stop", "nobody"}, dir.path());
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.err.find("unknown agent 'nobody'"), std::string::npos) << stopped.err;

  // A listener that started but has not registered yet is still unknown to send.
  AgentStore store(dir.path(), "starting");
  store.prepare();
  EXPECT_EQ(run({"send", "starting", "racesender"}, dir.path(), "", "x").code, 1);
  EXPECT_TRUE(store.pending().empty());
}

TEST(Commands, HookCheckExitsZeroOnAnyInput) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  store.write_record(R"({"session_id":"s1"})");
  store.queue("racesender", "kept");
  const std::string inputs[] = {
      "", "garbage", "{", "[]", "{\"session_id\":7}", "{\"session_id\":\"unknown\"}",
      "{\"session_id\":\"s1\xff\"}", std::string("\0\0\0", 3), "{\"session_id\":\"s1\"} tail",
  };
  for (const auto& input : inputs) {
    for (bool with_home : {true, false}) {
      Outcome o = run({"hook-check"}, with_home ? std::optional<fs::path>(dir.path()) : std::nullopt, "",
                      input);
      EXPECT_EQ(o.code, 0) << input;
      EXPECT_EQ(o.out, "") << input;
    }
  }
  EXPECT_EQ(run({"hook-check", "extra"}, dir.path()).code, 0);
  // None of that took the message.
  EXPECT_EQ(store.pending().size(), 1u);
}

TEST(Commands, HookCheckFindsTheSessionByRecordOrEnvironment) {
  ScratchDir dir;
  struct Case {
    std::string record_id;
    std::string input;
    std::optional<std::string> env;
  };
  const Case cases[] = {
      {"s1", R"({"session_id":"s1"})", std::nullopt},
      {"s1", R"({"session_id":"s1"})", "other"},       // the record wins
      {"s1", "not json", "s1"},                         // the variable stands in
      {"", R"({"session_id":""})", ""},                 // an empty id is an id
      {"q\"b\\", "{\"session_id\":\"q\"b\\\"}", "q\"b\\"},  // unescaped record
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string agent = "agent" + std::to_string(n++);
    AgentStore store(dir.path(), agent);
    store.prepare();
    store.write_record(nlohmann::json{{"session_id", c.record_id}}.dump());
    store.queue("racesender", "for " + agent);
    Outcome o = run({"hook-check"}, dir.path(), "", c.input, c.env);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "racesender: for " + agent + "\n") << c.input;
    EXPECT_TRUE(store.pending().empty()) << c.input;
    fs::remove_all(store.dir());
  }
}

// A deaf hook check leaves its input unread and goes by the variable alone,
// so that a record naming another session changes nothing.
TEST(Commands, ADeafHookCheckNeverReadsItsInput) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  store.write_record(R"({"session_id":"s1"})");
  store.queue("racesender", "hello");
  std::istringstream in(R"({"session_id":"other"})");
  std::ostringstream out, err;
  Context ctx{.vrk_home = dir.path(),
              .faults = faults_of("hook-deaf"),
              .session_env = "s1",
              .in = in,
              .out = out,
              .err = err,
              .pid = 5};
  EXPECT_EQ(run_command({"hook-check"}, ctx), 0);
  EXPECT_EQ(out.str(), "racesender: hello\n");
  EXPECT_EQ(in.tellg(), 0) << "the input was read";
  EXPECT_TRUE(store.pending().empty());
}

TEST(Commands, SendQueuesTheBodyLessOneLineFeed) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  store.write_record(R"({"session_id":"s"})");
  const std::pair<std::string, std::string> bodies[] = {
      {"RACE_TOKEN_x\n", "RACE_TOKEN_x"},
      {"two\n\n", "two\n"},
      {"none", "none"},
      {"crlf\r\n", "crlf\r"},
  };
  for (const auto& [input, body] : bodies) {
    Outcome o = run({"send", "agent", "racesender"}, dir.path(), "", input);
    ASSERT_EQ(o.code, 0) << o.err;
    auto ids = store.pending();
    ASSERT_EQ(ids.size(), 1u);
    auto m = store.claim(ids[0], "test");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, body);
    EXPECT_EQ(m->sender, "racesender");
  }
}

TEST(Commands, ListenerRegistersDeliversAndStops) {
  ScratchDir dir;
  Listener listener(dir.path(), "agent", "");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.registered(); }));
  auto record = nlohmann::json::parse(read_when_readable(store.info_path()).value_or(""));
  ASSERT_TRUE(record.is_object());
  ASSERT_TRUE(record.at("session_id").is_string());
  EXPECT_EQ(record.at("agent"), "agent");

  ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "m1\n").code, 0);
  ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "m2\n").code, 0);
  ASSERT_TRUE(eventually([&] { return count_of(listener.out(), "m2") == 1; }));
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  EXPECT_EQ(listener.join(), 0);
  EXPECT_EQ(listener.out(), "racesender: m1\nracesender: m2\n");
}

TEST(Commands, ListenerAndHookChecksRaceWithoutDuplicates) {
  ScratchDir dir;
  Listener listener(dir.path(), "agent", "");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.registered(); }));
  const std::string input = R"({"session_id":")" + session_of(store) + "\"}";

  std::string hook_out;
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "msg-" + std::to_string(i) + "\n").code, 0);
    hook_out += run({"hook-check"}, dir.path(), "", input).out;
  }
  ASSERT_TRUE(eventually([&] { return store.pending().empty(); }));
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  listener.join();
  const std::string all = listener.out() + hook_out;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(count_of(all, "racesender: msg-" + std::to_string(i) + "\n"), 1u) << i;
  }
}

// Each route: one message, one hook check, then a listener that pulses a
// while; who printed what.
TEST(Commands, RoutesDecideWhoDelivers) {
  struct Case {
    const char* faults;
    std::size_t by_hook;
    std::size_t by_stream;
  };
  const Case cases[] = {
      {"deliver=race", 1, 0},
      {"deliver=stream", 0, 1},
      {"deliver=hook", 1, 0},
      {"deliver=none", 0, 0},
      {"deliver=both", 1, 1},
      {"deliver=stream,twice", 0, 2},
      {"deliver=hook,twice", 2, 0},
      // A claim that is not atomic still delivers once when the looks do not
      // overlap.
      {"claim-gap=20", 1, 0},
      {"deliver=stream,claim-gap=20", 0, 1},
      {"deliver=hook,claim-gap=20", 1, 0},
      {"claim-split", 1, 0},
      {"deliver=stream,claim-split", 0, 1},
      {"deliver=hook,claim-split", 1, 0},
      // A claim with a window: the listener, looking well after the hook
      // check took the message, delivers it too only when the window reaches
      // back that far.
      {"claim-window=0", 1, 0},
      {"claim-window=4294967295", 1, 1},
      {"deliver=stream,claim-window=4294967295", 0, 1},
      {"deliver=hook,claim-window=4294967295", 1, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    AgentStore store(dir.path(), "agent");
    store.prepare();
    store.write_record(R"({"session_id":"s"})");
    store.queue("racesender", "TOKEN");
    Outcome hook = run({"hook-check"}, dir.path(), c.faults, R"({"session_id":"s"})");
    EXPECT_EQ(hook.code, 0);
    std::istringstream in;
    LockedBuffer buf;
    std::ostream out(&buf);
    std::ostringstream err;
    Context ctx{.vrk_home = dir.path(), .faults = faults_of(std::string(c.faults) + ",exit-early=100"),
                .session_env = {}, .in = in, .out = out, .err = err, .pid = 1};
    EXPECT_EQ(run_command({"poll", "agent", "listen", "--pulse-interval", "5"}, ctx), 0);
    EXPECT_EQ(count_of(hook.out, "TOKEN"), c.by_hook) << c.faults;
    EXPECT_EQ(count_of(buf.snapshot(), "TOKEN"), c.by_stream) << c.faults;
  }
}

// Stands for what comes between the two steps of one deliverer's claim that
// is not atomic (the claim-gap wait, or claim-split's nothing): notes each
// entry and the gap it was given, and holds the deliverer there until opened; an open gate lets it
// straight through. A gate left shut lets it go after a bound that only a
// broken test reaches, so no test can hang on it.
class Gate {
 public:
  explicit Gate(bool open) : open_(open) {}
  std::function<void(std::chrono::milliseconds)> wait() {
    return [this](std::chrono::milliseconds gap) {
      std::unique_lock lock(mutex_);
      gaps_.push_back(gap);
      changed_.notify_all();
      if (!changed_.wait_for(lock, 20s, [this] { return open_; })) {
        ADD_FAILURE() << "a deliverer was held in its gap for good";
      }
    };
  }
  // Waits until a deliverer is inside (or has passed) the gate; false if
  // none comes within the bound.
  bool entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return !gaps_.empty(); });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::milliseconds> gaps() {
    const std::lock_guard lock(mutex_);
    return gaps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  std::vector<std::chrono::milliseconds> gaps_;
};

// A hook check for `session` whose step between reading and removing a
// message, in a claim that is not atomic, is `claim_wait`.
Outcome hook_check_with(const fs::path& vrk_home, const std::string& faults,
                        const std::string& session,
                        const std::function<void(std::chrono::milliseconds)>& claim_wait,
                        const std::function<std::uint64_t()>& look_clock = {}) {
  std::istringstream in(nlohmann::json{{"session_id", session}}.dump());
  std::ostringstream out;
  std::ostringstream err;
  Context ctx{.vrk_home = vrk_home,
              .faults = faults_of(faults),
              .session_env = {},
              .in = in,
              .out = out,
              .err = err,
              .pid = 78,
              .claim_wait = claim_wait,
              .look_clock = look_clock};
  const int code = run_command({"hook-check"}, ctx);
  return {code, out.str(), err.str()};
}

// A claim that is not atomic (claim-gap, and claim-split, whose window is
// only the file operations): the listener and the hook check both deliver a
// message when one of them looks while the other is between reading and
// removing it, and exactly one does when the first has finished before the
// other looks. Who is where is settled by gates, not by timing.
TEST(Commands, SplitClaimsDeliverTwiceExactlyWhenTheLooksOverlap) {
  enum class Order { HookLooksInListenersGap, ListenerLooksInHooksGap, ListenerFirst, HookFirst };
  struct Case {
    const char* faults;
    std::chrono::milliseconds gap;  // what the step between the two is given
    const char* name;
    Order order;
    std::size_t by_hook;
    std::size_t by_stream;
  };
  const char* const in_listeners = "hook check looks while the listener is between its steps";
  const char* const in_hooks = "listener looks while the hook check is between its steps";
  const char* const listener_first = "listener done before the hook check looks";
  const char* const hook_first = "hook check done before the listener looks";
  const Case cases[] = {
      {"claim-gap=37", 37ms, in_listeners, Order::HookLooksInListenersGap, 1, 1},
      {"claim-gap=37", 37ms, in_hooks, Order::ListenerLooksInHooksGap, 1, 1},
      {"claim-gap=37", 37ms, listener_first, Order::ListenerFirst, 0, 1},
      {"claim-gap=37", 37ms, hook_first, Order::HookFirst, 1, 0},
      {"claim-split", 0ms, in_listeners, Order::HookLooksInListenersGap, 1, 1},
      {"claim-split", 0ms, in_hooks, Order::ListenerLooksInHooksGap, 1, 1},
      {"claim-split", 0ms, listener_first, Order::ListenerFirst, 0, 1},
      {"claim-split", 0ms, hook_first, Order::HookFirst, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.faults) + ": " + c.name);
    const std::string faults = c.faults;
    ScratchDir dir;
    AgentStore store(dir.path(), "agent");
    const bool listener_held = c.order == Order::HookLooksInListenersGap;
    const bool hook_held = c.order == Order::ListenerLooksInHooksGap;
    Gate listener_gate(!listener_held);
    Gate hook_gate(!hook_held);
    std::optional<Listener> listener;
    Outcome hook{};
    std::string stream;

    if (c.order == Order::HookLooksInListenersGap || c.order == Order::ListenerFirst) {
      listener.emplace(dir.path(), "agent", faults, listener_gate.wait());
      ASSERT_TRUE(eventually([&] { return store.registered(); }));
      const std::string session = session_of(store);
      ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), faults, "TOKEN\n").code, 0);
      ASSERT_TRUE(listener_gate.entered());
      if (c.order == Order::ListenerFirst) {
        ASSERT_TRUE(eventually([&] { return count_of(listener->out(), "TOKEN") == 1; }));
      }
      hook = hook_check_with(dir.path(), faults, session, hook_gate.wait());
      listener_gate.open();
      if (c.by_stream > 0) {
        ASSERT_TRUE(eventually([&] { return count_of(listener->out(), "TOKEN") == c.by_stream; }));
      }
    } else {
      store.prepare();
      store.write_record(R"({"session_id":"s"})");
      store.queue("racesender", "TOKEN");
      std::jthread hook_thread(
          [&] { hook = hook_check_with(dir.path(), faults, "s", hook_gate.wait()); });
      ASSERT_TRUE(hook_gate.entered());
      if (c.order == Order::HookFirst) {
        hook_thread.join();
      }
      listener.emplace(dir.path(), "agent", faults, listener_gate.wait());
      if (c.by_stream > 0) {
        ASSERT_TRUE(eventually([&] { return count_of(listener->out(), "TOKEN") == c.by_stream; }));
      } else {
        // A later message shows that the listener has looked at the queue
        // since it started, and found the first one gone.
        ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), faults, "AFTER\n").code, 0);
        ASSERT_TRUE(eventually([&] { return count_of(listener->out(), "AFTER") == 1; }));
      }
      hook_gate.open();
    }
    if (listener) {
      ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
      EXPECT_EQ(listener->join(), 0);
      stream = listener->out();
    }
    EXPECT_EQ(hook.code, 0);
    EXPECT_EQ(count_of(hook.out, "TOKEN"), c.by_hook) << hook.out;
    EXPECT_EQ(count_of(stream, "TOKEN"), c.by_stream) << stream;
    EXPECT_TRUE(store.pending().empty());
    // Every line printed went through the switch's step between, once.
    std::size_t waits = 0;
    for (Gate* gate : {&listener_gate, &hook_gate}) {
      for (const std::chrono::milliseconds gap : gate->gaps()) {
        EXPECT_EQ(gap, c.gap);
        ++waits;
      }
    }
    EXPECT_EQ(waits, count_of(hook.out + stream, "racesender: "));
  }
}

// A claim with a window, through both commands: one deliverer is held at its
// look (a gate inside its look clock) while the other looks and wins; then
// the held one finds the message taken and delivers it too exactly when the
// two look times that the clocks gave are less than the window apart.
TEST(Commands, WindowedClaimsDeliverTwiceExactlyWhenTheLooksAreWithinTheWindow) {
  struct Case {
    const char* faults;
    bool listener_held;       // else the hook check is held
    std::int64_t held_after;  // ns from the winner's look to the held one's
    std::size_t by_hook;
    std::size_t by_stream;
  };
  const Case cases[] = {
      {"claim-window=50", true, 49'999, 1, 1},  {"claim-window=50", true, -49'999, 1, 1},
      {"claim-window=50", true, 50'000, 1, 0},  {"claim-window=50", true, -50'000, 1, 0},
      {"claim-window=50", false, 49'999, 1, 1}, {"claim-window=50", false, -49'999, 1, 1},
      {"claim-window=50", false, 50'000, 0, 1}, {"claim-window=50", false, -50'000, 0, 1},
      {"claim-window=0", true, 0, 1, 0},        {"claim-window=0", false, 0, 0, 1},
  };
  constexpr std::uint64_t winner_look = 7'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.faults) + (c.listener_held ? ", listener" : ", hook check") +
                 " held, looked " + std::to_string(c.held_after) + " ns after the winner");
    const std::uint64_t held_look = winner_look + static_cast<std::uint64_t>(c.held_after);
    ScratchDir dir;
    AgentStore store(dir.path(), "agent");
    Gate gate(false);
    auto held_clock = [&gate, held_look] {
      gate.wait()(0ms);
      return held_look;
    };
    auto winner_clock = [] { return winner_look; };
    Outcome hook{};
    std::optional<Listener> listener;
    if (c.listener_held) {
      listener.emplace(dir.path(), "agent", c.faults, nullptr, held_clock);
      ASSERT_TRUE(eventually([&] { return store.registered(); }));
      ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), c.faults, "TOKEN\n").code, 0);
      ASSERT_TRUE(gate.entered());
      hook = hook_check_with(dir.path(), c.faults, session_of(store), nullptr, winner_clock);
      gate.open();
      if (c.by_stream == 0) {
        // A later message shows that the listener has finished with the
        // first one.
        ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), c.faults, "AFTER\n").code, 0);
        ASSERT_TRUE(eventually([&] { return count_of(listener->out(), "AFTER") == 1; }));
      }
    } else {
      store.prepare();
      store.write_record(R"({"session_id":"s"})");
      store.queue("racesender", "TOKEN");
      // Joined at the end of this block, once the gate has let it on.
      std::jthread hook_thread(
          [&] { hook = hook_check_with(dir.path(), c.faults, "s", nullptr, held_clock); });
      ASSERT_TRUE(gate.entered());
      listener.emplace(dir.path(), "agent", c.faults, nullptr, winner_clock);
      ASSERT_TRUE(eventually([&] { return count_of(listener->out(), "TOKEN") == 1; }));
      gate.open();
    }
    ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
    EXPECT_EQ(listener->join(), 0);
    const std::string stream = listener->out();
    EXPECT_EQ(hook.code, 0);
    EXPECT_EQ(count_of(hook.out, "TOKEN"), c.by_hook) << hook.out;
    EXPECT_EQ(count_of(stream, "TOKEN"), c.by_stream) << stream;
    EXPECT_TRUE(store.pending().empty());
  }
}

TEST(Commands, LateDeliveryIsPrintedBeforeStopIsHonoured) {
  ScratchDir dir;
  Listener listener(dir.path(), "agent", "late=300");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.registered(); }));
  ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "LATE\n").code, 0);
  // Claimed (so no hook check can have it) but not printed yet.
  ASSERT_TRUE(eventually([&] { return store.pending().empty(); }));
  EXPECT_EQ(run({"hook-check"}, dir.path(), "", "{\"session_id\":\"" + session_of(store) + "\"}").out, "");
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  EXPECT_EQ(listener.join(), 0);
  EXPECT_EQ(listener.out(), "racesender: LATE\n");
}

TEST(Commands, ListenerIgnoringStopKeepsDelivering) {
  ScratchDir dir;
  Listener listener(dir.path(), "agent", "ignore-stop,exit-early=3000");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.registered(); }));
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "after stop\n").code, 0);
  ASSERT_TRUE(eventually([&] { return count_of(listener.out(), "after stop") == 1 || listener.done(); }));
  EXPECT_FALSE(listener.done()) << "the listener honoured stop";
  EXPECT_EQ(listener.join(), 0);  // by exit-early
  EXPECT_EQ(listener.out(), "racesender: after stop\n");
}

TEST(Commands, RegistrationFaults) {
  const std::pair<const char*, std::string> records[] = {
      {"record=empty-object", "{}"},
      {"record=array", "[]"},
      {"record=number-id", R"({"session_id":7})"},
      {"record=invalid-utf8", "{\"session_id\":\"abc\xff\"}"},
      {"record-hex=20", " "},
  };
  for (const auto& [faults, bytes] : records) {
    EXPECT_EQ(registration_record(faults_of(faults), "agent", "abc", 1, 10), bytes) << faults;
  }
  auto normal = nlohmann::json::parse(registration_record({}, "a\"gent", "abc", 9, 10));
  EXPECT_EQ(normal.at("session_id"), "abc");
  EXPECT_EQ(normal.at("agent"), "a\"gent");

  std::string trailing = registration_record(faults_of("record=trailing-text"), "agent", "abc", 1, 10);
  EXPECT_FALSE(nlohmann::json::accept(trailing)) << trailing;
  EXPECT_EQ(nlohmann::json::parse(trailing.substr(0, trailing.rfind('}') + 1)).at("session_id"), "abc");
  EXPECT_EQ(nlohmann::json::parse(registration_record(faults_of("record=empty-id"), "a", "abc", 1, 10))
                .at("session_id"),
            "");
  std::string quoted = nlohmann::json::parse(registration_record(faults_of("record=quote-id"), "a", "abc", 1, 10))
                           .at("session_id");
  EXPECT_NE(quoted.find('"'), std::string::npos);
  EXPECT_NE(quoted.find('\\'), std::string::npos);
}

TEST(Commands, RegisterNeverStillStopsAndLateRegistrationComesLater) {
  ScratchDir dir;
  {
    Listener listener(dir.path(), "never", "register-never");
    AgentStore store(dir.path(), "never");
    // The marker is the last thing a starting listener writes; a stop asked
    // for before it would be dropped as one left from an earlier listener.
    ASSERT_TRUE(eventually([&] { return store.marked(); }));
    ASSERT_EQ(run({"stop", "never"}, dir.path()).code, 0);
    EXPECT_EQ(listener.join(), 0);
    EXPECT_FALSE(store.registered());
  }
  {
    const auto started = std::chrono::steady_clock::now();
    Listener listener(dir.path(), "late", "register-late=400");
    AgentStore store(dir.path(), "late");
    ASSERT_TRUE(eventually([&] { return store.registered(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    ASSERT_EQ(run({"stop", "late"}, dir.path()).code, 0);
    EXPECT_EQ(listener.join(), 0);
  }
}

TEST(Commands, LineBytesAndExitFaults) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  store.write_record(R"({"session_id":"s"})");
  const std::string input = R"({"session_id":"s"})";
  struct Case {
    const char* faults;
    int code;
    std::string out;
    std::size_t err_size;
  };
  const Case cases[] = {
      {"prefix=09,suffix=0d", 0, "\tracesender: B\r\n", 0},
      {"crlf", 0, "racesender: B\r\n", 0},
      {"suffix=ff", 0, "racesender: B\xff\n", 0},
      {"hook-print=410a", 0, "A\nracesender: B\n", 0},
      {"hook-exit=4", 4, "racesender: B\n", 0},
      {"hook-stderr=100000", 0, "racesender: B\n", 100000},
  };
  for (const Case& c : cases) {
    store.queue("racesender", "B");
    Outcome o = run({"hook-check"}, dir.path(), c.faults, input);
    EXPECT_EQ(o.code, c.code) << c.faults;
    EXPECT_EQ(o.out, c.out) << c.faults;
    if (c.err_size > 0) {
      EXPECT_EQ(o.err.size(), c.err_size) << c.faults;
    }
  }
}

TEST(Commands, SendFaults) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  store.write_record(R"({"session_id":"s"})");
  Outcome failed = run({"send", "agent", "racesender"}, dir.path(), "send-exit=3,send-stderr=6f6f7073ff0a", "x\n");
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.err, "oops\xff\n");
  EXPECT_TRUE(store.pending().empty());

  std::istringstream in("x\n");
  std::ostringstream out, err;
  bool died = false;
  Context ctx{.vrk_home = dir.path(), .faults = faults_of("send-die"), .session_env = {}, .in = in,
              .out = out, .err = err, .pid = 1, .die = [&] {
                died = true;
                throw 0;  // stands for the process ending here
              }};
  EXPECT_THROW(run_command({"send", "agent", "racesender"}, ctx), int);
  EXPECT_TRUE(died);
  EXPECT_TRUE(store.pending().empty());
}

// A hung command has read its whole input and written the faults' bytes
// before it stops answering; stop has asked the listener to end by then.
TEST(Commands, HangFaultsStopAnsweringAfterTheirInputAndOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string faults;
    std::string err;
    std::string out;
    bool stop_requested;
  };
  const Case cases[] = {
      {{"send", "agent", "racesender"}, "send-hang,send-stderr=6f6b", "ok", "", false},
      {{"hook-check"}, "hook-hang,hook-stderr=3,hook-print=41", "hhh", "A", false},
      {{"stop", "agent"}, "stop-hang", "", "", true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    AgentStore store(dir.path(), "agent");
    store.prepare();
    store.write_record(R"({"session_id":"s"})");
    std::istringstream in(std::string(100000, 'b') + "\n");
    std::ostringstream out, err;
    bool hung = false;
    Context ctx{.vrk_home = dir.path(),
                .faults = faults_of(c.faults),
                .session_env = "s",
                .in = in,
                .out = out,
                .err = err,
                .pid = 1,
                .hang = [&] {
                  hung = true;
                  EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << c.faults;
                  EXPECT_EQ(err.str(), c.err) << c.faults;
                  EXPECT_EQ(out.str(), c.out) << c.faults;
                  EXPECT_EQ(store.stop_requested(), c.stop_requested) << c.faults;
                  throw 0;  // stands for never returning
                }};
    EXPECT_THROW(run_command(c.args, ctx), int) << c.faults;
    EXPECT_TRUE(hung) << c.faults;
    EXPECT_TRUE(store.pending().empty()) << c.faults;
  }
}

}  // namespace
}  // namespace standin

namespace standin {
namespace {

TEST(Commands, ListenerWritesTheAskedStandardErrorOnceRegistered) {
  ScratchDir dir;
  Listener listener(dir.path(), "agent", "listener-stderr=70000");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return listener.err().size() >= 70000; }));
  EXPECT_TRUE(store.registered());
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  EXPECT_EQ(listener.join(), 0);
  EXPECT_EQ(listener.err().size(), 70000u);
}

// The flood comes whole and before any delivered line: a reader that sees
// the message has read everything before it.
TEST(Commands, ListenerFloodsItsOutputBeforeDelivering) {
  ScratchDir dir;
  constexpr std::size_t kFlood = 200000;
  Listener listener(dir.path(), "agent", "flood=200000,deliver=stream");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.registered(); }));
  ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "B\n").code, 0);
  ASSERT_TRUE(eventually([&] { return listener.out().find("racesender: B\n") != std::string::npos; }));
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  EXPECT_EQ(listener.join(), 0);
  const std::string out = listener.out();
  EXPECT_EQ(out.find("racesender: B\n"), kFlood);
  EXPECT_EQ(out.rfind("drovel flood 0\ndrovel flood 1\n", 0), 0u);
}

// With flood-line the delivery is one line: the message in the middle of
// the asked number of bytes more, one line feed at its end only.
TEST(Commands, ListenerDeliversInTheMiddleOfOneLongLine) {
  ScratchDir dir;
  constexpr std::size_t kLength = 300001;
  Listener listener(dir.path(), "agent", "flood-line=300001,deliver=stream");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.registered(); }));
  ASSERT_EQ(run({"send", "agent", "racesender"}, dir.path(), "", "B\n").code, 0);
  ASSERT_TRUE(eventually([&] { return listener.out().ends_with("\n"); }));
  ASSERT_EQ(run({"stop", "agent"}, dir.path()).code, 0);
  EXPECT_EQ(listener.join(), 0);
  const std::string out = listener.out();
  const std::string message = "racesender: B";
  EXPECT_EQ(out.size(), kLength + message.size() + 1);
  EXPECT_EQ(out.find(message), kLength / 2);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.rfind("drovel long line drovel", 0), 0U);
}

TEST(Commands, ListenerEndsWhenItsHomeIsRemoved) {
  ScratchDir dir;
  Listener listener(dir.path(), "agent", "register-never");
  AgentStore store(dir.path(), "agent");
  ASSERT_TRUE(eventually([&] { return store.marked(); }));
  // Windows refuses to remove a directory that the listener is looking into
  // at that moment; the removal is tried again until it goes through.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    fs::remove_all(dir.path() / "drovelery", ec);
    return !fs::exists(dir.path() / "drovelery", ec);
  }));
  EXPECT_EQ(listener.join(), 1);
  EXPECT_NE(listener.err().find("directory is gone"), std::string::npos) << listener.err();
  EXPECT_FALSE(fs::exists(dir.path() / "drovelery"));
}

}  // namespace
}  // namespace standin
