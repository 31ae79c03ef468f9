// The stand-in's on-disk state: agent registrations, message queues and stop
// requests below VRK_HOME, shared by separate processes through the file
// system alone.
//
// Layout below VRK_HOME/drovelery/<agent>/:
//   info.json                the registration record (written atomically)
//   stop                     present once "stop" has been asked for
//   listening                written by the listener as it starts
//   inbox/doorbell           present once a message was queued, until a
//                            listener takes it and looks at the queue
//   inbox/incoming/          messages being written, not yet visible
//   inbox/pending/<id>       queued messages; the name orders them
//   inbox/claimed-by-<who>/  messages that one deliverer has won
//   inbox/claimed/<id>.look-<ns>.<who>
//                            a message won in a claim with a window (the
//                            claim-window fault): the name holds the time
//                            the winner looked, and the file stays, so that
//                            a loser can read both
// A message moves from pending/ to a claimed-by directory by one rename.
// The file system lets only one rename of a name succeed, so of two
// deliverers racing for one message exactly one gets it and the other sees it
// gone: each message is delivered at most once by construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// One queued message as a deliverer reads it.
struct Message {
  std::string id;
  std::string sender;
  std::string body;
};

// Reads the clock that the looks of a claim with a window come from, in
// nanoseconds; unset, host::shared_clock_ns.
using LookClock = std::function<std::uint64_t()>;

// A message that a look with a window gave: won by the claimer (`won`), or
// won by another deliverer that looked within the window of this look.
struct WindowClaim {
  Message message;
  bool won = false;
};

// True for a name usable as one directory component: not empty, not "." or
// "..", no path separator, no NUL and no colon.
bool valid_agent_name(std::string_view name);

// A fresh, random session id: 32 lower-case hexadecimal digits.
std::string make_session_id();

// A message id unique across processes and ordered by creation time: the
// nanosecond clock, the process id, a per-process counter and random bits,
// each fixed-width so that names sort in sending order.
std::string make_message_id();

// The state of one agent. Requires a valid agent name. Methods throw
// std::filesystem::filesystem_error on file-system failures other than
// those they document.
class AgentStore {
 public:
  AgentStore(std::filesystem::path vrk_home, std::string agent);

  [[nodiscard]] const std::string& agent() const { return agent_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path info_path() const { return dir_ / "info.json"; }

  // Creates the agent's directories and the listener's marker file, and
  // drops a stop request left from an earlier listener, so that a new
  // listener starts fresh. Throws when the directory that holds VRK_HOME
  // does not exist (it never creates the user's home).
  void prepare();
  // True while the marker file that prepare() wrote exists. A listener whose
  // marker is gone (its home was removed under it) should end.
  [[nodiscard]] bool marked() const;
  // True once a message was queued since the last call (and clears that).
  // Lets a listener look at the queue only when something arrived: it then
  // holds no handle on the queue directory in between, so on Windows a
  // removal of the home is not blocked by a listener polling it.
  bool take_doorbell() const;
  // True once a registration record exists.
  [[nodiscard]] bool registered() const;
  // True when the agent's directory exists (a listener has started).
  [[nodiscard]] bool known() const;
  // Replaces info.json with `bytes` atomically: readers see the old file or
  // the whole new one, never a part.
  void write_record(std::string_view bytes) const;

  // Queues a message and returns its id. The message becomes visible to
  // deliverers only once it is complete.
  std::string queue(std::string_view sender, std::string_view body) const;
  // The ids of the pending messages, oldest first.
  [[nodiscard]] std::vector<std::string> pending() const;
  // Tries to take the pending message `id` for `claimer` (a name component).
  // Nothing when another deliverer took it first (or the move failed for any
  // other reason, in which case it stays pending). The winner's copy is
  // removed once read; one that stays unreadable is left where it is.
  std::optional<Message> claim(const std::string& id, std::string_view claimer) const;
  // One look at the queue by `claimer` in the claim of the claim-window
  // fault, oldest message first. Its look is `look_clock` read once, just
  // before its claim attempts. Each pending message is claimed atomically as
  // claim() does; a message that another deliverer has claimed (before this
  // look, or in the race with it) is given to this claimer too when that
  // winner's look lies less than `window` before or after this one (exactly
  // `window` apart is outside). The winner's look is part of the name that
  // its one rename gives the message, fixed before that rename, so a loser
  // always reads the winner's look, never a moment before it is written; the
  // winner's copy stays for later losers. `shared` holds the ids that this
  // claimer was given so (it adds to it), which a later look does not give
  // again. A claim refused for a moment (Windows: another claimer has the
  // file open) is tried again with the same look, for a while; a message
  // still pending after that is left for a later look.
  std::vector<WindowClaim> look_within(std::string_view claimer, std::chrono::microseconds window,
                                       std::set<std::string>& shared,
                                       const LookClock& look_clock = {}) const;
  // Reads a pending message without taking it. Nothing if it is gone.
  [[nodiscard]] std::optional<Message> peek(const std::string& id) const;
  // Removes the pending message `id` if it is still there, without taking
  // it: true once it is gone, also when another deliverer removed it first.
  // A removal that the system refuses for a moment (Windows, while another
  // process has the file open) is tried again for a while. This is the
  // second half of a claim that is not atomic, which only a fault asks for.
  bool drop(const std::string& id) const;

  // Asks the agent's listener to end.
  void request_stop() const;
  [[nodiscard]] bool stop_requested() const;

 private:
  std::string agent_;
  std::filesystem::path dir_;
};

// The agent whose registration record holds `session_id` as its session_id
// string, searching every agent below VRK_HOME/drovelery. Records that cannot
// be read or parsed are skipped.
std::optional<std::string> find_agent_by_session(const std::filesystem::path& vrk_home,
                                                 std::string_view session_id);

// Conversions between UTF-8 text and paths, the same on every platform.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace standin
