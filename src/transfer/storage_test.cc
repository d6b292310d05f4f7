/*
 * Runs the storage functions against a real temporary directory filled with links, a FIFO, folders
 * and files. One table-driven test walks through the failures, checking for each the exact message
 * and that the number of open descriptors is unchanged; where the kernel would not fail by itself,
 * a fault_calls_t object makes a chosen call fail. The other tests cover successful results,
 * crash-relevant leftovers and boundary sizes. Since the fixture is built anew for each test,
 * changes made by one do not reach another, but rows of the table share a single directory.
 */
#include "src/transfer/storage.h"

#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::fault_calls_t;
using testing::named;
using testing::on_directory;
using testing::on_regular_file;
using testing::thrown;

// The SHA-256 text of zero bytes, expected for the empty file in the metadata test.
const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A root directory holding one of each kind of object a hostile directory may
// hold where a file or a folder is expected, and a file outside it that no
// operation may ever reach.
class Storage : public ::testing::Test {
public:
  Storage() {
    // Creates the root, d and the private upload folder in one go; the steps below need the root
    // to exist.
    fs::create_directories(root_path / "d" / ".upload-1f");
    testing::write_file(root_path / "f", "hello");
    testing::write_file(outside, "outside");
    // Link targets such as "f", "d" and "nowhere" are relative to the folder holding the link, so
    // they stay inside the root; out-link is the one leading outside it.
    fs::create_symlink("f", root_path / "link");
    fs::create_symlink(outside, root_path / "out-link");
    fs::create_symlink("d", root_path / "dlink");
    fs::create_symlink("nowhere", root_path / "dangling");
    testing::make_fifo(root_path / "fifo");
    fs::create_directory_symlink(root_path, tmp.path() / "root-link");
    root = testing::open_dir(root_path);
  }

  // Opens existing files only; a test that needs a new file calls open_component with create
  // itself.
  file_ptr open(const std::string &name, bool write = false) { return open_component(*root, name, false, write); }

  // Declared first because root_path and outside are built from it. Members are destroyed in
  // reverse order, so the root handle closes before the temporary directory object goes.
  vt::test::temp_dir_t tmp;
  const fs::path root_path = tmp / "root";
  const fs::path outside = tmp / "outside.txt";
  dir_ptr root;
};

// One row of the failure table: a label for the test output, the steps to run with the fixture and
// a fault injector, and the message they must throw.
struct failure_t {
  const char *what;
  std::function<void(Storage &, fault_calls_t &)> action;
  const char *message;
};

// The steps come last as variadic arguments, so commas and several statements separated by
// semicolons pass through the macro. The casts to void keep rows that use only one parameter free
// of unused-parameter warnings.
#define ROW(what, message, ...) \
  failure_t {what, [](Storage & s, fault_calls_t & x) { (void)s, (void)x; __VA_ARGS__; }, message}

// Every failure of the file operations, forced on a real directory (through
// the system-call seam where the kernel would not fail on its own): the fixed
// message, and no descriptor left open by the failing call.
TEST_F(Storage, EveryFailureHasItsMessageAndClosesWhatItOpened) {
  // Rows run in order on one directory, so leftovers matter. The two rows on syncing a new folder
  // use new1 and new2: the first leaves new1 behind, and an existing folder is not synced, so
  // reusing that name would raise no error. The failing commits of "rec" may leave rec.new, which
  // the next commit of that name removes first. Where a step needs an open file, the row opens it
  // before arming the fault, so that the fault hits the function under test and not the setup.
  const failure_t rows[] = {
      ROW("root: missing", "Unsafe transfer directory", open_root_directory(s.tmp / "missing")),
      ROW("root: a link at the last step", "Unsafe transfer directory", open_root_directory(s.tmp / "root-link")),
      ROW("root: a file", "Unsafe transfer directory", open_root_directory(s.root_path / "f")),
      ROW("retain: no descriptor", "Cannot retain transfer root",
          x.fail({call_e::dup, EMFILE}); retain_root(*s.root)),
      ROW("chain: no descriptor", "Cannot retain transfer root",
          x.fail({call_e::dup, EMFILE}); open_directory_chain(*s.root, "d")),
      ROW("folder: bad name", "Invalid directory component", open_folder(*s.root, "a/b", true)),
      ROW("folder: dot-dot", "Invalid directory component", open_folder(*s.root, "..", false)),
      ROW("folder: mkdir fails", "Cannot create folder",
          x.fail({call_e::mkdirat, ENOSPC}); open_folder(*s.root, "new", true)),
      ROW("folder: a file there", "Unsafe folder component", open_folder(*s.root, "f", true)),
      ROW("folder: a link to a folder", "Unsafe folder component", open_folder(*s.root, "dlink", true)),
      ROW("folder: a FIFO there", "Unsafe folder component", open_folder(*s.root, "fifo", false)),
      ROW("folder: missing", "Unsafe folder component", open_folder(*s.root, "nope", false)),
      ROW("folder: new folder not synced", "Cannot persist new folder",
          x.fail({call_e::fsync}); open_folder(*s.root, "new1", true)),
      ROW("folder: parent not synced", "Cannot persist new folder",
          x.fail({call_e::fsync, EIO, {}, 1}); open_folder(*s.root, "new2", true)),
      ROW("chain: private upload folder", "Private path denied", open_directory_chain(*s.root, "d/.upload-1f")),
      ROW("chain: too long", "Invalid relative path", open_directory_chain(*s.root, std::string(1025, 'a'))),
      ROW("chain: dot-dot", "Unsafe or unsupported relative path", open_directory_chain(*s.root, "d/../d")),
      ROW("chain: a link on the way", "Unsafe folder component", open_directory_chain(*s.root, "dlink/.upload-1f")),
      ROW("component: bad name", "Invalid file component", open_component(*s.root, "a:b", false, false)),
      ROW("component: missing", "Cannot safely open transfer file", s.open("nope")),
      ROW("component: exists with create", "Cannot safely open transfer file",
          open_component(*s.root, "f", true, false)),
      ROW("component: a link", "Cannot safely open transfer file", s.open("link")),
      ROW("component: a link out of the root", "Cannot safely open transfer file", s.open("out-link", true)),
      ROW("component: a dangling link with create", "Cannot safely open transfer file",
          open_component(*s.root, "dangling", true, false)),
      ROW("component: a FIFO", "Not a regular transfer file", s.open("fifo")),
      ROW("component: a FIFO for writing", "Not a regular transfer file", s.open("fifo", true)),
      ROW("component: a folder", "Not a regular transfer file", s.open("d")),
      ROW("component: a folder for writing", "Cannot safely open transfer file", s.open("d", true)),
      ROW("component: fstat fails", "Not a regular transfer file", x.fail({call_e::fstat}); s.open("f")),
      ROW("size of a folder", "Not a regular transfer file", regular_file_size(s.root->fd)),
      ROW("remove: a folder", "Cannot remove transfer state", remove_entry(s.root->fd, "d")),
      ROW("remove: refused", "Cannot remove transfer state",
          x.fail({call_e::unlinkat, EACCES}); remove_entry(s.root->fd, "f")),
      ROW("link: another file system", "Destination must support atomic hard-link publication",
          x.fail({call_e::linkat, EXDEV}); publish_hard_link(s.root->fd, s.root->fd, "f", "g")),
      ROW("link: no source", "Destination must support atomic hard-link publication",
          publish_hard_link(s.root->fd, s.root->fd, "nope", "g")),
      ROW("flush", "Cannot flush transfer file", auto f = s.open("f"); x.fail({call_e::fsync}); flush_file(f->fd)),
      ROW("commit: file not flushed", "Cannot flush transfer file",
          x.fail({call_e::fsync, EIO, on_regular_file()}); commit_record(*s.root, "rec", "x")),
      ROW("sync", "Cannot sync transfer directory", x.fail({call_e::fsync}); sync_directory(s.root->fd)),
      ROW("commit: directory not synced", "Cannot sync transfer directory",
          x.fail({call_e::fsync, EIO, on_directory()}); commit_record(*s.root, "rec", "x")),
      ROW("commit: rename fails", "Cannot commit transfer journal",
          x.fail({call_e::renameat, EIO}); commit_record(*s.root, "rec", "x")),
      ROW("commit: a folder holds the name", "Cannot commit transfer journal", commit_record(*s.root, "d", "x")),
      ROW("commit: write fails", "Cannot write transfer file",
          x.fail({call_e::write, ENOSPC}); commit_record(*s.root, "rec", "x")),
      ROW("commit: a folder holds the temporary name", "Cannot remove transfer state",
          fs::create_directory(s.root_path / "busy.new"); commit_record(*s.root, "busy", "x")),
      ROW("commit: a bad name", "Invalid file component", commit_record(*s.root, "a/b", "x")),
      ROW("truncate: seek fails", "Cannot seek transfer file",
          auto f = s.open("f", true); x.fail({call_e::lseek}); truncate_at(*f, 1)),
      ROW("truncate: read-only", "Cannot truncate transfer file", auto f = s.open("f"); truncate_at(*f, 1)),
      ROW("read fails", "Cannot read transfer file",
          auto f = s.open("f"); x.fail({call_e::read}); char b[4]; read_some(*f, b, sizeof b)),
      ROW("write: read-only", "Cannot write transfer file", auto f = s.open("f"); write_all(*f, "x", 1)),
      ROW("write: nothing written", "Cannot write transfer file",
          auto f = s.open("f", true); x.fail({call_e::write, 0, {}, 0, -1, 0}); write_all(*f, "x", 1)),
      ROW("state: read fails", "Cannot read transfer file",
          x.fail({call_e::read}); read_state_file(*s.root, "f", 100)),
      ROW("state: above the limit", "Transfer state exceeds limit", read_state_file(*s.root, "f", 4)),
      ROW("state: ends early", "Incomplete transfer state",
          x.fail({call_e::read, 0, {}, 0, -1, 0}); read_state_file(*s.root, "f", 100)),
      ROW("state: a link", "Cannot safely open transfer file", read_state_file(*s.root, "link", 100)),
      ROW("state: a FIFO", "Not a regular transfer file", read_state_file(*s.root, "fifo", 100)),
      ROW("directory identity", "Cannot identify directory",
          x.fail({call_e::fstat}); directory_identity(s.root->fd)),
      ROW("file identity", "Cannot identify file",
          auto f = s.open("f"); x.fail({call_e::fstat}); file_identity(f->fd)),
      ROW("revision", "Cannot inspect file revision",
          auto f = s.open("f"); x.fail({call_e::fstat}); inspect_revision(*f)),
      ROW("checksum: seek fails", "Cannot seek transfer file",
          auto f = s.open("f"); x.fail({call_e::lseek}); sha256_of_file(*f)),
      ROW("checksum: read fails", "Cannot read transfer file",
          auto f = s.open("f"); x.fail({call_e::read}); sha256_of_file(*f)),
      ROW("checksum: no context", "Cannot initialize checksum",
          auto f = s.open("f"); x.fail({call_e::digest_new}); sha256_of_file(*f)),
      ROW("checksum: no start", "Cannot initialize checksum",
          auto f = s.open("f"); x.fail({call_e::digest_init}); sha256_of_file(*f)),
      ROW("checksum: update fails", "Cannot hash transfer",
          auto f = s.open("f"); x.fail({call_e::digest_update}); sha256_of_file(*f)),
      ROW("checksum: no end", "Cannot finish checksum",
          auto f = s.open("f"); x.fail({call_e::digest_final}); sha256_of_file(*f)),
      ROW("checksum of bytes", "Cannot hash transfer", x.fail({call_e::digest}); sha256_bytes("x")),
      ROW("listing", "Cannot list transfer directory",
          x.fail({call_e::openat, EMFILE, named(".")}); entry_names(*s.root)),
      ROW("metadata: a link", "Cannot safely open transfer file", file_metadata(*s.root, "link")),
      ROW("metadata: a dangling link", "Cannot safely open transfer file", file_metadata(*s.root, "dangling")),
      ROW("metadata: a FIFO", "Not a regular transfer file", file_metadata(*s.root, "fifo")),
      ROW("metadata: a folder", "Not a regular transfer file", file_metadata(*s.root, "d")),
  };
  for (const auto &row : rows) {
    // Counted for each row, before the injector exists and again after it is gone, so that a leak
    // is pinned to the row that caused it and nothing held by the injector is counted.
    const int before = testing::open_descriptors();
    {
      // A fresh injector per row keeps a fault that was not used up from reaching the next row.
      fault_calls_t faults;
      EXPECT_EQ(thrown([&] { row.action(*this, faults); }), row.message) << row.what;
    }
    EXPECT_EQ(testing::open_descriptors(), before) << row.what;
  }
  // No operation reached through a link: the file outside is as it was.
  EXPECT_EQ(testing::read_file(outside), "outside");
  // Several rows open or target f with a failing truncate, write or remove; none of them may have
  // changed it.
  EXPECT_EQ(testing::read_file(root_path / "f"), "hello");
}

TEST_F(Storage, FoldersAndChains) {
  const auto made = open_folder(*root, "new", true);
  // The handle's path is the parent's path plus the name; it is not asked back from the system.
  EXPECT_EQ(made->path, root->path / "new");
  EXPECT_EQ(testing::mode_of(root_path / "new"), 0700u);
  const auto again = open_folder(*root, "new", true);  // an existing folder opens
  // Equal device and inode prove that the second call opened the folder already there, after
  // mkdirat reported EEXIST.
  EXPECT_EQ(directory_identity(again->fd), directory_identity(made->fd));

  const auto alone = open_directory_chain(*root, "");
  ASSERT_EQ(alone.size(), 1u);
  // Another descriptor number but the same identity: the chain holds a duplicate and does not
  // borrow the caller's handle.
  EXPECT_NE(alone[0]->fd, root->fd);
  EXPECT_EQ(directory_identity(alone[0]->fd), directory_identity(root->fd));

  fs::create_directories(root_path / "d" / "e");
  auto chain = open_directory_chain(*root, "d/e");
  // One handle for the root plus one each for d and e.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[2]->path, root->path / "d" / "e");
  chain.front().reset();  // every member stands on its own
  // With the root handle closed, the one for e still works, and opening e again through d reaches
  // the same folder.
  EXPECT_EQ(directory_identity(chain[2]->fd), directory_identity(open_folder(*chain[1], "e", false)->fd));

  auto retained = retain_root(*root);
  // Closing the original must not affect the duplicate, through which f is still found.
  root.reset();
  EXPECT_TRUE(entry_exists(retained->fd, "f"));
}

TEST_F(Storage, EntriesNeverFollowLinks) {
  // The link's target does not exist, but the check is about the name in the directory, and that
  // is taken.
  EXPECT_TRUE(entry_exists(root->fd, "dangling"));
  // Only the entry's status is read, so the FIFO is never opened and cannot block the test.
  EXPECT_TRUE(entry_exists(root->fd, "fifo"));
  EXPECT_FALSE(entry_exists(root->fd, "nope"));

  remove_entry(root->fd, "nope");  // missing counts as removed
  // Removes the link; the file it points to outside the root has to keep its content, as checked
  // below.
  remove_entry(root->fd, "out-link");
  EXPECT_FALSE(fs::is_symlink(root_path / "out-link"));
  EXPECT_EQ(testing::read_file(outside), "outside");

  EXPECT_TRUE(publish_hard_link(root->fd, root->fd, "f", "g"));
  // A hard link is a second name for one inode, so both names give the same identity; a copy would
  // not.
  EXPECT_EQ(file_identity(open("g")->fd), file_identity(open("f")->fd));
  testing::write_file(root_path / "h", "keep");
  EXPECT_FALSE(publish_hard_link(root->fd, root->fd, "f", "h"));
  // A dangling link counts as an existing destination. Had the call gone through it, the file
  // "nowhere" would have appeared, which the last check on it rules out.
  EXPECT_FALSE(publish_hard_link(root->fd, root->fd, "f", "dangling"));
  EXPECT_EQ(testing::read_file(root_path / "h"), "keep");
  EXPECT_EQ(testing::read_file(root_path / "f"), "hello");
  EXPECT_TRUE(fs::is_symlink(root_path / "dangling"));
  EXPECT_FALSE(fs::exists(root_path / "nowhere"));

  auto names = entry_names(*root);
  // Compared as sets, since the order in which a directory lists its names is not fixed.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), testing::names_in(root_path));
}

TEST_F(Storage, CommitReplacesTheRecordWholeOrNotAtAll) {
  commit_record(*root, "rec", "first");
  EXPECT_EQ(testing::read_file(root_path / "rec"), "first");
  // The mode is that of the temporary file, which the rename carries over to the final name.
  EXPECT_EQ(testing::mode_of(root_path / "rec"), 0600u);
  EXPECT_FALSE(fs::exists(root_path / "rec.new"));

  {
    fault_calls_t faults;
    // The write comes after rec.new is created and before the rename, so this failure leaves both
    // the old record and an unfinished temporary.
    faults.fail({call_e::write, ENOSPC});
    EXPECT_EQ(thrown([&] { commit_record(*root, "rec", "second"); }), "Cannot write transfer file");
  }
  EXPECT_EQ(testing::read_file(root_path / "rec"), "first");
  EXPECT_TRUE(fs::exists(root_path / "rec.new"));  // left for the next commit to clear
  // Succeeds only because the leftover is removed first; the exclusive create would otherwise fail
  // on rec.new.
  commit_record(*root, "rec", "third");
  EXPECT_EQ(testing::read_file(root_path / "rec"), "third");
  EXPECT_FALSE(fs::exists(root_path / "rec.new"));

  // A stale temporary that is a link is removed, not written through; a
  // record that is a link is replaced by a file of its own.
  fs::create_symlink(outside, root_path / "rec.new");
  fs::create_symlink(outside, root_path / "other");
  commit_record(*root, "rec", "fourth");
  // rename replaces the directory entry, so the link named other gives way to the new file and its
  // target is not touched.
  commit_record(*root, "other", "mine");
  EXPECT_EQ(testing::read_file(root_path / "rec"), "fourth");
  EXPECT_FALSE(fs::is_symlink(root_path / "other"));
  EXPECT_EQ(testing::read_file(root_path / "other"), "mine");
  EXPECT_EQ(testing::read_file(outside), "outside");
}

TEST_F(Storage, StateFilesAreReadUpToTheirLimit) {
  // Exactly at the limit and one byte above it: 65536 is accepted because only a size greater than
  // the limit is refused.
  testing::write_file(root_path / "exact", std::string(65536, 'x'));
  testing::write_file(root_path / "over", std::string(65537, 'x'));
  EXPECT_EQ(read_state_file(*root, "exact", state_file_limit).size(), 65536u);
  EXPECT_EQ(thrown([&] { read_state_file(*root, "over", state_file_limit); }), "Transfer state exceeds limit");
  testing::write_file(root_path / "empty", "");
  // With a size of 0 the read loop does not run, so an empty file is a valid state and not an
  // incomplete one.
  EXPECT_EQ(read_state_file(*root, "empty", state_file_limit), "");
  {
    fault_calls_t faults;  // an interrupted read is retried
    faults.fail({call_e::read, EINTR, {}, 0, 2});
    // The limit of 5 equals the length of "hello", so this also passes the size check at its edge.
    EXPECT_EQ(read_state_file(*root, "f", 5), "hello");
  }
}

TEST_F(Storage, OpenFiles) {
  // Created with write set to false, yet writable and readable, since create alone opens
  // read-write. The writes, truncations and checksum below share this one handle.
  auto file = open_component(*root, "data", true, false);
  EXPECT_EQ(testing::mode_of(root_path / "data"), 0600u);
  write_all(*file, "0123456789", 10);
  EXPECT_EQ(regular_file_size(file->fd), 10u);
  // Cuts ten bytes to four and puts the position at 4, so the next write lands there: "0123" plus
  // "ab" gives "0123ab". With the position left at 10 there would be a gap of zero bytes.
  truncate_at(*file, 4);
  write_all(*file, "ab", 2);
  write_all(*file, "", 0);
  flush_file(file->fd);
  EXPECT_EQ(testing::read_file(root_path / "data"), "0123ab");
  // The position stands at the end after the writes; the hash is right only because the function
  // rewinds first.
  EXPECT_EQ(sha256_of_file(*file), sha256_bytes("0123ab"));
  char buffer[16];
  EXPECT_EQ(read_some(*file, buffer, sizeof buffer), 0u);  // the checksum left the position at the end

  {
    fault_calls_t faults;  // short and interrupted writes still write everything
    faults.fail({call_e::write, EINTR, {}, 0, 1});
    // Relies on the position the checksum left at the end: "cd" is appended at 6, making eight
    // bytes.
    write_all(*file, "cd", 2);
  }
  EXPECT_EQ(testing::read_file(root_path / "data"), "0123abcd");

  const auto before = inspect_revision(*file);
  // The modification time is not known in advance, so only the start is compared: identity, then
  // size 8. rfind with position 0 tests for a prefix.
  EXPECT_EQ(before.rfind(file_identity(file->fd) + ":8:", 0), 0u) << before;
  // A revision describes the file and not the handle, so a second, read-only open gives the same
  // text.
  EXPECT_EQ(inspect_revision(*open("data")), before);
  truncate_at(*file, 8);  // same size, new modification time
  const auto after = inspect_revision(*file);
  EXPECT_EQ(after.rfind(file_identity(file->fd) + ":8:", 0), 0u);
  // Leaves the access time alone and sets the modification time to 12 seconds and 345 nanoseconds,
  // so the whole revision can be predicted: it ends in ":8:12:345".
  struct timespec times[2] = {{0, UTIME_OMIT}, {12, 345}};
  ASSERT_EQ(::futimens(file->fd, times), 0);
  EXPECT_EQ(inspect_revision(*file), file_identity(file->fd) + ":8:12:345");
}

TEST_F(Storage, FileMetadata) {
  // Only a name that is not there gives null; links, FIFOs and folders throw, as the failure table
  // shows.
  EXPECT_TRUE(file_metadata(*root, "nope").is_null());
  testing::write_file(root_path / "empty", "");
  const auto empty = file_metadata(*root, "empty");
  const nlohmann::json expected {{"identity", file_identity(open("empty")->fd)}, {"bytes", 0}, {"sha256", empty_sha}};
  // JSON objects compare by key and value, so the order in which the expected keys are written
  // does not matter, nor does signed against unsigned zero.
  EXPECT_EQ(empty, expected);
  // The streamed checksum of a file and the one-call checksum of the same bytes must give the same
  // text.
  EXPECT_EQ(file_metadata(*root, "f")["sha256"], sha256_bytes("hello"));
  EXPECT_EQ(file_metadata(*root, "f")["bytes"], 5);
}

} // namespace
} // namespace file_transfer
