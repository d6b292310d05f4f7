// The journal and the uploads on file systems the test mounts itself: a full
// 1 MiB tmpfs, one without free inodes, and two tmpfs side by side.
#include "src/transfer/journal.h"
#include "src/transfer/names.h"
#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/mounts.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::thrown;

const std::string id = "0123456789abcdef0123456789abcdef";

// Two records built from the same name compare equal, so a test can hold a parsed journal file
// directly against a fresh call.
nlohmann::json record(const std::string &name) {
  return {{"id", id},      {"request_id", "r-1"}, {"owner", "o"},      {"state", "uploading"},
          {"name", name},  {"offset", 0u},        {"bytes", 10u},      {"touched", 1700000000},
          {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
}

// Fills the file system of `dir` until a write fails; returns its errno.
int fill(const fs::path &dir) {
  // If the open fails, the loop is skipped and 0 is returned, which the caller's comparison with
  // ENOSPC catches.
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(65536, 'f');
  int error = 0;
  while (fd >= 0 && error == 0) {
    // A short write counts as progress, so the space left below one 64 KiB block is used up too
    // before a write finally fails.
    if (::write(fd, block.data(), block.size()) < 0) {
      error = errno;
    }
  }
  ::close(fd);
  return error;
}

// Stands in for the arrival of a whole body: file, digest and byte count are advanced together so
// that they agree. The count is assigned and not added to, so call this once per upload.
void receive(upload_file &file, const std::string &content) {
  ASSERT_EQ(::write(file.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(EVP_DigestUpdate(file.digest.get(), content.data(), content.size()), 1);
  file.received = content.size();
}

class Mounted : public ::testing::Test {
public:
  void SetUp() override { VT_REQUIRE_PRIVATE_MOUNTS(); }

  // Tests compare the result with an empty string, so the text of a failed mount appears in the
  // assertion message.
  std::string mount(const fs::path &where, const std::string &options) { return mounts.mount(where, options); }

  vt::test::temp_dir_t tmp;
  testing::tmpfs_mounts_t mounts;  // unmounted before tmp goes
};

// A commit that runs out of space must leave the previous record readable. The first record is
// saved while there is room, the disk is then filled, and the second save fails on its ".json.new"
// file without touching the ".json" file.
TEST_F(Mounted, AFullDiskLosesNoRecord) {
  const auto disk = tmp / "small";
  ASSERT_EQ(mount(disk, "size=1m"), "");
  const auto root = disk / "root";
  const auto state = root / std::string(journal_dir_name);
  transfer_journal journal;
  open_transfer_journal(journal, root);
  save_transfer_record(journal, record("a.txt"));

  ASSERT_EQ(fill(disk), ENOSPC);
  EXPECT_EQ(thrown([&] { save_transfer_record(journal, record(std::string(200, 'b'))); }),
            "Cannot write transfer file");
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(state / (id + ".json"))), record("a.txt"));
  EXPECT_TRUE(fs::exists(state / (id + ".json.new")));
  {
    // Upload data on the full disk fails with the same message as a journal record, even for ten
    // bytes.
    auto part = open_component(*journal.state, id + ".part", true, false);
    EXPECT_EQ(thrown([&] { write_all(*part, "0123456789", 10); }), "Cannot write transfer file");
  }

  fs::remove(disk / "filler");
  // The journal is let go before it is opened again on the same root, which replays a restart
  // after the failed save.
  journal.reset();
  open_transfer_journal(journal, root);  // the interrupted commit is cleared
  EXPECT_FALSE(fs::exists(state / (id + ".json.new")));
  // The records loaded into memory must match the old file as well, and the save after it shows
  // that the journal accepts updates again.
  EXPECT_EQ(journal.records.at(id), record("a.txt"));
  save_transfer_record(journal, record("c.txt"));
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(state / (id + ".json"))), record("c.txt"));
}

TEST_F(Mounted, NoFreeInodes) {
  const auto disk = tmp / "inodes";
  // Opening the journal uses the one spare inode for the "root" folder, so the next folder inside
  // it cannot be created. The upload then finds "root" in place but has no inode for its file, and
  // the folder must end up empty.
  ASSERT_EQ(mount(disk, "size=1m,nr_inodes=2"), "");  // the mount's root and one more
  transfer_journal journal;
  EXPECT_EQ(thrown([&] { open_transfer_journal(journal, disk / "root"); }), "Cannot create folder");
  upload_file file;
  EXPECT_EQ(thrown([&] { create_upload_file(file, disk / "root", "a.txt", 1, "", {}, nullptr); }),
            "Cannot create upload file; check destination permissions and free space");
  EXPECT_EQ(testing::names_in(disk / "root"), std::set<std::string> {});
}

TEST_F(Mounted, NeverPublishesAcrossFileSystems) {
  const auto a = tmp / "a", b = tmp / "b";
  ASSERT_EQ(mount(a, "size=1m"), "");
  ASSERT_EQ(mount(b, "size=1m"), "");
  // With 0 no fault is set and the real rename is tried; with EINVAL renameat2 is refused, which
  // leads to the hard link. Neither call can cross from one mount to another, so both rounds must
  // end in the same error.
  for (const int refused : {0, EINVAL}) {  // with RENAME_NOREPLACE, and by the hard-link fallback
    testing::fault_calls_t faults;
    if (refused) {
      faults.fail({call_e::renameat2, refused});
    }
    auto file = std::make_unique<upload_file>();
    // The destination is on `b` and the folder for the unfinished file is on `a`, which forces
    // publication across the two mounts.
    create_upload_file(*file, b, "a.txt", 3, "", a, nullptr);
    receive(*file, "abc");
    EXPECT_EQ(thrown([&] { finalize_upload(*file); }), "Cannot finalize upload without replacing an existing file");
    // Dropping the failed upload must leave nothing behind on either side, neither the unfinished
    // file nor a partial target.
    file.reset();
    EXPECT_TRUE(testing::names_in(a).empty());
    EXPECT_TRUE(testing::names_in(b).empty());
  }
  testing::write_file(a / "f", "data");
  const auto da = testing::open_dir(a), db = testing::open_dir(b);
  // Called directly, the hard-link step reports its own message instead of the general one that
  // finalize_upload gives above.
  EXPECT_EQ(thrown([&] { publish_hard_link(db->fd, da->fd, "f", "f"); }),
            "Destination must support atomic hard-link publication");
  EXPECT_FALSE(fs::exists(b / "f"));
}

TEST_F(Mounted, JournalAndUploadsOnTmpfs) {
  const auto disk = tmp / "t";
  ASSERT_EQ(mount(disk, "size=4m"), "");
  transfer_journal journal;
  open_transfer_journal(journal, disk);
  testing::write_file(disk / "a.txt", "old");
  auto file = std::make_unique<upload_file>();
  // Unfinished file and destination share one tmpfs here, so publication can succeed. "a.txt" is
  // taken, so the upload gets the next free name and the old content stays.
  create_upload_file(*file, journal.root->path, "a.txt", 3, "", journal.state->path, journal.lock);
  receive(*file, "new");
  EXPECT_EQ(finalize_upload(*file)["saved_as"], "a (1).txt");
  file.reset();
  EXPECT_EQ(testing::read_file(disk / "a (1).txt"), "new");
  EXPECT_EQ(testing::read_file(disk / "a.txt"), "old");
  // Only the journal's own two files may remain, which shows that the unfinished file was moved
  // out and not copied.
  EXPECT_EQ(testing::names_in(journal.state->path), (std::set<std::string> {"format.json", "store.lock"}));
}

} // namespace
} // namespace file_transfer
