// The listener's registration record as bytes: which of them give a session
// id, and why the others do not. Depends only on the JSON reader, the UTF-8
// validator and the platform's result type, so that it can be built and
// fuzzed without the runner.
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

// A record's fault and what the reader said about it.
struct RecordError {
  RecordFault fault;
  // The reader's own description of the problem; empty for no_session_id.
  std::string details;
};

// The session id of the record `bytes`, unchanged (it may be empty), or why
// there is none. Accepts any bytes.
platform::Result<std::string, RecordError> parse_registration_record(std::string_view bytes);

}  // namespace race
