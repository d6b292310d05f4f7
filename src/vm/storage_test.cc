// The image and ISO directories on disk: which entries are media, what the
// storage report counts (against statvfs of tmpfs mounts of this test's own),
// deleting a medium and making the directories.
#include "src/testing/log_capture.h"
#include "src/transfer/testing/mounts.h"
#include "src/vm/storage.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Makes missing parents and fills the file with exactly `size` bytes, which the tests then expect
// back as the reported size.
void write(const fs::path &path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Matches the text anywhere in the message and returns copies, in the order of the log's entries.
std::vector<vt::test::log_entry_t> lines_with(const vt::test::log_capture_t &log, const std::string &text) {
  std::vector<vt::test::log_entry_t> found;
  for (const auto &entry : log.entries()) {
    if (entry.message.find(text) != std::string::npos) {
      found.push_back(entry);
    }
  }
  return found;
}

TEST(VmStorage, OnlyRegularFilesWithAnIsoExtensionAreListed) {
  vt::test::temp_dir_t tmp;
  const auto dir = tmp / "isos";
  // Nothing has made the directory yet; the first write below does.
  EXPECT_TRUE(vm::list_isos(dir.string()).empty()) << "a missing directory lists nothing";

  write(dir / "a.iso", 3);
  write(dir / "B.ISO", 5);
  // The target lies outside the directory and has another extension, so g.iso can only be listed
  // for the link's own name and the target's 7 bytes.
  write(tmp / "target.bin", 7);
  fs::create_symlink(tmp / "target.bin", dir / "g.iso");
  // Each name fails for its own reason: "c.Iso" is neither accepted spelling, ".iso" is a bare dot
  // name without an extension, ".a.iso.part" ends in ".part", and "sub/h.iso" lies in a
  // subdirectory, which is not walked.
  for (const char *name : {"c.Iso", "d.img", "notes.txt", ".iso", ".a.iso.part", "sub/h.iso"}) {
    write(dir / name, 1);
  }
  // This directory and the dangling link below pass the extension check and are dropped only
  // because they do not lead to a regular file.
  fs::create_directory(dir / "e.iso");
  fs::create_symlink(tmp / "nothing", dir / "f.iso");
  fs::create_symlink("loop.iso", dir / "loop.iso");  // a link to itself is no file, and no failure

  auto listed = vm::list_isos(dir.string());
  // Directory order is not fixed, so the list is sorted before comparing. Byte order puts "B.ISO"
  // ahead of "a.iso".
  std::sort(listed.begin(), listed.end(), [](const auto &a, const auto &b) { return a.filename < b.filename; });
  // An assertion that ends the test, because the loop below indexes `expected` by the size of the
  // list.
  ASSERT_EQ(listed.size(), 3u);
  const struct {
    const char *name;
    std::uint64_t size;
  } expected[] = {{"B.ISO", 5}, {"a.iso", 3}, {"g.iso", 7}};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(listed[i].filename, expected[i].name);
    EXPECT_EQ(listed[i].label, listed[i].filename);
    EXPECT_EQ(listed[i].path, (dir / expected[i].name).string());
    EXPECT_EQ(listed[i].size_bytes, expected[i].size) << "a link counts with its target's size";
  }
}

TEST(VmStorage, DeletingRemovesTheEntryItselfAndAMissingOneIsNoError) {
  vt::test::temp_dir_t tmp;
  write(tmp / "isos/a.iso", 4);
  write(tmp / "isos/kept.iso", 4);
  fs::create_symlink(tmp / "isos/kept.iso", tmp / "isos/link.iso");
  // Removing a directory that still has an entry fails for root as well, which a failure made with
  // file permissions would not.
  write(tmp / "isos/full.iso/inside", 1);  // a directory that is not empty

  vt::test::log_capture_t log;
  EXPECT_TRUE(vm::delete_iso((tmp / "isos/a.iso").string()));
  EXPECT_FALSE(fs::exists(tmp / "isos/a.iso"));
  EXPECT_TRUE(vm::delete_iso((tmp / "isos/link.iso").string()));
  // Asks about the link itself; fs::exists would follow it.
  EXPECT_FALSE(fs::is_symlink(tmp / "isos/link.iso"));
  EXPECT_TRUE(fs::exists(tmp / "isos/kept.iso")) << "a link goes, not what it points to";
  EXPECT_TRUE(vm::delete_iso((tmp / "isos/never.iso").string()));
  EXPECT_TRUE(lines_with(log, "Failed to delete ISO").empty());

  EXPECT_FALSE(vm::delete_iso((tmp / "isos/full.iso").string()));
  const auto failed = lines_with(log, "Failed to delete ISO: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "Failed to delete ISO: " + (tmp / "isos/full.iso").string() + ": Directory not empty");
  EXPECT_EQ(failed[0].severity, 4) << "error level";
}

TEST(VmStorage, DirectoriesAreMadeInOrderAndTheFirstFailureStops) {
  vt::test::temp_dir_t tmp;
  EXPECT_TRUE(vm::create_directory((tmp / "a/images").string(), (tmp / "a/images/isos").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "a/images/isos"));
  // The second call finds both directories in place and must succeed without making anything.
  EXPECT_TRUE(vm::create_directory((tmp / "a/images").string(), (tmp / "a/images/isos").string()));

  // A regular file stands where a parent directory is needed. The path below it counts as not
  // existing, so the code goes on to create it, and that fails.
  write(tmp / "file", 1);
  vt::test::log_capture_t log;
  EXPECT_FALSE(vm::create_directory((tmp / "file/images").string(), (tmp / "b/isos").string()));
  EXPECT_FALSE(fs::exists(tmp / "b")) << "the second directory is not tried";
  const auto failed = lines_with(log, "Failed to create directory: ");
  ASSERT_EQ(failed.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the system's wording of the reason
  // open.
  EXPECT_EQ(failed[0].message.rfind("Failed to create directory: " + (tmp / "file/images").string() + ": ", 0), 0u);
}

TEST(VmStorage, BothDirectoriesMissingReportNothing) {
  vt::test::temp_dir_t tmp;
  const auto usage = vm::storage_usage((tmp / "no-images").string(), (tmp / "no-isos").string());
  EXPECT_EQ(usage.total_bytes, 0u);
  EXPECT_EQ(usage.used_bytes, 0u);
  EXPECT_EQ(usage.free_bytes, 0u);
}

struct space_t {
  std::uint64_t total = 0, free = 0;
};

// Repeats the arithmetic of the code under test: fragment size times blocks, with all free blocks
// counted, the superuser's reserve included.
space_t statvfs_of(const fs::path &dir) {
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0) << dir;
  return {static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_blocks, static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_bfree};
}

// Gives the tests file systems of their own, so that nothing else changes the free space between
// the measurement and the comparison.
class VmStorageMounted : public ::testing::Test {
protected:
  void SetUp() override { VT_REQUIRE_PRIVATE_MOUNTS(); }
  vt::test::temp_dir_t tmp;
  file_transfer::testing::tmpfs_mounts_t mounts;  // unmounted before tmp goes
};

TEST_F(VmStorageMounted, TwoFileSystemsAddUpAndEveryFileBelowCounts) {
  const auto images = tmp / "images";
  const auto isos = tmp / "isos";
  // The two sizes differ, so a correct sum cannot be confused with one file system counted twice.
  ASSERT_EQ(mounts.mount(images, "size=4m"), "");
  ASSERT_EQ(mounts.mount(isos, "size=2m"), "");
  write(images / "vm1.qcow2", 1000);
  write(images / "deep/er/vm2.qcow2", 300);
  write(isos / "a.iso", 20);
  write(isos / ".b.iso.part", 5);  // an upload in progress takes room too
  write(tmp / "outside.bin", 7);
  // Adds the target's 7 bytes to the used total, but not the capacity of the file system the
  // target is on: only the two top directories are asked for that.
  fs::create_symlink(tmp / "outside.bin", isos / "linked.iso");
  // This link leads back to the parent of both directories; a walk that followed it would reach
  // isos again and again.
  fs::create_directory_symlink(tmp.path(), isos / "up");  // not followed

  const auto usage = vm::storage_usage(images.string(), isos.string());
  const auto a = statvfs_of(images);
  const auto b = statvfs_of(isos);
  EXPECT_EQ(usage.total_bytes, a.total + b.total);
  EXPECT_EQ(usage.free_bytes, a.free + b.free);
  // The sum is 1332 bytes, the nested image, the partial upload and the link's target included.
  EXPECT_EQ(usage.used_bytes, 1000u + 300 + 20 + 5 + 7);
}

TEST_F(VmStorageMounted, AnIsoDirectoryInsideTheImageDirectoryCountsOnce) {
  const auto images = tmp / "images";
  ASSERT_EQ(mounts.mount(images, "size=4m"), "");
  write(images / "vm1.qcow2", 1000);
  write(images / "isos/a.iso", 20);
  // Both names share one device and inode. The 20 bytes are met four times, twice in each walk,
  // and are counted once: 1000 + 20 = 1020.
  fs::create_hard_link(images / "isos/a.iso", images / "isos/same.iso");

  const auto usage = vm::storage_usage(images.string(), (images / "isos").string());
  const auto space = statvfs_of(images);
  EXPECT_EQ(usage.total_bytes, space.total) << "one file system, counted once";
  EXPECT_EQ(usage.free_bytes, space.free);
  EXPECT_EQ(usage.used_bytes, 1020u) << "each file once";

  // Only the ISO directory there: its own file system, its own files.
  const auto alone = vm::storage_usage((tmp / "no-images").string(), (images / "isos").string());
  // Each call starts with empty sets, so what the earlier call measured is counted again here. The
  // ISO directory is a plain directory on the images mount, hence the same capacity.
  EXPECT_EQ(alone.total_bytes, space.total);
  EXPECT_EQ(alone.used_bytes, 20u);
}

} // namespace
