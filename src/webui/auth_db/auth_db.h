// The users database: named users with bcrypt password hashes, and the hashed
// bearer tokens of paired devices, in one SQLite file.
//
// A db_t is one connection, made for one request or check on one thread and
// closed when destroyed; concurrent connections to the same file wait for each
// other's locks (busy time-out) rather than failing at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace auth_db {

class db_t {
public:
  db_t();
  ~db_t();
  db_t(const db_t &) = delete;
  db_t &operator=(const db_t &) = delete;

  // Opens (creating when missing) the file read-write with foreign keys on.
  // A file that is not an SQLite database is refused and left as it is.
  bool open(const std::string &path);
  bool is_open() const { return db_ != nullptr; }
  // Creates the users and pairing_tokens tables when missing.
  bool init_schema();

  // Case-insensitive alphabetical order.
  std::vector<std::string> list_usernames();
  // Hashes `password` at `cost`; false for an empty name or an existing one.
  // Throws std::runtime_error when hashing fails.
  bool add_user(const std::string &username, const std::string &password, int cost);
  bool delete_user(const std::string &username);
  std::optional<std::string> get_password_hash(const std::string &username);
  std::optional<int> find_user_id(const std::string &username);
  bool touch_last_login(const std::string &username);
  // Replaces the (device, user) token. `expires_at` is UTC "%Y-%m-%d %H:%M:%S",
  // empty for a token that never expires.
  bool store_pairing_token(const std::string &device_id, int user_id, const std::string &token_hash,
                           const std::string &expires_at);
  // The user of an unexpired token with exactly this device id and hash.
  std::optional<int> find_user_by_token(const std::string &device_id, const std::string &token_hash);

  // SQLite's message for the last failure of open, for the caller's report.
  const std::string &last_error() const { return last_error_; }

private:
  struct closer_t {
    void operator()(sqlite3 *db) const;
  };
  void close();
  bool run_update(const char *sql, const std::string &bound_text);

  std::unique_ptr<sqlite3, closer_t> db_;
  std::string last_error_;
};

// The bcrypt cost actually used: below 1 gives 12, 1 to 3 give 4, above 31 gives 31.
int bcrypt_cost(int requested);

// A "$2b$" bcrypt hash of `password`; throws std::runtime_error
// ("crypt_gensalt failed", "crypt() failed", or for a password with a NUL
// character). Safe on any thread.
std::string hash_password(const std::string &password, int cost);

// Whether `password` hashes to `stored_hash` (compared in constant time); a
// password with a NUL character never does. Safe on any thread.
bool verify_password(const std::string &password, const std::string &stored_hash);

// The start-up check for `auth_method`: with "password" or "both" the database
// at `path` must open and get its tables; "password" also needs a user.
// Logs what is wrong; 0 to go on, -1 to stop.
int check_users_at_startup(const std::string &auth_method, const std::string &path);

} // namespace auth_db
