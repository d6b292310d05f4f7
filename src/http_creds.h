// The web interface's credentials file: a JSON object whose members
// "username", "salt" and "password" (SHA-256 of password + salt, in the
// crypto::sha256_hex form) sit beside whatever else the file holds (by
// default it is the paired-clients state file).
#pragma once

#include <string>

namespace http {

// Stores new credentials with a fresh salt, keeping every other member of the
// file in place; the file is replaced atomically with mode 0600. 0, or -1
// (logged; a file that cannot be read as JSON is left untouched). Neither the
// password nor its hash is ever logged.
int save_user_creds(const std::string &file, const std::string &username, const std::string &password);

} // namespace http
