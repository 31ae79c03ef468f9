/*
 * Exercises the on-disk queue and registration state through AgentStore, with a new scratch home
 * for each test or case so that no claimed or pending file leaks into the next. Most tests call
 * prepare() first, since it makes the directories that queueing, claiming and record writing rely
 * on. The claim tests come in two kinds: claim(), where one deliverer gets a message, and
 * look_within(), where a loser may get it too, depending on how far apart the two looks are. Both
 * kinds run once step by step with fixed inputs and once with real threads racing on one store.
 */
#include "standin/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "standin/host.h"
#include "standin/test_support.h"

namespace standin {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(Store, AgentNames) {
  for (const char* good : {"a", "stream_hook_race_12_34", "x.y", "caf\xc3\xa9"}) {
    EXPECT_TRUE(valid_agent_name(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    EXPECT_FALSE(valid_agent_name(bad)) << bad;
  }
  // The explicit length 3 keeps the NUL inside the string. Built from the literal alone it would
  // end at "a", which is a valid name.
  EXPECT_FALSE(valid_agent_name(std::string("a\0b", 3)));
}

// The loop leaves no pause between ids, so many can fall close together on the clock. A strict
// less-than between neighbours proves order and uniqueness at once, because it carries over to
// every pair.
TEST(Store, MessageIdsAreUniqueAndSortInCreationOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(make_message_id());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  }
}

TEST(Store, SessionIdsAreFreshHex) {
  std::string a = make_session_id();
  std::string b = make_session_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Store, QueuedMessagesAreClaimedOnceInOrder) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  // The line break and the bytes that are not valid UTF-8 check that a body comes back byte for
  // byte, whatever format the message file uses around it.
  const std::vector<std::string> bodies = {"first", "second line\nwith a break", "", "\xff\xfe raw"};
  for (const auto& body : bodies) store.queue("racesender", body);

  // The list is a snapshot taken before any claim, so the loop can go on using its ids while the
  // claims empty the queue behind it.
  std::vector<std::string> ids = store.pending();
  ASSERT_EQ(ids.size(), bodies.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Peeking must leave the message pending, or the claim just below would find nothing.
    auto peeked = store.peek(ids[i]);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->body, bodies[i]);
    auto won = store.claim(ids[i], "listener");
    ASSERT_TRUE(won) << ids[i];
    EXPECT_EQ(won->sender, "racesender");
    EXPECT_EQ(won->body, bodies[i]);
    EXPECT_FALSE(store.claim(ids[i], "hook-1")) << "claimed twice: " << ids[i];
    EXPECT_FALSE(store.peek(ids[i]));
  }
  EXPECT_TRUE(store.pending().empty());
  // Nothing staged is left lying around once a message is queued.
  EXPECT_TRUE(fs::is_empty(store.dir() / "inbox" / "incoming"));
}

TEST(Store, RacingClaimersDeliverEveryMessageExactlyOnce) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  constexpr int kMessages = 200;
  constexpr int kClaimers = 4;

  std::mutex mutex;
  std::map<std::string, int> delivered;  // body -> times
  std::vector<std::vector<std::string>> order(kClaimers);
  std::atomic<bool> sending_done{false};

  std::vector<std::thread> claimers;
  for (int c = 0; c < kClaimers; ++c) {
    claimers.emplace_back([&, c] {
      const std::string name = c == 0 ? "listener" : "hook-" + std::to_string(c);
      // Stops once the sender is done and nothing is left; the deadline only
      // keeps a broken build from hanging.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        // The flag has to be read before the queue is listed. Read afterwards, it could turn true
        // just after an empty listing that missed the last message, and a claimer would leave with
        // that message still pending.
        bool done = sending_done.load();
        std::vector<std::string> ids = store.pending();
        if (ids.empty() && done) return;
        if (std::chrono::steady_clock::now() > deadline) return;
        for (const auto& id : ids) {
          // The listing may be stale by now, since the other claimers work through the same ids.
          // An empty result is the normal outcome of a lost race, and the loop simply moves on.
          if (auto m = store.claim(id, name)) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered[m->body];
            order[static_cast<std::size_t>(c)].push_back(m->body);
          }
        }
      }
    });
  }
  // Starting at 1000 gives all bodies the same width, "body-1000" to "body-1199", so comparing
  // them as strings gives the sending order. With plain numbers "body-10" would sort before
  // "body-9".
  for (int i = 0; i < kMessages; ++i) store.queue("racesender", "body-" + std::to_string(1000 + i));
  sending_done = true;
  for (auto& t : claimers) t.join();

  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [body, times] : delivered) EXPECT_EQ(times, 1) << body;
  // Each claimer sees the queue oldest first, so what it won is in order.
  for (const auto& won : order) {
    for (std::size_t i = 1; i < won.size(); ++i) EXPECT_LT(won[i - 1], won[i]);
  }
}

// A claim with a window, the two looks set exactly: the first claimer wins,
// and the second, which finds the message taken, gets it too exactly when
// the two looks are less than the window apart, whichever looked first.
TEST(Store, AWindowedClaimSharesTheMessageExactlyWhenTheLooksAreCloserThanTheWindow) {
  struct Case {
    std::int64_t window_us;
    std::uint64_t winner_look;  // ns
    // Signed, because the claimer that comes second in the race may still hold the earlier look.
    std::int64_t loser_after;   // ns from the winner's look to the loser's
    bool loser_delivers;
  };
  constexpr std::uint64_t t = 5'000'000'000;
  // Above the largest signed 64-bit value, so the distance between two looks must not be worked
  // out by turning them into signed numbers. The cases that use it stay below the unsigned limit
  // when the offset is added.
  constexpr std::uint64_t late = 18'000'000'000'000'000'000u;  // near the clock's end
  // The pairs sit on either side of the limit: a window of 1 us is 1000 ns, so 999 is shared and
  // 1000 is not, in both directions. A zero window shares nothing even for equal looks, as 0 is
  // not less than 0. The widest window is about 71.6 minutes, so looks an hour apart still fall
  // inside it.
  const Case cases[] = {
      {1, t, 0, true},
      {1, t, 999, true},
      {1, t, -999, true},
      {1, t, 1000, false},
      {1, t, -1000, false},
      {1, t, 250'000, false},
      {0, t, 0, false},
      {0, t, 1, false},
      {1000, t, 999'999, true},
      {1000, t, -999'999, true},
      {1000, t, 1'000'000, false},
      {1000, t, -1'000'000, false},
      {4294967295, t, 3'600'000'000'000, true},
      {20, late, -19'999, true},
      {20, late, 20'000, false},
  };
  for (const Case& c : cases) {
    // A negative offset turns into a huge unsigned value, and the sum wraps back to the right
    // result: 5000000000 with -999 gives 4999999001.
    const std::uint64_t loser_look = c.winner_look + static_cast<std::uint64_t>(c.loser_after);
    SCOPED_TRACE("window " + std::to_string(c.window_us) + " us, loser looked " +
                 std::to_string(c.loser_after) + " ns after the winner");
    ScratchDir dir;
    AgentStore store(dir.path(), "agent");
    store.prepare();
    const std::string id = store.queue("racesender", "TOKEN\nsecond line");
    const auto window = std::chrono::microseconds(c.window_us);
    std::set<std::string> winner_shared;
    std::set<std::string> loser_shared;
    const auto winner_clock = [&] { return c.winner_look; };
    const auto loser_clock = [&] { return loser_look; };
    // The order of these calls decides who wins, not the looks they report. With a negative offset
    // the second caller looked earlier and still finds the message taken.
    const std::vector<WindowClaim> first =
        store.look_within("listener", window, winner_shared, winner_clock);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].won);
    EXPECT_EQ(first[0].message.id, id);
    EXPECT_EQ(first[0].message.body, "TOKEN\nsecond line");
    const std::vector<WindowClaim> second =
        store.look_within("hook-9", window, loser_shared, loser_clock);
    ASSERT_EQ(second.size(), c.loser_delivers ? 1u : 0u);
    if (!second.empty()) {
      EXPECT_FALSE(second[0].won);
      EXPECT_EQ(second[0].message.sender, "racesender");
      EXPECT_EQ(second[0].message.body, first[0].message.body);
    }
    // Neither is given it again by a later look, nor can the atomic claim
    // take it.
    EXPECT_TRUE(store.look_within("hook-9", window, loser_shared, loser_clock).empty());
    EXPECT_TRUE(store.look_within("listener", window, winner_shared, winner_clock).empty());
    EXPECT_TRUE(store.pending().empty());
    EXPECT_FALSE(store.claim(id, "hook-10"));
  }
}

// One look over several messages: it wins what is pending and shares what
// another won near its look, not what was won far from it; oldest first.
TEST(Store, AWindowedLookTakesWhatIsPendingAndWhatWasWonNearIt) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  const auto window = std::chrono::microseconds(100);
  // One set can serve both hooks here because neither is given a message won by another: the
  // second look is 8950000 ns after the first, far outside the window of 100000 ns.
  std::set<std::string> other_shared;
  const std::string far = store.queue("racesender", "far");
  ASSERT_EQ(
      store.look_within("hook-1", window, other_shared, [] { return std::uint64_t{1'000'000}; })
          .size(),
      1u);
  const std::string near = store.queue("racesender", "near");
  ASSERT_EQ(
      store.look_within("hook-2", window, other_shared, [] { return std::uint64_t{9'950'000}; })
          .size(),
      1u);
  const std::string fresh = store.queue("racesender", "fresh");
  std::set<std::string> shared;
  // This look is 50000 ns after the one that won "near", inside the 100000 ns window, and 9000000
  // ns after the one that won "far", outside it. "fresh" is still pending and is won outright.
  const std::vector<WindowClaim> got =
      store.look_within("listener", window, shared, [] { return std::uint64_t{10'000'000}; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message.id, near);
  EXPECT_FALSE(got[0].won);
  EXPECT_EQ(got[1].message.id, fresh);
  EXPECT_TRUE(got[1].won);
  EXPECT_EQ(shared, std::set<std::string>{near});
  EXPECT_LT(far, near);
}

// Claimers released together on real threads, their looks read from the
// shared clock: with a window wider than any test's run both deliver every
// message, with none exactly one does.
TEST(Store, RacingWindowedClaimersReadTheWinnersLook) {
  for (const std::int64_t window_us : {std::int64_t{4294967295}, std::int64_t{0}}) {
    SCOPED_TRACE("window " + std::to_string(window_us) + " us");
    ScratchDir dir;
    AgentStore store(dir.path(), "agent");
    store.prepare();
    const auto window = std::chrono::microseconds(window_us);
    // Kept across the rounds because claimed files stay in the store. With the wide window a
    // claimer would otherwise be given the messages it lost in earlier rounds again, and the body
    // and count checks would fail.
    std::set<std::string> shared[2];
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
      const std::string id = store.queue("racesender", "body-" + std::to_string(round));
      std::vector<WindowClaim> got[2];
      // Both threads go once both are there: a mutex and a condition
      // variable, since a std::latch wait of the Windows build now and then
      // never wakes under Wine.
      std::mutex mutex;
      std::condition_variable all_there;
      int arrived = 0;
      auto arrive_and_wait = [&] {
        std::unique_lock lock(mutex);
        if (++arrived == 2) {
          all_there.notify_all();
        } else {
          // The predicate covers a spurious wake-up.
          all_there.wait(lock, [&] { return arrived == 2; });
        }
      };
      {
        // Both threads are joined at the end of this block, so the results are read only after
        // they are complete. Each thread writes its own element of got and shared, which therefore
        // need no lock.
        std::jthread a([&] {
          arrive_and_wait();
          got[0] = store.look_within("listener", window, shared[0]);
        });
        std::jthread b([&] {
          arrive_and_wait();
          got[1] = store.look_within("hook-1", window, shared[1]);
        });
      }
      std::size_t won = 0;
      std::size_t delivered = 0;
      for (const auto& g : got) {
        for (const WindowClaim& c : g) {
          EXPECT_EQ(c.message.body, "body-" + std::to_string(round));
          won += c.won ? 1 : 0;
          ++delivered;
        }
      }
      ASSERT_EQ(won, 1u) << "round " << round << ": exactly one wins";
      EXPECT_EQ(delivered, window_us > 0 ? 2u : 1u) << "round " << round;
    }
    EXPECT_TRUE(store.pending().empty());
  }
}

TEST(Store, TheSharedClockMovesForward) {
  const std::uint64_t first = host::shared_clock_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t second = host::shared_clock_ns();
  // Nanoseconds, not ticks of another unit: a 20 ms sleep reads as about
  // 20 000 000 (a little less allowed, for a system timer that wakes early).
  EXPECT_GE(second - first, 15'000'000u);
  // The difference is unsigned, so a clock that ran backwards would wrap to a huge number and pass
  // the lower bound. This upper bound of one hour catches it.
  EXPECT_LT(second - first, 3'600'000'000'000u);
}

TEST(Store, RecordReplacementLeavesOnlyTheRecord) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  EXPECT_FALSE(store.registered());
  store.write_record("{\"session_id\":\"a\"}");
  store.write_record("{\"session_id\":\"b\"}");
  EXPECT_TRUE(store.registered());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(store.dir())) names.insert(e.path().filename().string());
  // The complete listing shows that replacing the record leaves no temporary file beside it.
  EXPECT_EQ(names, (std::set<std::string>{"inbox", "info.json", "listening"}));
  EXPECT_EQ(find_agent_by_session(dir.path(), "b"), "agent");
  EXPECT_EQ(find_agent_by_session(dir.path(), "a"), std::nullopt);
}

TEST(Store, FindsTheAgentBySessionIdSkippingBadRecords) {
  ScratchDir dir;
  const std::pair<const char*, std::string> records[] = {
      {"empty", "{}"},
      {"array", "[\"s1\"]"},
      {"number", "{\"session_id\":7}"},
      {"trailing", "{\"session_id\":\"s1\"} x"},
      {"invalid", "{\"session_id\":\"s1\xff\"}"},
      {"blank", "{\"session_id\":\"\"}"},
      {"quoted", "{\"session_id\":\"q\\\"\\\\\"}"},
      {"good", "{\"session_id\":\"s1\",\"agent\":\"good\"}"},
  };
  for (const auto& [agent, bytes] : records) {
    AgentStore store(dir.path(), agent);
    store.prepare();
    store.write_record(bytes);
  }
  EXPECT_EQ(find_agent_by_session(dir.path(), "s1"), "good");
  EXPECT_EQ(find_agent_by_session(dir.path(), ""), "blank");
  EXPECT_EQ(find_agent_by_session(dir.path(), "q\"\\"), "quoted");
  EXPECT_EQ(find_agent_by_session(dir.path(), "7"), std::nullopt);
  // A home that does not exist counts as having no agents and does not throw.
  EXPECT_EQ(find_agent_by_session(dir.path() / "absent", "s1"), std::nullopt);
}

TEST(Store, APreparedAgentNeedsAnExistingHome) {
  ScratchDir dir;
  AgentStore gone(dir.path() / "removed-home" / ".vrk", "agent");
  EXPECT_THROW(gone.prepare(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "removed-home"));
  AgentStore fine(dir.path() / "home" / ".vrk", "agent");
  // Only the parent directory is made by hand; prepare() creates .vrk and everything below it.
  fs::create_directory(dir.path() / "home");
  fine.prepare();
  EXPECT_TRUE(fine.marked());
}

TEST(Store, QueueingRingsTheDoorbellOnce) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  store.prepare();
  EXPECT_FALSE(store.take_doorbell());
  store.queue("racesender", "a");
  store.queue("racesender", "b");
  // Two queued messages leave a single ring, so a listener has to go through the whole queue after
  // taking it and not stop at one message.
  EXPECT_TRUE(store.take_doorbell());
  EXPECT_FALSE(store.take_doorbell());
  EXPECT_EQ(store.pending().size(), 2u);
  EXPECT_TRUE(store.marked());
  fs::remove(store.dir() / "listening");
  EXPECT_FALSE(store.marked());
}

TEST(Store, StopRequestsAreClearedByANewListener) {
  ScratchDir dir;
  AgentStore store(dir.path(), "agent");
  EXPECT_FALSE(store.known());
  store.prepare();
  EXPECT_TRUE(store.known());
  EXPECT_FALSE(store.stop_requested());
  store.request_stop();
  EXPECT_TRUE(store.stop_requested());
  store.prepare();
  EXPECT_FALSE(store.stop_requested());
}

TEST(Store, Utf8PathsRoundTrip) {
  const std::string name = "caf\xc3\xa9-\xe2\x82\xac";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  ScratchDir dir;
  AgentStore store(dir.path(), name);
  store.prepare();
  store.write_record("{\"session_id\":\"u\"}");
  // The record holds no agent name, so the result must come from the directory name, turned back
  // into the same UTF-8 bytes.
  EXPECT_EQ(find_agent_by_session(dir.path(), "u"), name);
}

}  // namespace
}  // namespace standin
