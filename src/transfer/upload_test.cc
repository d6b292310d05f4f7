/*
 * Tests finalisation on real files in a temporary directory, with chosen system calls made to
 * fail. The received helper builds an upload as if its body had arrived; a test then finalises it
 * and looks at the reply, the names in the directory and the contents. The parameterised suite
 * repeats the naming tests for the rename and for both ways into the hard-link fallback. The
 * others cover refusals, empty content and simultaneous uploads. Uploads are often destroyed
 * before the directory is examined, so that the destructor's cleanup is tested as well.
 */
#include "src/transfer/upload.h"

#include "src/transfer/journal.h"
#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::fault_calls_t;
using testing::thrown;

// A one-shot upload with `content` received, as the body reader leaves it.
std::unique_ptr<upload_file> received(const fs::path &dest, const std::string &name, const std::string &content,
                                      const std::string &expected = "", const fs::path &staging = {},
                                      std::optional<std::uint64_t> declared = {}) {
  auto file = std::make_unique<upload_file>();
  // The declared size follows the content unless a test passes another, which is how an incomplete
  // upload is made.
  create_upload_file(*file, dest, name, declared.value_or(content.size()), expected, staging, nullptr);
  if (!content.empty()) {
    EXPECT_EQ(::write(file->fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The digest must see the same bytes as the file, since finalisation takes the checksum from
    // it and does not read the file again.
    EXPECT_EQ(EVP_DigestUpdate(file->digest.get(), content.data(), content.size()), 1);
  }
  file->received = content.size();
  return file;
}

// Looks for the prefix of temporary files, to show that none stayed behind.
bool holds_upload_files(const fs::path &dir) {
  for (const auto &name : testing::names_in(dir)) {
    if (name.starts_with(".upload-")) {
      return true;
    }
  }
  return false;
}

// What may already occupy a name in the destination; dangling is a symbolic link whose target does
// not exist.
enum class kind_e { file, folder, link, dangling, fifo };

// Publication by RENAME_NOREPLACE, and by hard link where the kernel or the
// file system refuses the flag: the same names, and nothing replaced.
class Finalize : public ::testing::TestWithParam<int> {
public:
  Finalize() {
    fs::create_directories(dest);
    fs::create_directories(staging);
    testing::write_file(outside, "outside");
    // Parameter 0 leaves renameat2 alone; EINVAL and ENOSYS make it fail in the two ways that send
    // publish_as to the link.
    if (GetParam() != 0) {
      faults.emplace();
      faults->fail({call_e::renameat2, GetParam()});
    }
  }

  // Must stay the first member: the paths below are initialised from it, and it is destroyed after
  // them and after the faults.
  vt::test::temp_dir_t tmp;
  const fs::path dest = tmp / "dest";
  const fs::path staging = tmp / "staging";
  const fs::path outside = tmp / "outside";
  std::optional<fault_calls_t> faults;
};

TEST_P(Finalize, PublishesUnderTheFirstFreeNumberedName) {
  // Anything that holds the name counts as taken, links and folders included. Numbers are always
  // added to the client's name: with "a.txt" and "a (1).txt" present the next try is "a (2).txt",
  // while "a (1).txt" alone leaves "a.txt" free.
  const struct {
    std::vector<std::pair<std::string, kind_e>> existing;
    std::string name, saved_as;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{{"report.pdf", kind_e::file}, {"report (1).pdf", kind_e::file}}, "report.pdf", "report (2).pdf"},
      {{{"archive.tar.gz", kind_e::file}}, "archive.tar.gz", "archive.tar (1).gz"},
      {{{".bashrc", kind_e::file}}, ".bashrc", ".bashrc (1)"},
      {{{"README", kind_e::file}}, "README", "README (1)"},
      {{{".ab", kind_e::file}}, ".ab", ".ab (1)"},
      {{{"a (1).txt", kind_e::file}}, "a.txt", "a.txt"},
      {{{"a.txt", kind_e::file}, {"a (1).txt", kind_e::file}, {"a (1) (1).txt", kind_e::file}}, "a.txt", "a (2).txt"},
      {{{"a.txt", kind_e::link}}, "a.txt", "a (1).txt"},
      {{{"a.txt", kind_e::dangling}}, "a.txt", "a (1).txt"},
      {{{"a.txt", kind_e::folder}}, "a.txt", "a (1).txt"},
      {{{"a.txt", kind_e::fifo}}, "a.txt", "a (1).txt"},
  };
  for (const auto &c : cases) {
    // Starts each case with an empty destination, so names from the case before cannot shift the
    // numbering.
    fs::remove_all(dest);
    fs::create_directories(dest);
    for (const auto &[name, kind] : c.existing) {
      const auto path = dest / name;
      switch (kind) {
        case kind_e::file: testing::write_file(path, "old " + name); break;
        case kind_e::folder: fs::create_directory(path); break;
        // Publishing through this link would change the outside file, which is checked after the
        // loop; the dangling link would likewise create "nowhere".
        case kind_e::link: fs::create_symlink(outside, path); break;
        case kind_e::dangling: fs::create_symlink(tmp / "nowhere", path); break;
        case kind_e::fifo: testing::make_fifo(path); break;
      }
    }
    auto file = received(dest, c.name, "new bytes", "", staging);
    const auto reply = finalize_upload(*file);
    // Compared as text; the JSON object sorts its keys, so the order written here does not matter.
    // The 9 is the length of "new bytes".
    EXPECT_EQ(reply.dump(), nlohmann::json({{"status", true}, {"saved_as", c.saved_as}, {"dir", dest.string()},
                                            {"bytes", 9u}, {"sha256", sha256_bytes("new bytes")}, {"protocol", 1}})
                                .dump())
        << c.name;
    // Finalisation has already dropped the temporary name, before the destructor gets a chance to.
    EXPECT_TRUE(file->temporary.empty());
    file.reset();
    EXPECT_EQ(testing::read_file(dest / c.saved_as), "new bytes") << c.saved_as;
    for (const auto &[name, kind] : c.existing) {
      if (kind == kind_e::file) {
        EXPECT_EQ(testing::read_file(dest / name), "old " + name);
      }
    }
    // Exactly one entry more than before: the published file.
    EXPECT_EQ(testing::names_in(dest).size(), c.existing.size() + 1);
    EXPECT_FALSE(holds_upload_files(staging));
  }
  EXPECT_EQ(testing::read_file(outside), "outside");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// The plain name and numbers 1 to 9999 fill all 10000 names that publish tries, so the last
// attempt also meets EEXIST.
TEST_P(Finalize, GivesUpAfterTenThousandNames) {
  testing::write_file(dest / "x.bin", "");
  for (unsigned n = 1; n <= 9999; ++n) {
    testing::write_file(dest / numbered_name("x.bin", n), "");
  }
  auto file = received(dest, "x.bin", "data", "", staging);
  EXPECT_EQ(thrown([&] { finalize_upload(*file); }), "Too many files with the same name");
  file.reset();
  // Still the 10000 files made above, so the refused upload added none.
  EXPECT_EQ(testing::names_in(dest).size(), 10000u);
  EXPECT_FALSE(holds_upload_files(staging));
}

// Runs every test of the suite three times and names each run after the way of publication.
INSTANTIATE_TEST_SUITE_P(Publication, Finalize, ::testing::Values(0, EINVAL, ENOSYS),
                         [](const auto &info) {
                           return info.param == 0        ? "Rename"
                                  : info.param == EINVAL ? "LinkWithoutFlag"
                                                         : "LinkWithoutCall";
                         });

TEST(FinalizeUpload, RefusesWhatItCannotVerifyOrPublishSafely) {
  vt::test::temp_dir_t tmp;
  const auto dest = tmp / "dest";
  // Each case breaks one step of finalisation and expects that step's message. The upper-case
  // checksum fails because the comparison is character by character. For the link to be refused,
  // renameat2 must first fail with EINVAL or ENOSYS, hence the cases with two faults.
  const struct {
    const char *what;
    std::string content, expected;
    std::uint64_t declared;
    std::vector<testing::fault_t> faults;
    std::string error;
  } cases[] = {
      {"fewer bytes than declared", "abc", "", 4, {}, "Incomplete upload"},
      {"another checksum", "abc", sha256_bytes("abd"), 3, {}, "Upload checksum mismatch; source file may have changed"},
      {"an upper-case checksum", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", 3, {},
       "Upload checksum mismatch; source file may have changed"},
      {"the digest cannot end", "abc", "", 3, {{call_e::digest_final}}, "Cannot verify upload checksum"},
      {"no flush", "abc", "", 3, {{call_e::fsync}}, "Cannot flush upload to disk"},
      {"no close", "abc", "", 3, {{call_e::close}}, "Cannot close upload file"},
      {"a refused rename", "abc", "", 3, {{call_e::renameat2, EACCES}},
       "Cannot finalize upload without replacing an existing file"},
      {"another file system", "abc", "", 3, {{call_e::renameat2, EXDEV}},
       "Cannot finalize upload without replacing an existing file"},
      {"no flag and no link", "abc", "", 3, {{call_e::renameat2, EINVAL}, {call_e::link, EPERM}},
       "Cannot finalize upload without replacing an existing file"},
      {"no call and no link", "abc", "", 3, {{call_e::renameat2, ENOSYS}, {call_e::link, EXDEV}},
       "Cannot finalize upload without replacing an existing file"},
  };
  for (const auto &c : cases) {
    fs::remove_all(dest);
    auto file = received(dest, "a.txt", c.content, c.expected, {}, c.declared);
    {
      // The faults cover the finalisation only: the upload is set up before them, and this scope
      // ends before reset() cleans up.
      fault_calls_t faults;
      for (const auto &f : c.faults) {
        faults.fail(f);
      }
      // thrown returns an empty string when nothing was thrown, so a finalisation that wrongly
      // succeeds fails here too.
      EXPECT_EQ(thrown([&] { finalize_upload(*file); }), c.error) << c.what;
    }
    // Once close was tried the descriptor is given up, whatever close said.
    EXPECT_EQ(file->fd < 0, c.error == "Cannot close upload file" || c.error.starts_with("Cannot finalize")) << c.what;
    file.reset();
    EXPECT_TRUE(testing::names_in(dest).empty()) << c.what << ": nothing published, nothing left";
  }

  // The destination directory went away before the publication.
  fs::create_directories(tmp / "staging");
  // The temporary file lies outside the destination and survives its removal. Publication then
  // fails with an error other than EEXIST, so no further names are tried.
  auto file = received(dest, "a.txt", "abc", "", tmp / "staging");
  fs::remove_all(dest);
  EXPECT_EQ(thrown([&] { finalize_upload(*file); }), "Cannot finalize upload without replacing an existing file");
  file.reset();
  // The destructor still finds and removes the temporary file.
  EXPECT_TRUE(testing::names_in(tmp / "staging").empty());
}

TEST(FinalizeUpload, EmptyAndUncheckedContent) {
  vt::test::temp_dir_t tmp;
  // No bytes is a valid upload: declared and received are both 0, and the digest ends without an
  // update.
  auto empty = received(tmp / "d", "empty", "", sha256_bytes(""));
  const auto reply = finalize_upload(*empty);
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(reply["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(testing::read_file(tmp / "d" / "empty"), "");

  // Without an expected checksum nothing is compared, yet the reply still carries the computed
  // one.
  auto unchecked = received(tmp / "d", "any.bin", std::string(200000, 'z'));
  EXPECT_EQ(finalize_upload(*unchecked)["sha256"], sha256_bytes(std::string(200000, 'z')));
  // The exact set also shows that no temporary file is left beside the two.
  EXPECT_EQ(testing::names_in(tmp / "d"), (std::set<std::string> {"empty", "any.bin"}));
}

// Uploads of one name that finish together each get a name of their own.
TEST(FinalizeUpload, UploadsFinishingTogetherNeverOverwriteEachOther) {
  vt::test::temp_dir_t tmp;
  constexpr int count = 8;
  std::vector<std::unique_ptr<upload_file>> uploads;
  for (int i = 0; i < count; ++i) {
    // Prepared one after another on this thread, so that only the finalisations run side by side.
    uploads.push_back(received(tmp / "d", "same.bin", "upload " + std::to_string(i)));
  }
  // Sized in advance: each thread writes its own element, so no lock is needed and nothing is
  // reallocated.
  std::vector<std::string> saved(count);
  std::latch start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Holds every thread until the eighth arrives, so that they compete for the same names.
      start.arrive_and_wait();
      saved[i] = finalize_upload(*uploads[i])["saved_as"];
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  // Which upload gets which name is left open, so sets are compared: "same.bin" and numbers 1 to
  // 7, without gaps. A name given out twice would make the set smaller.
  std::set<std::string> expected {"same.bin"};
  for (int n = 1; n < count; ++n) {
    expected.insert(numbered_name("same.bin", n));
  }
  EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()), expected);
  for (int i = 0; i < count; ++i) {
    // Each name must hold the content of the upload that was told it, which an overwrite would
    // break.
    EXPECT_EQ(testing::read_file(tmp / "d" / saved[i]), "upload " + std::to_string(i));
  }
}

} // namespace
} // namespace file_transfer
