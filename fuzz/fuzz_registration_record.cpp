// Fuzz target for the registration record's parser: any bytes give either a
// session id or a fault, never a crash or an escaping exception, and the
// answer agrees with what the independent UTF-8 check and nlohmann-json's
// exception-free reader say about the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/reference_utf8.h"
#include "tests/stream_hook_race/registration_record.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_registration_record: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto result = race::parse_registration_record(in);

  const bool utf8 = fuzz::reference_valid_utf8(in);
  if (!result.ok() && (result.error().fault == race::RecordFault::not_utf8) == utf8) {
    fail("not_utf8 does not match the bytes' validity");
  }
  if (!utf8) {
    if (result.ok()) fail("a session id from bytes that are not UTF-8");
    return 0;
  }

  // The same bytes read once more, without exceptions and without the
  // parser under test.
  const nlohmann::json value = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  const bool parsed = !value.is_discarded();
  if (parsed != nlohmann::json::accept(in)) fail("nlohmann-json's parse and accept disagree");
  const bool has_id = parsed && value.is_object() && value.contains("session_id") &&
                      value.at("session_id").is_string();

  if (result.ok()) {
    if (!has_id) fail("a session id where the record has no string session_id");
    const std::string& id = result.value();
    if (id != value.at("session_id").get<std::string>()) fail("the session id differs from the record's");
    if (!fuzz::reference_valid_utf8(id)) fail("the session id is not valid UTF-8");
    // The id survives being written into a record and read back.
    const std::string again = nlohmann::json{{"session_id", id}}.dump();
    const auto round = race::parse_registration_record(again);
    if (!round.ok() || round.value() != id) fail("a record written from the id does not read back");
    return 0;
  }

  const race::RecordError& error = result.error();
  switch (error.fault) {
    case race::RecordFault::not_utf8:
      fail("valid UTF-8 reported as not_utf8");
    case race::RecordFault::parse:
      if (parsed) fail("a parse fault for bytes that are one JSON value");
      if (error.details.empty()) fail("a parse fault without details");
      break;
    case race::RecordFault::no_session_id:
      if (!parsed) fail("no_session_id for bytes that are not one JSON value");
      if (has_id) fail("no_session_id although the record has a string session_id");
      if (!error.details.empty()) fail("no_session_id with details");
      break;
  }
  return 0;
}
