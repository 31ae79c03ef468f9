// Fault switches of the stand-in product.
//
// Every command of the stand-in reads one environment variable,
// DROVEL_STANDIN_FAULTS, a comma-separated list of switches. Each switch
// steers one failure path of the race scenario, so that the end-to-end tests
// can drive every outcome of the race program against a product that is
// otherwise correct. Switches that take a value are written name=value;
// <ms> is a whole number of milliseconds, <us> one of microseconds (at most
// 4294967295), <n> a whole number, <hex> an even
// number of hexadecimal digits naming raw bytes (may be empty). Blanks around
// a switch are ignored; an empty list (or an unset variable) means no fault.
//
//   register-late=<ms>   the listener writes info.json <ms> after its start
//   register-never       the listener never writes info.json
//   record=<kind>        the listener writes this registration record instead
//                        of its own: empty-object ({}), array ([]),
//                        number-id ({"session_id":7}), trailing-text (a
//                        record of the id alone followed by " trailing"),
//                        invalid-utf8 (a
//                        good record whose id ends in the byte FF), empty-id
//                        ({"session_id":""}), quote-id (an id holding a
//                        double quote and a backslash, JSON-escaped)
//   record-hex=<hex>     the listener writes exactly these bytes as info.json
//   deliver=<route>      who delivers: race (default: the listener and the
//                        hook check both try to claim; the claim decides),
//                        stream (only the listener), hook (only the hook
//                        check), none (nobody), both (the listener and the
//                        hook check both print every message, bypassing the
//                        claim)
//   claim-gap=<ms>       the claim is not atomic: the listener and the hook
//                        check each read a pending message, wait <ms>, then
//                        remove it (whether or not the other side already
//                        has) and print it, so two that look within <ms> of
//                        each other both deliver it
//   claim-split          the claim is not atomic, in the narrowest way: the
//                        listener and the hook check each read a pending
//                        message and then remove it, two steps with nothing
//                        between them, so only looks that meet within those
//                        file operations both deliver it (with claim-gap as
//                        well, the gap's wait stands between them)
//   claim-window=<us>    the claim stays atomic, but the side that finds the
//                        message already claimed delivers it too when the
//                        winner looked less than <us> before or after it did;
//                        a look is read, each time a side looks at the queue,
//                        from a clock that all processes of the machine share
//                        just before the claim attempts, and the winner's is
//                        part of its claim, so two sides whose looks fall
//                        within <us> both deliver it, whatever the file
//                        operations cost (0: only the winner; claim-gap and
//                        claim-split, which bypass the claim, override it)
//   twice                the delivering path prints each message line twice
//   late=<ms>            the listener prints a message <ms> after claiming it;
//                        a listener with such a delivery outstanding prints it
//                        before it honours stop
//   ignore-stop          the listener never ends on stop
//   exit-early=<ms>      the listener ends by itself <ms> after its start
//   prefix=<hex>         bytes printed before each delivered line's text
//   suffix=<hex>         bytes printed after each line's text, before its end
//   crlf                 delivered lines end in CR LF (on Windows by leaving
//                        standard output in text mode)
//   send-exit=<n>        send queues nothing and exits with code <n>
//   send-stderr=<hex>    send writes these bytes to its standard error
//   send-die             send ends without an exit code (POSIX: SIGKILL on
//                        itself; Windows: terminated with code 0xFFFFFFFF)
//   send-hang            send reads its input, writes send-stderr if given,
//                        and then never ends (it sleeps for ten minutes with
//                        a "drovel __hold" child holding its outputs too)
//   hook-exit=<n>        the hook check exits with code <n>
//   hook-stderr=<n>      the hook check writes <n> bytes to standard error
//   hook-print=<hex>     the hook check prints these bytes first
//   hook-hang            the hook check reads its input, writes and prints
//                        what hook-stderr and hook-print ask for, and then
//                        never ends, as send-hang does
//   hook-deaf            the hook check never reads its input: it takes the
//                        session id from DROVEL_SESSION_ID alone (with
//                        hook-hang it then never ends without having read it)
//   stop-hang            stop asks the listener to end and then never ends
//                        itself, as send-hang does
//   listener-stderr=<n>  the listener writes <n> bytes to standard error once
//                        it has registered
//   hold=<seconds>       the listener starts "drovel __hold <seconds>", a
//                        child that inherits its standard streams and keeps
//                        them open for that long
//   detach               the hold child leaves the listener's process tree
//                        (POSIX: a session of its own; Windows: created
//                        outside the listener's job), as a product's detached
//                        helper would, so ending the tree does not end it
//   flood=<n>            the listener prints <n> bytes of short lines (each
//                        "drovel flood" and a number) once it has registered
//   flood-line=<n>       the listener prints each message it delivers in the
//                        middle of one line of <n> bytes more
//   beat=<hex>           every stand-in process appends one byte to the file
//                        at this path (UTF-8, as hex) about every 100 ms for
//                        as long as it lives, so that a check from outside
//                        can tell whether any of them outlived a run
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace standin {

// Which registration record the listener writes.
enum class RecordKind {
  Normal,
  EmptyObject,
  Array,
  NumberId,
  TrailingText,
  InvalidUtf8,
  EmptyId,
  QuoteId,
  Raw,  // Faults::record_bytes, verbatim
};

// Which of the two paths delivers a message.
enum class Route { Race, Stream, Hook, None, Both };

// The parsed switches; the defaults describe a product without faults.
struct Faults {
  std::optional<std::chrono::milliseconds> register_late;
  bool register_never = false;
  RecordKind record = RecordKind::Normal;
  std::string record_bytes;
  Route route = Route::Race;
  std::optional<std::chrono::milliseconds> claim_gap;
  bool claim_split = false;
  std::optional<std::chrono::microseconds> claim_window;
  bool twice = false;
  std::chrono::milliseconds late{0};
  bool ignore_stop = false;
  std::optional<std::chrono::milliseconds> exit_early;
  std::string line_prefix;
  std::string line_suffix;
  bool crlf = false;
  std::optional<int> send_exit;
  std::string send_stderr;
  bool send_die = false;
  bool send_hang = false;
  std::optional<int> hook_exit;
  std::size_t hook_stderr_bytes = 0;
  std::string hook_print;
  bool hook_hang = false;
  bool hook_deaf = false;
  bool stop_hang = false;
  std::size_t listener_stderr_bytes = 0;
  std::optional<int> hold_seconds;
  bool detach_holder = false;
  std::size_t flood_bytes = 0;
  // hook-flood=<n>: the hook check prints <n> bytes of short lines before
  // what it delivers and <n> after it.
  std::size_t hook_flood_bytes = 0;
  // flood-line=<n>
  std::size_t flood_line_bytes = 0;
  std::string beat_path;  // UTF-8; empty for none
};

// A malformed switch list, with a message naming the offending switch.
struct FaultError {
  std::string message;
};

// Parses a DROVEL_STANDIN_FAULTS value. Unknown switches, missing or extra
// values and malformed numbers or hex are errors; a later switch of the same
// name replaces an earlier one.
std::variant<Faults, FaultError> parse_faults(std::string_view text);

// Decodes an even-length run of hexadecimal digits (either case) into bytes;
// nothing on a malformed run.
std::optional<std::string> decode_hex(std::string_view hex);

}  // namespace standin
