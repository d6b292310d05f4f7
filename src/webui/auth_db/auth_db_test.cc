/*
 * Exercises the users database against real SQLite files in temporary directories. Most tests
 * share a fixture whose database is open with its tables made, while those on closed handles, file
 * modes and start-up build their own. Where db_t offers no way to see a result, rows are counted
 * through a separate read-only connection. The last groups check the hashing functions, also from
 * several threads at once, and the start-up result for combinations of method and user.
 */
#include "src/webui/auth_db/auth_db.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

using auth_db::db_t;

// Low cost keeps the tests quick; the cost rule has its own test.
constexpr int fast_cost = 4;

// Each test gets a new directory and so an empty database.
class AuthDbTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(db_.open(path()));
    ASSERT_TRUE(db_.init_schema());
  }

  std::string path() const { return (dir_ / "users.db").string(); }

  // Counts rows through a connection of its own, bypassing db_t.
  int count(const std::string &sql) const {
    // Each db_t write commits by itself, so this second connection sees it at once. A query that
    // fails gives -1, which cannot be taken for a row count.
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return n;
  }

  // Declared before db_, so the connection closes before the directory is destroyed.
  vt::test::temp_dir_t dir_;
  db_t db_;
};

TEST(AuthDbClosed, EveryOperationFailsOnAClosedHandle) {
  vt::test::temp_dir_t dir;
  db_t db;
  // SQLite creates a missing file but not a missing directory, so this open fails and leaves the
  // handle closed for the calls below.
  EXPECT_FALSE(db.open((dir / "missing/users.db").string()));
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(db.init_schema());
  EXPECT_TRUE(db.list_usernames().empty());
  EXPECT_FALSE(db.add_user("u", "p", fast_cost));
  EXPECT_FALSE(db.delete_user("u"));
  EXPECT_FALSE(db.get_password_hash("u"));
  EXPECT_FALSE(db.find_user_id("u"));
  EXPECT_FALSE(db.touch_last_login("u"));
  EXPECT_FALSE(db.store_pairing_token("d", 1, "H", ""));
  EXPECT_FALSE(db.find_user_by_token("d", "H"));
}

TEST(AuthDbClosed, RefusesAFileThatIsNotSqliteAndLeavesItUntouched) {
  vt::test::temp_dir_t dir;
  // Longer than SQLite's 100-byte file header, so the file is refused for its content and not for
  // being too short.
  const std::string content = std::string(4096, 'x') + "\nnot a database\n";
  const auto file = dir.write("users.db", content);
  db_t db;
  EXPECT_FALSE(db.open(file.string()));
  EXPECT_FALSE(db.is_open());
  EXPECT_NE(db.last_error().find("not a database"), std::string::npos) << db.last_error();
  EXPECT_EQ(dir.read("users.db"), content);
  // A journal would mean that SQLite had begun a write.
  EXPECT_FALSE(std::filesystem::exists(dir / "users.db-journal"));
  // The start-up check would go on to create tables, so it too must stop at the failed open and
  // leave the bytes alone.
  EXPECT_EQ(auth_db::check_users_at_startup("both", file.string()), -1);
  EXPECT_EQ(dir.read("users.db"), content);
}

// The database holds password and token hashes: its owner's only, whether
// this open makes it or an older run left it readable by others.
TEST(AuthDbFile, TheDatabaseFileIsReadableByItsOwnerOnly) {
  vt::test::temp_dir_t dir;
  // The mask drops the file type and keeps the permission bits. A missing file gives 0, which
  // cannot pass for 0600.
  const auto mode = [](const std::filesystem::path &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Under this mask a file made in the ordinary way would be readable by others, so 0600 can only
  // come from open. The mask belongs to the whole process and is put back below.
  const mode_t old_umask = umask(022);
  {
    db_t db;
    ASSERT_TRUE(db.open((dir / "new.db").string()));
    ASSERT_TRUE(db.init_schema() && db.add_user("bob", "secret", fast_cost));
  }
  EXPECT_EQ(mode(dir / "new.db"), 0600u);

  // Loosens the mode of the existing file; the next open has to tighten it again and keep the
  // rows.
  ASSERT_EQ(chmod((dir / "new.db").c_str(), 0644), 0);
  {
    db_t db;
    ASSERT_TRUE(db.open((dir / "new.db").string()));
    EXPECT_EQ(db.list_usernames(), std::vector<std::string>{"bob"});
  }
  umask(old_umask);
  EXPECT_EQ(mode(dir / "new.db"), 0600u);
}

TEST_F(AuthDbTest, UsersAreAddedOnceAndListedCaseInsensitively) {
  EXPECT_TRUE(db_.add_user("bob", "secret", fast_cost));
  // A second "bob" fails on the UNIQUE rule even with another password, while "Alice" and "alice"
  // are two names.
  EXPECT_FALSE(db_.add_user("bob", "other", fast_cost));
  EXPECT_TRUE(db_.add_user("Alice", "pw", fast_cost));
  EXPECT_TRUE(db_.add_user("alice", "pw", fast_cost));
  EXPECT_FALSE(db_.add_user("", "pw", fast_cost));
  const auto names = db_.list_usernames();
  ASSERT_EQ(names.size(), 3u);
  // The two compare equal when case is ignored, so either may come first.
  EXPECT_TRUE((names[0] == "Alice" && names[1] == "alice") || (names[0] == "alice" && names[1] == "Alice"));
  EXPECT_EQ(names[2], "bob");
}

TEST_F(AuthDbTest, SchemaIsIdempotentAndKeepsRows) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  // A second connection on the same file, while the fixture's own is still open.
  db_t again;
  ASSERT_TRUE(again.open(path()));
  EXPECT_TRUE(again.init_schema());
  EXPECT_EQ(again.list_usernames(), std::vector<std::string>{"bob"});
}

TEST_F(AuthDbTest, StoredHashVerifiesOnlyTheRightPassword) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  const auto hash = db_.get_password_hash("bob");
  ASSERT_TRUE(hash);
  // The cost is written with two digits, so 4 appears as "04".
  EXPECT_EQ(hash->rfind("$2b$04$", 0), 0u);
  EXPECT_TRUE(auth_db::verify_password("secret", *hash));
  EXPECT_FALSE(auth_db::verify_password("Secret", *hash));
  EXPECT_FALSE(auth_db::verify_password("secret", ""));
  // A stored text that is not a proper hash is a plain mismatch, not an exception.
  EXPECT_FALSE(auth_db::verify_password("secret", "$1$damaged"));
  // The length is given because a literal alone would end at the NUL: 6 + 1 + 4 = 11 bytes.
  EXPECT_FALSE(auth_db::verify_password(std::string("secret\0junk", 11), *hash)) << "every byte counts";
  EXPECT_THROW(auth_db::hash_password(std::string("a\0b", 3), fast_cost), std::runtime_error);
}

TEST_F(AuthDbTest, LookupsAreByExactName) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  EXPECT_TRUE(db_.find_user_id("bob"));
  EXPECT_FALSE(db_.find_user_id("BOB"));
  EXPECT_FALSE(db_.get_password_hash("BOB"));
  EXPECT_FALSE(db_.find_user_id("carol"));
  EXPECT_FALSE(db_.get_password_hash("carol"));
  // Input is bound, never part of the SQL.
  EXPECT_FALSE(db_.find_user_id("x' OR '1'='1"));
  // True because the statement ran, though no user has that name. The count below shows that bob
  // is still there; spliced into the SQL, the text would have matched every user.
  EXPECT_TRUE(db_.delete_user("x' OR '1'='1"));
  EXPECT_EQ(db_.list_usernames().size(), 1u);
}

TEST_F(AuthDbTest, TouchLastLoginSetsTheTime) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE last_login IS NULL"), 1);
  EXPECT_TRUE(db_.touch_last_login("bob"));
  // An unknown name updates no row and still gives true, so the count that follows stays at 1.
  EXPECT_TRUE(db_.touch_last_login("nobody"));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE last_login IS NOT NULL"), 1);
}

TEST_F(AuthDbTest, TokensAreReplacedPerDeviceAndUser) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  const int bob = *db_.find_user_id("bob");
  // The second token takes the place of the first under the same device and user, so one row
  // remains and "AAAA" is no longer found.
  EXPECT_TRUE(db_.store_pairing_token("dev", bob, "AAAA", ""));
  EXPECT_TRUE(db_.store_pairing_token("dev", bob, "BBBB", ""));
  EXPECT_EQ(count("SELECT count(*) FROM pairing_tokens"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pairing_tokens WHERE expires_at IS NULL"), 1);
  EXPECT_EQ(db_.find_user_by_token("dev", "BBBB"), bob);
  EXPECT_FALSE(db_.find_user_by_token("dev", "AAAA"));
  EXPECT_FALSE(db_.find_user_by_token("dev", "bbbb"));
  EXPECT_FALSE(db_.find_user_by_token("other", "BBBB"));
  // No user has this id, and the foreign key refuses the row; OR REPLACE does not get round that.
  EXPECT_FALSE(db_.store_pairing_token("dev", bob + 100, "CCCC", ""));
}

// An expiry as stored, and whether the token should still be found.
struct expiry_case_t {
  const char *expires_at;
  bool found;
};

class AuthDbExpiryTest : public AuthDbTest, public ::testing::WithParamInterface<expiry_case_t> {};

TEST_P(AuthDbExpiryTest, OnlyUnexpiredTokensAreFound) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  const int bob = *db_.find_user_id("bob");
  ASSERT_TRUE(db_.store_pairing_token("dev", bob, "AAAA", GetParam().expires_at));
  EXPECT_EQ(db_.find_user_by_token("dev", "AAAA").has_value(), GetParam().found);
}

// Test names may hold only letters, digits and underscores, so just the year is used: "never",
// "until_2000", "until_2999".
INSTANTIATE_TEST_SUITE_P(Expiry, AuthDbExpiryTest,
                         ::testing::Values(expiry_case_t{"", true}, expiry_case_t{"2000-01-01 00:00:00", false},
                                           expiry_case_t{"2999-12-31 23:59:59", true}),
                         [](const auto &info) {
                           const std::string at = info.param.expires_at;
                           return at.empty() ? std::string("never") : "until_" + at.substr(0, 4);
                         });

TEST_F(AuthDbTest, DeletingAUserDeletesItsTokens) {
  ASSERT_TRUE(db_.add_user("bob", "secret", fast_cost));
  ASSERT_TRUE(db_.add_user("carol", "secret", fast_cost));
  // Both users pair the same device id, which the two-part key allows. Deleting bob must take his
  // token and leave carol's.
  ASSERT_TRUE(db_.store_pairing_token("dev", *db_.find_user_id("bob"), "AAAA", ""));
  ASSERT_TRUE(db_.store_pairing_token("dev", *db_.find_user_id("carol"), "BBBB", ""));
  EXPECT_TRUE(db_.delete_user("bob"));
  // The second deletion matches nothing and is still true.
  EXPECT_TRUE(db_.delete_user("bob"));
  EXPECT_EQ(count("SELECT count(*) FROM pairing_tokens"), 1);
  EXPECT_EQ(db_.list_usernames(), std::vector<std::string>{"carol"});
}

// Every thread opens its own db_t on the one file. Without the busy time-out a writer that met
// another's lock would fail at once, and the total would fall short of 4 * 5 = 20.
TEST_F(AuthDbTest, ConcurrentWritersWaitForEachOther) {
  constexpr int writers = 4, users_each = 5;
  std::atomic<int> added = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      db_t db;
      if (!db.open(path())) {
        return;
      }
      for (int i = 0; i < users_each; ++i) {
        // add_user's bool counts as 0 or 1, so the sum is the number of successful inserts.
        added += db.add_user("user" + std::to_string(w) + "_" + std::to_string(i), "pw", fast_cost);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(added.load(), writers * users_each);
  EXPECT_EQ(db_.list_usernames().size(), static_cast<std::size_t>(writers * users_each));
}

TEST(AuthDbHash, CostIsClamped) {
  // Covers both sides of each limit: 0 and 1, 3 and 4, 31 and a value above it.
  const std::pair<int, int> cases[] = {{-3, 12}, {0, 12}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {12, 12}, {31, 31}, {40, 31}};
  for (const auto &[requested, used] : cases) {
    EXPECT_EQ(auth_db::bcrypt_cost(requested), used) << requested;
  }
}

TEST(AuthDbHash, HashHasTheBcryptForm) {
  // Cost 2 is raised to 4. The 60 characters are 7 for "$2b$04$", 22 for the salt and 31 for the
  // digest.
  const auto low = auth_db::hash_password("pw", 2);
  EXPECT_EQ(low.size(), 60u);
  EXPECT_EQ(low.rfind("$2b$04$", 0), 0u);
  EXPECT_EQ(auth_db::hash_password("pw", 0).rfind("$2b$12$", 0), 0u);
  EXPECT_NE(auth_db::hash_password("pw", fast_cost), auth_db::hash_password("pw", fast_cost));  // fresh salt
}

TEST(AuthDbHash, ParallelHashAndVerifyDoNotShareState) {
  constexpr int threads_n = 4, rounds = 5;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Differs for every thread and round, so state shared between calls would show up as a
        // wrong result.
        const std::string password = "pw-" + std::to_string(t) + "-" + std::to_string(r);
        const std::string hash = auth_db::hash_password(password, fast_cost);
        // Each round adds one failure if the right password is refused and one if a longer one is
        // accepted.
        failures += !auth_db::verify_password(password, hash);
        failures += auth_db::verify_password(password + "x", hash);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// One start-up: the method, whether a user exists beforehand, the expected result and whether the
// file should exist afterwards.
struct startup_case_t {
  const char *method;
  bool with_user;
  int result;
  bool file_made;
};

class AuthDbStartupTest : public ::testing::TestWithParam<startup_case_t> {};

TEST_P(AuthDbStartupTest, AuthMethodNeedsUsersAsConfigured) {
  const auto &c = GetParam();
  vt::test::temp_dir_t dir;
  const std::string path = (dir / "users.db").string();
  // The block closes this connection before the check opens its own. Without a user the file is
  // not made here, so its later presence comes from the check.
  if (c.with_user) {
    db_t db;
    ASSERT_TRUE(db.open(path) && db.init_schema() && db.add_user("bob", "pw", fast_cost));
  }
  EXPECT_EQ(auth_db::check_users_at_startup(c.method, path), c.result);
  EXPECT_EQ(std::filesystem::exists(path), c.file_made);
}

// "pin" leaves no file because the check returns before opening one. "password" without a user
// fails yet leaves a file, since the tables are made before users are looked for.
INSTANTIATE_TEST_SUITE_P(Startup, AuthDbStartupTest,
                         ::testing::Values(startup_case_t{"pin", false, 0, false},
                                           startup_case_t{"password", false, -1, true},
                                           startup_case_t{"both", false, 0, true},
                                           startup_case_t{"password", true, 0, true},
                                           startup_case_t{"both", true, 0, true}),
                         [](const auto &info) {
                           return std::string(info.param.method) + (info.param.with_user ? "_with_user" : "_no_user");
                         });

} // namespace
