// File-system services: whole-file reading and writing, directory creation,
// listing and recursive removal, renaming, and the locations a program starts
// from (the current and the system temporary directory).
//
// Paths are UTF-8 text at this interface on every platform; the Windows code
// converts them to UTF-16 internally. Every call that can fail returns an
// Error carrying the OS code, annotated with the path it concerned.
#pragma once

#include <string>
#include <string_view>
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

}  // namespace platform
