// The drovel program itself, started as child processes the way the race
// program starts it: claims that hold across processes, exit codes, standard
// error texts and the bytes that reach a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "standin/store.h"
#include "standin/test_support.h"
#include "standin_path.h"

namespace standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_of;
using testing::ScratchDir;

// What one finished process left behind. The initial code -100 differs from the codes that the
// tests compare with, so a process that never started cannot pass for one that ended with 0.
struct Outcome {
  std::string out;
  std::string err;
  int code = -100;
};

// Builds the command without starting it, so a test can still change the environment. An empty
// faults text acts like an unset variable in main.cpp.
platform::Command drovel(const ScratchDir& home, std::vector<std::string> args, const std::string& faults) {
  platform::Command command;
  command.program = DROVEL_STANDIN_PATH;
  command.args = std::move(args);
  // VRK_HOME has to stay first: SendToAnUnknownAgentFailsOnStandardError erases the first entry to
  // replace it.
  command.env = {{"VRK_HOME", path_to_utf8(home.path())}, {"DROVEL_STANDIN_FAULTS", faults}};
  return command;
}

// Runs one drovel command to its end with `input` on its standard input.
Outcome run(platform::Command command, const std::string& input = "") {
  command.in = platform::Stdio::pipe;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;
  auto child = platform::spawn(command);
  if (!child.ok()) {
    ADD_FAILURE() << "spawn: " << child.error().render();
    return {};
  }
  auto in = child.value().take_stdin();
  auto out = child.value().take_stdout();
  auto err = child.value().take_stderr();
  if (!in || !out || !err) {
    ADD_FAILURE() << "pipes missing";
    return {};
  }
  // The whole input goes in before any output is read. That works because main.cpp reads the input
  // of send and hook-check to its end before it acts, even when a switch then makes it fail or
  // die.
  if (!input.empty()) {
    auto written = in->write_all(input);
    EXPECT_TRUE(written.ok()) << written.error().render();
  }
  in->close();
  Outcome outcome;
  // Both pipes are drained before the wait, since a child that blocks on a full pipe would never
  // exit.
  auto texts = platform::read_both_to_end(&*out, &*err);
  EXPECT_TRUE(texts.ok());
  if (texts.ok()) std::tie(outcome.out, outcome.err) = texts.value();
  auto status = child.value().wait();
  EXPECT_TRUE(status.ok());
  if (status.ok()) outcome.code = status.value().code;
  return outcome;
}

// A listener process whose standard output a thread of the test collects.
class ListenerProcess {
 public:
  // Starts the listener and a thread that collects its output as it comes, so the child does not
  // block on a full pipe. A failed start records a test failure and leaves the object without a
  // child or a thread. Tests must check started() before wait_for_exit(), which uses child_
  // unchecked.
  ListenerProcess(const ScratchDir& home, const std::string& agent, const std::string& faults)
      : store_(home.path(), agent) {
    auto command = drovel(home, {"poll", agent, "listen", "--setup", "--pulse-interval", "10"}, faults);
    command.in = platform::Stdio::null;
    command.out = platform::Stdio::pipe;
    command.err = platform::Stdio::null;
    auto child = platform::spawn(command);
    if (!child.ok()) {
      ADD_FAILURE() << "spawn listener: " << child.error().render();
      return;
    }
    child_.emplace(std::move(child.value()));
    auto out = child_->take_stdout();
    if (!out) return;
    // The lambda owns the pipe but reaches mutex_ and out_ through this, so the object must stay
    // where it is and outlive the thread. That is why copying is deleted and the destructor joins.
    reader_ = std::thread([this, pipe = std::move(*out)]() mutable {
      char buf[4096];
      for (;;) {
        auto n = pipe.read(buf, sizeof buf);
        if (!n.ok() || n.value() == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        out_.append(buf, n.value());
      }
    });
  }
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;
  ~ListenerProcess() {
    // The order matters: ending the child closes its end of the pipe, the reader's blocked read
    // then returns, and only after that can the join finish. A thread still joinable at its own
    // destruction would abort the test program.
    if (child_) {
      (void)child_->terminate();
      (void)child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  [[nodiscard]] bool started() const { return child_.has_value() && reader_.joinable(); }
  [[nodiscard]] const AgentStore& store() const { return store_; }

  // Waits for the listener to end by itself; its exit code, or nothing if it
  // is still running after a bound that only a broken build reaches.
  std::optional<int> wait_for_exit() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto polled = child_->try_wait();
      if (!polled.ok()) return std::nullopt;
      if (polled.value()) {
        // Joined before returning, so that out() then holds everything the listener wrote, up to
        // the end of its output.
        if (reader_.joinable()) reader_.join();
        return polled.value()->code;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }

 private:
  AgentStore store_;
  std::optional<platform::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

template <class Pred>
bool eventually(Pred ready) {
  // The limit is about 30 s, and ready() is tried before the clock is looked at, so a condition
  // that already holds returns at once.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string session_of(const AgentStore& store) {
  return nlohmann::json::parse(testing::read_when_readable(store.info_path()).value_or(""))
      .at("session_id")
      .get<std::string>();
}

TEST(Drovel, ListenerAndHookCheckProcessesDeliverEachMessageOnce) {
  ScratchDir home;
  ListenerProcess listener(home, "agent", "");
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(eventually([&] { return listener.store().registered(); }));
  const std::string session = session_of(listener.store());
  const std::string record = "{\"session_id\":\"" + session + "\"}";

  // Messages arrive in bursts, some through the send command and the rest
  // queued directly, while hook checks run between the bursts.
  constexpr int kMessages = 200;
  // 200 messages in bursts of 10 make 20 sends through a process, 180 direct queue() calls and 20
  // hook checks, each check after the last message of its burst. The listener runs all the while,
  // so a message may come out on either side.
  constexpr int kBurst = 10;
  std::string hook_out;
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = "RACE_MSG_" + std::to_string(1000 + i);
    if (i % kBurst == 0) {
      Outcome sent = run(drovel(home, {"send", "agent", "racesender"}, ""), body + "\n");
      ASSERT_EQ(sent.code, 0) << sent.err;
    } else {
      listener.store().queue("racesender", body);
    }
    if (i % kBurst == kBurst - 1) {
      platform::Command hook = drovel(home, {"hook-check"}, "");
      hook.env.emplace_back("DROVEL_SESSION_ID", session);
      Outcome checked = run(hook, record);
      ASSERT_EQ(checked.code, 0) << checked.err;
      hook_out += checked.out;
    }
  }
  // The stop comes only once the queue is empty, and the output is read only after the exit, since
  // an empty queue shows that messages were taken, not that they were printed.
  ASSERT_TRUE(eventually([&] { return listener.store().pending().empty(); }));
  ASSERT_EQ(run(drovel(home, {"stop", "agent"}, "")).code, 0);
  ASSERT_EQ(listener.wait_for_exit(), 0);

  const std::string all = listener.out() + hook_out;
  for (int i = 0; i < kMessages; ++i) {
    // The numbers run from 1000 to 1199, so all have four digits, and the line feed closes the
    // match: no message can be counted inside another.
    const std::string line = "racesender: RACE_MSG_" + std::to_string(1000 + i) + "\n";
    EXPECT_EQ(count_of(all, line), 1u) << line;
  }
  // Binary output: no line end was widened on the way.
  EXPECT_EQ(count_of(all, "\r"), 0u);
}

TEST(Drovel, SendToAnUnknownAgentFailsOnStandardError) {
  ScratchDir home;
  Outcome sent = run(drovel(home, {"send", "ghost", "racesender"}, ""), "hello\n");
  EXPECT_NE(sent.code, 0);
  EXPECT_NE(sent.err.find("unknown agent 'ghost'"), std::string::npos) << sent.err;
  EXPECT_EQ(sent.out, "");

  platform::Command no_home = drovel(home, {"send", "ghost", "racesender"}, "");
  no_home.env.erase(no_home.env.begin());
  // An empty value counts as unset: main.cpp fills vrk_home only from a non-empty one.
  no_home.env.emplace_back("VRK_HOME", "");
  Outcome unset = run(no_home, "hello\n");
  EXPECT_NE(unset.code, 0);
  EXPECT_NE(unset.err.find("VRK_HOME is not set"), std::string::npos) << unset.err;
}

TEST(Drovel, HookCheckWithGarbageInputExitsZero) {
  ScratchDir home;
  for (const std::string input : {"", "garbage", "{\"session_id\":", "\xff\xfe\x00\x01"}) {
    Outcome checked = run(drovel(home, {"hook-check"}, ""), input);
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_EQ(checked.out, "");
  }
}

TEST(Drovel, StopEndsTheListener) {
  ScratchDir home;
  ListenerProcess listener(home, "agent", "");
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(eventually([&] { return listener.store().registered(); }));
  Outcome stopped = run(drovel(home, {"stop", "agent"}, ""));
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(listener.wait_for_exit(), 0);
}

TEST(Drovel, FaultSwitchesReachTheProgram) {
  ScratchDir home;
  AgentStore store(home.path(), "agent");
  store.prepare();
  store.write_record(R"({"session_id":"s"})");
  const std::string record = R"({"session_id":"s"})";

  Outcome bad = run(drovel(home, {"hook-check"}, "deliver=sideways"), record);
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("DROVEL_STANDIN_FAULTS: switch 'deliver': unknown route 'sideways'"),
            std::string::npos)
      << bad.err;

  Outcome failed = run(drovel(home, {"send", "agent", "racesender"}, "send-exit=3,send-stderr=c328ff0a"), "x\n");
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.err, "\xc3\x28\xff\n");

  struct Case {
    const char* faults;
    int code;
    std::string out;
  };
  // Each case queues one message and compares the whole output, so a message left over from an
  // earlier step would show. The prefix goes before the first line only, and the suffix after the
  // last one, ahead of its line feed. The length 26 is needed because of the leading NUL: 1 for
  // it, 16 for the first line with its line feed, 5 for "lines", 3 for the suffix and 1 for the
  // last line feed. In the last row the message is still delivered although the exit code is 5.
  const Case cases[] = {
      {"", 0, "racesender: two\nlines\n"},
      {"crlf", 0, "racesender: two\r\nlines\r\n"},
      {"prefix=00,suffix=e2808b", 0, std::string("\0racesender: two\nlines\xe2\x80\x8b\n", 26)},
      {"hook-exit=5,hook-print=07", 5, "\aracesender: two\nlines\n"},
  };
  for (const Case& c : cases) {
    store.queue("racesender", "two\nlines");
    Outcome checked = run(drovel(home, {"hook-check"}, c.faults), record);
    EXPECT_EQ(checked.code, c.code) << c.faults;
    EXPECT_EQ(checked.out, c.out) << c.faults;
  }
}

#ifndef _WIN32
TEST(Drovel, SendCanDieWithoutAnExitCode) {
  ScratchDir home;
  // This home holds no such agent, so the switch has to act before an unknown agent is reported,
  // or an ordinary exit code would come back.
  Outcome died = run(drovel(home, {"send", "agent", "racesender"}, "send-die"), "x\n");
  EXPECT_EQ(died.code, -1);
}
#endif

}  // namespace
}  // namespace standin
