// Reading the listener's registration record: the product writes it below
// the isolated home once it listens, and the case takes its session id.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace race {

// Why a record yields no session id, in the order the checks are made.
enum class RecordFault {
  not_utf8,       // the bytes are not valid UTF-8 (reported like an unreadable file)
  parse,          // not exactly one JSON value (whitespace around it is fine)
  no_session_id,  // not an object, no "session_id" member, or not a string
};

struct RecordError {
  RecordFault fault;
  // The reader's own description of the problem; empty for no_session_id.
  std::string details;
};

// The session id of the record `bytes`, unchanged (it may be empty).
platform::Result<std::string, RecordError> parse_registration_record(std::string_view bytes);

// Reads the record file of `agent_name` below `home`
// (<home>/.vrk/drovelery/<agent_name>/info.json) once and returns its session
// id. Ends the case with "info.json missing", "info.json parse" or
// "session_id field missing" (the first two with details).
std::string read_session_id(std::string_view home, std::string_view agent_name);

}  // namespace race
