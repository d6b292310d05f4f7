// files::*, on real files in a fresh directory per test.

#include "src/core/file_utils.h"

#include "src/testing/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vt::test::temp_dir_t;

// Keeps the set-id and sticky bits along with the nine permission bits. If stat() fails, the
// expectation is recorded and the zeroed structure gives 0.
mode_t permissions_of(const fs::path &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesParentDirectory, IsLexicalAfterTrailingSlashesGo) {
  const struct {
    std::string path, parent;
  } cases[] {
    {"/a/b/", "/a"}, {"/a/b", "/a"},       {"/a", "/"}, {"b", ""},        {"/", ""},
    {"///", ""},     {"/etc/x//", "/etc"}, {"x", ""},   {"a/b/c", "a/b"}, {"", ""},
    {"a/", ""},      {"./conf", "."},      {"../x/", ".."},
  };
  // The loop uses EXPECT and prints the path, so one wrong row does not hide the others.
  for (const auto &c : cases) {
    EXPECT_EQ(files::parent_directory(c.path), c.parent) << "path [" << c.path << "]";
  }
}

TEST(FilesReadText, MissingFileIsEmptyWithOneDebugLine) {
  temp_dir_t dir;
  const auto path = (dir / "absent.conf").string();
  vt::test::log_capture_t capture;
  EXPECT_EQ(files::read_text(path.c_str()), "");
  // Comparing the whole list also fails on an extra message or another severity; 1 is the debug
  // level.
  EXPECT_EQ(capture.entries(), (std::vector<vt::test::log_entry_t> {{1, "Missing file: " + path}}));
}

TEST(FilesReadText, ExistingFilesComeBackByteForByteWithoutMessage) {
  temp_dir_t dir;
  // The explicit length 3 keeps the zero byte that a plain literal would end at. The 200000 bytes
  // exceed the 64 KiB read buffer, so read_all() needs at least four reads to collect them.
  const std::string cases[] {"", std::string("a\0b", 3), "line\r\n  padded  \n\n", std::string(200000, 'z')};
  for (const auto &content : cases) {
    const auto path = dir.write("f", content);
    vt::test::log_capture_t capture;
    EXPECT_EQ(files::read_text(path.c_str()), content);
    EXPECT_TRUE(capture.entries().empty());
  }
}

// A directory passes the existence check and opens read-only; the read then fails, which takes the
// silent path.
TEST(FilesReadText, DirectoryIsEmptyWithoutMessage) {
  temp_dir_t dir;
  vt::test::log_capture_t capture;
  EXPECT_EQ(files::read_text(dir.path().c_str()), "");
  EXPECT_TRUE(capture.entries().empty());
}

TEST(FilesReadText, StatusFailureOtherThanMissingThrows) {
  temp_dir_t dir;
  // The link points to itself, so resolving it fails with too many levels of links, an error that
  // does not mean "missing".
  fs::create_symlink("loop", dir / "loop");
  EXPECT_THROW(files::read_text((dir / "loop").c_str()), fs::filesystem_error);
  EXPECT_THROW(files::ensure_directory((dir / "loop").string()), fs::filesystem_error);
}

TEST(FilesWriteText, WritesAndReplacesWholeContent) {
  temp_dir_t dir;
  const auto path = (dir / "out.txt").string();
  ASSERT_EQ(files::write_text(path.c_str(), "a much longer first content\n"), 0);
  // Three bytes over the earlier 28 show that the old tail is cut off, and the zero byte shows
  // that the length comes from the view.
  ASSERT_EQ(files::write_text(path.c_str(), std::string_view("x\0y", 3)), 0);
  EXPECT_EQ(dir.read("out.txt"), std::string("x\0y", 3));
  ASSERT_EQ(files::write_text(path.c_str(), ""), 0);
  EXPECT_EQ(dir.read("out.txt"), "");
}

// O_CREAT makes the file but not its parent, so the open fails and the directory stays empty.
TEST(FilesWriteText, MissingDirectoryFailsAndCreatesNothing) {
  temp_dir_t dir;
  EXPECT_EQ(files::write_text((dir / "missing/out.txt").c_str(), "text"), -1);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(FilesWriteText, FailedWriteAfterOpenIsReported) {
  // The device is not present on every system, so the test is skipped rather than failed without
  // it.
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  // /dev/full opens fine and fails every write with ENOSPC.
  EXPECT_EQ(files::write_text("/dev/full", "text"), -1);
}

// Existence alone decides the result: a regular file counts as true even though no directory is
// there.
TEST(FilesEnsureDirectory, ExistingPathOfAnyTypeIsTrueAndUntouched) {
  temp_dir_t dir;
  const auto file = dir.write("regular", "keep me");
  EXPECT_TRUE(files::ensure_directory(file.string()));
  EXPECT_EQ(dir.read("regular"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(files::ensure_directory(dir.path().string()));
}

TEST(FilesEnsureDirectory, CreatesMissingParents) {
  temp_dir_t dir;
  const auto nested = dir / "a/b/c";
  EXPECT_TRUE(files::ensure_directory(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  // Only bits outside 0777 are checked, since the umask decides the ordinary ones.
  EXPECT_EQ(permissions_of(nested) & ~0777u, 0u);
}

TEST(FilesEnsureDirectory, CreationBelowARegularFileThrows) {
  temp_dir_t dir;
  const auto file = dir.write("regular", "");
  // A path below a regular file counts as not existing, so the exception comes from the attempt to
  // create it.
  EXPECT_THROW(files::ensure_directory((file / "sub").string()), fs::filesystem_error);
}

TEST(FilesWritePrivate, CreatesOwnerOnlyFile) {
  temp_dir_t dir;
  const auto path = dir / "cakey.pem";
  ASSERT_EQ(files::write_private(path.c_str(), "secret"), 0);
  EXPECT_EQ(dir.read("cakey.pem"), "secret");
  EXPECT_EQ(permissions_of(path), 0600u);
  // The full listing shows that the temporary file took the target's name and no ".tmp-" entry
  // remains.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"cakey.pem"});
}

TEST(FilesWritePrivate, ReplacesTheTargetByRename) {
  temp_dir_t dir;
  const auto path = dir.write("state.json", "an old and longer content");
  // Starting at 0644 makes the later 0600 meaningful: the mode comes from the new file, not from
  // the one replaced.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The old file still exists while the temporary one is created, so its inode number cannot be
  // reused and the comparison below is reliable.
  const auto old_inode = inode_of(path);

  ASSERT_EQ(files::write_private(path.c_str(), "new"), 0);
  EXPECT_EQ(dir.read("state.json"), "new");
  EXPECT_EQ(permissions_of(path), 0600u);
  // A new inode: readers of the old file never see a half-written one.
  EXPECT_NE(inode_of(path), old_inode);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"state.json"});
}

TEST(FilesWritePrivate, FailureLeavesTargetAndNoTemporaryFile) {
  temp_dir_t dir;
  // A non-empty directory as target: the final rename fails.
  dir.write("target/inside", "x");
  // The temporary file is fully written before the rename fails, so this reaches the cleanup; the
  // listing below would show a leftover.
  EXPECT_EQ(files::write_private((dir / "target").c_str(), "bytes"), -1);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"target"});
  EXPECT_EQ(dir.read("target/inside"), "x");

  // Here the temporary file cannot even be created, so the call returns before the cleanup and
  // must not create the directory.
  EXPECT_EQ(files::write_private((dir / "missing/key.pem").c_str(), "bytes"), -1);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace
