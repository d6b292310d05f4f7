/*
 * Drives the upload commands through dispatch_command against a real temporary directory and
 * checks both the JSON replies and the files left on disk. The Commands fixture keeps one root,
 * one journal and one size limit for a test, and its helpers chain create, chunk and complete as a
 * client would. Interrupted work is imitated by editing a stored record through rewrite, which
 * closes the journal so that the next command must read the disk again. Reconcile builds on that
 * with half-finished publications, and Crash kills a forked command at successive fsyncs. Tests
 * that call expire_journal or reserve_folder directly open the journal themselves, because the
 * dispatcher's own opening is bypassed.
 */
#include "src/transfer/commands.h"

#include "src/testing/log_capture.h"

#include "src/transfer/folders.h"
#include "src/transfer/names.h"
#include "src/transfer/publication.h"
#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::call_e;
using testing::fault_calls_t;
using testing::read_file;
using testing::write_file;

// Two distinct owners in the 64-character form of a hex SHA-256. The helpers use owner_a unless
// told otherwise, so owner_b appears where a test checks what is separate between clients.
const std::string owner_a(64, 'a');
const std::string owner_b(64, 'b');
// The digest of empty input. One test pairs it with a size of 100 MiB, which works because create
// takes the digest as declared and the received data is compared with it at complete.
const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string gone_message =
  "Transfer session expired or is unavailable; check the destination before starting again";
// Seven days of 86,400 seconds. A record exactly this old has already expired; one second less
// keeps it.
constexpr std::int64_t week = 604800;

// A reply without an error reads as an empty string, so comparing a successful reply with a
// message fails the expectation with a readable difference instead of throwing.
std::string error_of(const reply &r) { return r.body.value("error", std::string()); }

// Holds the state that a test's commands share. Successive calls of run see the same journal, so a
// test decides by journal.reset() whether the next command works from memory or from the files.
class Commands : public ::testing::Test {
public:
  Commands() { fs::create_directories(root); }

  // Each call starts from a fresh reply, so nothing of an earlier answer can satisfy an
  // expectation. The fixture's limit is read at the call, which lets a test change it between two
  // commands.
  reply run(const std::string &command, const std::string &subject = "", std::uint64_t offset = 0,
            const std::string &body = "", const std::string &owner = owner_a) {
    reply r;
    dispatch_command(r, journal, owner, command, subject, offset, body, root, limit);
    return r;
  }
  reply plan(const json &body) { return run("plan", "plan", 0, body.dump()); }
  // A create of `content` as `name`; `extra` adds or overrides keys.
  reply create(const std::string &name, const std::string &content, json extra = json::object(),
               const std::string &owner = owner_a) {
    // The counter gives each create its own request identifier. With a repeated one, create would
    // answer with the earlier transfer or refuse the changed metadata instead of starting a new
    // transfer.
    json body = {{"request_id", "r-" + std::to_string(++requests)},
                 {"name", name},
                 {"bytes", content.size()},
                 {"sha256", sha256_bytes(content)}};
    // Merged last so that extra wins over the derived values. For example, empty content with an
    // extra of bytes 2 declares a two-byte transfer of which nothing has been sent yet.
    body.update(extra);
    return run("create", "create", 0, body.dump(), owner);
  }
  // create, every chunk, complete: the reply of complete.
  reply upload(const std::string &name, const std::string &content, json extra = json::object()) {
    const auto created = create(name, content, extra);
    EXPECT_EQ(created.status, 200) << created.body.dump();
    const auto id = created.body.value("id", std::string());
    // A create can already be the end: a skipped file or a directory entry takes no chunks, and
    // its reply is handed back as it is.
    if (created.body.value("state", std::string()) != "uploading") {
      return created;
    }
    // Cuts the content into pieces of four bytes. The 22 bytes of "hello, resumable world" go out
    // at offsets 0, 4, 8, 12, 16 and 20, the last piece being two bytes because substr stops at
    // the end. Empty content sends no chunk at all, which matters because an empty chunk is
    // refused.
    for (std::size_t at = 0; at < content.size(); at += 4) {
      const auto r = run("chunk", id, at, content.substr(at, 4));
      EXPECT_EQ(r.status, 200) << r.body.dump();
    }
    return run("complete", id);
  }
  // The stored record of a transfer, and a way to change it on disk as a
  // crash would have left it; the journal is then reread.
  fs::path record_path(const std::string &id) { return state / (id + ".json"); }
  json stored(const std::string &id) { return json::parse(read_file(record_path(id))); }
  // The journal is closed before the file is written, so no record held in memory can hide or
  // overwrite the change. A dispatched command reopens it; a test that calls a journal function
  // directly afterwards must open it first.
  void rewrite(const std::string &id, const std::function<void(json &)> &change) {
    auto record = stored(id);
    change(record);
    journal.reset();
    write_file(record_path(id), record.dump());
  }
  json stored_folder(const std::string &key) { return json::parse(read_file(state / (key + ".json"))); }
  // Sends the content as one chunk and stops before complete, which leaves an uploading transfer
  // whose offset is the length of the content. The content must therefore fit into one chunk of
  // upload_chunk_bytes.
  std::string started(const std::string &name, const std::string &content, json extra = json::object()) {
    const auto created = create(name, content, extra);
    EXPECT_EQ(created.status, 200) << created.body.dump();
    const auto id = created.body.value("id", std::string());
    if (!content.empty()) {
      EXPECT_EQ(run("chunk", id, 0, content).status, 200);
    }
    return id;
  }

  // Declared before the paths and the journal: root is built from it, and members are destroyed in
  // reverse order, so the journal is gone before the directory's owner is.
  vt::test::temp_dir_t tmp;
  // canonical needs a path that exists, so it resolves the temporary directory and "root" is
  // appended afterwards; the constructor creates that directory. Replies carry absolute
  // directories, which the tests compare with this spelling.
  const fs::path root = fs::canonical(tmp.path()) / "root";
  const fs::path state = root / std::string(journal_dir_name);
  transfer_journal journal;
  // Zero means no limit. Tests that need one set it part way through, after the cases that must
  // run without it.
  std::uint64_t limit = 0;
  int requests = 0;
};

// Follows the plain path from create to publication, then repeats the final commands to show that
// a finished transfer can be asked about again without side effects.
TEST_F(Commands, UploadsAFileInChunksAndPublishesIt) {
  const std::string content = "hello, resumable world";
  const auto done = upload("a.txt", content);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["state"], "complete");
  EXPECT_EQ(done.body["saved_as"], "a.txt");
  EXPECT_EQ(done.body["offset"], content.size());
  EXPECT_EQ(done.body["dir"], root.string());
  EXPECT_EQ(read_file(root / "a.txt"), content);
  const auto id = done.body["id"].get<std::string>();
  EXPECT_FALSE(fs::exists(state / (id + ".part")));
  // Again, and cancel after the end: the same record, nothing published twice.
  EXPECT_EQ(run("complete", id).body, done.body);
  EXPECT_EQ(run("cancel", id).body["state"], "complete");
  // The whole listing is compared because a second publication under the default keep-both policy
  // would not overwrite a.txt; it would show up here as "a (1).txt".
  EXPECT_EQ(testing::names_in(root), (std::set<std::string> {"a.txt", std::string(journal_dir_name)}));
}

// Fixes the rule for offsets: a chunk must start at the acknowledged offset, with one exception
// for an exact repeat of the chunk already acknowledged, which a client sends when it has lost the
// reply.
TEST_F(Commands, ChunksMustFollowTheAcknowledgedOffset) {
  const auto id = create("a.txt", "0123456789").body["id"].get<std::string>();
  ASSERT_EQ(run("chunk", id, 0, "01234").status, 200);
  // A replayed chunk is acknowledged without a write: bytes changed behind
  // the host's back stay as they are.
  write_file(state / (id + ".part"), "XXXXX");
  const auto replay = run("chunk", id, 0, "01234");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body["offset"], 5);
  EXPECT_EQ(read_file(state / (id + ".part")), "XXXXX");
  struct row_t {
    std::uint64_t offset;
    std::string bytes;
    int status;
    std::string error;
  };
  // Five of the ten bytes are acknowledged here. The repeat is recognised by its own bytes, since
  // "0123X" at offset 0 is refused although "01234" was accepted. Six bytes at offset 5 would end
  // at 11, past the declared 10. The oversized chunk would also run past the end but answers 400,
  // so the chunk's size is judged before its position.
  const std::vector<row_t> rows {
    {0, "0123X", 409, "Chunk offset does not match Host status"},  // same offset, other bytes
    {4, "45678", 409, "Chunk offset does not match Host status"},
    {6, "6789", 409, "Chunk offset does not match Host status"},
    {5, "567890", 409, "Chunk offset does not match Host status"},  // past the declared size
    {5, "", 400, "Invalid chunk size"},
    {5, std::string(upload_chunk_bytes + 1, 'x'), 400, "Invalid chunk size"},
  };
  for (const auto &row : rows) {
    const auto r = run("chunk", id, row.offset, row.bytes);
    EXPECT_EQ(r.status, row.status) << row.offset;
    EXPECT_EQ(error_of(r), row.error) << row.offset;
  }
  EXPECT_EQ(read_file(state / (id + ".part")), "XXXXX");
  // At 5 of 10 bytes complete is refused without ending the transfer: the second call gets the
  // same answer rather than the one for a transfer that is no longer writable.
  EXPECT_EQ(run("complete", id).status, 409);
  EXPECT_EQ(error_of(run("complete", id)), "Transfer is incomplete");
}

// Covers the two ends of the size range. A chunk of exactly upload_chunk_bytes passes, while one
// byte more is refused in the test above. A transfer of zero bytes has no room for a chunk, since
// 0 + 1 exceeds 0, and goes from create straight to complete.
TEST_F(Commands, AFullChunkIsAcceptedAndAnEmptyTransferCompletesAtOnce) {
  const std::string big(upload_chunk_bytes, 'z');
  const auto id = create("big.bin", big).body["id"].get<std::string>();
  EXPECT_EQ(run("chunk", id, 0, big).body["offset"], upload_chunk_bytes);
  EXPECT_EQ(run("complete", id).body["state"], "complete");
  const auto empty = create("empty.txt", "").body["id"].get<std::string>();
  EXPECT_EQ(error_of(run("chunk", empty, 0, "x")), "Chunk offset does not match Host status");
  EXPECT_EQ(run("complete", empty).body["state"], "complete");
  EXPECT_EQ(read_file(root / "empty.txt"), "");
}

// "wrong" has the same five bytes of length as "right", so the transfer counts as fully received
// and the digest alone decides. The received data is deleted at once and the failed state is final
// for chunk and complete; cancel may still turn it into canceled, which does not make it writable
// again.
TEST_F(Commands, AWrongChecksumFailsTheTransferForGood) {
  const auto id = create("a.txt", "right").body["id"].get<std::string>();
  ASSERT_EQ(run("chunk", id, 0, "wrong").status, 200);
  const auto r = run("complete", id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Source checksum did not match");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_FALSE(fs::exists(state / (id + ".part")));
  for (const auto *command : {"chunk", "complete"}) {
    EXPECT_EQ(error_of(run(command, id, 5, "more")), "Transfer is no longer writable") << command;
  }
  EXPECT_EQ(run("status", id).body["state"], "failed");
  EXPECT_EQ(run("cancel", id).body["state"], "canceled");
  EXPECT_EQ(error_of(run("complete", id)), "Transfer is no longer writable");
}

TEST_F(Commands, KeepBothNumbersTheNewName) {
  struct row_t {
    std::string name;
    std::vector<std::string> existing;
    std::string saved;
  };
  // The number goes before the last extension, so "report.tar.gz" becomes "report.tar (1).gz". The
  // leading dot of ".profile" starts no extension, and the number goes to the end. Counting
  // continues to the first free name: with "b.txt" and "b (1).txt" present, the result is "b
  // (2).txt".
  const std::vector<row_t> rows {
    {"a.txt", {"a.txt"}, "a (1).txt"},
    {"b.txt", {"b.txt", "b (1).txt"}, "b (2).txt"},
    {"report.tar.gz", {"report.tar.gz"}, "report.tar (1).gz"},
    {".profile", {".profile"}, ".profile (1)"},
    {"notes", {"notes"}, "notes (1)"},
  };
  for (const auto &row : rows) {
    for (const auto &name : row.existing) {
      write_file(root / name, "old");
    }
    const auto r = upload(row.name, "new data");
    EXPECT_EQ(r.body["saved_as"], row.saved) << row.name;
    EXPECT_EQ(read_file(root / row.saved), "new data");
    EXPECT_EQ(read_file(root / row.name), "old");
  }
}

TEST_F(Commands, PlanReviewsTheDestination) {
  write_file(root / "taken.txt", "12345");
  fs::create_directories(root / "folder");
  struct row_t {
    json body;
    std::string action;
    json expected;
  };
  // Taken from file_metadata directly, so the skip and replace rows are compared with the full
  // identity of the file that create later expects back. Keep-both moves nothing out of the way,
  // and its row reports just existence and size.
  const auto metadata = [&] {
    const auto dir = testing::open_dir(root);
    return file_metadata(*dir, "taken.txt");
  }();
  const std::vector<row_t> rows {
    {{{"name", "free.txt"}}, "upload", nullptr},
    {{{"name", "taken.txt"}}, "keep-both", {{"exists", true}, {"bytes", 5}}},
    {{{"name", "taken.txt"}, {"conflict", "replace"}}, "replace", metadata},
    {{{"name", "taken.txt"}, {"conflict", "skip"}}, "skip", metadata},
    {{{"name", "folder"}, {"kind", "directory"}}, "directory", {{"directory", true}}},
    {{{"name", "nofolder"}, {"kind", "directory"}}, "directory", nullptr},
    // A keep-both folder upload always goes into a new folder.
    {{{"name", "taken.txt"}, {"group_id", "g"}, {"group_name", "root-copy"}, {"relative_path", "taken.txt"}},
     "upload",
     nullptr},
    {{{"name", "b.txt"}, {"group_id", "g"}, {"group_name", "folder"}, {"relative_path", "x/b.txt"},
      {"conflict", "skip"}},
     "upload",
     nullptr},
  };
  // The reply must match in both action and expected. A null expected is itself a reviewed fact,
  // namely that nothing stands at the destination, and a client passes it on to create in that
  // form.
  for (const auto &row : rows) {
    const auto r = plan(row.body);
    ASSERT_EQ(r.status, 200) << row.body.dump() << r.body.dump();
    EXPECT_EQ(r.body["action"], row.action) << row.body.dump();
    EXPECT_EQ(r.body["expected"], row.expected) << row.body.dump();
    EXPECT_EQ(r.body["protocol"], 2);
    EXPECT_EQ(r.body["status"], true);
  }
  // A folder where a file is reviewed cannot be opened as a regular file.
  EXPECT_EQ(plan({{"name", "folder"}}).status, 507);
}

// Pins which failure gets which status. Checks made by the commands answer 400, 404, 413 or 507
// with their own text, while an exception that escapes a command, such as a JSON type error, is
// turned by the dispatcher into 507 with the storage prefix.
TEST_F(Commands, RefusesBadRequests) {
  struct row_t {
    std::string command;
    std::string body;
    int status;
    std::string error;
  };
  // A create body that is well formed on its own, so each row breaks it in one chosen way. The
  // rows share the request identifier "bad-1", which works as long as no row leaves a record
  // behind.
  const auto good = [](json extra) {
    json body = {{"request_id", "bad-1"}, {"name", "a.txt"}, {"bytes", 1}, {"sha256", std::string(64, '0')}};
    body.update(extra);
    return body.dump();
  };
  // The two rows around max_exact_bytes show the order of the checks: one byte above is out of
  // range and gives 413, while the value itself passes the range check and is stopped by the free
  // space of the disk.
  const std::vector<row_t> rows {
    {"plan", "not json", 400, "Invalid review metadata"},
    {"plan", R"(["name"])", 400, "Invalid review metadata"},
    {"plan", R"({"name": 7})", 400, "Invalid review metadata"},
    {"plan", R"({"name": "a/b"})", 400, "Invalid review policy or name"},
    {"plan", R"({"name": "a", "conflict": "merge"})", 400, "Invalid review policy or name"},
    {"plan", R"({"name": "a", "group_id": "g", "group_name": "x/y"})", 400, "Invalid folder name"},
    {"plan", R"({"name": "a", "group_id": "g", "group_name": "G", "relative_path": "d/b"})", 400,
     "Relative name mismatch"},
    {"plan", R"({"name": "a", "kind": 3})", 507,
     "Transfer storage unavailable: [json.exception.type_error.302] type must be string, but is number"},
    {"plan", R"({"name": ".quellaris-folder-id"})", 507,
     "Transfer storage unavailable: Unsafe or unsupported relative path"},
    {"create", "{", 400, "Invalid transfer metadata"},
    {"create", good({{"bytes", -1}}), 400, "Invalid transfer metadata"},
    {"create", good({{"bytes", 1.5}}), 400, "Invalid transfer metadata"},
    {"create", good({{"request_id", "bad id"}}), 400, "Invalid transfer metadata"},
    {"create", good({{"sha256", std::string(64, 'A')}}), 400, "Invalid transfer metadata"},
    {"create", good({{"kind", "link"}}), 400, "Invalid transfer metadata"},
    {"create", good({{"conflict", "merge"}}), 400, "Invalid conflict policy"},
    {"create", good({{"conflict", "replace"}}), 400, "Review is required for skip/replace"},
    {"create", good({{"relative_path", "d/a.txt"}}), 400, "Folder identity required"},
    {"create", good({{"kind", "directory"}}), 400, "Folder identity required"},
    {"create", good({{"group_id", "bad id"}, {"group_name", "G"}}), 400, "Invalid folder identity"},
    {"create", good({{"group_id", "g"}}), 400, "Invalid folder identity"},
    {"create", good({{"group_id", "g"}, {"group_name", "a:b"}}), 400, "Invalid folder name"},
    {"create", good({{"group_id", "g"}, {"group_name", "G"}}), 400, "Relative filename required"},
    {"create", good({{"group_id", "g"}, {"group_name", "G"}, {"relative_path", "d/b.txt"}}), 400,
     "Relative filename mismatch"},
    {"create", good({{"group_id", "g"}, {"group_name", "a.txt"}, {"kind", "directory"}}), 400,
     "Invalid directory metadata"},
    {"create", good({{"bytes", max_exact_bytes + 1}}), 413, "File exceeds the exact protocol byte-counter range"},
    {"create", good({{"bytes", max_exact_bytes}}), 507, "Insufficient destination space"},
    {"create", good({{"group_id", 5}}), 507,
     "Transfer storage unavailable: [json.exception.type_error.302] type must be string, but is number"},
    {"status", "", 404, gone_message},
    {"lookup", "", 404, gone_message},
  };
  for (const auto &row : rows) {
    const auto r = run(row.command, row.command == "status" ? std::string(32, '0') : "nobody", 0, row.body);
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_EQ(error_of(r), row.error) << row.body;
  }
  // Set after the table, whose largest size has to get as far as the space check. The limit is now
  // 104,857,600 bytes and the request declares 157,286,400.
  limit = 100 * 1048576;
  EXPECT_EQ(error_of(run("create", "create", 0, good({{"bytes", 150 * 1048576}}))),
            "File exceeds the Host upload size limit");
  // An empty owner is refused before the transfer is looked for; otherwise this unknown identifier
  // would give the 404 message.
  EXPECT_EQ(error_of(run("status", std::string(32, '0'), 0, "", "")), "Paired certificate required");
}

// A client that lost the reply to its create may send it again. The request identifier finds the
// earlier transfer, and the metadata must agree with it, apart from "expected", which is left out
// of the comparison. Changing bytes from 3 to 4 under the same identifier is an error, not a new
// transfer.
TEST_F(Commands, ARepeatedCreateIsTheSameTransfer) {
  const json body = {{"request_id", "same"}, {"name", "a.txt"}, {"bytes", 3}, {"sha256", sha256_bytes("abc")}};
  const auto first = run("create", "create", 0, body.dump());
  auto again = body;
  again["expected"] = "not compared";
  EXPECT_EQ(run("create", "create", 0, again.dump()).body["id"], first.body["id"]);
  again["bytes"] = 4;
  EXPECT_EQ(error_of(run("create", "create", 0, again.dump())), "Transfer request metadata changed");
  EXPECT_EQ(run("lookup", "same").body["id"], first.body["id"]);
  EXPECT_EQ(journal.records.size(), 1u);
  // Another owner sees nothing of it.
  const auto id = first.body["id"].get<std::string>();
  EXPECT_EQ(error_of(run("status", id, 0, "", owner_b)), gone_message);
  EXPECT_EQ(error_of(run("lookup", "same", 0, "", owner_b)), gone_message);
  EXPECT_EQ(error_of(run("chunk", id, 0, "abc", owner_b)), gone_message);
}

// Two separate limits share one message. The first half meets the count, eight transfers for one
// owner, which leaves another owner free to start; the second half meets the sum of the declared
// sizes.
TEST_F(Commands, LimitsActiveTransfersAndReservations) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(create("f" + std::to_string(i), "x").status, 200);
  }
  EXPECT_EQ(error_of(create("ninth", "x")), "Too many retained transfers");
  EXPECT_EQ(create("other", "x", json::object(), owner_b).status, 200);
  // The journal is closed before its directory is deleted, so the second half starts without the
  // nine records still held in memory.
  journal.reset();
  fs::remove_all(root);
  fs::create_directories(root);
  limit = 100 * 1048576;
  const json hundred = {{"bytes", limit}, {"sha256", empty_sha}};
  // Two creates reserve 100 MiB each, and not one chunk has been sent, so the declared sizes are
  // what counts. The last create asks for a single byte, and its owner holds one transfer, far
  // from the limit of eight.
  ASSERT_EQ(create("a", "", hundred).status, 200);
  ASSERT_EQ(create("b", "", hundred, owner_b).status, 200);
  EXPECT_EQ(error_of(create("c", "x")), "Too many retained transfers");
}

// A skip is decided at create by comparing the file now in place with the one reviewed. While they
// agree, the transfer ends as skipped and no data is sent; after the edit, the client has to
// review again.
TEST_F(Commands, SkipsWhenTheReviewedFileIsStillThere) {
  write_file(root / "a.txt", "old");
  const auto review = plan({{"name", "a.txt"}, {"conflict", "skip"}});
  const auto r = create("a.txt", "new", {{"conflict", "skip"}, {"expected", review.body["expected"]}});
  EXPECT_EQ(r.body["state"], "skipped");
  EXPECT_EQ(read_file(root / "a.txt"), "old");
  write_file(root / "a.txt", "edited");
  EXPECT_EQ(error_of(create("a.txt", "new", {{"conflict", "skip"}, {"expected", review.body["expected"]}})),
            "Destination changed since review");
}

TEST_F(Commands, ReplacesWithAVerifiedBackup) {
  write_file(root / "a.txt", "previous content");
  const auto review = plan({{"name", "a.txt"}, {"conflict", "replace"}});
  const json policy = {{"conflict", "replace"}, {"expected", review.body["expected"]}};
  const auto done = upload("a.txt", "the new file", policy);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["state"], "complete");
  EXPECT_EQ(read_file(root / "a.txt"), "the new file");
  const auto id = done.body["id"].get<std::string>();
  // The previous file survives under the .swap name. The received data is staged there and then
  // exchanged with the target, so the old content ends up in the place the new one came from.
  EXPECT_EQ(read_file(state / (id + ".swap")), "previous content");
  EXPECT_FALSE(fs::exists(state / (id + ".part")));

  // A destination edited between the review and complete stays untouched.
  const auto second = plan({{"name", "a.txt"}, {"conflict", "replace"}});
  const auto late = started("a.txt", "third", {{"conflict", "replace"}, {"expected", second.body["expected"]}});
  write_file(root / "a.txt", "edited meanwhile");
  const auto r = run("complete", late);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Destination changed since review; review again before replacing");
  EXPECT_EQ(read_file(root / "a.txt"), "edited meanwhile");
  EXPECT_TRUE(fs::exists(state / (late + ".part")));
}

// After a storage failure the journal in memory is dropped, and the files decide what was
// acknowledged. Both parts of the test fail a chunk, find the journal closed, and check the offset
// that the next command reads from disk.
TEST_F(Commands, StorageFailuresAnswer507AndReopenTheJournal) {
  const auto id = started("a.txt", "", {{"bytes", 2}, {"sha256", sha256_bytes("xy")}});
  {
    // The record's refreshed "touched" is written first, then the chunk,
    // which finds the disk full.
    fault_calls_t faults;
    faults.fail({call_e::write, ENOSPC, testing::on_regular_file(), 1, 1});
    const auto r = run("chunk", id, 0, "xy");
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(error_of(r), "Transfer storage unavailable: Cannot write transfer file");
  }
  EXPECT_FALSE(journal.is_open());
  // The failed chunk was never acknowledged, so the stored offset is still 0 and the client can
  // send the same bytes again at the same place.
  EXPECT_EQ(run("status", id).body["offset"], 0);
  EXPECT_EQ(run("chunk", id, 0, "xy").body["offset"], 2);

  const auto data = started("c.txt", "0123456789", {{"bytes", 20}, {"sha256", sha256_bytes(std::string(20, 'x'))}});
  // The record acknowledges ten bytes while the file now holds four. Writing at offset 10 would
  // leave a hole of six zero bytes, so the chunk is refused, although 10 + 10 fits the declared
  // 20. The digest of the declared content plays no part, as this transfer is never completed.
  ASSERT_EQ(::truncate((state / (data + ".part")).c_str(), 4), 0);
  const auto r = run("chunk", data, 10, "0123456789");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(error_of(r), "Transfer storage unavailable: Acknowledged transfer data is missing");
  EXPECT_FALSE(journal.is_open());
  EXPECT_EQ(run("status", data).body["offset"], 10);
}

TEST_F(Commands, FaultsOfTheGeneratorAndTheFileSystemAreReported) {
  struct row_t {
    testing::fault_t fault;
    int status;
    std::string error;
  };
  // The failing linkat shows that create already tries whether the destination supports hard
  // links. A client learns this before it has sent any data, rather than at complete.
  const std::vector<row_t> rows {
    {{call_e::random, 0}, 500, "Cannot allocate transfer identity"},
    {{call_e::linkat, EPERM}, 507,
     "Transfer storage unavailable: Destination must support atomic hard-link publication"},
  };
  for (const auto &row : rows) {
    {
      fault_calls_t faults;
      faults.fail(row.fault);
      const auto r = create("a.txt", "abc");
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(error_of(r), row.error);
    }
    EXPECT_EQ(journal.records.size(), 0u);
    // Closing the journal makes the lookup read the directory again, so a record written before
    // the failure and left behind would be found. The counter still names the request that create
    // has just used.
    journal.reset();
    EXPECT_EQ(run("lookup", "r-" + std::to_string(requests)).status, 404);  // and no record on disk either
  }
}

// A generator that gives the same sixteen bytes every time.
class fixed_random_t : public fault_calls_t {
public:
  // Identifiers drawn while such an object exists come out the same, so the second create in the
  // next test has to meet the first one's identifier.
  int random_bytes(unsigned char *buffer, int count) override {
    std::fill(buffer, buffer + count, 0x5a);
    return 1;
  }
};

TEST_F(Commands, ANewIdentifierAlreadyInUseIsACollision) {
  fixed_random_t same;
  EXPECT_EQ(create("a.txt", "abc").status, 200);
  // The helper gives this create a request identifier of its own, so it is not taken for a repeat
  // of the first. The clash is reported instead of letting the new record replace the one already
  // stored.
  const auto r = create("b.txt", "abc");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_of(r), "Transfer identity collision");
}

TEST_F(Commands, ReservationsBeyondTheCounterRangeAreRefused) {
  // 2,049 transfers of the largest exact size reserve more than 2^64 bytes.
  ASSERT_EQ(create("seed.txt", "x").status, 200);
  // A copy, not a reference, because the journal is closed on the next line. It supplies a valid
  // uploading record, from which the loop makes the others.
  const auto seed = journal.records.begin()->second;
  journal.reset();
  // The records are written straight to disk because a create of this size would fail for lack of
  // space. The identifiers are the numbers 1 to 2,049 as 32 hex digits, and the owners rotate over
  // 16 values. One of these is owner_a, which then holds 128 of them; the answer is still the
  // accounting error, so the sum is checked before the limit of eight.
  for (unsigned i = 0; i < 2049; ++i) {
    auto record = seed;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    record["id"] = id;
    record["request_id"] = "bulk-" + std::to_string(i);
    record["owner"] = std::string(64, "0123456789abcdef"[i % 16]);
    record["bytes"] = max_exact_bytes;
    write_file(record_path(id), record.dump());
  }
  const auto r = create("one-more.txt", "x");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_of(r), "Transfer reservations exceed storage accounting range");
}

// Reconciliation of records a stop of the host left half way, built as
// fixtures from a real transfer.
class Reconcile : public Commands {
public:
  // A transfer of "received" as a.txt whose data is all acknowledged.
  std::string ready(json extra = json::object()) { return started("a.txt", "received", extra); }
  std::string part(const std::string &id) { return (state / (id + ".part")).string(); }
};

// A record saved as publishing states an intent, and the next command for that transfer carries it
// out or refuses it. What decides is whether the planned name is free, already holds the received
// file itself, or holds something else.
TEST_F(Reconcile, FinishesOrRefusesPublications) {
  // Saved "publishing", link not made: the link is made.
  auto id = ready();
  rewrite(id, [](json &r) {
    r["state"] = "publishing";
    r["planned"] = "a.txt";
  });
  EXPECT_EQ(run("status", id).body["state"], "complete");
  EXPECT_EQ(read_file(root / "a.txt"), "received");
  // A record without a folder identity lands in the root whatever its path says.
  id = ready();
  rewrite(id, [](json &r) {
    r["state"] = "publishing";
    r["planned"] = "b.txt";
    r["relative_path"] = "x/b.txt";
  });
  EXPECT_EQ(run("status", id).body["dir"], root.string());
  EXPECT_EQ(read_file(root / "b.txt"), "received");
  // Link made, "complete" not saved: recognised by its identity.
  id = ready();
  // A hard link makes c.txt and the part file one and the same file, which is exactly what a stop
  // between the link and the saving of the record leaves behind. Finishing then means saving the
  // record and removing the part name.
  ASSERT_EQ(::link(part(id).c_str(), (root / "c.txt").c_str()), 0);
  rewrite(id, [](json &r) {
    r["state"] = "publishing";
    r["planned"] = "c.txt";
  });
  EXPECT_EQ(run("status", id).body["saved_as"], "c.txt");
  EXPECT_FALSE(fs::exists(part(id)));
  // An intent that is no portable name.
  id = ready();
  rewrite(id, [](json &r) {
    r["state"] = "publishing";
    r["planned"] = "../x";
  });
  EXPECT_EQ(error_of(run("status", id)), "Transfer storage unavailable: Invalid publication intent");
  rewrite(id, [](json &r) { r["state"] = "complete"; r["saved_as"] = "a.txt"; });
  ASSERT_EQ(::unlink(part(id).c_str()), 0);
  EXPECT_EQ(run("status", id).status, 200);  // a final record whose part is already gone
  // Cancel of a publication waiting for its name is refused.
  id = ready();
  write_file(root / "d.txt", "in the way");
  rewrite(id, [](json &r) {
    r["state"] = "publishing";
    r["planned"] = "d.txt";
  });
  // Cancel settles the pending publication first, so it meets the same obstacle as status would.
  // The file in the way is not the received one and is neither replaced nor removed.
  EXPECT_EQ(error_of(run("cancel", id)),
            "Transfer storage unavailable: Publication destination changed; preserve the journal for recovery");
  EXPECT_EQ(read_file(root / "d.txt"), "in the way");
}

// Takes one transfer through the situations that can be found when a replacement was announced but
// not confirmed. In the refused cases the record stays in replacing, so the same transfer can
// serve for the next case.
TEST_F(Reconcile, ReplacementsMoveNothingUnlessTheTargetIsTheReviewedFile) {
  write_file(root / "a.txt", "reviewed");
  const auto expected = plan({{"name", "a.txt"}, {"conflict", "replace"}}).body["expected"];
  const json policy = {{"conflict", "replace"}, {"expected", expected}};
  // Builds the moment just before the exchange: the received data has a second name ending in
  // .swap, and the record already names the target and the backup. The staging name must be a link
  // and not a copy, since it is recognised by the identity of the file.
  const auto replacing = [&](const std::string &id) {
    ASSERT_EQ(::link(part(id).c_str(), (state / (id + ".swap")).c_str()), 0);
    rewrite(id, [&](json &r) {
      r["state"] = "replacing";
      r["planned"] = "a.txt";
      r["backup"] = id + ".swap";
    });
  };
  // Another file system (or no exchange support): nothing moves.
  auto id = ready(policy);
  replacing(id);
  {
    fault_calls_t faults;
    faults.fail({call_e::renameat2, EXDEV});
    EXPECT_EQ(error_of(run("status", id)),
              "Transfer storage unavailable: Filesystem does not support atomic replacement");
  }
  EXPECT_EQ(read_file(root / "a.txt"), "reviewed");
  EXPECT_EQ(stored(id)["state"], "replacing");
  // Edited after the review: refused, both files kept.
  write_file(root / "a.txt", "edited");
  EXPECT_EQ(error_of(run("status", id)),
            "Transfer storage unavailable: Replacement target changed; previous data is preserved");
  EXPECT_EQ(read_file(root / "a.txt"), "edited");
  EXPECT_EQ(read_file(part(id)), "received");
  // A staging name that is not the received data.
  fs::remove(root / "a.txt");
  write_file(root / "a.txt", "reviewed");
  // The recreated a.txt has the same text but is another file, so its metadata must be reviewed
  // again. The plan runs inside the change because rewrite closes the journal afterwards and then
  // writes the record, which leaves the next status to reread it.
  rewrite(id, [&](json &r) { r["expected"] = plan({{"name", "a.txt"}, {"conflict", "replace"}}).body["expected"]; });
  fs::remove(state / (id + ".swap"));
  // The same bytes as the received data, but no longer a link to the part file. Equal content is
  // not enough for the staging name to be accepted.
  write_file(state / (id + ".swap"), "received");
  EXPECT_EQ(error_of(run("status", id)), "Transfer storage unavailable: Replacement staging changed");
  // The exchange already made: completed without a second one.
  fs::remove(state / (id + ".swap"));
  ASSERT_EQ(::link(part(id).c_str(), (state / (id + ".swap")).c_str()), 0);
  // Performs the exchange in place of the host: a.txt becomes the received file and the .swap name
  // holds the reviewed one. A second exchange would put the old file back, so the reconciliation
  // must recognise this layout and just save the result.
  ASSERT_EQ(::renameat2(AT_FDCWD, (state / (id + ".swap")).c_str(), AT_FDCWD, (root / "a.txt").c_str(),
                        RENAME_EXCHANGE),
            0);
  EXPECT_EQ(run("status", id).body["state"], "complete");
  EXPECT_EQ(read_file(root / "a.txt"), "received");
  EXPECT_EQ(read_file(state / (id + ".swap")), "reviewed");
}

// The target can change between the last check and the exchange itself. Afterwards the .swap name
// shows which file was displaced, and if it is not the reviewed one, the two are exchanged back.
TEST_F(Reconcile, AReplacementThatDisplacedAnotherFileIsUndone) {
  write_file(root / "a.txt", "reviewed");
  const auto expected = plan({{"name", "a.txt"}, {"conflict", "replace"}}).body["expected"];
  const auto id = ready({{"conflict", "replace"}, {"expected", expected}});
  // The exchange happened, but with a file written after the check.
  fs::remove(root / "a.txt");
  write_file(root / "a.txt", "written meanwhile");
  ASSERT_EQ(::link(part(id).c_str(), (state / (id + ".swap")).c_str()), 0);
  ASSERT_EQ(::renameat2(AT_FDCWD, (state / (id + ".swap")).c_str(), AT_FDCWD, (root / "a.txt").c_str(),
                        RENAME_EXCHANGE),
            0);
  rewrite(id, [&](json &r) {
    r["state"] = "replacing";
    r["planned"] = "a.txt";
    r["backup"] = id + ".swap";
  });
  EXPECT_EQ(error_of(run("status", id)),
            "Transfer storage unavailable: Destination changed during replacement; previous file restored");
  EXPECT_EQ(read_file(root / "a.txt"), "written meanwhile");
  EXPECT_EQ(read_file(state / (id + ".swap")), "received");
  // The error closed the journal, so this state comes from disk: the failure was saved before it
  // was reported. Without that, the next command would find the record still in replacing and try
  // the replacement again.
  EXPECT_EQ(run("status", id).body["state"], "failed");
}

// ---- folder uploads --------------------------------------------------------

json folder_entry(const std::string &group, const std::string &policy, const std::string &relative) {
  // The folder name is fixed, so whether a "Photos" directory exists beforehand decides the
  // outcome of a test. An empty relative path stands for the folder itself, any other for an entry
  // below it.
  return {{"group_id", group}, {"group_name", "Photos"}, {"conflict", policy}, {"relative_path", relative}};
}

// A group identifier ties separate commands to one folder. The first create picks the free name
// "Photos (1)" and records it, and later entries of the same group follow the record instead of
// choosing a name again.
TEST_F(Commands, KeepBothFolderUploadsGoIntoANewFolder) {
  fs::create_directories(root / "Photos");
  auto top = folder_entry("g1", "keep-both", "");
  top.update({{"kind", "directory"}, {"sha256", empty_sha}});
  const auto folder = create("Photos", "", top);
  ASSERT_EQ(folder.status, 200) << folder.body.dump();
  EXPECT_EQ(folder.body["state"], "complete");
  EXPECT_EQ(folder.body["saved_as"], "Photos (1)");
  EXPECT_EQ(folder.body["dir"], root.string());
  const auto nested = upload("b.txt", "nested", folder_entry("g1", "keep-both", "docs/a/b.txt"));
  ASSERT_EQ(nested.status, 200) << nested.body.dump();
  EXPECT_EQ(nested.body["dir"], (root / "Photos (1)" / "docs" / "a").string());
  EXPECT_EQ(read_file(root / "Photos (1)" / "docs" / "a" / "b.txt"), "nested");
  // The key is derived from the owner and the group together. It names the folder's record in the
  // journal and is also written into the folder, so the two can be matched later. This is why the
  // same group from owner_b leads to "Photos (2)".
  const auto key = folder_key(owner_a, "g1");
  EXPECT_EQ(read_file(root / "Photos (1)" / std::string(folder_id_name)), key);
  EXPECT_EQ(testing::mode_of(root / "Photos (1)"), 0700u);
  EXPECT_EQ(stored_folder(key)["state"], "ready");
  // The same group from another client is another folder.
  const auto other = upload("c.txt", "other", folder_entry("g1", "keep-both", "c.txt"));
  EXPECT_EQ(other.body["dir"], (root / "Photos (1)").string());
  requests += 100;
  const auto theirs = [&] {
    auto body = folder_entry("g1", "keep-both", "c.txt");
    body.update({{"request_id", "theirs"}, {"name", "c.txt"}, {"bytes", 0}, {"sha256", empty_sha}});
    return run("create", "create", 0, body.dump(), owner_b);
  }();
  EXPECT_EQ(theirs.body["dir"], (root / "Photos (2)").string());
}

// With skip and replace the entries go into the folder that is already there, and conflicts are
// settled file by file. Such a folder belongs to the user, so no identifying file is put into it.
TEST_F(Commands, SkipAndReplaceFolderUploadsMergeIntoTheExistingFolder) {
  fs::create_directories(root / "Photos");
  write_file(root / "Photos" / "old.txt", "old");
  const auto review = plan({{"name", "old.txt"}, {"group_id", "g2"}, {"group_name", "Photos"},
                            {"relative_path", "old.txt"}, {"conflict", "skip"}});
  EXPECT_EQ(review.body["action"], "skip");
  auto skip = folder_entry("g2", "skip", "old.txt");
  skip["expected"] = review.body["expected"];
  EXPECT_EQ(create("old.txt", "new", skip).body["state"], "skipped");
  auto fresh = folder_entry("g2", "skip", "new.txt");
  // Null says that the review found nothing at this name; skip and replace require a statement
  // about the destination even when there is no file to protect.
  fresh["expected"] = nullptr;
  EXPECT_EQ(upload("new.txt", "new", fresh).body["state"], "complete");
  EXPECT_EQ(read_file(root / "Photos" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(root / "Photos" / std::string(folder_id_name)));

  auto replace = folder_entry("g3", "replace", "old.txt");
  replace["expected"] = plan({{"name", "old.txt"}, {"group_id", "g3"}, {"group_name", "Photos"},
                              {"relative_path", "old.txt"}, {"conflict", "replace"}})
                          .body["expected"];
  EXPECT_EQ(upload("old.txt", "replaced", replace).body["state"], "complete");
  EXPECT_EQ(read_file(root / "Photos" / "old.txt"), "replaced");
  // The merged folder deleted and made again by someone else is not the one reviewed.
  fs::rename(root / "Photos", root / "Moved");
  // The old folder was renamed rather than deleted, so it still exists and its inode cannot be
  // given to the new one. The two are certain to differ in identity although the path is the same.
  fs::create_directories(root / "Photos");
  auto later = folder_entry("g3", "replace", "later.txt");
  later["expected"] = nullptr;
  EXPECT_EQ(error_of(create("later.txt", "x", later)),
            "Transfer storage unavailable: Destination folder identity changed");
}

TEST_F(Commands, FolderReservationsRefuseChangedIdentities) {
  ASSERT_EQ(upload("a.txt", "a", folder_entry("g", "keep-both", "a.txt")).status, 200);
  open_transfer_journal(journal, root);
  struct row_t {
    std::string group_name, policy, error;
  };
  const std::vector<row_t> rows {
    {"Other", "keep-both", "Folder identity changed"},
    {"Photos", "skip", "Folder conflict policy changed"},
    {"a/b", "keep-both", "Invalid folder identity"},
    {".quellaris-folder-id", "keep-both", "Unsafe or unsupported relative path"},
  };
  // reserve_folder is called without the dispatcher, so the exception arrives here with its own
  // message and not as a 507 reply. The successful call after the loop shows that the refused
  // attempts left the reservation as it was.
  for (const auto &row : rows) {
    EXPECT_EQ(testing::thrown([&] { reserve_folder(journal, owner_a, "g", row.group_name, row.policy); }), row.error);
  }
  EXPECT_EQ(reserve_folder(journal, owner_a, "g", "Photos", "keep-both"), "Photos");
  // The reservation still names "Photos", but the folder is no longer there. It is reported rather
  // than made again, as later files would otherwise be split over two folders.
  fs::rename(root / "Photos", root / "Elsewhere");
  EXPECT_EQ(testing::thrown([&] { reserve_folder(journal, owner_a, "g", "Photos", "keep-both"); }),
            "Destination folder was moved or removed");
}

// ---- expiry ------------------------------------------------------------------

TEST_F(Commands, ExpiresRecordsAWeekAfterTheirLastCommand) {
  const auto old = started("old.txt", "abc");
  const auto young = started("young.txt", "abc");
  const auto publishing = started("pub.txt", "abc");
  const auto lapsed = started("lapsed.txt", "abc");
  // From here to the explicit pass no command may be dispatched: each one first expires the
  // journal by the real clock and would remove this record before the test gets to it.
  rewrite(old, [](json &r) { r["touched"] = 1000; });
  const auto now = wall_clock_seconds();
  // At this moment the record is 601,200 seconds old, which leaves it an hour before it expires,
  // enough for the commands further down.
  rewrite(young, [&](json &r) { r["touched"] = now - week + 3600; });
  rewrite(lapsed, [&](json &r) { r["touched"] = now - week; });
  rewrite(publishing, [](json &r) {
    r["touched"] = 1000;
    r["state"] = "publishing";
    r["planned"] = "pub.txt";
  });
  write_file(state / (old + ".swap"), "swap");
  open_transfer_journal(journal, root);
  // The time is given by the test: 605,800 less the 1,000 in the records is exactly 604,800, so
  // both go. The other two carry times near the present, far later than this moment, and stay.
  expire_journal(journal, 1000 + week);
  for (const auto *suffix : {".json", ".part", ".swap"}) {
    EXPECT_FALSE(fs::exists(state / (old + suffix))) << "old" << suffix;
    EXPECT_FALSE(fs::exists(state / (publishing + suffix))) << "publishing" << suffix;
  }
  // An expiring publication is finished first: its file stays.
  EXPECT_EQ(read_file(root / "pub.txt"), "abc");
  EXPECT_TRUE(fs::exists(record_path(young)));
  EXPECT_EQ(journal.records.size(), 2u);
  // The boundary: 604,799 seconds stays, 604,800 goes.
  auto edge = stored(young)["touched"].get<std::int64_t>();
  expire_journal(journal, edge + week - 1);
  EXPECT_TRUE(journal.records.contains(young));
  // A command before the end keeps the transfer another week; one at the end
  // finds it gone.
  EXPECT_EQ(run("status", young).status, 200);
  // The status command saved a new "touched", and the retention starts again from there. The
  // comparison allows for later seconds because the command reads the clock itself.
  EXPECT_GE(stored(young)["touched"].get<std::int64_t>(), now);
  EXPECT_EQ(error_of(run("status", lapsed)), gone_message);
  EXPECT_FALSE(fs::exists(record_path(lapsed)));
}

// The stuck record fails its reconciliation at each pass, as its planned name is taken by a file
// that is not its own. The pass must go on to the other record, keep the stuck one with its data,
// and not fill the log by repeating itself.
TEST_F(Commands, AStuckRecordDoesNotStopTheOthersFromExpiring) {
  const auto stuck = started("held.txt", "abc");
  const auto other = started("other.txt", "abc");
  const auto live = started("live.txt", "abc");
  write_file(root / "held.txt", "someone else's file");
  for (const auto &id : {stuck, other}) {
    rewrite(id, [](json &r) { r["touched"] = 1000; });
  }
  rewrite(stuck, [](json &r) {
    r["state"] = "publishing";
    r["planned"] = "held.txt";
  });
  open_transfer_journal(journal, root);
  vt::test::log_capture_t log;
  expire_journal(journal, 2000 + week);
  expire_journal(journal, 2001 + week);
  std::size_t reports = 0;
  for (const auto &e : log.entries()) {
    // Matches the file name of the stuck record together with the text, so unrelated entries in
    // the captured log do not count.
    reports += e.message.find(stuck + ".json cannot expire") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(reports, 1u);  // named once, not at every pass
  EXPECT_TRUE(fs::exists(record_path(stuck)));
  EXPECT_TRUE(fs::exists(state / (stuck + ".part")));
  EXPECT_FALSE(fs::exists(record_path(other)));
  EXPECT_EQ(read_file(root / "held.txt"), "someone else's file");
  // Commands go on being served, every one of them expiring the journal first.
  EXPECT_EQ(run("status", live).status, 200);
  EXPECT_EQ(create("new.txt", "x").status, 200);
  EXPECT_EQ(error_of(run("status", stuck)),
            "Transfer storage unavailable: Publication destination changed; preserve the journal for recovery");
}

TEST_F(Commands, ExpiresFolderRecordsNoTransferNeeds) {
  const auto kept = started("a.txt", "a", folder_entry("kept", "keep-both", "a.txt"));
  const auto dropped = started("b.txt", "b", folder_entry("dropped", "keep-both", "b.txt"));
  rewrite(dropped, [](json &r) { r["touched"] = 1000; });
  open_transfer_journal(journal, root);
  // The dropped transfer is removed here, but its folder record was touched moments ago by the
  // real clock and survives, which lets the test read it below and make it old.
  expire_journal(journal, 1000 + week);  // the transfer of "dropped" goes
  const auto kept_key = folder_key(owner_a, "kept");
  const auto dropped_key = folder_key(owner_a, "dropped");
  const auto untimed_key = folder_key(owner_a, "untimed");
  const auto broken_key = folder_key(owner_a, "broken");
  // Both folder records are made equally old, so the remaining difference is that a transfer still
  // refers to "kept". The files are changed while the journal stays open, which works because the
  // expiry reads folder records from the directory.
  for (const auto &key : {kept_key, dropped_key}) {
    auto record = stored_folder(key);
    record["touched"] = 1000;
    write_file(state / (key + ".json"), record.dump());
  }
  // Two records whose age cannot be told, one without a "touched" and one that is not even an
  // object. They are kept, since expiry needs a time to judge by.
  write_file(state / (untimed_key + ".json"), json {{"owner", owner_a}, {"group", "untimed"}}.dump());
  write_file(state / (broken_key + ".json"), "[1, 2]");
  expire_journal(journal, 1000 + week);
  EXPECT_TRUE(fs::exists(state / (kept_key + ".json")));
  EXPECT_FALSE(fs::exists(state / (dropped_key + ".json")));
  EXPECT_TRUE(fs::exists(state / (untimed_key + ".json")));
  EXPECT_TRUE(fs::exists(state / (broken_key + ".json")));
  EXPECT_TRUE(fs::exists(root / "Photos (1)" / std::string(folder_id_name)));  // the folder itself stays
  EXPECT_EQ(run("status", kept).status, 200);
}

// The sweep may run on a root that was never used for transfers, and it must leave no trace there.
// Where a journal exists, it opens it by itself: rewrite has closed it before the second call.
TEST_F(Commands, TheSweepCreatesNoJournalWhereNoneExists) {
  sweep_journal(journal, root);
  EXPECT_FALSE(fs::exists(state));
  const auto id = started("a.txt", "abc");
  rewrite(id, [](json &r) { r["touched"] = 1000; });
  sweep_journal(journal, root);
  EXPECT_FALSE(fs::exists(record_path(id)));
  // An unreadable format file makes the opening fail. The sweep raises nothing, so the journal
  // found closed afterwards is how the failure shows.
  write_file(state / "format.json", "foreign");
  journal.reset();
  sweep_journal(journal, root);
  EXPECT_FALSE(journal.is_open());
}

// ---- a stop of the host at every durable step ----------------------------------

class Crash : public Commands {
public:
  // Runs the command in a copy of this process that is killed at its
  // `step`-th fsync; true when the command finished before that.
  bool finished_before_kill(int step, const std::string &command, const std::string &id, std::uint64_t offset = 0,
                            const std::string &body = "") {
    // Closed before the process is copied, so the child opens the journal for itself and the
    // parent later reads what the child left on disk, not what it had in memory.
    journal.reset();
    const auto outcome = testing::run_in_child([&] {
      fault_calls_t faults;
      int seen = 0;
      // The condition serves as a counter and never matches, so no fsync fails with EIO. Counting
      // starts at 0: step 0 kills at the first fsync, step 3 at the fourth. SIGKILL runs no
      // destructors, so nothing is tidied up on the way out.
      faults.fail({call_e::fsync, EIO, [&](const testing::call_t &) {
                     if (seen++ == step) {
                       ::kill(::getpid(), SIGKILL);
                     }
                     return false;
                   }});
      reply r;
      dispatch_command(r, journal, owner_a, command, id, offset, body, root, 0);
      return std::string("finished");
    });
    return outcome == "finished";
  }
};

TEST_F(Crash, EveryStepOfACompleteEndsPublished) {
  for (const std::string policy : {"keep-both", "replace"}) {
    // No number of steps is written down. The loop rebuilds the root, kills one fsync later each
    // time, and ends when the command finishes before reaching that step, so steps added to
    // complete are covered without a change here.
    for (int step = 0;; ++step) {
      journal.reset();
      fs::remove_all(root);
      fs::create_directories(root);
      write_file(root / "a.txt", "previous");
      json extra = json::object();
      if (policy == "replace") {
        extra = {{"conflict", "replace"},
                 {"expected", plan({{"name", "a.txt"}, {"conflict", "replace"}}).body["expected"]}};
      }
      const auto id = started("a.txt", "received", extra);
      if (finished_before_kill(step, "complete", id)) {
        break;
      }
      auto r = run("status", id);
      ASSERT_EQ(r.status, 200) << policy << step << r.body.dump();
      // If the stop came before the intent was saved, the transfer is still uploading and the
      // client has to ask for complete again. After that point the status command alone finishes
      // the publication.
      if (r.body["state"] == "uploading") {
        r = run("complete", id);
      }
      EXPECT_EQ(r.body["state"], "complete") << policy << step;
      const auto saved = r.body["saved_as"].get<std::string>();
      // Keep-both must end at the first free number wherever the stop was. Choosing a new name
      // after the link had been made would publish the file twice, and the second copy would be "a
      // (2).txt".
      EXPECT_EQ(saved, policy == "replace" ? "a.txt" : "a (1).txt") << step;
      EXPECT_EQ(read_file(root / saved), "received") << policy << step;
      if (policy == "replace") {
        EXPECT_EQ(read_file(state / (id + ".swap")), "previous") << step;
      } else {
        EXPECT_EQ(read_file(root / "a.txt"), "previous") << step;
        EXPECT_FALSE(fs::exists(root / "a (2).txt")) << step;
      }
      EXPECT_FALSE(fs::exists(state / (id + ".part"))) << policy << step;
    }
  }
}

TEST_F(Crash, AFolderIsReservedOnceWhereverTheCreateStopped) {
  auto body = folder_entry("g", "keep-both", "sub/b.txt");
  body.update({{"request_id", "folder-file"}, {"name", "b.txt"}, {"bytes", 1}, {"sha256", sha256_bytes("b")}});
  for (int step = 0;; ++step) {
    journal.reset();
    fs::remove_all(root);
    fs::create_directories(root / "Photos");
    if (finished_before_kill(step, "create", "create", 0, body.dump())) {
      break;
    }
    // Repeats the same request, as a client without a reply would. It finds the record if the stop
    // came late, or creates the transfer now; a folder already made must be taken up again in both
    // cases.
    const auto created = run("create", "create", 0, body.dump());
    ASSERT_EQ(created.status, 200) << step << created.body.dump();
    const auto id = created.body["id"].get<std::string>();
    ASSERT_EQ(run("chunk", id, 0, "b").status, 200);
    EXPECT_EQ(run("complete", id).body["dir"], (root / "Photos (1)" / "sub").string()) << step;
    // The full listing would reveal a second folder such as "Photos (2)", or a temporary directory
    // left by the stopped attempt.
    EXPECT_EQ(testing::names_in(root),
              (std::set<std::string> {"Photos", "Photos (1)", std::string(journal_dir_name)}))
      << step;
    EXPECT_EQ(read_file(root / "Photos (1)" / "sub" / "b.txt"), "b");
  }
}

TEST_F(Crash, AChunkResumesFromTheStoredOffset) {
  for (int step = 0;; ++step) {
    journal.reset();
    fs::remove_all(root);
    fs::create_directories(root);
    const auto id = started("a.txt", "", {{"bytes", 8}, {"sha256", sha256_bytes("01234567")}});
    ASSERT_EQ(run("chunk", id, 0, "0123").status, 200);
    if (finished_before_kill(step, "chunk", id, 4, "4567")) {
      break;
    }
    // The stop leaves one of two offsets: 4 if the new record was not yet saved, 8 if it was. With
    // 4 the chunk is sent again over whatever had reached the file, and complete then checks the
    // digest of the whole content.
    const auto offset = run("status", id).body["offset"].get<std::uint64_t>();
    if (offset == 4) {
      ASSERT_EQ(run("chunk", id, 4, "4567").status, 200);
    }
    EXPECT_EQ(run("complete", id).body["state"], "complete") << step;
    EXPECT_EQ(read_file(root / "a.txt"), "01234567") << step;
  }
}

} // namespace
} // namespace file_transfer
