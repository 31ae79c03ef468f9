// The registration record's parser.
#include "tests/stream_hook_race/registration_record.h"

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace race {

platform::Result<std::string, RecordError> parse_registration_record(std::string_view bytes) {
  // Checked first: bytes that are not UTF-8 are reported like an unreadable
  // file, not as a JSON syntax error, wherever they stand.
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

}  // namespace race
