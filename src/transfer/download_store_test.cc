/*
 * Exercises the download store on real files in a temporary directory. Most tests open the store
 * once to create its state directory, close it, plant files there by hand and open it again to see
 * what is loaded, refused or removed. The rest save or expire records through the open store,
 * check a second process against the lock, or inject a failing system call. Since an open store
 * ignores further opens, a test must reset it before planted files can have an effect.
 */
#include "src/transfer/download_store.h"

#include "src/transfer/testing/fault_calls.h"
#include "src/transfer/testing/scratch.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::call_e;
using testing::fault_calls_t;
using testing::names_in;
using testing::thrown;

const std::string id_a = "0123456789abcdef0123456789abcdef";
const std::string id_b = "fedcba9876543210fedcba9876543210";

// Builds a record that passes the checks on load: for id_a the request ID becomes "r-0123". Tests
// then spoil one field at a time.
nlohmann::json record(const std::string &id, std::int64_t touched, const char *state = "ready") {
  return {{"id", id},          {"owner", "o"},  {"request_id", "r-" + id.substr(0, 4)},
          {"path", "f"},       {"name", "f"},   {"version", "v"},
          {"bytes", 3},        {"state", state}, {"touched", touched},
          {"root", "/x:1:2"}};
}

class DownloadStore : public ::testing::Test {
public:
  // Creates just the download root. The state directory and its parent are left for the first open
  // to make.
  DownloadStore() { fs::create_directories(root); }
  ~DownloadStore() override { store.reset(); }

  void open() { open_download_store(store, root, state); }
  std::string open_error() {
    auto message = thrown([&] { open(); });
    // A failed open can leave the state handle set, and the next open would then return without
    // reading the disk.
    store.reset();
    return message;
  }
  // Writes past the store, so it works while the store is closed, but the state directory must
  // already exist.
  void put(const std::string &name, const std::string &content) { testing::write_file(state / name, content); }
  void put_record(const nlohmann::json &r) { put(r.at("id").get<std::string>() + ".json", r.dump()); }

  // Declared before root and state, which are built from it, and destroyed after the store has
  // closed its handles.
  vt::test::temp_dir_t tmp;
  const fs::path root = tmp / "root";
  const fs::path state = tmp / "config" / ".quellaris-download-state";
  download_store store;
};

TEST_F(DownloadStore, FirstOpenMakesAPrivateMarkedDirectory) {
  download_store other;
  // The missing root is resolved before the state path is touched, so the failure leaves no open
  // handle.
  EXPECT_NE(thrown([&] { open_download_store(other, tmp / "missing", state); }), "");
  EXPECT_FALSE(other.is_open());
  open();
  EXPECT_TRUE(store.is_open());
  EXPECT_EQ(testing::mode_of(state), 0700u);
  EXPECT_EQ(testing::read_file(state / "format"), "quellaris-downloads-1");
  EXPECT_EQ(names_in(state), (std::set<std::string>{"format", "store.lock"}));
  store.reset();
  // Widens the mode to 0777 to show that each real open narrows it again, not just the one that
  // creates the directory.
  fs::permissions(state, fs::perms::all);
  open();
  EXPECT_EQ(testing::mode_of(state), 0700u);
}

TEST_F(DownloadStore, AdoptsOnlyWhatItRecognises) {
  fs::create_directories(state);
  // These two names may exist without a marker: a first open that stopped early can leave them.
  put("store.lock", "");
  put("format.new", "partial");
  open();
  store.reset();

  fs::remove(state / "format");
  // With the marker gone, one unknown name is enough to refuse the directory.
  put("x", "");
  EXPECT_EQ(open_error(), "Unrecognized download store");
  fs::remove(state / "x");
  put("format", "quellaris-downloads-2");
  EXPECT_EQ(open_error(), "Unsupported download store");
}

TEST_F(DownloadStore, LoadsRecordsAndRefusesThoseItCannotTrust) {
  open();
  store.reset();
  // The load checks id, request_id, bytes and touched, so a record without "state" is still
  // accepted.
  auto no_state = record(id_b, 5);
  no_state.erase("state");
  put_record(record(id_a, 5, "preparing"));
  put_record(no_state);
  // Neither name has a stem of 32 lower-case hex digits, so the files are skipped before their
  // broken content is parsed.
  put("notes.json", "not json");
  put("0123456789ABCDEF0123456789ABCDEF.json", "not json");
  open();
  EXPECT_EQ(store.records.size(), 2u);
  EXPECT_EQ(store.records.at(id_a).at("state"), "preparing");
  store.reset();

  struct row_t {
    const char *what;
    std::function<void(nlohmann::json &)> change;
    std::string message;
  };
  // The numeric rows sit just outside the accepted ranges, which are 0 to 2^62 - 1 for touched and
  // 0 to 2^53 - 1 for bytes.
  const std::vector<row_t> rows = {
    {"touched -1", [](auto &r) { r["touched"] = -1; }, "Invalid download record"},
    {"touched 2^62", [](auto &r) { r["touched"] = std::int64_t {1} << 62; }, "Invalid download record"},
    {"bytes 2^53", [](auto &r) { r["bytes"] = std::uint64_t {1} << 53; }, "Invalid download record"},
    {"bytes negative", [](auto &r) { r["bytes"] = -1; }, "Invalid download record"},
    {"bytes text", [](auto &r) { r["bytes"] = "3"; }, "Invalid download record"},
    {"another id", [](auto &r) { r["id"] = id_b; }, "Invalid download record"},
    {"empty request id", [](auto &r) { r["request_id"] = ""; }, "Invalid download record"},
    {"request id of 65", [](auto &r) { r["request_id"] = std::string(65, 'a'); }, "Invalid download record"},
    {"request id with _", [](auto &r) { r["request_id"] = "a_b"; }, "Invalid download record"},
  };
  // Leaves the spoiled record as the one candidate for loading in each row.
  fs::remove(state / (id_b + ".json"));
  for (const auto &row : rows) {
    auto r = record(id_a, 5);
    row.change(r);
    put_record(r);
    EXPECT_EQ(open_error(), row.message) << row.what;
    EXPECT_TRUE(store.records.empty()) << row.what;
  }
  auto r = record(id_a, 5);
  // A missing field raises the JSON library's own error from at(), not the store's message.
  r.erase("touched");
  put_record(r);
  EXPECT_NE(open_error().find("key 'touched' not found"), std::string::npos);
  put(id_a + ".json", "{");
  EXPECT_NE(open_error().find("parse error"), std::string::npos);
}

TEST_F(DownloadStore, RemovesDataWithoutARecordOnOpen) {
  open();
  put_record(record(id_a, 5));
  put(id_a + ".data", "abc");
  put(id_b + ".data", "orphan");
  put(id_b + ".json.new", "{}");
  // Ends in ".data" but has no hex ID as its stem, so the orphan sweep must leave it alone.
  put("keep.data", "not ours");
  store.reset();
  open();
  EXPECT_EQ(names_in(state), (std::set<std::string>{"format", "store.lock", id_a + ".json", id_a + ".data",
                                                     "keep.data"}));
}

TEST_F(DownloadStore, ASecondHostIsKeptOutUntilTheFirstResets) {
  open();
  // The child opens the lock file anew, so its flock conflicts with the parent's even though it
  // was started from the same process.
  const auto second = [&] {
    return testing::run_in_child([&] {
      download_store other;
      open_download_store(other, root, state);
      return std::string("opened");
    });
  };
  EXPECT_EQ(second(), "Another Host owns the download store");
  store.reset();
  EXPECT_EQ(second(), "opened");
}

TEST_F(DownloadStore, ExpiresOldRecordsWithTheirDataWhateverTheirState) {
  open();
  const auto now = now_seconds();
  const std::string ids[] = {"00000000000000000000000000000001", "00000000000000000000000000000002",
                             "00000000000000000000000000000003", "00000000000000000000000000000004"};
  // The first two records are ten seconds past the limit of 604,800. The third is an hour old, and
  // the fourth lies in the future, so its age is negative and it stays.
  store.records[ids[0]] = record(ids[0], now - 604800 - 10, "preparing");
  store.records[ids[1]] = record(ids[1], now - 604800 - 10, "released");
  store.records[ids[2]] = record(ids[2], now - 3600);
  store.records[ids[3]] = record(ids[3], now + 1000000);
  for (const auto &id : ids) {
    save_download_record(store, store.records[id]);
    put(id + ".data", "abc");
  }
  expire_download_records(store);
  EXPECT_EQ(store.records.size(), 2u);
  EXPECT_EQ(names_in(state), (std::set<std::string>{"format", "store.lock", ids[2] + ".json", ids[2] + ".data",
                                                     ids[3] + ".json", ids[3] + ".data"}));

  // A failing removal ends the pass; what was removed stays removed.
  store.records[ids[2]]["touched"] = 0;
  // The map is walked in ID order, so the third record is fully removed before the injected
  // failure hits the fourth.
  store.records[ids[3]]["touched"] = 0;
  fault_calls_t faults;
  faults.fail({call_e::unlinkat, EACCES, testing::named(ids[3] + ".json")});
  EXPECT_EQ(thrown([&] { expire_download_records(store); }), "Cannot remove transfer state");
  EXPECT_FALSE(fs::exists(state / (ids[2] + ".data")));
  // The data survives because the record file is removed first, and that removal failed.
  EXPECT_TRUE(fs::exists(state / (ids[3] + ".data")));
}

TEST_F(DownloadStore, SavedRecordsAreCompactAndNeedAnId) {
  open();
  auto r = record(id_a, 7);
  save_download_record(store, r);
  EXPECT_EQ(testing::read_file(state / (id_a + ".json")), r.dump());
  r.erase("id");
  EXPECT_NE(thrown([&] { save_download_record(store, r); }).find("key 'id' not found"), std::string::npos);
}

// A full store whose directory holds far more names than one client-visible
// folder may: every record with its data and an interrupted commit.
TEST_F(DownloadStore, AFullStoreStillOpensAndExpires) {
  open();
  store.reset();
  for (std::size_t i = 0; i < download_record_limit; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i);
    put_record(record(id, i % 2 ? 0 : now_seconds(), "ready"));
    put(std::string(id) + ".data", "abc");
    // Multiples of 4 are even, so these 4,096 leftovers belong to records that stay. An open keeps
    // them because their records exist.
    if (i % 4 == 0) {
      put(std::string(id) + ".json.new", "{}");
    }
  }
  open();
  EXPECT_EQ(store.records.size(), download_record_limit);
  expire_download_records(store);
  EXPECT_EQ(store.records.size(), download_record_limit / 2);
  store.reset();
  open();
  EXPECT_EQ(store.records.size(), download_record_limit / 2);
  // 8,192 records with their data make 16,384 names. The 4,096 leftovers, the marker and the lock
  // bring it to 20,482.
  EXPECT_EQ(names_in(state).size(), download_record_limit / 2 * 2 + download_record_limit / 4 + 2);

  char extra[33];
  std::snprintf(extra, sizeof extra, "%032zx", download_record_limit);
  store.reset();
  // Puts back the 8,192 expired odd records, which fills the store to its limit of 16,384. The
  // extra one is then the 16,385th.
  for (std::size_t i = 1; i < download_record_limit; i += 2) {
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i);
    put_record(record(id, 0));
  }
  put_record(record(extra, 0));
  EXPECT_EQ(open_error(), "Download store exceeds limit");
}

} // namespace
} // namespace file_transfer
