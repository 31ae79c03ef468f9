// The registration record: which bytes give a session id, and which fault
// each bad record is reported as.
#include "tests/stream_hook_race/registration_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct RecordCase {
  const char* label;
  std::string bytes;
  std::optional<std::string> session_id;   // expected id, or absent on a fault
  race::RecordFault fault = race::RecordFault::parse;
};

TEST(RegistrationRecord, SessionIdOrFault) {
  const RecordCase cases[] = {
      {"plain", R"({"session_id":"s-1"})", "s-1"},
      {"other members and whitespace", " \n{\"agent\":\"a\", \"session_id\" : \"xyz\"}\r\n\t", "xyz"},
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

}  // namespace
