// Reading the listener's registration record: the product writes it below
// the isolated home once it listens, and the case takes its session id. The
// bytes themselves are judged by parse_registration_record
// (registration_record.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "tests/stream_hook_race/bounded_wait.h"
#include "tests/stream_hook_race/registration_record.h"

namespace race {

// Why a read of the record gave no session id: the text the case fails
// with, "info.json missing: <details>", "info.json parse: <details>" or
// "session_id field missing".
struct RegistrationFault {
  std::string message;
};

// Reads the record file of `agent_name` below `home`
// (<home>/.vrk/drovelery/<agent_name>/info.json) once: its session id, or
// why there is none.
platform::Result<std::string, RegistrationFault> try_read_session_id(std::string_view home,
                                                                     std::string_view agent_name);

// As try_read_session_id, ending the case with the fault's text.
std::string read_session_id(std::string_view home, std::string_view agent_name);

// Reads the record as soon as it gives a session id: looks at once, then
// every `interval`, and a last time at the wait's deadline, so that a record
// caught while it is being written is read again. A read at or after the
// deadline that still gives none ends the case with that read's fault, as
// one late read would, unless stalls of the program moved the deadline on
// (bounded_wait.h); then it looks on until the new one.
std::string await_session_id(std::string_view home, std::string_view agent_name, BoundedWait& wait,
                             std::chrono::milliseconds interval);

}  // namespace race
