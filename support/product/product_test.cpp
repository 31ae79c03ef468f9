// Tests of the product launcher against a fake product (testdata/
// fake_product.cpp) whose behaviour the FAKE_PRODUCT_MODE variable selects.
#include "support/product/product.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_product_path.h"
#include "platform/error.h"
#include "platform/stall_watch.h"
#include "runner/runtime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace product {
namespace {

#ifdef _WIN32
const std::string kHome = "C:\\fake home\\h\xc3\xa9";
const std::string kVrkHome = "C:\\fake home\\h\xc3\xa9\\.vrk";
#else
const std::string kHome = "/tmp/fake home/h\xc3\xa9";
const std::string kVrkHome = "/tmp/fake home/h\xc3\xa9/.vrk";
#endif

// The bound of the hook checks that must end: far above what the fake needs.
constexpr std::chrono::seconds kBound{60};

// The launcher of the fake product (or of `exe`) for the fake home.
Launcher fake(std::chrono::seconds bound = kBound, const std::string& exe = FAKE_PRODUCT_EXE) {
  return Launcher(ProductSettings{exe, bound}, kHome);
}

void set_parent_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  const std::wstring wname(name.begin(), name.end());
  const std::wstring wvalue(value.begin(), value.end());
  ASSERT_TRUE(SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()));
#else
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
#endif
}

// Runs `body`, which is expected to fail the case, with its report captured;
// returns the failure message, or "<no failure>".
std::string failure_of(const std::function<void()>& body) {
  const std::shared_ptr<runner::Capture> previous = runner::thread_capture();
  runner::set_thread_capture(std::make_shared<runner::Capture>());
  std::string message = "<no failure>";
  try {
    body();
  } catch (const runner::CaseAbort& abort) {
    message = abort.message;
  }
  runner::set_thread_capture(previous);
  return message;
}

struct Drained {
  std::string out;
  std::string err;
  std::int32_t code = -1;
};

Drained drain(platform::Child& child) {
  std::optional<platform::Pipe> out = child.take_stdout();
  std::optional<platform::Pipe> err = child.take_stderr();
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(err.has_value());
  Drained drained;
  auto texts = platform::read_both_to_end(out ? &*out : nullptr, err ? &*err : nullptr);
  EXPECT_TRUE(texts.ok());
  if (texts.ok()) {
    drained.out = texts.value().first;
    drained.err = texts.value().second;
  }
  auto status = child.wait();
  EXPECT_TRUE(status.ok());
  if (status.ok()) {
    drained.code = status.value().code;
  }
  return drained;
}

TEST(HookInputRecord, BytesAreExactAndValidJson) {
  struct Case {
    std::string id;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"3f2a-77c1", R"({"session_id":"3f2a-77c1"})"},
      {"", R"({"session_id":""})"},
      {"path/with spaces'", R"({"session_id":"path/with spaces'"})"},
      {"h\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",
       "{\"session_id\":\"h\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\"}"},
      {"a\"b", R"({"session_id":"a\"b"})"},
      {"a\\b\\", R"({"session_id":"a\\b\\"})"},
      {"\"},\"x\":\"", R"({"session_id":"\"},\"x\":\""})"},
      {"tab\tnl\n\x01", R"({"session_id":"tab\tnl\n\u0001"})"},
  };
  for (const Case& c : cases) {
    const std::string record = hook_input_record(c.id);
    EXPECT_EQ(record, c.record);
    const nlohmann::json parsed = nlohmann::json::parse(record);
    ASSERT_TRUE(parsed.is_object()) << record;
    EXPECT_EQ(parsed.size(), 1U) << record;
    EXPECT_EQ(parsed.at("session_id").get<std::string>(), c.id) << record;
  }
  EXPECT_EQ(hook_input_record("").size(), 17U);
}

TEST(IsolatedEnvironment, ThreeVariablesInOrder) {
  struct Case {
    std::string home;
    std::string vrk_home;
  };
  const std::vector<Case> cases = {
      {kHome, kVrkHome},
#ifdef _WIN32
      {"C:\\h\\", "C:\\h\\.vrk"},
      {"C:/h/", "C:/h/.vrk"},
#else
      {"/h/", "/h/.vrk"},
#endif
  };
  for (const Case& c : cases) {
    const EnvList expected = {{"HOME", c.home}, {"USERPROFILE", c.home}, {"VRK_HOME", c.vrk_home}};
    EXPECT_EQ(isolated_environment(c.home), expected);
  }
}

TEST(RunHookCheck, WritesTheRecordAndClosesInputBeforeReading) {
  // The fake echoes its input until end of file: it only ends if the input
  // was closed, and prints exactly the bytes it was given.
  set_parent_env("FAKE_PRODUCT_MODE", "echo");
  for (const std::string id : {"sess-1", "", "quote\"and\\slash"}) {
    const HookCheckResult result = fake().hook_check(id);
    EXPECT_EQ(result.stdout_kept.text(), hook_input_record(id));
    EXPECT_EQ(result.exit_code, 0);
  }
}

TEST(RunHookCheck, EnvironmentCarriesHomeAndSessionIdUnchanged) {
  set_parent_env("FAKE_PRODUCT_MODE", "env");
  set_parent_env("FAKE_PRODUCT_SHOW", "HOME,USERPROFILE,VRK_HOME,DROVEL_SESSION_ID,PT_INHERITED");
  set_parent_env("PT_INHERITED", "from parent");
  for (const std::string id : {"sess-2", "", "q\"b\\ \xc3\xa9"}) {
    const HookCheckResult result = fake().hook_check(id);
    EXPECT_EQ(result.stdout_kept.text(),
              "HOME=" + kHome + "\nUSERPROFILE=" + kHome + "\nVRK_HOME=" + kVrkHome +
                  "\nDROVEL_SESSION_ID=" + id + "\nPT_INHERITED=from parent\n");
    EXPECT_EQ(result.exit_code, 0);
  }
}

TEST(RunHookCheck, ExitCodesComeBackUnjudged) {
  set_parent_env("FAKE_PRODUCT_MODE", "exit");
  struct Case {
    std::string code;
    std::int32_t expected;
  };
  std::vector<Case> cases = {{"0", 0}, {"3", 3}};
#ifdef _WIN32
  cases.push_back({"2147483648", INT32_MIN});
  cases.push_back({"4294967295", -1});
#endif
  for (const Case& c : cases) {
    set_parent_env("FAKE_PRODUCT_CODE", c.code);
    const HookCheckResult result = fake().hook_check("s");
    EXPECT_EQ(result.exit_code, c.expected) << c.code;
    EXPECT_EQ(result.stdout_kept.text(), "");
  }
}

TEST(RunHookCheck, OutputIsDecodedLenientlyAndStderrDiscarded) {
  set_parent_env("FAKE_PRODUCT_MODE", "invalid");
  HookCheckResult result = fake().hook_check("s");
  EXPECT_EQ(result.stdout_kept.text(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd(\r\n\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(result.exit_code, 0);

  // A full stderr pipe must not stall the call while stdout is read.
  set_parent_env("FAKE_PRODUCT_MODE", "flood");
  result = fake().hook_check("s");
  EXPECT_EQ(result.stdout_kept.text(), "done\n");
  EXPECT_EQ(result.exit_code, 0);
}

// Within a bound a hook check that prints megabytes costs only its head and
// tail, while the marker is counted in all it printed, also where the reads
// split it (the fake writes pieces of 65521 bytes, the text is 10 long).
TEST(RunHookCheck, WithinABoundKeepsHeadAndTailAndCountsEveryMarker) {
  set_parent_env("FAKE_PRODUCT_MODE", "print");
  set_parent_env("FAKE_PRODUCT_TEXT", "x MARK yz\n");
  set_parent_env("FAKE_PRODUCT_REPEAT", "300000");
  const Launcher bounded(ProductSettings{FAKE_PRODUCT_EXE, kBound}, kHome, KeepBound{1005, 1000});
  const HookCheckResult result = bounded.hook_check("s", "MARK");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_kept.size(), 3000000U);
  EXPECT_EQ(result.stdout_kept.marker_count(), 300000U);
  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    hundred += "x MARK yz\n";
  }
  EXPECT_EQ(result.stdout_kept.head(), hundred + "x MAR");
  EXPECT_EQ(result.stdout_kept.tail(), hundred);
  EXPECT_EQ(result.stdout_kept.left_out(), 3000000U - 1005U - 1000U);

  // Without a bound the same output is kept whole.
  set_parent_env("FAKE_PRODUCT_REPEAT", "1000");
  const HookCheckResult whole = fake().hook_check("s", "MARK");
  EXPECT_EQ(whole.stdout_kept.text(), hundred + hundred + hundred + hundred + hundred + hundred +
                                          hundred + hundred + hundred + hundred);
  EXPECT_EQ(whole.stdout_kept.marker_count(), 1000U);
  EXPECT_EQ(whole.stdout_kept.left_out(), 0U);
}

// A hook check that does not end fails the case once its bound has passed,
// with what it wrote to standard error, whether it still holds its outputs
// or has closed them and lives on. Where the message shows what the fake
// wrote at its start, the bound leaves a loaded machine (and Wine) seconds
// to start it; one that closed its outputs has nothing to show.
TEST(RunHookCheck, OneThatDoesNotEndFailsAtItsBound) {
  struct Case {
    const char* mode;
    std::chrono::seconds bound;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hang", std::chrono::seconds(3),
       "hook-check did not end within 3 s; stderr: stuck \xef\xbf\xbd"},
      {"flood-hang", std::chrono::seconds(3),
       "hook-check did not end within 3 s; stderr (last 65536 bytes): " +
           std::string(65536 - 8, 'e') + "01234567"},
      {"quiet-hang", std::chrono::seconds(1), "hook-check did not end within 1 s; stderr: "},
  };
  for (const Case& c : cases) {
    set_parent_env("FAKE_PRODUCT_MODE", c.mode);
    const std::string message = failure_of([&] { fake(c.bound).hook_check("s"); });
    // Compared by size and a head first: a 64 KiB message would drown the log.
    EXPECT_EQ(message.size(), c.message.size()) << c.mode;
    EXPECT_EQ(message.substr(0, 80), c.message.substr(0, 80)) << c.mode;
    EXPECT_TRUE(message == c.message) << c.mode;
  }
}

// A held record is written whole at its moment, the input then closed (the
// echoing fake ends only then), and the launcher says when it was written.
TEST(RunHookCheck, AHeldRecordIsWrittenAtItsMomentAndClosed) {
  set_parent_env("FAKE_PRODUCT_MODE", "echo");
  for (const std::chrono::milliseconds delay :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(150)}) {
    const auto due = std::chrono::steady_clock::now() + delay;
    std::vector<std::chrono::steady_clock::time_point> written;
    const HookCheckResult result = fake().hook_check(
        "sess-held", {}, HeldInput{due, [&written](auto at) { written.push_back(at); }});
    EXPECT_EQ(result.stdout_kept.text(), hook_input_record("sess-held"));
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(written.size(), 1U) << delay.count();
    EXPECT_GE(written.front(), due) << delay.count();
  }
}

// A hook check that never reads its input still ends at its bound, whether
// the record went into the pipe, could not (a record larger than any pipe
// holds), or was due only after the bound; and nothing says it was written
// where it was not.
TEST(RunHookCheck, OneThatNeverReadsAHeldRecordEndsAtItsBound) {
  set_parent_env("FAKE_PRODUCT_MODE", "deaf-hang");
  // Larger than a pipe holds (64 KiB on Linux, 4 KiB on Windows), small
  // enough for the variable that carries the id too (128 KiB on Linux, 32
  // K characters on Windows).
#ifdef _WIN32
  const std::size_t kUnfitting = 20 << 10;
#else
  const std::size_t kUnfitting = 100 << 10;
#endif
  struct Case {
    const char* name;
    std::string session_id;
    std::chrono::milliseconds delay;
    bool written;
  };
  const std::vector<Case> cases = {
      {"small record", "s", std::chrono::milliseconds(100), true},
      {"record larger than the pipe", std::string(kUnfitting, 'x'), std::chrono::milliseconds(100),
       false},
      {"due after the bound", "s", std::chrono::milliseconds(30'000), false},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    int written = 0;
    const std::string message = failure_of([&] {
      fake(std::chrono::seconds(2))
          .hook_check(c.session_id, {},
                      HeldInput{started + c.delay, [&written](auto) { ++written; }});
    });
    EXPECT_EQ(message, "hook-check did not end within 2 s; stderr: deaf") << c.name;
    EXPECT_EQ(written, c.written ? 1 : 0) << c.name;
    // It did not wait for a record due long after its bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30'000))
        << c.name;
  }
}

TEST(StepTimeoutMessage, NamesTheStepTheBoundAndWhatWasKept) {
  platform::Drained all;
  all.err = "a\xff";
  all.err_bytes = 2;
  EXPECT_EQ(step_timeout_message(kSendStep, std::chrono::seconds(60), all),
            "send did not end within 60 s; stderr: a\xef\xbf\xbd");
  platform::Drained tail;
  tail.err = "xyz";
  tail.err_bytes = 9;
  EXPECT_EQ(step_timeout_message(kHookCheckStep, std::chrono::seconds(2), tail),
            "hook-check did not end within 2 s; stderr (last 3 bytes): xyz");
  EXPECT_EQ(step_timeout_message(kStopStep, std::chrono::seconds(5), platform::Drained{}),
            "stop did not end within 5 s; stderr: ");
}

// What each step runs as the product sees it: its arguments in order (the
// fake's "args" mode) and the bytes on its standard input ("echo" mode).
TEST(ProductSteps, EachRunsItsCommandWithItsInput) {
  struct Case {
    const char* what;
    Step step;
    std::string args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"send", send_step("agent 1", "RACE_TOKEN_x"), "4:send\n7:agent 1\n10:racesender\n",
       "RACE_TOKEN_x\n"},
      {"hook check", hook_check_step("s\"1"), "10:hook-check\n", hook_input_record("s\"1")},
      {"stop", stop_step("agent 1"), "4:stop\n7:agent 1\n", ""},
  };
  for (const Case& c : cases) {
    Step step = c.step;
    step.keep = {};
    set_parent_env("FAKE_PRODUCT_MODE", "args");
    const StepEnd args = fake().run(step);
    ASSERT_TRUE(args.status.has_value()) << c.what;
    EXPECT_EQ(args.status->code, 0) << c.what;
    EXPECT_EQ(args.output.out, c.args) << c.what;
    set_parent_env("FAKE_PRODUCT_MODE", "echo");
    const StepEnd echoed = fake().run(step);
    ASSERT_TRUE(echoed.status.has_value()) << c.what;
    EXPECT_EQ(echoed.output.out, c.input) << c.what;
  }
  // The hook check carries its session id; the other steps add nothing.
  EXPECT_EQ(hook_check_step("s-9").extra_env, (EnvList{{"DROVEL_SESSION_ID", "s-9"}}));
  EXPECT_TRUE(send_step("a", "b").extra_env.empty());
  EXPECT_TRUE(stop_step("a").extra_env.empty());

  set_parent_env("FAKE_PRODUCT_MODE", "args");
  RunningProduct listening = fake().listen("agent 1");
  EXPECT_EQ(drain(listening.child()).out,
            "4:poll\n7:agent 1\n6:listen\n7:--setup\n16:--pulse-interval\n2:10\n");
}

// A step the case lets fail (stop) comes back as a fault where run() would
// end the case; one that runs past its bound comes back without a status
// and with what it wrote by then, its tree ended.
TEST(ProductSteps, TryRunReturnsFaultsAndABoundedEnd) {
  const std::string missing = std::string(FAKE_PRODUCT_EXE) + "-missing";
  const platform::Result<StepEnd, StepFault> not_started = fake(kBound, missing).stop("agent");
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().kind, StepFault::Kind::spawn);
  EXPECT_EQ(not_started.error().error.kind(), platform::ErrorKind::NotFound);
  EXPECT_EQ(failure_of([&] { (void)fake(kBound, missing).send("agent", "body"); }),
            "spawn send failed: " + platform::Error::from_os(2).with_context(missing).render());

  // As for the hook check's bound below, the bound leaves a loaded machine
  // seconds to start the fake and let it write.
  set_parent_env("FAKE_PRODUCT_MODE", "hang");
  const platform::Result<StepEnd, StepFault> hung =
      fake(std::chrono::seconds(3)).try_run(send_step("agent", "body"));
  ASSERT_TRUE(hung.ok()) << hung.error().error.render();
  EXPECT_FALSE(hung.value().status.has_value());
  EXPECT_EQ(step_timeout_message(kSendStep, std::chrono::seconds(3), hung.value().output),
            "send did not end within 3 s; stderr: stuck \xef\xbf\xbd");
}

#ifndef _WIN32
// The step bound counts only time in which the program could run: the fake
// stops this whole process for 1.2 s during its step, so a step that ends
// 1.3 s after the stall ends within a 2 s bound moved on by the stall, and
// the launcher says so; one that ends 2.5 s after it is late even so.
TEST(ProductSteps, TheBoundIsMovedOnByAStallOfTheProgram) {
  set_parent_env("FAKE_PRODUCT_MODE", "stall");
  set_parent_env("FAKE_PRODUCT_STALL_MS", "1200");
  for (const auto& [after, in_time] : {std::pair{"1300", true}, std::pair{"2500", false}}) {
    SCOPED_TRACE(std::string("ends ") + after + " ms after the stall");
    set_parent_env("FAKE_PRODUCT_AFTER_MS", after);
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> noted;
    const Launcher launcher(ProductSettings{FAKE_PRODUCT_EXE, std::chrono::seconds(2)}, kHome,
                            std::nullopt,
                            [&noted](std::string_view step, std::chrono::nanoseconds extension) {
                              noted.emplace_back(std::string(step), extension);
                            });
    const platform::Result<StepEnd, StepFault> end = launcher.try_run(send_step("agent", "body"));
    ASSERT_TRUE(end.ok()) << end.error().error.render();
    EXPECT_EQ(end.value().status.has_value(), in_time);
    // Most of the stop shows as a stall (a loaded machine stops and lets go
    // on a process's threads not quite at one moment).
    EXPECT_GE(end.value().stall_extension, std::chrono::milliseconds(1000));
    EXPECT_LE(end.value().stall_extension, platform::kStallExtensionCap);
    ASSERT_EQ(noted.size(), 1U);
    EXPECT_EQ(noted[0].first, "send");
    EXPECT_EQ(noted[0].second, end.value().stall_extension);
  }
  set_parent_env("FAKE_PRODUCT_MODE", "echo");
}
#endif

TEST(Launcher, MissingExecutableFailsTheCase) {
  const std::string missing = std::string(FAKE_PRODUCT_EXE) + "-missing";
  // Both systems call a missing file error 2 (ENOENT, ERROR_FILE_NOT_FOUND).
  const std::string description = platform::Error::from_os(2).with_context(missing).render();
  EXPECT_EQ(failure_of([&] { fake(kBound, missing).hook_check("s"); }),
            "spawn hook-check failed: " + description);
  EXPECT_EQ(failure_of([&] { (void)fake(kBound, missing).start({}); }),
            "spawn failed: " + description);
}

TEST(SpawnProduct, ArgumentsFollowTheProgramInOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"poll", "stream_hook_race_1_2", "listen", "--setup", "--pulse-interval", "10"},
      {"send", "agent with space", "", "q\"uote\\"},
  };
  for (const std::vector<std::string>& args : cases) {
    RunningProduct running = fake().start(args, {{"FAKE_PRODUCT_MODE", "args"}});
    platform::Child& child = running.child();
    EXPECT_FALSE(child.take_stdin().has_value()) << "stdin is inherited, not piped";
    std::string expected;
    for (const std::string& arg : args) {
      expected += std::to_string(arg.size()) + ":" + arg + "\n";
    }
    const Drained drained = drain(child);
    EXPECT_EQ(drained.out, expected);
    EXPECT_EQ(drained.code, 0);
  }
}

TEST(SpawnProduct, ExtraVariablesComeAfterTheIsolatedOnes) {
  set_parent_env("PT_INHERITED", "from parent");
  // Nothing extra: the inherited environment plus the isolated one.
  set_parent_env("FAKE_PRODUCT_MODE", "env");
  set_parent_env("FAKE_PRODUCT_SHOW", "HOME,USERPROFILE,VRK_HOME,PT_INHERITED,home");
  RunningProduct plain = fake().start({});
#ifdef _WIN32
  const std::string lower_home_plain = "home=" + kHome + "\n";
#else
  const std::string lower_home_plain = "home unset\n";
#endif
  EXPECT_EQ(drain(plain.child()).out, "HOME=" + kHome + "\nUSERPROFILE=" + kHome +
                                          "\nVRK_HOME=" + kVrkHome +
                                          "\nPT_INHERITED=from parent\n" + lower_home_plain);

  // "home" replaces HOME where names ignore case, and is a name of its own
  // where they do not; a later pair replaces an earlier one.
  RunningProduct child =
      fake().start({}, {{"home", "replaced"}, {"VRK_HOME", "first"}, {"VRK_HOME", "second"}});
#ifdef _WIN32
  const std::string expected = "HOME=replaced\nUSERPROFILE=" + kHome +
                               "\nVRK_HOME=second\nPT_INHERITED=from parent\nhome=replaced\n";
#else
  const std::string expected = "HOME=" + kHome + "\nUSERPROFILE=" + kHome +
                               "\nVRK_HOME=second\nPT_INHERITED=from parent\nhome=replaced\n";
#endif
  const Drained drained = drain(child.child());
  EXPECT_EQ(drained.out, expected);
  EXPECT_EQ(drained.err, "");
}

TEST(SpawnProduct, StderrIsAPipeOfItsOwn) {
  RunningProduct child = fake().start({}, {{"FAKE_PRODUCT_MODE", "flood"}});
  const Drained drained = drain(child.child());
  EXPECT_EQ(drained.out, "done\n");
  EXPECT_EQ(drained.err, std::string(1 << 20, 'e'));
}

}  // namespace
}  // namespace product
