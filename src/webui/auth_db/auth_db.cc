/*
 * Keeps users and device tokens in SQLite, and makes and checks the bcrypt hashes stored there. A
 * db_t must be opened, then given its schema, before the other calls are of use; on a closed
 * handle they return false, empty or no value. Queries go through statement_t, which binds the
 * values and finalizes itself, mostly by way of the helpers query_one and run. Passwords are
 * hashed outside SQLite, in libcrypt state that belongs to one call. The start-up check strings
 * these together: open, create tables, look for a user.
 */
#include "src/webui/auth_db/auth_db.h"

#include "src/core/file_utils.h"
#include "src/core/logging.h"

#include <crypt.h>
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace auth_db {

namespace {

// How long a statement waits for another connection's lock before failing.
constexpr int busy_timeout_ms = 5000;

// Usernames compare byte by byte, so "Alice" and "alice" can both exist. The key (device_id,
// user_id) is what lets store_pairing_token replace a row, and the cascade removes a deleted
// user's tokens only on connections with foreign keys switched on.
constexpr const char *schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS users (
  user_id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL,
  date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_login DATETIME
);
CREATE TABLE IF NOT EXISTS pairing_tokens (
  device_id TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  token_hash TEXT NOT NULL,
  date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  expires_at DATETIME,
  PRIMARY KEY (device_id, user_id),
  FOREIGN KEY (user_id) REFERENCES users(user_id) ON DELETE CASCADE
);
)sql";

// One prepared statement; every value is bound, never spliced into the SQL.
class statement_t {
public:
  // A failed prepare leaves the statement null, which operator bool reports; callers test that
  // before binding or stepping.
  statement_t(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // Finalizing null does nothing, so this also serves after finalize() or a failed prepare.
  ~statement_t() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement twice.
  statement_t(const statement_t &) = delete;
  statement_t &operator=(const statement_t &) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  // Binds parameters 1, 2, ... in order; false when any bind fails.
  template <class... Args>
  bool bind(const Args &...args) {
    // The fold runs left to right and stops at the first failure. bind("dev", 7) calls bind_one(1,
    // "dev"), then bind_one(2, 7).
    int index = 0;
    return (bind_one(++index, args) && ...);
  }

  // SQLITE_ROW means a row can be read, SQLITE_DONE that the statement has finished; other results
  // are failures.
  int step() { return sqlite3_step(stmt_); }
  // Finalizes now; the result is SQLite's report on the statement.
  int finalize() { return sqlite3_finalize(std::exchange(stmt_, nullptr)); }

  // No value for SQL NULL. The text is fetched before its byte count, because fetching may convert
  // the value and the count must describe the converted form.
  std::optional<std::string> text_column(int column) {
    const auto *text = sqlite3_column_text(stmt_, column);
    if (!text) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(text), sqlite3_column_bytes(stmt_, column));
  }
  int int_column(int column) { return sqlite3_column_int(stmt_, column); }

private:
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the call.
  bool bind_one(int index, const std::string &text) {
    return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind_one(int index, int value) { return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK; }
  // Chosen for a literal nullptr, which is how store_pairing_token writes a missing expiry.
  bool bind_one(int index, std::nullptr_t) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

  sqlite3_stmt *stmt_ = nullptr;
};

// Runs a one-row query and returns its first column.
template <class T, class... Args>
std::optional<T> query_one(sqlite3 *db, const char *sql, const Args &...args) {
  // No row and a failed statement both give no value, so callers cannot tell them apart. Rows
  // after the first are not read.
  statement_t stmt(db, sql);
  if (!stmt || !stmt.bind(args...) || stmt.step() != SQLITE_ROW) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return stmt.text_column(0);
  } else {
    return stmt.int_column(0);
  }
}

template <class... Args>
bool run(sqlite3 *db, const char *sql, const Args &...args) {
  // SQLITE_DONE says that the statement ran, not that it changed a row: deleting an unknown name
  // is also true.
  statement_t stmt(db, sql);
  return stmt && stmt.bind(args...) && stmt.step() == SQLITE_DONE;
}

// libcrypt's per-call state, wiped afterwards: it holds the hash it made.
struct crypt_state_t {
  // Value-initialised, so libcrypt starts from zeroed state. The struct is large, hence the heap
  // rather than the thread's stack.
  crypt_state_t() : data(std::make_unique<crypt_data>()) {}
  // Unlike a plain memset before a free, explicit_bzero is not optimised away. It runs before the
  // member releases the memory.
  ~crypt_state_t() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

} // namespace

// If a statement is still alive, sqlite3_close_v2 puts off the real closing until that statement
// is finalized.
void db_t::closer_t::operator()(sqlite3 *db) const {
  sqlite3_close_v2(db);
}

db_t::db_t() = default;
db_t::~db_t() = default;

void db_t::close() {
  db_.reset();
}

bool db_t::open(const std::string &path) {
  close();
  last_error_.clear();
  // Comes before SQLite opens the path, so the file's mode is settled before any hash is written.
  files::restrict_to_owner(path);
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands out a connection even when opening fails, and it must still be closed;
  // owning it before the check of rc does that on every return. The error text comes from the code
  // alone when there is no connection.
  std::unique_ptr<sqlite3, closer_t> db(raw);
  if (rc != SQLITE_OK) {
    last_error_ = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  // Set before the probe, so that the first read also waits for a lock.
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  // SQLite reads the file header only on first use; read it now so that a file
  // that is not a database is refused here, before anything could write to it.
  statement_t probe(db.get(), "SELECT count(*) FROM sqlite_master;");
  if (!probe || probe.step() != SQLITE_ROW) {
    last_error_ = sqlite3_errmsg(db.get());
    return false;
  }
  // The probe has returned its row but has not run to the end, so it would go on holding its read
  // lock.
  probe.finalize();
  // This setting belongs to the connection, not to the file, so every open has to repeat it.
  sqlite3_exec(db.get(), "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  // Assigned last: after a failed open is_open() stays false, and the earlier connection is
  // already gone.
  db_ = std::move(db);
  return true;
}

bool db_t::init_schema() {
  if (!db_) {
    return false;
  }
  char *error = nullptr;
  const int rc = sqlite3_exec(db_.get(), schema_sql, nullptr, nullptr, &error);
  // SQLite allocated the message, and freeing null is harmless when there was no error.
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

std::vector<std::string> db_t::list_usernames() {
  std::vector<std::string> names;
  if (!db_) {
    return names;
  }
  // NOCASE folds only ASCII letters. Names that differ only in case compare equal, so their order
  // between themselves is not fixed.
  statement_t stmt(db_.get(), "SELECT username FROM users ORDER BY username COLLATE NOCASE;");
  if (!stmt) {
    return names;
  }
  while (stmt.step() == SQLITE_ROW) {
    if (auto name = stmt.text_column(0)) {
      names.push_back(std::move(*name));
    }
  }
  return names;
}

bool db_t::add_user(const std::string &username, const std::string &password, int cost) {
  if (!db_ || username.empty()) {
    return false;
  }
  // Hashing is slow by design and is done before the insert runs, so no database lock is held
  // meanwhile.
  const std::string hash = hash_password(password, cost);
  statement_t stmt(db_.get(), "INSERT INTO users (username, password_hash) VALUES (?, ?);");
  if (!stmt || !stmt.bind(username, hash)) {
    return false;
  }
  const bool done = stmt.step() == SQLITE_DONE;
  // Finalizing comes first in the expression, so it happens even when the step failed, as it does
  // for a name that breaks the UNIQUE rule.
  return stmt.finalize() == SQLITE_OK && done;
}

bool db_t::run_update(const char *sql, const std::string &bound_text) {
  return db_ && run(db_.get(), sql, bound_text);
}

bool db_t::delete_user(const std::string &username) {
  return run_update("DELETE FROM users WHERE username = ?;", username);
}

bool db_t::touch_last_login(const std::string &username) {
  return run_update("UPDATE users SET last_login = CURRENT_TIMESTAMP WHERE username = ?;", username);
}

std::optional<std::string> db_t::get_password_hash(const std::string &username) {
  if (!db_) {
    return std::nullopt;
  }
  return query_one<std::string>(db_.get(), "SELECT password_hash FROM users WHERE username = ?;", username);
}

std::optional<int> db_t::find_user_id(const std::string &username) {
  if (!db_) {
    return std::nullopt;
  }
  return query_one<int>(db_.get(), "SELECT user_id FROM users WHERE username = ?;", username);
}

bool db_t::store_pairing_token(const std::string &device_id, int user_id, const std::string &token_hash,
                               const std::string &expires_at) {
  if (!db_) {
    return false;
  }
  // Replacing a row also resets date_created to its default. An unknown user_id breaks the foreign
  // key, and the call gives false.
  static constexpr const char *sql =
    "INSERT OR REPLACE INTO pairing_tokens (device_id, user_id, token_hash, expires_at) VALUES (?, ?, ?, ?);";
  // Stored as SQL NULL, which find_user_by_token takes as no expiry.
  if (expires_at.empty()) {
    return run(db_.get(), sql, device_id, user_id, token_hash, nullptr);
  }
  return run(db_.get(), sql, device_id, user_id, token_hash, expires_at);
}

std::optional<int> db_t::find_user_by_token(const std::string &device_id, const std::string &token_hash) {
  if (!db_) {
    return std::nullopt;
  }
  // The times are compared as text, which works because both run from year to second with fixed
  // widths, in UTC. A token whose expiry equals the current second no longer counts.
  return query_one<int>(db_.get(),
                        "SELECT user_id FROM pairing_tokens WHERE device_id = ? AND token_hash = ? AND "
                        "(expires_at IS NULL OR expires_at > CURRENT_TIMESTAMP);",
                        device_id, token_hash);
}

// bcrypt takes costs from 4 to 31, and each step doubles the work. So 0 gives 12, 2 gives 4 and 40
// gives 31.
int bcrypt_cost(int requested) {
  if (requested < 1) {
    return 12;
  }
  if (requested < 4) {
    return 4;
  }
  return requested > 31 ? 31 : requested;
}

std::string hash_password(const std::string &password, int cost) {
  // bcrypt would end the password at a NUL, and the bytes after it would not count.
  if (password.find('\0') != std::string::npos) {
    throw std::runtime_error("a password holds no NUL character");
  }
  // Receives the prefix, the two-digit cost and the salt, such as "$2b$04$" and the salt for cost
  // 4; crypt_rn takes its parameters from it.
  char setting[192] = {};
  // No random bytes given: libcrypt draws its own from the operating system.
  if (!crypt_gensalt_rn("$2b$", bcrypt_cost(cost), nullptr, 0, setting, sizeof(setting))) {
    throw std::runtime_error("crypt_gensalt failed");
  }
  crypt_state_t state;
  const char *hash = crypt_rn(password.c_str(), setting, state.data.get(), sizeof(crypt_data));
  if (!hash) {
    throw std::runtime_error("crypt() failed");
  }
  // The pointer leads into state, so the text is copied into the returned string before state is
  // wiped.
  return hash;
}

bool verify_password(const std::string &password, const std::string &stored_hash) {
  // A NUL would end the password for bcrypt: "secret\0junk" must not pass for "secret".
  if (stored_hash.empty() || password.find('\0') != std::string::npos) {
    return false;
  }
  crypt_state_t state;
  // The stored hash serves as the setting: its beginning holds the method, cost and salt, so the
  // right password yields the same string again.
  const char *hash = crypt_rn(password.c_str(), stored_hash.c_str(), state.data.get(), sizeof(crypt_data));
  // Equal lengths keep the loop below within both strings.
  if (!hash || std::strlen(hash) != stored_hash.size()) {
    return false;
  }
  // Collects the differing bits of every byte without leaving early, so the time taken does not
  // tell where the first mismatch lies. 'a' against 'b' leaves 3, and later equal bytes cannot
  // clear it.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < stored_hash.size(); ++i) {
    difference |= static_cast<unsigned char>(hash[i] ^ stored_hash[i]);
  }
  return difference == 0;
}

int check_users_at_startup(const std::string &auth_method, const std::string &path) {
  // Returns before the database is touched, so other methods do not create the file.
  if (auth_method != "password" && auth_method != "both") {
    return 0;
  }
  try {
    db_t db;
    if (!db.open(path)) {
      BOOST_LOG(logging::fatal) << "Failed to open auth DB at: " << path;
      BOOST_LOG(logging::error) << "auth DB: " << db.last_error();
      return -1;
    }
    if (!db.init_schema()) {
      BOOST_LOG(logging::fatal) << "Failed to initialize auth DB schema";
      return -1;
    }
    if (!db.list_usernames().empty()) {
      return 0;
    }
    // Without users "password" would let nobody in, so start-up stops; "both" still has PIN
    // pairing and only warns.
    if (auth_method == "password") {
      BOOST_LOG(logging::fatal) << "Auth method 'password' requires users but none exist. Provide "
                                   "AUTH_BOOTSTRAP_USER at build time or add users via vantorel-user.";
      return -1;
    }
    BOOST_LOG(logging::warning) << "Auth method 'both' enabled but no users exist yet. PIN pairing remains "
                                   "available; add users via Web UI Users tab or vantorel-user.";
    return 0;
  } catch (const std::exception &) {
    BOOST_LOG(logging::fatal) << "Unexpected error while checking auth DB.";
    return -1;
  }
}

} // namespace auth_db
