// The registration record's reader.
#include "tests/stream_hook_race/registration.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/path.h"
#include "runner/check.h"
#include "support/product/product.h"

namespace race {

platform::Result<std::string, RegistrationFault> try_read_session_id(std::string_view home,
                                                                     std::string_view agent_name) {
  std::string path = platform::join_path(home, product::kVrkDir);
  path = platform::join_path(path, product::kRegistryDir);
  path = platform::join_path(path, agent_name);
  path = platform::join_path(path, product::kInfoFile);

  platform::Result<std::string> bytes = platform::read_file(path);
  // Whatever the reason the read failed, the text says "missing"; the rendered error behind it
  // tells the cases apart.
  if (!bytes) {
    return RegistrationFault{"info.json missing: " + bytes.error().render()};
  }
  platform::Result<std::string, RecordError> parsed = parse_registration_record(bytes.value());
  if (parsed) {
    return std::move(parsed).value();
  }
  const RecordError& error = parsed.error();
  switch (error.fault) {
    case RecordFault::not_utf8:
      return RegistrationFault{"info.json missing: " + error.details};
    case RecordFault::parse:
      return RegistrationFault{"info.json parse: " + error.details};
    // Leaves the switch for the return below, which also gives the function a result on the path
    // after the switch.
    case RecordFault::no_session_id:
      break;
  }
  return RegistrationFault{"session_id field missing"};
}

std::string read_session_id(std::string_view home, std::string_view agent_name) {
  platform::Result<std::string, RegistrationFault> read = try_read_session_id(home, agent_name);
  // fail() ends the case by throwing, so value() below is reached only with an id in hand.
  if (!read) {
    runner::fail(read.error().message);
  }
  return std::move(read).value();
}

std::string await_session_id(std::string_view home, std::string_view agent_name, BoundedWait& wait,
                             std::chrono::milliseconds interval) {
  for (;;) {
    // Taken before the read, so a look that began before the deadline but finished after it is not
    // the last one: giving up takes a read begun at or after the deadline.
    const auto looked_at = std::chrono::steady_clock::now();
    platform::Result<std::string, RegistrationFault> read = try_read_session_id(home, agent_name);
    if (read) {
      return std::move(read).value();
    }
    // Stalls are asked about only once the deadline has passed. If they moved it, the loop goes on
    // and deadline() is read afresh.
    if (looked_at >= wait.deadline() && !wait.extended_by_stalls()) {
      runner::fail(read.error().message);
    }
    // Counted from the start of the look, so a slow read does not lengthen the interval. With a
    // look at 50 ms, an interval of 20 ms and the deadline at 60 ms, the next look comes at 60 ms,
    // not 70.
    std::this_thread::sleep_until(std::min(looked_at + interval, wait.deadline()));
  }
}

}  // namespace race
