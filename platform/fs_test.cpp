// File-system services against a scratch directory of the test's own below
// the system temporary directory.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using platform::ErrorKind;
using platform::join_path;

// A purely textual check that never touches the disk. POSIX wants a leading "/". Windows accepts a
// drive with a separator ("C:\Temp") or two leading separators ("\\host\share"). "C:x" is refused,
// since it depends on that drive's current directory. The size tests come first so that short or
// empty strings are never indexed out of range.
bool is_absolute_path(const std::string& path) {
#ifdef _WIN32
  return (path.size() >= 3 && path[1] == ':' && platform::is_path_separator(path[2])) ||
         (path.size() >= 2 && platform::is_path_separator(path[0]) &&
          platform::is_path_separator(path[1]));
#else
  return !path.empty() && path.front() == '/';
#endif
}

// Takes its argument by value and sorts that copy; list_dir promises no order, so a listing of
// several names has to be sorted before it is compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test an empty directory of its own and removes it afterwards, so tests can use fixed
// names such as "file" without meeting each other's entries.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = platform::temp_dir();
    ASSERT_TRUE(tmp.ok()) << tmp.error().render();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps the tests of one run apart and the process id keeps simultaneous runs
    // apart, e.g. "fs_test_RenameMovesAndReplaces_4242".
    root_ = join_path(tmp.value(), std::string("fs_test_") + info->name() + "_" +
                                       std::to_string(platform::process_id()));
    (void)platform::remove_tree(root_);
    // create_dir refuses an existing name, so a leftover that the removal above could not clear
    // stops the test here instead of mixing old entries into it.
    auto made = platform::create_dir(root_);
    ASSERT_TRUE(made.ok()) << made.error().render();
  }
  // googletest calls this after a failed assertion or a skip as well, so tests may return early
  // without cleaning up.
  void TearDown() override { (void)platform::remove_tree(root_); }

  [[nodiscard]] std::string at(std::string_view name) const { return join_path(root_, name); }

  std::string root_;
};

TEST_F(FsTest, WriteThenReadReturnsTheSameBytes) {
  // Binary bytes, an embedded NUL, CR LF (no text-mode translation) and a
  // size that spans several read chunks.
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // 7 and 256 have no common factor, so every run of 256 bytes holds each byte value once, NUL,
    // CR and LF included; i = 37 gives 259 % 256 = 3.
    big[i] = static_cast<char>(i * 7 % 256);
  }
  // The explicit length 7 counts the embedded NUL; without it the string would end after "a". The
  // third entry starts with a UTF-8 byte order mark, which must come back as ordinary content.
  const std::vector<std::string> contents = {"", std::string("a\0b\r\nc\n", 7), "\xEF\xBB\xBF{}",
                                             big};
  // All contents go to the same file in turn, so each write after the first also has to replace
  // what the previous one left (sizes 0, 7, 5, 100000).
  for (const std::string& bytes : contents) {
    const std::string file = at("data.bin");
    auto written = platform::write_file(file, bytes);
    ASSERT_TRUE(written.ok()) << written.error().render();
    auto read = platform::read_file(file);
    ASSERT_TRUE(read.ok()) << read.error().render();
    EXPECT_EQ(read.value(), bytes) << "size " << bytes.size();
  }
}

TEST_F(FsTest, WriteTruncatesALongerFile) {
  const std::string file = at("f.txt");
  ASSERT_TRUE(platform::write_file(file, "a much longer first content").ok());
  ASSERT_TRUE(platform::write_file(file, "short").ok());
  auto read = platform::read_file(file);
  ASSERT_TRUE(read.ok());
  // Without truncation the old tail would survive and this would read "shorth longer first
  // content".
  EXPECT_EQ(read.value(), "short");
}

TEST_F(FsTest, NonAsciiNamesRoundTrip) {
  // Covers UTF-8 sequences of two, three and four bytes; the four-byte character needs a surrogate
  // pair when Windows converts the name to UTF-16.
  const std::string name = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80.txt";  // héllo € 😀
  ASSERT_TRUE(platform::write_file(at(name), "x").ok());
  auto names = platform::list_dir(root_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), std::vector<std::string>{name});
  auto read = platform::read_file(at(name));
  ASSERT_TRUE(read.ok()) << read.error().render();
  EXPECT_EQ(read.value(), "x");
}

TEST_F(FsTest, ErrorsCarryKindAndPath) {
  const std::string missing = at("missing");
  auto read = platform::read_file(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::NotFound);
  // A code is present only on errors that come from the operating system; Error::custom leaves it
  // absent.
  EXPECT_TRUE(read.error().os_code().has_value());
  EXPECT_EQ(read.error().context(), missing);

  // write_file does not create missing parents, so the absent directory shows up as NotFound, with
  // the full file path as context rather than the parent's.
  auto write = platform::write_file(join_path(missing, "f"), "x");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(write.error().context(), join_path(missing, "f"));

  // A directory is not a file to write.
  auto onto_dir = platform::write_file(root_, "x");
  ASSERT_FALSE(onto_dir.ok());
  // The kind is left unchecked because systems refuse this differently: POSIX reports that it is a
  // directory, Windows denies access.
  EXPECT_TRUE(onto_dir.error().os_code().has_value());
  EXPECT_EQ(onto_dir.error().context(), root_);
}

TEST_F(FsTest, CreateDirRefusesAnExistingName) {
  const std::string dir = at("d");
  ASSERT_TRUE(platform::create_dir(dir).ok());
  EXPECT_TRUE(platform::is_dir(dir));
  ASSERT_TRUE(platform::write_file(join_path(dir, "keep"), "kept").ok());

  auto again = platform::create_dir(dir);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().context(), dir);
  // The file's survival shows that the refused call neither emptied nor replaced the directory.
  EXPECT_EQ(platform::read_file(join_path(dir, "keep")).value(), "kept");

  // A file by that name counts as taken as well.
  ASSERT_TRUE(platform::write_file(at("file"), "").ok());
  auto over_file = platform::create_dir(at("file"), platform::DirAccess::Private);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().kind(), ErrorKind::AlreadyExists);

  // create_dir makes a single level; its NotFound for a missing parent is what create_dirs relies
  // on to go and make the parent first.
  auto no_parent = platform::create_dir(join_path(at("none"), "d"));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().kind(), ErrorKind::NotFound);
}

#ifndef _WIN32
TEST_F(FsTest, PrivateDirectoryIsOwnerOnly) {
  // The mask belongs to the whole process and would strip bits from the modes checked below: with
  // 022 the default directory would end up as 0755. It is put back before the first ASSERT,
  // because a failing ASSERT returns at once and would leave later tests running with mask 0.
  const mode_t old_mask = ::umask(0);
  const std::string priv = at("private");
  const std::string open = at("open");
  auto made_private = platform::create_dir(priv, platform::DirAccess::Private);
  auto made_open = platform::create_dir(open);
  ::umask(old_mask);
  ASSERT_TRUE(made_private.ok());
  ASSERT_TRUE(made_open.ok());
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  // st_mode also holds the file type, so a private directory reads as 040700; the mask keeps just
  // the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}
#endif

TEST_F(FsTest, CreateDirsMakesParentsAndAcceptsExisting) {
  // Only root_ exists at first. create_dirs fails on "c" with NotFound, recurses to "b" and then
  // "a", and makes the three on the way back up.
  const std::string deep = join_path(join_path(join_path(root_, "a"), "b"), "c");
  ASSERT_TRUE(platform::create_dirs(deep).ok());
  EXPECT_TRUE(platform::is_dir(deep));
  // Existing, and existing with a trailing separator.
  EXPECT_TRUE(platform::create_dirs(deep).ok());
  EXPECT_TRUE(platform::create_dirs(deep + platform::kPathSeparator).ok());
  EXPECT_TRUE(platform::create_dirs(root_).ok());

  // A file in the way is an error, not success.
  ASSERT_TRUE(platform::write_file(at("file"), "x").ok());
  // create_dir reports AlreadyExists here, but create_dirs accepts that only if is_dir agrees,
  // which it does not for a file.
  EXPECT_FALSE(platform::create_dirs(at("file")).ok());
  EXPECT_FALSE(platform::create_dirs(join_path(at("file"), "sub")).ok());
}

TEST_F(FsTest, RemoveTreeRemovesANestedTree) {
  const std::string top = at("top");
  ASSERT_TRUE(platform::create_dirs(join_path(join_path(top, "x"), "y")).ok());
  ASSERT_TRUE(platform::create_dir(join_path(top, "empty")).ok());
  ASSERT_TRUE(platform::write_file(join_path(top, "f1"), "1").ok());
  ASSERT_TRUE(platform::write_file(join_path(join_path(top, "x"), "f2"), "2").ok());
  ASSERT_TRUE(platform::write_file(join_path(join_path(join_path(top, "x"), "y"), "f3"), "3").ok());
  // Lies beside the tree, not in it, to show that the removal stays below `top`.
  ASSERT_TRUE(platform::write_file(at("sibling"), "s").ok());

  auto removed = platform::remove_tree(top);
  ASSERT_TRUE(removed.ok()) << removed.error().render();
  EXPECT_FALSE(platform::exists(top));
  EXPECT_EQ(platform::list_dir(root_).value(), std::vector<std::string>{"sibling"});

  // A single file is removed as well; a missing path is an error.
  ASSERT_TRUE(platform::remove_tree(at("sibling")).ok());
  EXPECT_FALSE(platform::exists(at("sibling")));
  // remove_tree looks up the entry's kind before anything else, so a missing path fails at that
  // first step.
  auto missing = platform::remove_tree(at("sibling"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// A link to a directory, made the platform's way; false where the system
// refuses (Windows without the privilege or developer mode).
bool make_directory_link(const std::string& target, const std::string& link) {
#ifdef _WIN32
  // UTF-16 never needs more units than UTF-8 has bytes (the three bytes of "€" become one unit),
  // so a buffer of s.size() is large enough and is then cut to the count written. A failed
  // conversion returns 0 and yields an empty string.
  const auto wide = [](const std::string& s) {
    std::wstring w(s.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                      static_cast<int>(w.size()));
    w.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return w;
  };
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // The link comes first and the target second, the reverse of symlink() below. Windows also has
  // to be told that the link stands for a directory.
  return CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged) != 0;
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// The link inside `tree` points at a sibling directory, so a removal that followed it would delete
// "precious". On POSIX the link goes through remove_file, on Windows through remove_empty_dir.
TEST_F(FsTest, RemoveTreeDoesNotFollowDirectoryLinks) {
  const std::string outside = at("outside");
  ASSERT_TRUE(platform::create_dir(outside).ok());
  ASSERT_TRUE(platform::write_file(join_path(outside, "precious"), "p").ok());
  const std::string tree = at("tree");
  ASSERT_TRUE(platform::create_dir(tree).ok());
  if (!make_directory_link(outside, join_path(tree, "link"))) {
    GTEST_SKIP() << "this system refuses to make directory links";
  }
  // Wine 8 makes the link but does not resolve it; then nothing could tell a
  // followed link from one that was not.
  auto through = platform::read_file(join_path(join_path(tree, "link"), "precious"));
  if (!through.ok()) {
    GTEST_SKIP() << "directory links do not resolve here: " << through.error().render();
  }
  EXPECT_EQ(through.value(), "p");

  auto removed = platform::remove_tree(tree);
  ASSERT_TRUE(removed.ok()) << removed.error().render();
  EXPECT_FALSE(platform::exists(tree));
  EXPECT_EQ(platform::read_file(join_path(outside, "precious")).value(), "p");
}

TEST_F(FsTest, ListDirNamesEveryEntryOnce) {
  auto empty = platform::list_dir(root_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  ASSERT_TRUE(platform::write_file(at("b.txt"), "").ok());
  ASSERT_TRUE(platform::write_file(at(".hidden"), "").ok());
  ASSERT_TRUE(platform::create_dir(at("a_dir")).ok());
  ASSERT_TRUE(platform::write_file(join_path(at("a_dir"), "inner"), "").ok());
  auto names = platform::list_dir(root_);
  ASSERT_TRUE(names.ok());
  // "inner" must be missing because the listing does not descend. The order is by byte value, "."
  // before letters. The outer parentheses keep the macro from splitting its arguments at the
  // commas.
  EXPECT_EQ(sorted(names.value()), (std::vector<std::string>{".hidden", "a_dir", "b.txt"}));

  auto missing = platform::list_dir(at("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().context(), at("none"));
}

TEST_F(FsTest, RenameMovesAndReplaces) {
  ASSERT_TRUE(platform::write_file(at("new"), "new content").ok());
  ASSERT_TRUE(platform::rename(at("new"), at("moved")).ok());
  EXPECT_FALSE(platform::exists(at("new")));
  EXPECT_EQ(platform::read_file(at("moved")).value(), "new content");

  ASSERT_TRUE(platform::write_file(at("old"), "old content").ok());
  auto replaced = platform::rename(at("moved"), at("old"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().render();
  EXPECT_EQ(platform::read_file(at("old")).value(), "new content");
  // One remaining name shows that the source is gone and that the replaced file was not kept under
  // another name.
  EXPECT_EQ(platform::list_dir(root_).value(), std::vector<std::string>{"old"});

  auto missing = platform::rename(at("none"), at("other"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(FsTest, ExistsAndIsDirTellEntriesApart) {
  ASSERT_TRUE(platform::write_file(at("file"), "").ok());
  EXPECT_TRUE(platform::exists(at("file")));
  EXPECT_FALSE(platform::is_dir(at("file")));
  EXPECT_TRUE(platform::exists(root_));
  EXPECT_TRUE(platform::is_dir(root_));
  EXPECT_FALSE(platform::exists(at("none")));
  EXPECT_FALSE(platform::is_dir(at("none")));
}

TEST(FsLocations, TempAndCurrentDirAreAbsoluteDirectories) {
  auto tmp = platform::temp_dir();
  ASSERT_TRUE(tmp.ok()) << tmp.error().render();
  EXPECT_TRUE(is_absolute_path(tmp.value())) << tmp.value();
  EXPECT_TRUE(platform::is_dir(tmp.value())) << tmp.value();
  // A trailing separator is allowed only where it belongs to a root: "C:\" has 3 characters and
  // "/" has 1, while "/tmp/" with 5 would fail.
  EXPECT_FALSE(platform::is_path_separator(tmp.value().back()) && tmp.value().size() > 3)
      << tmp.value();

  auto cwd = platform::current_dir();
  ASSERT_TRUE(cwd.ok());
  EXPECT_TRUE(is_absolute_path(cwd.value())) << cwd.value();
  EXPECT_TRUE(platform::is_dir(cwd.value()));

  auto rel = platform::absolute("some_name");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel.value(), join_path(cwd.value(), "some_name"));
  EXPECT_EQ(platform::absolute(tmp.value()).value(), tmp.value());
}

#ifndef _WIN32
// TMPDIR steers the temporary directory; a relative value is made absolute and
// an empty one is ignored.
TEST(FsLocations, TempDirFollowsTmpdir) {
  // The environment is shared by the whole process, so the earlier value is kept and put back at
  // the end; if there was none, the variable stays unset.
  const auto saved = platform::get_env("TMPDIR");
  const std::string cwd = platform::current_dir().value();
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/tmp", "/var/tmp"},
      {"rel/dir", cwd + "/rel/dir"},
      {"", "/tmp"},
  };
  for (const Case& c : cases) {
    ::setenv("TMPDIR", c.value, 1);
    // Asked anew for each value, so this holds only while temp_dir reads TMPDIR on every call.
    // Nothing here creates "rel/dir": the path is expected even though the test never makes that
    // directory.
    auto tmp = platform::temp_dir();
    ASSERT_TRUE(tmp.ok());
    EXPECT_EQ(tmp.value(), c.expected) << "TMPDIR=" << c.value;
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(platform::temp_dir().value(), "/tmp");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  }
}
#endif

// An owner mark reads as held from the moment its file exists until its
// holder lets go (a second handle of this very process counts as another
// holder), and a taker then holds it in turn.
TEST_F(FsTest, AnOwnerMarkIsHeldUntilItsHolderLetsGo) {
  constexpr const char* kName = "owner";
  auto mark = platform::OwnerMark::create(root_, kName);
  ASSERT_TRUE(mark.ok()) << mark.error().render();
  EXPECT_TRUE(mark.value().held());
  EXPECT_TRUE(platform::exists(at(kName)));
  // A second mark there fails: the name is taken (and on POSIX the lock).
  EXPECT_FALSE(platform::OwnerMark::create(root_, kName).ok());
  // The file exists and its lock is held, so the answer is WouldBlock. Were the takeover to
  // succeed, error() would throw on the wrong alternative and fail the test.
  EXPECT_EQ(platform::OwnerMark::take_over(root_, kName).error().kind(), ErrorKind::WouldBlock);

  // Releasing leaves the file behind, which is the state a dead owner leaves too, so the takeover
  // below can stand in for that case.
  mark.value().release();
  EXPECT_FALSE(mark.value().held());
  auto taken = platform::OwnerMark::take_over(root_, kName);
  ASSERT_TRUE(taken.ok()) << taken.error().render();
  EXPECT_EQ(platform::OwnerMark::take_over(root_, kName).error().kind(), ErrorKind::WouldBlock);
  // Moving hands over the lock and sets the source to kInvalid, so the destructor of `taken`
  // releases nothing and one object alone holds the mark.
  platform::OwnerMark moved = std::move(taken).value();
  EXPECT_TRUE(moved.held());
  ASSERT_TRUE(moved.remove().ok());
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(platform::exists(at(kName)));
  EXPECT_EQ(platform::OwnerMark::take_over(root_, kName).error().kind(), ErrorKind::NotFound);

  // Where there is no directory, or only a directory by the mark's name.
  EXPECT_FALSE(platform::OwnerMark::take_over(at("missing"), kName).ok());
  ASSERT_TRUE(platform::create_dir(at(kName)).ok());
  // Only a regular file counts as a mark, so a directory of that name gives the same NotFound as
  // no entry at all.
  EXPECT_EQ(platform::OwnerMark::take_over(root_, kName).error().kind(), ErrorKind::NotFound);
}

}  // namespace
