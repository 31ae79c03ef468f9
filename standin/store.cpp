#include "standin/store.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "standin/host.h"

namespace fs = std::filesystem;

namespace standin {
namespace {

// Shared by message ids and temporary names, it keeps two threads of one process apart even at the
// same instant.
std::atomic<std::uint64_t> g_counter{0};

// Thread storage without a destructor (platform/thread.h).
static_assert(std::is_trivially_destructible_v<std::mt19937_64>);

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(host::pid()),
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }();
  return gen;
}

std::string hex_digits(std::uint64_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value != 0; --i) {
    out[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
  return out;
}

std::string decimal(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return digits;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Writes a whole file; throws on failure so that nothing half-written is
// renamed into place.
void write_bytes(const fs::path& path, std::string_view bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check because buffered bytes may be written only here, and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (out) return;
  }
  throw fs::filesystem_error("cannot write file", path,
                             std::make_error_code(std::errc::io_error));
}

Message parse_message(std::string id, const std::string& bytes) {
  Message m;
  m.id = std::move(id);
  // Only the first line feed divides, so a body keeps its own line feeds, while a sender must not
  // contain one.
  std::size_t nl = bytes.find('\n');
  if (nl == std::string::npos) {
    m.body = bytes;
  } else {
    m.sender = bytes.substr(0, nl);
    m.body = bytes.substr(nl + 1);
  }
  return m;
}

// The content of a file that another process may still hold open for a
// moment (Windows: a loser's rename attempt opens the file for deletion, and
// the open then fails with a sharing violation); nothing if it stays
// unreadable.
std::optional<std::string> read_settled(const fs::path& path) {
  std::optional<std::string> bytes;
  for (int attempt = 0; attempt < 400; ++attempt) {
    bytes = read_bytes(path);
    if (bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return bytes;
}

// What the name of a message won in a claim with a window says:
// "<id>.look-<20 digits of ns>.<claimer>".
struct WinnerLook {
  std::uint64_t look;
  std::string claimer;
};

std::optional<WinnerLook> winner_look(std::string_view name, std::string_view id) {
  constexpr std::string_view marker = ".look-";
  if (name.substr(0, id.size()) != id || name.substr(id.size(), marker.size()) != marker) {
    return std::nullopt;
  }
  name.remove_prefix(id.size() + marker.size());
  WinnerLook found{};
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, found.look);
  if (ec != std::errc{} || ptr == name.data() || ptr == end || *ptr != '.') return std::nullopt;
  found.claimer = std::string(ptr + 1, end);
  return found;
}

// A temporary name beside `target` that no other process or thread uses.
fs::path staging_name(const fs::path& dir, std::string_view stem) {
  return dir / (std::string(stem) + ".tmp-" + std::to_string(host::pid()) + "-" +
                std::to_string(g_counter.fetch_add(1)) + "-" + hex_digits(rng()(), 8));
}

}  // namespace

bool valid_agent_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given because the set ends in a NUL, which a plain literal would lose.
  // AgentStore does not run this check itself, so it is up to the caller before a name becomes a
  // directory.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string make_session_id() {
  return hex_digits(rng()(), 16) + hex_digits(rng()(), 16);
}

std::string make_message_id() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Fixed widths make text order follow time order, which pending() relies on: counter 9 becomes
  // 0000000009 and sorts before 0000000010, whereas a bare 9 would sort after 10. Within one
  // process the counter breaks a tie in time. A clock before the epoch is clamped to 0, since a
  // negative count would wrap to a huge number.
  return decimal(static_cast<std::uint64_t>(std::max<decltype(nanos)>(nanos, 0)), 20) + "-" +
         decimal(host::pid(), 10) + "-" + decimal(g_counter.fetch_add(1), 10) + "-" +
         hex_digits(rng()(), 8);
}

AgentStore::AgentStore(fs::path vrk_home, std::string agent)
    : agent_(std::move(agent)), dir_(vrk_home / "drovelery" / path_from_utf8(agent_)) {}

void AgentStore::prepare() {
  // VRK_HOME lives inside the user's home. A listener that starts late, after
  // its home has been removed, must not bring the home back to life.
  fs::path home = dir_.parent_path().parent_path().parent_path();
  std::error_code exists_ec;
  // With /home/u/v as VRK_HOME, dir_ is /home/u/v/drovelery/agent, and three steps up give
  // /home/u. A short relative path can leave nothing, and then the check is skipped.
  if (!home.empty() && !fs::is_directory(home, exists_ec)) {
    throw fs::filesystem_error("the home directory is gone", home,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::create_directories(dir_ / "inbox" / "incoming");
  fs::create_directories(dir_ / "inbox" / "pending");
  std::error_code ec;
  // A stop file left from an earlier run would otherwise make stop_requested() true for the new
  // listener from the start.
  fs::remove(dir_ / "stop", ec);
  write_bytes(dir_ / "listening", std::to_string(host::pid()) + "\n");
}

bool AgentStore::marked() const {
  std::error_code ec;
  return fs::exists(dir_ / "listening", ec);
}

bool AgentStore::take_doorbell() const {
  std::error_code ec;
  // True only for the caller that removed the bell. Several rings before that merge into one, so
  // the caller has to look at the whole queue, not take one message per ring.
  return fs::remove(dir_ / "inbox" / "doorbell", ec);
}

bool AgentStore::registered() const {
  std::error_code ec;
  return fs::exists(info_path(), ec);
}

bool AgentStore::known() const {
  std::error_code ec;
  return fs::is_directory(dir_, ec);
}

void AgentStore::write_record(std::string_view bytes) const {
  fs::path tmp = staging_name(dir_, "info.json");
  write_bytes(tmp, bytes);
  // The rename puts the new record in place as a whole, so a reader does not meet half of it. The
  // bytes are not checked, which lets a caller store a malformed record.
  fs::rename(tmp, info_path());
}

std::string AgentStore::queue(std::string_view sender, std::string_view body) const {
  std::string id = make_message_id();
  fs::path staged = dir_ / "inbox" / "incoming" / id;
  std::string bytes;
  bytes.reserve(sender.size() + 1 + body.size());
  bytes.append(sender).append("\n").append(body);
  write_bytes(staged, bytes);
  fs::rename(staged, dir_ / "inbox" / "pending" / id);
  // Rung after the message is in place, so a listener that takes the bell
  // and then looks at the queue cannot miss it. A bell that another sender
  // holds open for a moment is rung already.
  try {
    fs::path bell = staging_name(dir_ / "inbox", "doorbell");
    write_bytes(bell, "");
    std::error_code ec;
    fs::rename(bell, dir_ / "inbox" / "doorbell", ec);
    if (ec) fs::remove(bell, ec);
  } catch (const fs::filesystem_error&) {
  }
  // Reached even when the bell could not be rung, as the message is queued by then. A failed write
  // or rename of the message itself throws instead.
  return id;
}

std::vector<std::string> AgentStore::pending() const {
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing directory gives an empty list, and an error midway ends the list early. The ids are
  // a snapshot: another process may take one before the caller does.
  for (fs::directory_iterator it(dir_ / "inbox" / "pending", ec), end; !ec && it != end;
       it.increment(ec)) {
    ids.push_back(path_to_utf8(it->path().filename()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<Message> AgentStore::claim(const std::string& id, std::string_view claimer) const {
  fs::path won_dir = dir_ / "inbox" / ("claimed-by-" + std::string(claimer));
  std::error_code ec;
  fs::create_directories(won_dir, ec);
  fs::path won = won_dir / id;
  fs::rename(dir_ / "inbox" / "pending" / id, won, ec);
  if (ec) return std::nullopt;
  // On Windows a loser's rename attempt may still hold the file open for
  // deletion while the winner opens it; the winner tries again rather than
  // drop the message.
  std::optional<std::string> bytes = read_settled(won);
  if (!bytes) return std::nullopt;  // left in the claimed directory, never printed twice
  fs::remove(won, ec);
  return parse_message(id, *bytes);
}

std::vector<WindowClaim> AgentStore::look_within(std::string_view claimer,
                                                 std::chrono::microseconds window,
                                                 std::set<std::string>& shared,
                                                 const LookClock& look_clock) const {
  const fs::path claimed = dir_ / "inbox" / "claimed";
  std::error_code ec;
  fs::create_directories(claimed, ec);
  const auto window_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(window).count());
  const std::uint64_t look = look_clock ? look_clock() : host::shared_clock_ns();
  const std::string my_name = ".look-" + decimal(look, 20) + "." + std::string(claimer);
  std::vector<WindowClaim> out;
  std::set<std::string> settled;  // the ids that this look has decided

  // Gives this claimer the message `id` that another deliverer won as
  // `name`, when its look is near enough to this one.
  auto share = [&](const std::string& id, const fs::path& entry, std::string_view name) {
    settled.insert(id);
    if (shared.count(id) != 0) return;
    const std::optional<WinnerLook> theirs = winner_look(name, id);
    if (!theirs || theirs->claimer == claimer) return;
    const std::uint64_t apart = theirs->look > look ? theirs->look - look : look - theirs->look;
    if (apart >= window_ns) return;
    std::optional<std::string> bytes = read_settled(entry);
    if (!bytes) return;
    shared.insert(id);
    out.push_back({parse_message(id, *bytes), false});
  };
  // Every entry of claimed/ with the message id its name starts with.
  auto claimed_entries = [&] {
    std::vector<std::pair<std::string, fs::path>> entries;
    std::error_code list_ec;
    for (fs::directory_iterator it(claimed, list_ec), end; !list_ec && it != end;
         it.increment(list_ec)) {
      const std::string name = path_to_utf8(it->path().filename());
      const std::size_t at = name.find(".look-");
      if (at != std::string::npos) entries.emplace_back(name.substr(0, at), it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };

  for (const std::string& id : pending()) {
    const fs::path source = dir_ / "inbox" / "pending" / id;
    const fs::path mine = claimed / path_from_utf8(id + my_name);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (settled.count(id) == 0) {
      fs::rename(source, mine, ec);
      if (!ec) {
        settled.insert(id);
        if (std::optional<std::string> bytes = read_settled(mine)) {
          out.push_back({parse_message(id, *bytes), true});
        }
        break;
      }
      // Lost, or refused for a moment: the winner's name, once there, says
      // when it looked.
      for (const auto& [entry_id, entry] : claimed_entries()) {
        if (entry_id == id) share(id, entry, path_to_utf8(entry.filename()));
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      if (settled.count(id) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The messages that another deliverer had won before this look listed the
  // queue.
  for (const auto& [id, entry] : claimed_entries()) {
    if (settled.count(id) == 0) share(id, entry, path_to_utf8(entry.filename()));
  }
  std::sort(out.begin(), out.end(),
            [](const WindowClaim& a, const WindowClaim& b) { return a.message.id < b.message.id; });
  return out;
}

std::optional<Message> AgentStore::peek(const std::string& id) const {
  auto bytes = read_bytes(dir_ / "inbox" / "pending" / id);
  if (!bytes) return std::nullopt;
  return parse_message(id, *bytes);
}

bool AgentStore::drop(const std::string& id) const {
  const fs::path path = dir_ / "inbox" / "pending" / id;
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::error_code ec;
    // Removing a missing file is not an error, so true means that the message is gone from the
    // queue, not that this call removed it. A deletion that is refused is tried again for about 2
    // s, 400 times 5 ms.
    fs::remove(path, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void AgentStore::request_stop() const {
  fs::path tmp = staging_name(dir_, "stop");
  write_bytes(tmp, "stop\n");
  fs::rename(tmp, dir_ / "stop");
}

bool AgentStore::stop_requested() const {
  std::error_code ec;
  return fs::exists(dir_ / "stop", ec);
}

std::optional<std::string> find_agent_by_session(const fs::path& vrk_home,
                                                 std::string_view session_id) {
  std::error_code ec;
  for (fs::directory_iterator it(vrk_home / "drovelery", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto bytes = read_bytes(it->path() / "info.json");
    if (!bytes) continue;
    // Bad JSON comes back as a discarded value that is_object() refuses, so one broken record does
    // not hide the agents after it. The is_string() check has to come before get_ref(), which
    // throws on another type.
    auto record = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) continue;
    auto found = record.find("session_id");
    if (found == record.end() || !found->is_string()) continue;
    if (found->get_ref<const std::string&>() == session_id) {
      return path_to_utf8(it->path().filename());
    }
  }
  return std::nullopt;
}

fs::path path_from_utf8(std::string_view utf8) {
  // Going through char8_t marks the bytes as UTF-8; on Windows a plain char string would be read
  // in the active code page.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace standin
