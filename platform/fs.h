// File-system services: whole-file reading and writing, directory creation,
// listing and recursive removal, renaming, the locations a program starts
// from (the current and the system temporary directory), and a mark that a
// directory belongs to a process that is still running (OwnerMark).
//
// Paths are UTF-8 text at this interface on every platform; the Windows code
// converts them to UTF-16 internally. Every call that can fail returns an
// Error carrying the OS code, annotated with the path it concerned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// Reads the whole file at `path` as raw bytes. The bytes are not checked for
// being UTF-8; callers that need text validate them.
Result<std::string> read_file(std::string_view path);

// Creates the file at `path`, or truncates it if it exists, writes every byte
// of `bytes` and closes it. The parent directory must exist.
Status write_file(std::string_view path, std::string_view bytes);

// Who may use a directory that create_dir makes.
enum class DirAccess {
  // The system's default permissions for a new directory.
  Default,
  // On POSIX the owner alone (mode 0700); on Windows the default stands.
  Private,
};

// Creates one directory (its parent must exist). Fails with kind
// AlreadyExists when anything, directory or not, already has that name.
Status create_dir(std::string_view path, DirAccess access = DirAccess::Default);

// Creates `path` together with every missing parent. A directory that exists
// already is success; a file in the way is an error.
Status create_dirs(std::string_view path);

// Removes `path` and, for a directory, everything below it. Symbolic links
// (and Windows reparse points) are removed themselves, never followed. Keeps
// going past entries it cannot remove and returns the first error met; what
// could not be removed stays on disk.
Status remove_tree(std::string_view path);

// Renames `from` to `to`, replacing a file that `to` names. Atomic on POSIX;
// on Windows a MoveFileExW with MOVEFILE_REPLACE_EXISTING.
Status rename(std::string_view from, std::string_view to);

// Names of the entries in the directory `path`, without "." and "..", in no
// particular order.
Result<std::vector<std::string>> list_dir(std::string_view path);

// True when something (file, directory or link) exists at `path`; an error
// while looking counts as absent.
bool exists(std::string_view path);

// True when `path` names a directory (a link is followed).
bool is_dir(std::string_view path);

// The process's current working directory, absolute.
Result<std::string> current_dir();

// `path` made absolute against the current working directory; an absolute
// path is returned unchanged. Nothing is resolved or normalised beyond that.
Result<std::string> absolute(std::string_view path);

// The system temporary directory, absolute. Windows: GetTempPath2W where the
// system has it, else GetTempPathW (trailing separator removed). POSIX: TMPDIR
// when set and not empty, else /tmp.
Result<std::string> temp_dir();

// A mark that a directory belongs to a process that is still running: a file
// of a given name in the directory, tied to a lock that the marking process
// holds until it removes the mark or ends, however it ends (a kill or a crash
// releases it too, since the system closes a dead process's handles). Another
// process can thus tell a directory whose owner has gone from one whose owner
// lives without guessing from process ids, which are reused. From the moment
// the mark's file exists, its lock is held:
//   POSIX: an flock on the directory itself, taken before the file is made
//   (no file lock can be taken as the file is created), on a close-on-exec
//   descriptor, so that no program that this process starts holds it. A
//   child forked without exec shares it until that child closes its
//   descriptors or ends (the process service's watchdog closes them at once).
//   Windows: the file itself, created open without any sharing, on a handle
//   that no child inherits; nobody else can open it while it is held.
// Move-only; destroying a mark releases its lock and leaves its file, which
// then reads as a mark whose owner has gone. An empty mark holds nothing.
class OwnerMark {
 public:
  OwnerMark() = default;
  OwnerMark(OwnerMark&& other) noexcept;
  // Releases this mark's lock first, then takes over `other`'s.
  OwnerMark& operator=(OwnerMark&& other) noexcept;
  OwnerMark(const OwnerMark&) = delete;
  OwnerMark& operator=(const OwnerMark&) = delete;
  ~OwnerMark();

  // Marks the directory `dir`, which must exist and be this process's to
  // mark, with a new file `name` (a single component) and holds its lock.
  // Fails with kind AlreadyExists when something has that name already, and
  // with kind WouldBlock when another holder has the directory's lock (POSIX).
  static Result<OwnerMark> create(std::string_view dir, std::string_view name);

  // Takes over the mark `name` of `dir` when its owner has gone, without
  // waiting: the caller then holds its lock, so that no second taker can
  // take it at the same time. Only a real directory (not a link) that this
  // user owns (POSIX) and a regular file count. Fails with kind WouldBlock
  // when its owner (or another taker) still holds it, with kind NotFound when
  // `dir` has no such mark (or its owner removed it meanwhile), and with the
  // system's error otherwise.
  static Result<OwnerMark> take_over(std::string_view dir, std::string_view name);

  // True while this object holds a mark.
  [[nodiscard]] bool held() const { return native_ != kInvalid; }

  // Removes the mark's file and then releases its lock; the directory stays.
  // Afterwards the object holds nothing, whether or not the removal worked.
  Status remove();

  // Releases the lock and leaves the file, as destruction does.
  void release();

 private:
  OwnerMark(std::intptr_t native, std::string file) : native_(native), file_(std::move(file)) {}

  static constexpr std::intptr_t kInvalid = -1;
  // POSIX: the directory's descriptor; Windows: the file's handle.
  std::intptr_t native_ = kInvalid;
  // The mark's file: its path.
  std::string file_;
};

}  // namespace platform
