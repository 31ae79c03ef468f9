// File-system services. The recursive operations (create_dirs, remove_tree)
// are written once here on top of a few per-OS primitives that live in
// Unix/fs.inc and Windows/fs.inc.
#include "platform/fs.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/path.h"

namespace platform {
namespace {

// What remove_tree must do with one entry, seen without following links.
enum class EntryKind {
  // A real directory: empty it, then remove it.
  Directory,
  // A link that the OS treats as a directory (Windows junctions and
  // directory symlinks): removed as an empty directory, never entered.
  DirectoryLink,
  // A file, a symbolic link on POSIX, or anything else that unlinks.
  Other,
};

Result<EntryKind> entry_kind_no_follow(const std::string& path);
Status remove_file(const std::string& path);
Status remove_empty_dir(const std::string& path);

// The directory that holds `path`: its last component and the separators
// before it removed, a root ("/", "C:\") kept whole. Empty when `path` has a
// single component.
std::string parent_of(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && is_path_separator(path[end - 1])) {
    --end;
  }
  while (end > 0 && !is_path_separator(path[end - 1])) {
    --end;
  }
  while (end > 1 && is_path_separator(path[end - 1]) && path[end - 2] != ':' &&
         !is_path_separator(path[end - 2])) {
    --end;
  }
  return std::string(path.substr(0, end));
}

}  // namespace

Status create_dirs(std::string_view path) {
  if (path.empty()) {
    return Error::custom(ErrorKind::InvalidInput, "empty path");
  }
  if (is_dir(path)) {
    return ok_status();
  }
  Status made = create_dir(path);
  if (!made && made.error().kind() == ErrorKind::NotFound) {
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent.size() < path.size()) {
      Status up = create_dirs(parent);
      if (!up) {
        return up;
      }
      made = create_dir(path);
    }
  }
  // Someone else may have made it between the checks; that is still success.
  if (!made && made.error().kind() == ErrorKind::AlreadyExists && is_dir(path)) {
    return ok_status();
  }
  return made;
}

Status remove_tree(std::string_view path) {
  const std::string root(path);
  Result<EntryKind> kind = entry_kind_no_follow(root);
  if (!kind) {
    return std::move(kind).error();
  }
  if (kind.value() == EntryKind::Other) {
    return remove_file(root);
  }
  if (kind.value() == EntryKind::DirectoryLink) {
    return remove_empty_dir(root);
  }
  std::optional<Error> first;
  // The names are read in full before anything is removed, so that removal
  // never races the directory stream.
  Result<std::vector<std::string>> names = list_dir(root);
  if (names) {
    for (const std::string& name : names.value()) {
      Status removed = remove_tree(join_path(root, name));
      if (!removed && !first) {
        first = std::move(removed).error();
      }
    }
  } else {
    first = std::move(names).error();
  }
  Status removed = remove_empty_dir(root);
  if (!removed && !first) {
    first = std::move(removed).error();
  }
  if (first) {
    return std::move(*first);
  }
  return ok_status();
}

OwnerMark::OwnerMark(OwnerMark&& other) noexcept
    : native_(std::exchange(other.native_, kInvalid)), file_(std::move(other.file_)) {}

OwnerMark& OwnerMark::operator=(OwnerMark&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, kInvalid);
    file_ = std::move(other.file_);
  }
  return *this;
}

OwnerMark::~OwnerMark() { release(); }

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/fs.inc"
#else
#include "platform/Unix/fs.inc"
#endif
