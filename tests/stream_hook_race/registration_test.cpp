// The registration record: which bytes give a session id, and which fault
// each bad record is reported as; and the stress trial's wait for it.
#include "tests/stream_hook_race/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"
#include "runner/runtime.h"
#include "tests/stream_hook_race/registration_record.h"

namespace {

struct RecordCase {
  const char* label;
  std::string bytes;
  std::optional<std::string> session_id;  // expected id, or absent on a fault
  race::RecordFault fault = race::RecordFault::parse;
};

TEST(RegistrationRecord, SessionIdOrFault) {
  const RecordCase cases[] = {
      {"plain", R"({"session_id":"s-1"})", "s-1"},
      {"other members and whitespace", " \n{\"agent\":\"a\", \"session_id\" : \"xyz\"}\r\n\t",
       "xyz"},
      {"empty id is accepted", R"({"session_id":""})", ""},
      {"escapes are decoded", R"({"session_id":"a\"b\\c\u00e9"})", "a\"b\\c\xc3\xa9"},
      {"empty object", "{}", std::nullopt, race::RecordFault::no_session_id},
      {"array", "[]", std::nullopt, race::RecordFault::no_session_id},
      {"number id", R"({"session_id":7})", std::nullopt, race::RecordFault::no_session_id},
      {"null id", R"({"session_id":null})", std::nullopt, race::RecordFault::no_session_id},
      {"id nested deeper", R"({"inner":{"session_id":"x"}})", std::nullopt,
       race::RecordFault::no_session_id},
      {"a bare string", R"("session_id")", std::nullopt, race::RecordFault::no_session_id},
      {"trailing text", R"({"session_id":"x"} trailing)", std::nullopt, race::RecordFault::parse},
      {"two values", R"({"session_id":"x"}{})", std::nullopt, race::RecordFault::parse},
      {"empty file", "", std::nullopt, race::RecordFault::parse},
      {"truncated", R"({"session_id":"x")", std::nullopt, race::RecordFault::parse},
      {"invalid UTF-8 outside strings", "{\"session_id\":\"x\"}\xff", std::nullopt,
       race::RecordFault::not_utf8},
      {"invalid UTF-8 in the id", "{\"session_id\":\"\xc3\x28\"}", std::nullopt,
       race::RecordFault::not_utf8},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = race::parse_registration_record(c.bytes);
    if (c.session_id) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *c.session_id);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().fault, c.fault);
      EXPECT_EQ(result.error().details.empty(), c.fault == race::RecordFault::no_session_id);
    }
  }
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A home of its own with the agent's record folder made, removed at the end.
class AwaitRecord : public testing::Test {
 protected:
  void SetUp() override {
    const auto tmp = platform::temp_dir();
    ASSERT_TRUE(tmp.ok());
    home_ = platform::join_path(tmp.value(),
                                "race-await-record-" + std::to_string(platform::process_id()));
    (void)platform::remove_tree(home_);
    dir_ = platform::join_path(platform::join_path(platform::join_path(home_, ".vrk"), "drovelery"),
                               "agent");
    ASSERT_TRUE(platform::create_dirs(dir_).ok());
    record_ = platform::join_path(dir_, "info.json");
    // Failure reports go to a buffer of the test's own, not to the console.
    runner::set_thread_capture(std::make_shared<runner::Capture>());
  }
  void TearDown() override {
    runner::set_thread_capture(nullptr);
    (void)platform::remove_tree(home_);
  }

  std::string home_;
  std::string dir_;
  std::string record_;
};

// The record as it stands at the first look, what replaces it 20 ms later,
// and what the wait gives: the id, or the text it fails with. A look that
// finds no id is repeated until the deadline, so a record that comes late
// or was caught half-written is still read; at the deadline the last look's
// fault is the failure.
TEST_F(AwaitRecord, TheIdOnceThereOrTheLastFaultAtTheDeadline) {
  struct Case {
    const char* label;
    std::optional<std::string> first;
    std::optional<std::string> later;
    std::chrono::milliseconds deadline;
    std::string expected;  // the id, or the start of the failure text
    bool fails;
  };
  const Case cases[] = {
      {"there at once", R"({"session_id":"s-1"})", std::nullopt, 60s, "s-1", false},
      {"written late", std::nullopt, R"({"session_id":"s-2"})", 60s, "s-2", false},
      {"caught half-written", R"({"session_id":"s-)", R"({"session_id":"s-3"})", 60s, "s-3", false},
      {"empty id, once there", std::nullopt, R"({"session_id":""})", 60s, "", false},
      {"never there", std::nullopt, std::nullopt, 30ms, "info.json missing: NotFound", true},
      {"never whole", R"({"session_id":"s-)", std::nullopt, 30ms, "info.json parse: ", true},
      {"number id", R"({"session_id":7})", std::nullopt, 30ms, "session_id field missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)platform::remove_tree(record_);
    if (c.first) {
      ASSERT_TRUE(platform::write_file(record_, *c.first).ok());
    }
    std::thread writer;
    if (c.later) {
      writer = std::thread([this, later = *c.later] {
        std::this_thread::sleep_for(20ms);
        // In place, as a product that writes the file itself would: a look
        // in between may see it empty or half-written. (Renaming over it
        // fails on Windows while a look holds it open.)
        EXPECT_TRUE(platform::write_file(record_, later).ok());
      });
    }
    const auto started = Clock::now();
    std::optional<std::string> id;
    std::optional<std::string> failure;
    try {
      race::EventLog log(started);
      race::BoundedWait wait("registration wait", started, c.deadline, log);
      id = race::await_session_id(home_, "agent", wait, 1ms);
    } catch (const runner::CaseAbort& abort) {
      failure = abort.message;
    }
    if (writer.joinable()) {
      writer.join();
    }
    if (c.fails) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->rfind(c.expected, 0), 0U) << *failure;
      EXPECT_GE(Clock::now() - started, c.deadline) << "gave up before the deadline";
    } else {
      ASSERT_TRUE(id.has_value()) << failure.value_or("");
      EXPECT_EQ(*id, c.expected);
    }
  }
}

}  // namespace
