// The registration record's reader.
#include "tests/stream_hook_race/registration.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/fs.h"
#include "platform/path.h"
#include "runner/check.h"
#include "support/product/product.h"
#include "text/utf8.h"

namespace race {

platform::Result<std::string, RecordError> parse_registration_record(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return RecordError{RecordFault::not_utf8, "the file is not valid UTF-8"};
  }
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return RecordError{RecordFault::parse, error.what()};
  }
  if (record.is_object()) {
    const auto member = record.find("session_id");
    if (member != record.end() && member->is_string()) {
      return member->get<std::string>();
    }
  }
  return RecordError{RecordFault::no_session_id, {}};
}

std::string read_session_id(std::string_view home, std::string_view agent_name) {
  std::string path = platform::join_path(home, product::kVrkDir);
  path = platform::join_path(path, product::kRegistryDir);
  path = platform::join_path(path, agent_name);
  path = platform::join_path(path, product::kInfoFile);

  const std::string bytes = runner::expect_ok(platform::read_file(path), "info.json missing");
  platform::Result<std::string, RecordError> parsed = parse_registration_record(bytes);
  if (parsed) {
    return std::move(parsed).value();
  }
  const RecordError& error = parsed.error();
  switch (error.fault) {
    case RecordFault::not_utf8:
      runner::fail("info.json missing: " + error.details);
    case RecordFault::parse:
      runner::fail("info.json parse: " + error.details);
    case RecordFault::no_session_id:
      break;
  }
  runner::fail("session_id field missing");
}

}  // namespace race
