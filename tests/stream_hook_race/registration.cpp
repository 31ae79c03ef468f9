// The registration record's reader.
#include "tests/stream_hook_race/registration.h"

#include <utility>

#include "platform/fs.h"
#include "platform/path.h"
#include "runner/check.h"
#include "support/product/product.h"

namespace race {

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
