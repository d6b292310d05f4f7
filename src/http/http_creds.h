// The web interface's credentials file: a JSON object whose members
// "username", "salt" and "password" sit beside whatever else the file holds
// (by default it is the paired-clients state file). "password" is a bcrypt
// hash ("$2b$..."), "salt" the salt inside it. A file written by an older host
// holds SHA-256 of password + salt in the crypto::sha256_hex form instead; it
// still verifies, and is rewritten as bcrypt at the first successful login.
#pragma once

#include <string>

namespace http {

// Stores new credentials with a fresh salt, keeping every other member of the
// file in place; the file is replaced atomically with mode 0600. 0, or -1
// (logged; a file that cannot be read as JSON is left untouched). Neither the
// password nor its hash is ever logged.
// `cost` is bcrypt's (12, as for the users database; tests that save many
// times may ask for less).
int save_user_creds(const std::string &file, const std::string &username, const std::string &password,
                    int cost = 12);

// Whether bcrypt sees every byte of the password: at most 72 bytes, no NUL.
bool fits_bcrypt(const std::string &password);

// The stored form of a web password: bcrypt with the given cost. Throws
// std::invalid_argument for a password that does not fit bcrypt, and
// std::runtime_error when the system cannot hash.
std::string hash_web_password(const std::string &password, int cost = 12);

enum class password_check_e {
  wrong,
  right,
  right_but_old,  // right, stored in the older salted SHA-256 form
};
// The password against its stored form (either form; constant-time compare),
// over all its bytes: one that does not fit bcrypt never matches a bcrypt form.
password_check_e check_web_password(const std::string &password, const std::string &salt, const std::string &stored);

} // namespace http
