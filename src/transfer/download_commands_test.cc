/*
 * Runs the download commands end to end against real folders in a temporary directory and compares
 * status and JSON body. A typical test follows a client: browse yields an entry, its version goes
 * into a download request, and the returned id serves read and release. A fixture keeps one store
 * between commands, so later calls see what earlier ones left; after a reset the next command
 * loads the records from disk. Failures are provoked by objects that stand in for the system
 * calls. The later fixtures mount a disk of their own, so that free space and file counts are
 * under the test's control.
 */
#include "src/transfer/download_commands.h"

#include "src/transfer/system_calls.h"
#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/mounts.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::fault_calls_t;
using testing::names_in;

const std::string owner = std::string(64, 'a');
// A second client, used to show that knowing a snapshot id is not enough to read or release it.
const std::string other_owner = std::string(64, 'b');

// Appends to the source once, the first time the copy reads from it.
class growing_source_t : public system_calls {
public:
  // Installing returns the object that was active before. It is kept to pass reads on and is put
  // back by the destructor, so scopes with such objects must nest.
  explicit growing_source_t(fs::path source) : source_(std::move(source)) {
    replaced_ = install_system_calls_for_test(this);
  }
  ~growing_source_t() override { install_system_calls_for_test(replaced_); }

  ssize_t read(int fd, void *buffer, std::size_t count) override {
    // The count picks out the copy's 64 KiB reads from other reads. If the copy's buffer size
    // changed, the source would never grow and the test using this class would fail.
    if (!grown_ && count == 65536 && fs::exists(source_) && is_source(fd)) {
      grown_ = true;
      std::ofstream(source_, std::ios::app) << "more";
    }
    // The append comes before the read is passed on, so the file is already longer when the copy
    // gets its first bytes.
    return replaced_->read(fd, buffer, count);
  }

private:
  // A read carries only a descriptor, so the file is recognised by inode and device together; an
  // inode number is unique only within one device.
  bool is_source(int fd) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(source_.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  }
  fs::path source_;
  system_calls *replaced_ = nullptr;
  bool grown_ = false;
};

class DownloadCommands : public ::testing::Test {
public:
  DownloadCommands() { fs::create_directories(root); }

  reply run(const std::string &name, const std::string &subject = {}, std::uint64_t offset = 0,
            const std::string &body = {}, const std::string &who = owner) {
    // The fields are filled by position, so this line depends on the order of members in
    // download_command. The limit is taken at the time of the call, which lets a test change it
    // between commands.
    download_command c {who, name, subject, offset, body, root, state, limit};
    reply out;
    handle_download(out, store, c);
    return out;
  }

  // Gets the listed form of a file by browsing its parent: "t/u/f" browses "t/u", and a name
  // without a slash browses the root. Only the first page is searched, so a file past the first
  // 256 entries is not found. The null value returned then makes request() throw.
  nlohmann::json entry(const std::string &path) {
    const auto slash = path.rfind('/');
    const auto listed = run("browse", slash == std::string::npos ? "" : path.substr(0, slash));
    for (const auto &e : listed.body.at("entries")) {
      if (e.at("path") == path) {
        return e;
      }
    }
    ADD_FAILURE() << "not listed: " << path;
    return {};
  }

  // The session_id key is left out, not sent empty, when no session is given.
  static std::string request(const std::string &request_id, const nlohmann::json &e, const std::string &session = {}) {
    nlohmann::json r = {{"request_id", request_id}, {"path", e.at("path")}, {"version", e.at("version")}};
    if (!session.empty()) {
      r["session_id"] = session;
    }
    return r.dump();
  }

  // Lists the file again right before asking, so the version is current. A test that needs a stale
  // version calls entry() early and sends the request itself. The listing is made as the default
  // owner, whoever downloads.
  reply download(const std::string &request_id, const std::string &path, const std::string &who = owner) {
    return run("download", {}, 0, request(request_id, entry(path)), who);
  }

  void file(const std::string &path, const std::string &content) { testing::write_file(root / path, content); }

  // Keeps access and modification time, in the order utimensat expects, down to the nanosecond. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void remember_time(const fs::path &p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    times_[0] = st.st_atim;
    times_[1] = st.st_mtim;
  }
  void restore_time(const fs::path &p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times_, 0), 0); }
  timespec times_[2] {};

  static reply error(int status, const std::string &message) { return error_reply(status, message); }

  // Declared before the paths built from it and before the store, so it is constructed first and
  // destroyed last, once the store is gone.
  vt::test::temp_dir_t tmp;
  const fs::path root = tmp / "root";
  const fs::path state = tmp / "config" / ".quellaris-download-state";
  std::uint64_t limit = 0;
  download_store store;
};

// Evaluates both arguments once, which matters because run() changes the store. As a macro it
// reports failures at the line of the test. An expected value with commas inside braces needs its
// own parentheses, as in the first use below.
#define EXPECT_REPLY(actual, expected)                \
  do {                                                \
    const auto a_ = (actual);                         \
    const auto e_ = (expected);                       \
    EXPECT_EQ(a_.status, e_.status) << a_.body.dump(); \
    EXPECT_EQ(a_.body, e_.body);                      \
  } while (0)

TEST_F(DownloadCommands, BrowsePagesAndCursor) {
  EXPECT_REPLY(run("browse"), (reply {200, {{"status", true}, {"path", ""}, {"entries", nlohmann::json::array()},
                                            {"next", nullptr}, {"omitted", 0}}}));
  fs::create_directory(root / "big");
  for (int i = 0; i < 300; ++i) {
    char name[8];
    // Three digits make the names sort as numbers, so entry number i of the listing is also named
    // i.
    std::snprintf(name, sizeof name, "%03d", i);
    file(std::string("big/") + name, "");
  }
  // The private file is counted in "omitted" but takes no place in the pages: 300 entries split
  // into 256 and 44.
  file("big/.upload-1", "");
  const auto first = run("browse", "big");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.at("entries").size(), 256u);
  EXPECT_EQ(first.body.at("next"), 256);
  EXPECT_EQ(first.body.at("omitted"), 1);
  EXPECT_EQ(first.body.at("path"), "big");
  EXPECT_EQ(first.body.at("entries")[0].at("path"), "big/000");
  const auto second = run("browse", "big", 256);
  EXPECT_EQ(second.body.at("entries").size(), 44u);
  EXPECT_EQ(second.body.at("entries")[0].at("name"), "256");
  EXPECT_TRUE(second.body.at("next").is_null());
  // A cursor equal to the number of entries is a valid end and gives an empty page; 301 lies past
  // it and is refused.
  const auto end = run("browse", "big", 300);
  EXPECT_TRUE(end.body.at("entries").empty());
  EXPECT_TRUE(end.body.at("next").is_null());
  EXPECT_REPLY(run("browse", "big", 301), error(400, "Invalid directory cursor"));
}

TEST_F(DownloadCommands, ManifestAndItsLimit) {
  fs::create_directories(root / "t" / "u");
  file("t/u/f", "1");
  const auto m = run("manifest", "t");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.body.size(), 4u);
  // The entries are t/u and t/u/f: the folder asked for is not listed, and a folder comes before
  // its content.
  EXPECT_EQ(m.body.at("entries").size(), 2u);
  EXPECT_EQ(m.body.at("entries")[1].at("path"), "t/u/f");
  // 4,096 entries of long names pass the entry limit but not the text limit.
  fs::create_directory(root / "wide");
  // A path is "wide/" and 234 characters, 239 bytes. 4,096 of them make 978,944 bytes, which
  // leaves 17 bytes an entry below the limit of 1,048,576; the JSON around the paths needs more.
  for (int i = 0; i < 4096; ++i) {
    char name[300];
    std::snprintf(name, sizeof name, "%04d%s", i, std::string(230, 'x').c_str());
    file(std::string("wide/") + name, "");
  }
  EXPECT_REPLY(run("manifest", "wide"), error(413, "Folder manifest exceeds limit"));
}

TEST_F(DownloadCommands, DownloadReadAndRelease) {
  std::string content(1000000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // The pattern runs through the 256 byte values, zero and those above 127 included, and differs
    // between neighbours, so a read that is off by one byte shows.
    content[i] = static_cast<char>(i * 7);
  }
  file("data.bin", content);
  const auto made = download("req-1", "data.bin");
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const auto id = made.body.at("id").get<std::string>();
  EXPECT_EQ(made.body.at("state"), "ready");
  EXPECT_EQ(made.body.at("bytes"), 1000000);
  EXPECT_EQ(made.body.at("sha256"), sha256_bytes(content));
  EXPECT_EQ(made.body.at("chunk_bytes"), 262144);
  EXPECT_EQ(testing::read_file(state / (id + ".data")), content);

  struct row_t {
    std::uint64_t offset;
    std::string count;
    std::size_t length;
  };
  // An empty count asks for a full chunk, and a read is cut at the end of the file: from 999999
  // one byte is left. Offset 1000000, the size itself, succeeds with no data, while 1000001 is
  // refused further down.
  for (const auto &row : std::vector<row_t> {{0, "", 262144}, {999999, "", 1}, {1000000, "", 0}, {5, "1", 1},
                                             {10, "262144", 262144}}) {
    const auto r = run("read", id, row.offset, row.count);
    ASSERT_EQ(r.status, 200) << row.offset;
    const auto bytes = content.substr(row.offset, row.length);
    EXPECT_EQ(r.body.at("offset"), row.offset);
    EXPECT_EQ(r.body.at("chunk_sha256"), sha256_bytes(bytes));
    std::string decoded(r.body.at("data").get<std::string>().size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                                  reinterpret_cast<const unsigned char *>(r.body.at("data").get<std::string>().data()),
                                  static_cast<int>(decoded.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. For
    // 262144 bytes it returns 262146; the remainder by three is 1, so two bytes are cut.
    decoded.resize(static_cast<std::size_t>(n) - (bytes.size() % 3 == 1 ? 2 : bytes.size() % 3 == 2 ? 1 : 0));
    EXPECT_EQ(decoded, bytes) << row.offset;
  }
  EXPECT_EQ(run("read", id, 1000000).body.at("chunk_sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_REPLY(run("read", id, 1000001), error(400, "Invalid download offset"));
  EXPECT_REPLY(run("read", id, 0, "262145"), error(400, "Invalid download chunk size"));
  EXPECT_REPLY(run("read", id, 0, "0"), error(400, "Invalid download chunk size"));
  // Another owner gets the same 404 as for an unknown id, so the reply does not reveal that the
  // snapshot exists.
  EXPECT_REPLY(run("read", id, 0, {}, other_owner), error(404, "Download snapshot expired or unavailable"));
  EXPECT_REPLY(run("release", id, 0, {}, other_owner), error(404, "Download snapshot expired or unavailable"));

  // The same request again: the same snapshot, not copied again.
  const auto again = download("req-1", "data.bin");
  EXPECT_EQ(again.body.at("id"), id);
  // The longer content gives the file a new version. A request identifier stays bound to what it
  // first asked for, so reusing it for the new version is refused.
  file("data.bin", content + "x");
  EXPECT_REPLY(download("req-1", "data.bin"), error(409, "Download request changed"));

  // Release deletes the data but keeps the record. That is why a second release succeeds and a
  // read answers 409 instead of the 404 for an unknown id.
  const auto released = run("release", id);
  EXPECT_EQ(released.body.at("state"), "released");
  EXPECT_FALSE(fs::exists(state / (id + ".data")));
  EXPECT_EQ(run("release", id).status, 200);
  EXPECT_REPLY(run("read", id), error(409, "Download snapshot is not available"));
}

TEST_F(DownloadCommands, SnapshotSurvivesAReopenAndExpires) {
  file("f", "hello");
  const auto made = download("r", "f");
  const auto id = made.body.at("id").get<std::string>();
  store.reset();  // as a restart does
  EXPECT_EQ(run("read", id).body.at("data"), "aGVsbG8=");
  {
    // The commands hold this mutex while they run, so the block must end before the next run().
    // The new time must also be saved, since the reset drops the records in memory.
    std::lock_guard lock(store.mutex);
    // Exactly 604,800 seconds, seven days, is already old enough to expire.
    store.records.at(id)["touched"] = now_seconds() - 604800;
    save_download_record(store, store.records.at(id));
  }
  store.reset();
  EXPECT_REPLY(run("read", id), error(404, "Download snapshot expired or unavailable"));
  EXPECT_EQ(names_in(state), (std::set<std::string>{"format", "store.lock"}));
  // A request that names the expired snapshot as its session is told to refresh. The same request
  // without a session starts afresh, although its identifier was used before.
  EXPECT_REPLY(run("download", {}, 0, request("r", entry("f"), id)),
               error(404, "Download snapshot expired; refresh selection"));
  EXPECT_EQ(run("download", {}, 0, request("r", entry("f"))).status, 200);
}

TEST_F(DownloadCommands, ASourceChangedAfterListingOrDuringTheCopy) {
  file("f", "one");
  const auto listed = entry("f");
  // The new text has the same length as the old one, so the size alone could not reveal the
  // change.
  file("f", "two");
  EXPECT_REPLY(run("download", {}, 0, request("r", listed)),
               error(409, "Source changed since selection; refresh the browser"));
  EXPECT_TRUE(store.records.empty());

  // Longer than one 64 KiB read, so the copy needs more than one. The growth makes the file
  // 100,004 bytes against the 100,000 listed.
  file("g", std::string(100000, 'g'));
  const auto g = entry("g");
  remember_time(root / "g");
  {
    growing_source_t grows(root / "g");
    EXPECT_REPLY(run("download", {}, 0, request("q", g)),
                 error(409, "Download unavailable: Source grew while snapshotting"));
  }
  // A raised error closes the store, but the record written before the copy stays on disk as
  // "preparing" and still claims the identifier "q".
  EXPECT_FALSE(store.is_open());
  // A fresh listing's version is another request for the same identifier.
  EXPECT_REPLY(run("download", {}, 0, request("q", entry("g"))), error(409, "Download request changed"));
  // Loads the records again if the store is closed, so that they can be looked at directly.
  run("browse");
  ASSERT_EQ(store.records.size(), 1u);
  const auto preparing = store.records.begin()->first;
  EXPECT_EQ(store.records.begin()->second.at("state"), "preparing");
  // Put back as listed (size and time stamp): the same request copies again.
  fs::resize_file(root / "g", 100000);
  // This must follow the resize, which sets a new modification time itself.
  restore_time(root / "g");
  const auto made = run("download", {}, 0, request("q", g));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body.at("id"), preparing);
  EXPECT_EQ(made.body.at("state"), "ready");
  EXPECT_EQ(testing::read_file(state / (preparing + ".data")), std::string(100000, 'g'));
}

TEST_F(DownloadCommands, APreparingSnapshotIsMadeAgainByTheSameRequest) {
  file("g", std::string(100000, 'g'));
  const auto g = entry("g");
  fault_calls_t faults;
  // The write that fails is the first one after the record's. The request thus leaves a record on
  // disk without a finished copy.
  faults.fail({call_e::write, ENOSPC, testing::on_regular_file(), 1, 1});  // the record's write passes
  EXPECT_REPLY(run("download", {}, 0, request("q", g)),
               error(409, "Download unavailable: Cannot write transfer file"));
  store.reset();
  run("browse");
  ASSERT_EQ(store.records.size(), 1u);
  EXPECT_EQ(store.records.begin()->second.at("state"), "preparing");
  // The fault object is still installed here; the copy succeeds because its single failure has
  // been used up.
  const auto made = run("download", {}, 0, request("q", g));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body.at("state"), "ready");
  EXPECT_EQ(made.body.at("id"), store.records.begin()->first);
}

TEST_F(DownloadCommands, QuotaOfOneOwner) {
  file("f", "x");
  std::string first;
  // The request identifiers differ because a repeated one would return the existing snapshot and
  // not count towards the quota of 32.
  for (int i = 0; i < 32; ++i) {
    const auto r = download("r" + std::to_string(i), "f");
    ASSERT_EQ(r.status, 200) << i;
    first = i == 0 ? r.body.at("id").get<std::string>() : first;
  }
  EXPECT_REPLY(download("r32", "f"), error(429, "Download snapshot quota reached"));
  EXPECT_EQ(download("s0", "f", other_owner).status, 200);
  // A released snapshot no longer counts, so the request refused a moment ago now succeeds under
  // the same identifier.
  EXPECT_EQ(run("release", first).status, 200);
  EXPECT_EQ(download("r32", "f").status, 200);
}

TEST_F(DownloadCommands, SizeLimitsAndReservations) {
  file("big", std::string(3 * 1048576, 'b'));
  limit = 1048576;
  EXPECT_REPLY(download("a", "big"), error(413, "Source exceeds transfer size limit"));
  file("m", std::string(1048576, 'm'));
  // A file of exactly the limit is accepted. Four such copies fit and the fifth is refused,
  // although only 4 of the 32 snapshots are in use: the bytes held are bounded as well as the
  // number.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(download("m" + std::to_string(i), "m").status, 200) << i;
  }
  EXPECT_REPLY(download("m4", "m"), error(429, "Download snapshot quota reached"));
}

TEST_F(DownloadCommands, RootReplacedAtTheSamePath) {
  file("f", "x");
  const auto made = download("r", "f");
  const auto id = made.body.at("id").get<std::string>();
  store.reset();
  // Renaming keeps the old folder in existence, so the new root cannot be given the same inode
  // number. Path, file name and content are equal, and the snapshot must still be refused.
  fs::rename(root, tmp / "old-root");
  fs::create_directories(root);
  file("f", "x");
  EXPECT_REPLY(run("read", id), error(404, "Download root changed; refresh selection"));
  EXPECT_REPLY(run("download", {}, 0, request("r", entry("f"))), error(404, "Download root changed"));
}

TEST_F(DownloadCommands, BadInput) {
  file("f", "x");
  fs::create_directories(root / ".upload-x");
  const auto f = entry("f");
  // Starts from a valid request and overwrites the fields given. An argument of {} is a JSON null,
  // not an object, and update() would throw on it; it stands for no change.
  const auto body = [&](nlohmann::json change) {
    nlohmann::json r = {{"request_id", "r"}, {"path", "f"}, {"version", f.at("version")}};
    if (change.is_object()) {
      r.update(change);
    }
    return run("download", {}, 0, r.dump());
  };
  // Stores a snapshot under the identifier "r" first. Rows that keep "r" are judged against that
  // record, while those with "u" or "m" are new requests.
  const auto made = body({});
  ASSERT_EQ(made.status, 200);
  struct row_t {
    const char *what;
    reply actual;
    reply expected;
  };
  const std::string unavailable = "Download unavailable: ";
  // The commands run in the order written while this list is built, before the loop looks at a
  // reply.
  const std::vector<row_t> rows = {
    {"no owner", run("browse", "", 0, "", ""), error(403, "Downloads are not configured")},
    {"not json", run("download", {}, 0, "{"), error(409, unavailable)},
    {"no path", run("download", {}, 0, R"({"request_id":"r","version":"v"})"), error(409, unavailable)},
    {"path a number", body({{"path", 5}}), error(409, unavailable)},
    {"bad request id", body({{"request_id", "a b"}}), error(400, "Invalid request identity")},
    {"long request id", body({{"request_id", std::string(65, 'r')}}), error(400, "Invalid request identity")},
    {"upload folder", body({{"request_id", "u"}, {"path", ".upload-x/f"}}), error(403, "Private path denied")},
    {"state folder", body({{"request_id", "u"}, {"path", ".quellaris-download-state/f"}}),
     error(409, unavailable + "Unsafe or unsupported relative path")},
    {"escape", body({{"request_id", "u"}, {"path", "../f"}}),
     error(409, unavailable + "Unsafe or unsupported relative path")},
    {"other session", body({{"session_id", std::string(32, '0')}}), error(404, "Download snapshot identity changed")},
    {"other path", body({{"path", "g"}}), error(409, "Download request changed")},
    {"missing file", body({{"request_id", "m"}, {"path", "nothing"}}),
     error(409, unavailable + "Cannot safely open transfer file")},
    {"a folder", body({{"request_id", "m"}, {"path", ".upload-x"}}), error(403, "Private path denied")},
    {"browse missing", run("browse", "nothing"), error(409, unavailable + "Unsafe folder component")},
    {"browse private", run("browse", ".upload-x"), error(409, unavailable + "Private path denied")},
    {"unknown snapshot", run("read", std::string(32, '1')), error(404, "Download snapshot expired or unavailable")},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(row.actual.status, row.expected.status) << row.what << ": " << row.actual.body.dump();
    const auto message = row.actual.body.value("error", std::string());
    // Only the start is compared, because the text after the prefix can come from the JSON
    // library.
    EXPECT_TRUE(message.starts_with(row.expected.body.at("error").get<std::string>())) << row.what << ": " << message;
    EXPECT_FALSE(row.actual.body.value("status", true)) << row.what;
  }
  EXPECT_EQ(store.records.size(), 1u);  // every error reset the store; the next command reloaded it
  EXPECT_EQ(run("read", made.body.at("id")).status, 200);

  // A data file of another size, or shorter than the record says.
  const auto id = made.body.at("id").get<std::string>();
  testing::write_file(state / (id + ".data"), "xy");
  EXPECT_REPLY(run("read", id), error(500, "Download snapshot changed"));
}

TEST_F(DownloadCommands, StoreFailuresAnswer409AndReopen) {
  file("f", "x");
  fs::create_directories(state);
  // The store checks this file when it opens. Once the expected text is back, the next command
  // opens it without further help.
  testing::write_file(state / "format", "something else");
  EXPECT_REPLY(run("browse"), error(409, "Download unavailable: Unsupported download store"));
  testing::write_file(state / "format", "quellaris-downloads-1");
  EXPECT_EQ(run("browse").status, 200);
  {
    fault_calls_t faults;
    faults.fail({call_e::random, 0, {}, 0, 1, 0});
    EXPECT_REPLY(download("r", "f"), error(409, "Download unavailable: Cannot allocate snapshot"));
  }
  EXPECT_FALSE(store.is_open());
  {
    fault_calls_t faults;
    // The download passes with this fault in place; the checksum of the chunk being read is what
    // fails.
    faults.fail({call_e::digest, 0, {}, 0, 1, 0});
    const auto id = download("r", "f").body.at("id").get<std::string>();
    EXPECT_REPLY(run("read", id), error(409, "Download unavailable: Cannot hash snapshot"));
  }
  // A root that does not exist raises an error and gives 409, while an empty root counts as not
  // configured and gives 403.
  download_command missing_root {owner, "browse", "", 0, "", tmp / "none", state, 0};
  reply out;
  handle_download(out, store, missing_root);
  EXPECT_EQ(out.status, 409);
  missing_root.root.clear();
  handle_download(out, store, missing_root);
  EXPECT_REPLY(out, error(403, "Downloads are not configured"));
}

// ---- on a file system of the test's own ---------------------------------------------

class MountedDownloads : public ::testing::Test {
public:
  // The mount is made here and not in a constructor because options() is virtual: during
  // construction of this base the override in SmallDisk would not be called.
  void SetUp() override {
    VT_REQUIRE_PRIVATE_MOUNTS();
    ASSERT_EQ(mounts.mount(disk, options()), "");
    fs::create_directories(root);
    testing::write_file(root / "f", "snapshot");
  }
  virtual std::string options() const { return "size=256m,nr_inodes=100000"; }

  // The client comes second here, unlike in the run() of the other fixture, and the offset and
  // size limit are fixed at 0.
  reply run(const std::string &name, const std::string &who, const std::string &subject = {},
            const std::string &body = {}) {
    download_command c {who, name, subject, 0, body, root, state, 0};
    reply out;
    handle_download(out, store, c);
    return out;
  }
  std::string request(const std::string &request_id, const std::string &path = "f") {
    const auto entries = run("browse", owner).body.at("entries");
    for (const auto &e : entries) {
      if (e.at("path") == path) {
        return nlohmann::json {{"request_id", request_id}, {"path", path}, {"version", e.at("version")}}.dump();
      }
    }
    ADD_FAILURE() << path << " not listed";
    return {};
  }

  vt::test::temp_dir_t tmp;
  testing::tmpfs_mounts_t mounts;  // unmounted before tmp goes
  const fs::path disk = tmp / "disk";
  const fs::path root = disk / "root";
  const fs::path state = disk / "config" / ".quellaris-download-state";
  // Declared after the mounts, so it is destroyed before they are undone; files it still held open
  // could keep the disk busy.
  download_store store;
};

// More snapshots, with their data, than one directory listing of a folder may
// hold names: the store still opens after a restart and still expires them.
// Most snapshots are laid down as the store writes them; the last ones are
// made and released by clients.
TEST_F(MountedDownloads, MoreSnapshotsThanOneListingHoldsStillOpenAndExpire) {
  const auto body = request("r");
  // Two files a snapshot make 16,300 names, just below 16,384, so the snapshots made by clients
  // carry the folder past that number.
  const std::size_t seeded = 8150;
  fs::create_directories(state);
  for (std::size_t i = 0; i < seeded; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i);
    // Owners change after 32 records to stay within the quota: 0 to 31 belong to "seed-0". The 8
    // bytes are the length of "snapshot", and the current time keeps the records from expiring at
    // the first reopening.
    const nlohmann::json record = {{"id", id},          {"owner", "seed-" + std::to_string(i / 32)},
                                   {"request_id", "s"}, {"path", "f"},
                                   {"name", "f"},       {"version", "v"},
                                   {"bytes", 8},        {"state", "ready"},
                                   {"touched", now_seconds()}, {"root", "elsewhere"}};
    testing::write_file(state / (std::string(id) + ".json"), record.dump());
    testing::write_file(state / (std::string(id) + ".data"), "snapshot");
  }
  auto numbered = nlohmann::json::parse(body);
  std::vector<std::pair<std::string, std::string>> made;  // owner, id
  // Three clients fill their quotas, which gives 96 snapshots; the loop after this releases one in
  // four, 24 in total.
  for (const auto *who : {"one", "two", "three"}) {
    for (int i = 0; i < 32; ++i) {
      numbered["request_id"] = "r" + std::to_string(i);
      const auto reply = run("download", who, {}, numbered.dump());
      ASSERT_EQ(reply.status, 200) << who << " " << i << " " << reply.body.dump();
      made.emplace_back(who, reply.body.at("id"));
    }
  }
  for (std::size_t i = 0; i < made.size(); i += 4) {
    ASSERT_EQ(run("release", made[i].first, made[i].second).status, 200);
  }
  const auto names = names_in(state).size();
  // Two files a snapshot, less the data files of the released ones, plus "format" and
  // "store.lock": 16,300 + 192 - 24 + 2 = 16,470.
  EXPECT_EQ(names, 2 * seeded + 2 * made.size() - made.size() / 4 + 2);
  ASSERT_GT(names, 16384u);

  store.reset();  // as a restart does
  ASSERT_EQ(run("browse", owner).status, 200);
  EXPECT_EQ(store.records.size(), seeded + made.size());
  // Indexes 32 to 63 belong to "two", and 33 is not a multiple of four, so this snapshot was not
  // released.
  EXPECT_EQ(run("read", "two", made[33].second).status, 200);

  for (auto &[id, record] : store.records) {
    record["touched"] = now_seconds() - 604800;
    save_download_record(store, record);
  }
  store.reset();
  ASSERT_EQ(run("browse", owner).status, 200);
  EXPECT_TRUE(store.records.empty());
  EXPECT_EQ(names_in(state), (std::set<std::string>{"format", "store.lock"}));
}

class SmallDisk : public MountedDownloads {
public:
  std::string options() const override { return "size=1m"; }
};

TEST_F(SmallDisk, ASnapshotNeedsFreeSpaceAndFitsTheDisk) {
  // The source shares the disk: one copy fits beside it, a second does not.
  testing::write_file(root / "half", std::string(400 * 1024, 'h'));
  EXPECT_EQ(run("download", owner, {}, request("h1", "half")).status, 200);
  EXPECT_REPLY(run("download", owner, {}, request("h2", "half")), error_reply(507, "Insufficient snapshot space"));
  // The refused request left no record behind.
  EXPECT_EQ(store.records.size(), 1u);
}

} // namespace
} // namespace file_transfer
