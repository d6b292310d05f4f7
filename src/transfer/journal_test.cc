/*
 * Exercises the journal through real files in a scratch directory: the tests lay out a state
 * directory, open the journal over it and compare the error text, the names left on disk and the
 * records in memory. The fixture turns an exception into its message, with an empty string for
 * success, so one table can hold accepted and refused inputs. Reopening goes through reset()
 * first, because an open journal ignores a further open. Failing system calls come from a scoped
 * fault object, and a second host is played by a child process.
 */
#include "src/transfer/journal.h"

#include "src/testing/log_capture.h"
#include "src/transfer/names.h"
#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::fault_calls_t;
using testing::names_in;
using testing::thrown;

const std::string marker(journal_marker);
const std::string id1 = "0123456789abcdef0123456789abcdef";
const std::string id2 = "fedcba9876543210fedcba9876543210";
const std::string sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string group_key = "group-" + sha;

// Passes check_record as it stands, so a test that changes one field knows which rule refused it.
// The kind, path, conflict, group, dir and expected fields are not examined on load and only ride
// along.
nlohmann::json record_of(const std::string &id) {
  return {{"id", id},          {"request_id", "r-1"},   {"owner", "o"},       {"state", "uploading"},
          {"kind", "file"},    {"name", "a.txt"},       {"relative_path", ""}, {"conflict", "keep-both"},
          {"group_id", ""},    {"group_name", ""},      {"offset", 0u},       {"bytes", 10u},
          {"sha256", sha},     {"touched", 1700000000}, {"dir", "/x"},        {"expected", nullptr}};
}

// What a directory may hold where the journal expects something else.
enum class kind_e { file, folder, link, fifo };
struct entry_t {
  std::string name;
  kind_e kind = kind_e::file;
  std::string content;  // a file's bytes; a link's target
};

class Journal : public ::testing::Test {
public:
  std::string open() { return thrown([&] { open_transfer_journal(journal, root); }); }
  // Opens the journal afresh, as the next command after a failure does.
  std::string reopen() {
    journal.reset();
    return open();
  }

  // Content has two meanings here: the bytes of a file or the target of a link. Folders and FIFOs
  // ignore it.
  void place(const fs::path &dir, const entry_t &e) {
    const auto path = dir / e.name;
    switch (e.kind) {
      case kind_e::file: testing::write_file(path, e.content); break;
      case kind_e::folder: fs::create_directories(path); break;
      case kind_e::link: fs::create_symlink(e.content, path); break;
      case kind_e::fifo: testing::make_fifo(path); break;
    }
  }
  void prepare(const std::vector<entry_t> &entries) {
    fs::create_directories(state);
    for (const auto &e : entries) {
      place(state, e);
    }
  }
  // Every name in the state directory with its content (files only).
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto &name : names_in(state)) {
      const auto path = state / name;
      // symlink_status looks at the entry itself: a link is noted by name instead of being read
      // through, and a FIFO is never opened, which could block the test.
      out[name] = fs::is_regular_file(fs::symlink_status(path)) ? testing::read_file(path) : "<" + name + ">";
    }
    return out;
  }

  // Members are destroyed in reverse order, so the journal closes its handles and lock before the
  // scratch directory goes.
  vt::test::temp_dir_t tmp;
  const fs::path root = tmp / "root";
  const fs::path state = root / std::string(journal_dir_name);
  transfer_journal journal;
};

TEST_F(Journal, FirstOpenMakesAPrivateMarkedDirectory) {
  ASSERT_EQ(open(), "");
  EXPECT_TRUE(journal.is_open());
  EXPECT_EQ(testing::mode_of(state), 0700u);
  EXPECT_EQ(testing::read_file(state / "format.json"), marker);
  EXPECT_EQ(names_in(state), (std::set<std::string> {"format.json", "store.lock"}));
  EXPECT_EQ(testing::mode_of(state / "store.lock"), 0600u);
  EXPECT_EQ(journal.root->path, fs::canonical(root));
  EXPECT_TRUE(journal.records.empty());
  ASSERT_EQ(open(), "");  // open again: nothing happens
  // Nothing else holds the old lock, so reset() ends the flock and this open takes a fresh one.
  EXPECT_EQ(reopen(), "");
}

// What a state directory may hold before and after a marker, and what the
// journal refuses to take over (leaving it exactly as it was).
TEST_F(Journal, AdoptsOnlyWhatItRecognises) {
  // The link target holds a valid marker: a journal that followed the link would accept it, so a
  // refusal shows the link itself was rejected.
  const fs::path outside = tmp / "outside";
  testing::write_file(outside, marker);
  // Rows without a marker are judged by every name in them, rows with one by the marker and the
  // lock, which is why notes.txt is refused in an unmarked directory and tolerated in the last
  // row. The comparison is exact, so a trailing newline is enough to refuse.
  const struct {
    const char *what;
    std::vector<entry_t> entries;
    std::string error;
  } cases[] = {
      {"empty", {}, ""},
      {"a first open that stopped early",
       {{"store.lock"}, {"format.json.new", kind_e::file, marker}, {".quellaris-dir-pin-a"},
        {".quellaris-dir-pin-b", kind_e::folder}},
       ""},
      {"a stray file", {{"notes.txt"}}, "Unrecognized transfer journal directory"},
      {"a stray folder", {{"store.lock"}, {"x", kind_e::folder}}, "Unrecognized transfer journal directory"},
      {"a foreign temporary marker", {{"format.json.new", kind_e::file, "other-journal-1"}},
       "Unrecognized transfer journal marker"},
      {"a foreign marker", {{"format.json", kind_e::file, "other-journal-1"}}, "Unsupported transfer journal format"},
      {"the marker and a newline", {{"format.json", kind_e::file, marker + "\n"}},
       "Unsupported transfer journal format"},
      {"an oversized marker", {{"format.json", kind_e::file, std::string(65537, 'q')}},
       "Transfer state exceeds limit"},
      {"a marker that is a link", {{"format.json", kind_e::link, outside.string()}},
       "Cannot safely open transfer file"},
      {"a marker that is a FIFO", {{"format.json", kind_e::fifo}}, "Not a regular transfer file"},
      {"a marker that is a folder", {{"format.json", kind_e::folder}}, "Not a regular transfer file"},
      {"a lock that is a link", {{"format.json", kind_e::file, marker}, {"store.lock", kind_e::link, outside.string()}},
       "Cannot safely open transfer file"},
      {"a lock that is a folder", {{"format.json", kind_e::file, marker}, {"store.lock", kind_e::folder}},
       "Cannot safely open transfer file"},
      {"a lock that is a FIFO", {{"format.json", kind_e::file, marker}, {"store.lock", kind_e::fifo}},
       "Not a regular transfer file"},
      {"a marked journal with a foreign file", {{"format.json", kind_e::file, marker}, {"notes.txt"}}, ""},
  };
  for (const auto &c : cases) {
    fs::remove_all(root);
    prepare(c.entries);
    // Taken before the open, so a store.lock created or a file removed ahead of the refusal would
    // show up as a difference.
    const auto before = snapshot();
    // The previous case may have left the journal open on the deleted root; without the reset this
    // open would return at once without reading the new directory.
    journal.reset();
    EXPECT_EQ(open(), c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(testing::read_file(state / "format.json"), marker) << c.what;
      EXPECT_FALSE(fs::exists(state / "format.json.new")) << c.what;
      for (const auto &e : c.entries) {
        EXPECT_TRUE(e.name == "format.json.new" || fs::exists(fs::symlink_status(state / e.name))) << c.what;
      }
    } else {
      EXPECT_EQ(snapshot(), before) << c.what << ": a refused directory is left as it was";
    }
  }
  EXPECT_EQ(testing::read_file(outside), marker);

  // The state directory itself must be a folder, never reached through a link.
  fs::remove_all(root);
  fs::create_directories(root);
  // The target is an existing directory, so only the refusal of links can stop the open here.
  fs::create_directory_symlink(tmp.path(), state);
  EXPECT_EQ(reopen(), "Unsafe folder component");
  fs::remove(state);
  testing::write_file(state, "");
  EXPECT_EQ(reopen(), "Unsafe folder component");
}

// Each stored record must hold what the journal writes; one that does not
// keeps the journal closed, and nothing is cleaned up meanwhile.
TEST_F(Journal, RefusesRecordsItCannotTrust) {
  const auto with = [](const char *key, nlohmann::json value) {
    auto r = record_of(id1);
    r[key] = std::move(value);
    return r.dump();
  };
  const auto without = [](const char *key) {
    auto r = record_of(id1);
    r.erase(key);
    return r.dump();
  };
  // Limits come in pairs where one step decides: 2^53-1 bytes load and 2^53 do not, a touched of
  // 2^62-1 loads and 2^62 does not. Offset 11 fails against the 10 bytes of the base record. The
  // largest unsigned 64-bit touched counts as an integer, wraps to -1 and is refused as negative.
  // Missing keys keep the JSON library's own message, and 65537 blanks are refused by size before
  // any parsing.
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {record_of(id1).dump(), ""},
      {with("id", id2), "Invalid transfer journal record"},
      {with("id", 7), "Invalid transfer journal record"},
      {with("request_id", "a_b"), "Invalid transfer journal record"},
      {with("request_id", ""), "Invalid transfer journal record"},
      {with("name", "con.txt"), "Invalid transfer journal record"},
      {with("name", "../x"), "Invalid transfer journal record"},
      {with("sha256", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"),
       "Invalid transfer journal record"},
      {with("offset", 11u), "Invalid transfer journal record"},
      {with("offset", -1), "Invalid transfer journal record"},
      {with("bytes", 10.0), "Invalid transfer journal record"},
      {with("touched", 1.5), "Invalid transfer journal record"},
      {with("touched", "now"), "Invalid transfer journal record"},
      {with("state", "planned"), "Invalid transfer journal bounds or state"},
      {with("state", 3), "Invalid transfer journal bounds or state"},
      {with("bytes", (std::uint64_t {1} << 53)), "Invalid transfer journal bounds or state"},
      {with("bytes", (std::uint64_t {1} << 53) - 1), ""},
      {with("touched", -1), "Invalid transfer journal bounds or state"},
      {with("touched", std::int64_t {1} << 62), "Invalid transfer journal bounds or state"},
      {with("touched", (std::int64_t {1} << 62) - 1), ""},
      {with("touched", 0), ""},
      {with("touched", std::numeric_limits<std::uint64_t>::max()), "Invalid transfer journal bounds or state"},
      {with("request_id", 5), "[json.exception.type_error.302] type must be string, but is number"},
      {with("owner", nullptr), "[json.exception.type_error.302] type must be string, but is null"},
      {without("owner"), "[json.exception.out_of_range.403] key 'owner' not found"},
      {without("state"), "[json.exception.out_of_range.403] key 'state' not found"},
      {"[1,2]", "[json.exception.type_error.304] cannot use at() with array"},
      {"{\"id\":", "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing "
                   "value - unexpected end of input; expected '[', '{', or a literal"},
      {std::string(65537, ' '), "Transfer state exceeds limit"},
  };
  for (const auto &c : cases) {
    fs::remove_all(root);
    prepare({{"format.json", kind_e::file, marker},
             {id1 + ".json", kind_e::file, c.content},
             {id2 + ".part", kind_e::file, "orphan"}});
    EXPECT_EQ(reopen(), c.error) << c.content.substr(0, 200);
    EXPECT_EQ(journal.is_open(), c.error.empty());
    EXPECT_EQ(journal.records.size(), c.error.empty() ? 1u : 0u);
    EXPECT_EQ(fs::exists(state / (id2 + ".part")), !c.error.empty()) << "cleanup runs only after every record loaded";
  }

  for (const auto kind : {kind_e::link, kind_e::fifo, kind_e::folder}) {
    fs::remove_all(root);
    prepare({{"format.json", kind_e::file, marker}, {id1 + ".json", kind, (tmp / "elsewhere").string()}});
    // Written after the link that points to it, and valid, so following the link would succeed and
    // the expected error would not appear.
    testing::write_file(tmp / "elsewhere", record_of(id1).dump());
    EXPECT_EQ(reopen(), kind == kind_e::link ? "Cannot safely open transfer file" : "Not a regular transfer file");
  }
}

TEST_F(Journal, NamesAnUnusableRecordOncePerEpisode) {
  prepare({{"format.json", kind_e::file, marker}, {id1 + ".json", kind_e::file, "{}"}});
  vt::test::log_capture_t log;
  const auto reports = [&] {
    std::vector<std::string> found;
    for (const auto &e : log.entries()) {
      if (e.severity == 4 && e.message.find("Transfer journal record") != std::string::npos) {
        found.push_back(e.message);
      }
    }
    return found;
  };
  EXPECT_EQ(reopen(), "[json.exception.out_of_range.403] key 'id' not found");
  // The second failure repeats path and reason. reset() keeps the last report, so nothing new is
  // logged.
  EXPECT_EQ(reopen(), "[json.exception.out_of_range.403] key 'id' not found");
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_NE(reports()[0].find((fs::canonical(state) / (id1 + ".json")).string()), std::string::npos) << reports()[0];
  EXPECT_NE(reports()[0].find("key 'id' not found"), std::string::npos);

  testing::write_file(state / (id1 + ".json"), record_of(id1).dump());  // someone mends it
  // A successful open clears the last report, which is what lets the same text be logged again
  // below.
  EXPECT_EQ(reopen(), "");
  testing::write_file(state / (id1 + ".json"), "{}");  // and it breaks again: a new episode
  EXPECT_EQ(reopen(), "[json.exception.out_of_range.403] key 'id' not found");
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(Journal, HoldsAtMostItsCapacity) {
  prepare({{"format.json", kind_e::file, marker}});
  auto record = record_of(id1);
  char id[33];
  // Ids are the counter as 32 padded hex digits, the shape of a record name; the buffer adds one
  // byte for the terminator.
  for (unsigned i = 0; i < journal_capacity; ++i) {
    std::snprintf(id, sizeof id, "%032x", i);
    record["id"] = id;
    testing::write_file(state / (std::string(id) + ".json"), record.dump());
  }
  EXPECT_EQ(reopen(), "");
  EXPECT_EQ(journal.records.size(), journal_capacity);
  // The loop used 0 to 16383, so 16384, written as 4000 in hex, is a new name and the first record
  // over the limit.
  std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>(journal_capacity));
  record["id"] = id;
  testing::write_file(state / (std::string(id) + ".json"), record.dump());
  EXPECT_EQ(reopen(), "Transfer journal exceeds capacity");
  // Records are built in a local map and handed over only when complete, so none of the 16384 that
  // loaded remain.
  EXPECT_TRUE(journal.records.empty());
}

// What a host stopped at any moment leaves behind is removed at the next
// open; everything else stays, and links are removed, never followed.
TEST_F(Journal, ClearsTheLeftoversOfACrash) {
  const fs::path outside = tmp / "outside";
  testing::write_file(outside, "outside");
  const std::string upload = ".upload-" + id2;
  // Near misses are mixed in with real leftovers. The upload name with an extra x has 41
  // characters instead of 40, .upload-notes has no id, and .swap is no suffix the journal clears.
  // The second staging folder has a folder record, which protects it; the "{}" in that record is
  // not checked, because its name does not have the 32-digit form of a transfer record.
  prepare({{"format.json", kind_e::file, marker},
           {id1 + ".json", kind_e::file, record_of(id1).dump()},
           {id1 + ".part", kind_e::file, "kept"},
           {id2 + ".part", kind_e::file, "orphan"},
           {id1 + ".json.new", kind_e::file, "{"},
           {id2 + ".json.new", kind_e::link, outside.string()},
           {id1 + ".check"},
           {upload, kind_e::file, "half an upload"},
           {".upload-notes"},
           {".upload-" + id1 + "x"},
           {"notes.txt"},
           {id1 + ".swap"},
           {group_key + ".stage", kind_e::folder},
           {"group-" + std::string(64, 'a') + ".stage", kind_e::folder},
           {"group-" + std::string(64, 'a') + ".json", kind_e::file, "{}"}});
  testing::write_file(state / (group_key + ".stage") / std::string(folder_id_name), group_key);
  ASSERT_EQ(reopen(), "");
  // The .part file of id1 survives because its record loaded. No upload of this process holds an
  // earlier lock, so the full upload name is removed as stale.
  EXPECT_EQ(names_in(state), (std::set<std::string> {"format.json", "store.lock", id1 + ".json", id1 + ".part",
                                                     ".upload-notes", ".upload-" + id1 + "x", "notes.txt",
                                                     id1 + ".swap", "group-" + std::string(64, 'a') + ".stage",
                                                     "group-" + std::string(64, 'a') + ".json"}));
  EXPECT_EQ(journal.records.at(id1), record_of(id1));
  EXPECT_EQ(testing::read_file(outside), "outside");
}

TEST_F(Journal, RemovesOnlyEmptyStagingFoldersThatNameThemselves) {
  const auto stage = state / (group_key + ".stage");
  const std::string id_file(folder_id_name);
  // A folder left by an early stop may hold no identity or only its temporary, whose bytes are not
  // read, and both are cleared. Anything beyond these two names makes the final directory removal
  // fail, as photo.jpg does.
  const struct {
    const char *what;
    std::vector<entry_t> inside;
    std::string error;
  } cases[] = {
      {"its own identity only", {{id_file, kind_e::file, group_key}}, ""},
      {"another identity", {{id_file, kind_e::file, "group-" + std::string(64, 'b')}}, "Unrecognized staging folder"},
      {"its identity and a file", {{id_file, kind_e::file, group_key}, {"photo.jpg"}},
       "Cannot remove empty staging folder"},
      // A stop before the identity was committed.
      {"no identity", {}, ""},
      {"an identity half written", {{id_file + ".new", kind_e::file, "group-"}}, ""},
      {"a temporary that is a link", {{id_file + ".new", kind_e::link, "../format.json"}},
       "Cannot safely open transfer file"},
      {"an identity that is a link", {{id_file, kind_e::link, "../format.json"}}, "Cannot safely open transfer file"},
  };
  for (const auto &c : cases) {
    fs::remove_all(root);
    prepare({{"format.json", kind_e::file, marker}, {group_key + ".stage", kind_e::folder}});
    for (const auto &e : c.inside) {
      place(stage, e);
    }
    EXPECT_EQ(reopen(), c.error) << c.what;
    EXPECT_EQ(fs::exists(stage), !c.error.empty()) << c.what;
  }
  // Each case starts with a fresh root, so this looks at the last one, whose identity link points
  // here: the target is untouched.
  EXPECT_EQ(testing::read_file(state / "format.json"), marker);
}

TEST_F(Journal, AnotherProcessIsKeptOut) {
  ASSERT_EQ(open(), "");
  const auto second_host = [&] {
    return testing::run_in_child([&] {
      transfer_journal other;
      open_transfer_journal(other, root);
      return std::string("opened");
    });
  };
  EXPECT_EQ(second_host(), "Another Host owns this transfer journal");

  // A one-shot upload in flight keeps the lock past a reset of the journal.
  auto upload = std::make_unique<upload_file>();
  create_upload_file(*upload, root, "a.txt", 1, "", state, journal.lock);
  // The upload is now the only owner of the lock, and the flock lasts as long as it does.
  journal.reset();
  EXPECT_EQ(second_host(), "Another Host owns this transfer journal");
  // This process opens again with the lock it still holds, and leaves the
  // upload's file alone while it is live.
  ASSERT_EQ(open(), "");
  // The open found the held lock again and skipped the removal of stale uploads; with a fresh
  // flock this file would have been deleted.
  EXPECT_TRUE(fs::exists(upload->temporary));
  EXPECT_EQ(second_host(), "Another Host owns this transfer journal");
  journal.reset();
  upload.reset();
  // Journal and upload have both let go, so the flock is free. The child's own lock ends with the
  // child, which lets the next line open.
  EXPECT_EQ(second_host(), "opened");
  EXPECT_EQ(open(), "");
}

TEST_F(Journal, StateDirectoryBelongsToTheHostAccountAlone) {
  ASSERT_EQ(open(), "");
  // A wider mode is corrected, not refused, as long as the owner still matches.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  EXPECT_EQ(reopen(), "");
  EXPECT_EQ(testing::mode_of(state), 0700u);
  {
    // The block limits the fault to this reopen; the calls after it reach the real system again.
    fault_calls_t faults;
    faults.fail({call_e::fchmod, EPERM});
    EXPECT_EQ(reopen(), "Transfer journal must be private to the Host account");
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving the directory to another user needs root";
  }
  // Root may change the mode of another account's directory, so only the owner comparison can
  // produce the refusal here.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  EXPECT_EQ(reopen(), "Transfer journal must be private to the Host account");
  ASSERT_EQ(::chown(state.c_str(), 0, 0), 0);
  EXPECT_EQ(reopen(), "");
}

TEST_F(Journal, SavesRecordsCompactlyAndDurably) {
  ASSERT_EQ(open(), "");
  auto record = record_of(id1);
  // Two-byte UTF-8 letters, which must be stored as they are and not as escape sequences.
  record["name"] = "\xc3\xa9t\xc3\xa9.txt";
  save_transfer_record(journal, record);
  EXPECT_EQ(testing::read_file(state / (id1 + ".json")), record.dump());
  EXPECT_NE(testing::read_file(state / (id1 + ".json")).find("\xc3\xa9t\xc3\xa9"), std::string::npos);
  EXPECT_EQ(testing::mode_of(state / (id1 + ".json")), 0600u);

  // Three saves fail before commit_record runs: one in dump, two while reading the id. The file
  // from the first save is therefore still whole afterwards.
  auto bad = record;
  bad["name"] = "\xff";
  EXPECT_EQ(thrown([&] { save_transfer_record(journal, bad); }),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_EQ(thrown([&] { save_transfer_record(journal, {{"name", "x"}}); }),
            "[json.exception.out_of_range.403] key 'id' not found");
  EXPECT_EQ(thrown([&] { save_transfer_record(journal, nlohmann::json::array()); }),
            "[json.exception.type_error.304] cannot use at() with array");
  EXPECT_EQ(testing::read_file(state / (id1 + ".json")), record.dump());

  ASSERT_EQ(reopen(), "");
  // Reading back also shows that the accented name passes the portable-name check on load.
  EXPECT_EQ(journal.records.at(id1), record);
}

TEST_F(Journal, CreatesOneShotUploadFiles) {
  ASSERT_EQ(open(), "");
  // Neither level exists yet, so a successful call must create both.
  const auto dest = tmp / "new" / "dest";
  // Only the declared size is tested and no data is written, so a row at the limit of 2^53-1 bytes
  // costs nothing. The fault rows break one step each, in the order create_upload_file takes them:
  // digest, its start, random id, open.
  const struct {
    const char *what;
    std::string name;
    std::uint64_t declared;
    std::optional<call_e> fault;
    std::string error;
  } cases[] = {
      {"the largest exact size", "a.txt", max_exact_bytes, {}, ""},
      {"one byte more", "a.txt", max_exact_bytes + 1, {}, "File exceeds the exact protocol byte-counter range"},
      {"a reserved name", "nul.txt", 1, {}, "Invalid filename"},
      {"a path", "a/b", 1, {}, "Invalid filename"},
      {"no digest", "a.txt", 1, call_e::digest_new, "Cannot initialize upload checksum"},
      {"no digest start", "a.txt", 1, call_e::digest_init, "Cannot initialize upload checksum"},
      {"no randomness", "a.txt", 1, call_e::random, "Cannot allocate upload identity"},
      {"a full disk", "a.txt", 1, call_e::open,
       "Cannot create upload file; check destination permissions and free space"},
  };
  for (const auto &c : cases) {
    std::string temporary;
    {
      fault_calls_t faults;
      if (c.fault) {
        faults.fail({*c.fault, ENOSPC});
      }
      upload_file file;
      EXPECT_EQ(thrown([&] { create_upload_file(file, dest, c.name, c.declared, "", state, journal.lock); }), c.error)
          << c.what;
      // Copied out because the upload file ends with this block, and the path is needed to look
      // for it afterwards.
      temporary = file.temporary.string();
      // Refused rows leave no descriptor and no path, so the end of the object has nothing to
      // remove.
      EXPECT_EQ(file.fd >= 0, c.error.empty()) << c.what;
      if (c.error.empty()) {
        EXPECT_EQ(file.temporary.parent_path(), state);
        EXPECT_EQ(file.temporary.filename().string().size(), 40u);
        EXPECT_TRUE(is_hex_id(file.temporary.filename().string().substr(8)));
        EXPECT_EQ(testing::mode_of(file.temporary), 0600u);
        EXPECT_EQ(file.lock, journal.lock);
        EXPECT_TRUE(fs::is_directory(dest));
      }
    }
    EXPECT_TRUE(temporary.empty() || !fs::exists(temporary)) << c.what << ": the end of an upload file removes it";
  }
  // Without a staging directory the file goes to the destination; a staging
  // directory that is missing is refused.
  upload_file beside;
  create_upload_file(beside, dest, "b.txt", 0, "", "", journal.lock);
  EXPECT_EQ(beside.temporary.parent_path(), dest);
  upload_file lost;
  // Unlike the destination, a staging directory is not created on demand, so the open fails.
  EXPECT_EQ(thrown([&] { create_upload_file(lost, dest, "c.txt", 0, "", tmp / "missing", journal.lock); }),
            "Cannot create upload file; check destination permissions and free space");
  EXPECT_TRUE(lost.temporary.empty());
}

} // namespace
} // namespace file_transfer
