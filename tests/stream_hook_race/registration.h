// Reading the listener's registration record: the product writes it below
// the isolated home once it listens, and the case takes its session id. The
// bytes themselves are judged by parse_registration_record
// (registration_record.h).
#pragma once

#include <string>
#include <string_view>

#include "tests/stream_hook_race/registration_record.h"

namespace race {

// Reads the record file of `agent_name` below `home`
// (<home>/.vrk/drovelery/<agent_name>/info.json) once and returns its session
// id. Ends the case with "info.json missing", "info.json parse" or
// "session_id field missing" (the first two with details).
std::string read_session_id(std::string_view home, std::string_view agent_name);

}  // namespace race
