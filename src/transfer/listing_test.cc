/*
 * Runs the directory listing against real files in a temporary folder and checks order, filtering,
 * versions, limits and failures. The fixture creates an empty root for each test, and its helpers
 * open that root, start from a null output and reduce the entries to their paths. The skip counter
 * belongs to the test and is passed by reference, so it keeps growing over repeated listings.
 * Limits are tested on both sides: the largest accepted tree first, then one step more.
 */
#include "src/transfer/listing.h"

#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::fault_calls_t;
using testing::named;
using testing::thrown;

class Listing : public ::testing::Test {
public:
  Listing() { fs::create_directories(root_path); }

  dir_ptr root() { return testing::open_dir(root_path); }

  nlohmann::json list(const std::string &prefix, bool recursive, std::uint64_t &skipped) {
    nlohmann::json out;
    list_directory(*root(), prefix, out, recursive, skipped);
    return out;
  }

  static std::vector<std::string> paths(const nlohmann::json &entries) {
    std::vector<std::string> out;
    for (const auto &e : entries) {
      out.push_back(e.at("path"));
    }
    return out;
  }

  // `count` empty files named 0000.. in `dir`.
  static void fill(const fs::path &dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      char name[16];
      // Zero padding to five digits makes byte order equal numeric order, so the last of 16,384
      // names is "16383".
      std::snprintf(name, sizeof name, "%05d", i);
      std::ofstream(dir / name).put('x');
    }
  }

  vt::test::temp_dir_t tmp;
  // Must stay declared after `tmp`, because members are initialised in declaration order and this
  // path is built from it.
  const fs::path root_path = tmp / "root";
};

// The expected order follows the byte values: "." is 0x2E, "A" is 0x41, "a" is 0x61 and "b" is
// 0x62. A leading dot alone does not make a name private, so ".hidden" is listed and nothing is
// skipped.
TEST_F(Listing, NamesComeInByteOrder) {
  for (const char *name : {"b.txt", "A", "a", ".hidden"}) {
    testing::write_file(root_path / name, "1");
  }
  const auto names = list_names(root()->fd);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A", "a", "b.txt"}));
  std::uint64_t skipped = 0;
  EXPECT_EQ(paths(list("", false, skipped)), names);
  EXPECT_EQ(skipped, 0u);
}

// Ten entries are made and two survive. The eight skipped ones are the upload folder, the download
// state folder, the device name, the name with a colon, the two links, the pipe and the socket.
TEST_F(Listing, LeavesOutPrivateUnportableAndSpecialEntries) {
  testing::write_file(root_path / "keep.txt", "12345");
  fs::create_directory(root_path / "sub");
  fs::create_directory(root_path / ".upload-1234");
  fs::create_directory(root_path / ".quellaris-download-state");
  testing::write_file(root_path / "con.txt", "");
  testing::write_file(root_path / "x:y", "");
  fs::create_symlink("keep.txt", root_path / "link");
  fs::create_directory_symlink("sub", root_path / "dirlink");
  testing::make_fifo(root_path / "pipe");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const auto sock_path = (root_path / "sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
  // Binding is what creates the socket's directory entry, so no listen or connection is needed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  std::uint64_t skipped = 0;
  const auto entries = list("p", false, skipped);
  ::close(sock);
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(skipped, 8u);
  const auto &file = entries[0];
  EXPECT_EQ(file.at("name"), "keep.txt");
  EXPECT_EQ(file.at("path"), "p/keep.txt");
  EXPECT_EQ(file.at("kind"), "file");
  EXPECT_EQ(file.at("bytes"), 5);
  // This counts the members of the JSON object, which are five keys; that the file also holds five
  // bytes is a coincidence.
  EXPECT_EQ(file.size(), 5u);
  EXPECT_EQ(entries[1].at("kind"), "directory");
  EXPECT_EQ(entries[1].at("bytes"), 0);
  EXPECT_EQ(entries[1].at("path"), "p/sub");
}

TEST_F(Listing, ManifestListsEachFolderBeforeItsContent) {
  fs::create_directories(root_path / "a" / "b");
  testing::write_file(root_path / "a" / "b" / "f", "");
  testing::write_file(root_path / "a" / "z", "");
  testing::write_file(root_path / "c", "");
  std::uint64_t skipped = 0;
  // "a/b/f" precedes "a/z" because a folder is descended into as soon as its own entry is added,
  // before its next sibling is looked at.
  EXPECT_EQ(paths(list("", true, skipped)), (std::vector<std::string>{"a", "a/b", "a/b/f", "a/z", "c"}));
}

TEST_F(Listing, VersionsFollowFileContentNotFolderContent) {
  fs::create_directory(root_path / "d");
  testing::write_file(root_path / "f", "one");
  std::uint64_t skipped = 0;
  const auto before = list("", false, skipped);
  // The new text differs in length as well as content, 4 bytes against 3. The folder gains a file
  // at the same time, yet its version must stay equal.
  testing::write_file(root_path / "f", "two!");
  testing::write_file(root_path / "d" / "inner", "x");
  const auto after = list("", false, skipped);
  EXPECT_EQ(before[0].at("version"), after[0].at("version"));  // d
  EXPECT_NE(before[1].at("version"), after[1].at("version"));  // f
}

TEST_F(Listing, EntryLimitCountsTheWholeTree) {
  // Two folders with 2,047 files each give 2 + 2 * 2,047 = 4,096 entries, exactly the limit. The
  // file "c" sorts last and becomes the entry that is refused, while a listing without recursion
  // sees just "a", "b" and "c".
  fill(root_path / "a", 2047);
  fill(root_path / "b", 2047);
  std::uint64_t skipped = 0;
  EXPECT_EQ(list("", true, skipped).size(), 4096u);  // two folders and their files
  testing::write_file(root_path / "c", "");
  EXPECT_EQ(thrown([&] { list("", true, skipped); }), "Listing exceeds limits");
  EXPECT_EQ(list("", false, skipped).size(), 3u);
}

TEST_F(Listing, LongEntryPathFailsTheListing) {
  const std::string component(200, 'n');
  fs::path deep = root_path;
  for (int i = 0; i < 5; ++i) {
    deep /= component;
  }
  fs::create_directories(deep);  // 5 * 201 - 1 = 1,004 bytes
  std::uint64_t skipped = 0;
  EXPECT_EQ(list("", true, skipped).size(), 5u);
  // The new path is 1,004 + 1 + 20 = 1,025 bytes, one above the limit. Only the path relative to
  // the listed root counts, so the length of the temporary folder's own path does not matter.
  fs::create_directory(deep / std::string(20, 'm'));  // 1,025 bytes
  EXPECT_EQ(thrown([&] { list("", true, skipped); }), "Listing exceeds limits");
}

TEST_F(Listing, NameLimitAndSystemFailures) {
  // The limit is inclusive: 16,384 names pass and one more fails, unless the caller raises the
  // limit to 16,385.
  fill(root_path, 16384);
  EXPECT_EQ(list_names(root()->fd).size(), 16384u);
  EXPECT_EQ(list_names(root()->fd, 16384).back(), "16383");
  testing::write_file(root_path / "one-more", "");
  EXPECT_EQ(thrown([&] { list_names(root()->fd); }), "Directory exceeds listing limit");
  EXPECT_EQ(list_names(root()->fd, 16385).size(), 16385u);

  // The root is opened before the fault is set up, so the injected failure meets the open of "."
  // inside list_names.
  auto dir = root();
  fault_calls_t faults;
  faults.fail({call_e::openat, EMFILE, named("."), 0, 1});
  EXPECT_EQ(thrown([&] { list_names(dir->fd); }), "Cannot list directory");
}

// Only a null output is turned into an array; an object is kept, and the JSON library throws at
// the first push_back. The file is needed to get that far, since an empty directory would return
// without touching the object.
TEST_F(Listing, OutputMustBeAnArray) {
  testing::write_file(root_path / "f", "");
  nlohmann::json out = nlohmann::json::object();
  std::uint64_t skipped = 0;
  EXPECT_NE(thrown([&] { list_directory(*root(), "", out, false, skipped); }).find("cannot use push_back() with"),
            std::string::npos);
}

} // namespace
} // namespace file_transfer
