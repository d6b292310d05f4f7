#include "src/http/http_creds.h"

#include "src/core/logging.h"
#include "src/core/shared_file.h"
#include "src/crypto/crypto.h"

#include <boost/property_tree/ptree.hpp>

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace http {

namespace {

constexpr std::string_view bcrypt_prefix = "$2b$";
// "$2b$NN$" then 22 characters of salt, then the hash.
constexpr std::size_t bcrypt_salt_at = 7, bcrypt_salt_length = 22;

bool equal_in_constant_time(const std::string &a, const std::string &b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// bcrypt reads a password as a C string of at most 72 bytes: a NUL or a byte
// beyond those would go unchecked, so such a password can match no bcrypt form.
constexpr std::size_t bcrypt_most_bytes = 72;

// crypt_rn's work area is large; one per call keeps this thread-safe.
std::unique_ptr<crypt_data> crypt_area() {
  auto area = std::make_unique<crypt_data>();
  std::memset(area.get(), 0, sizeof(crypt_data));
  return area;
}

} // namespace

bool fits_bcrypt(const std::string &password) {
  return password.size() <= bcrypt_most_bytes && password.find('\0') == std::string::npos;
}

std::string hash_web_password(const std::string &password, int cost) {
  if (!fits_bcrypt(password)) {
    throw std::invalid_argument("a password is at most 72 bytes and holds no NUL character");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(std::string(bcrypt_prefix).c_str(), static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof(setting))) {
    throw std::runtime_error("crypt_gensalt failed");
  }
  auto area = crypt_area();
  const char *hash = crypt_rn(password.c_str(), setting, area.get(), sizeof(crypt_data));
  if (!hash || hash[0] == '*') {
    throw std::runtime_error("crypt() failed");
  }
  return hash;
}

password_check_e check_web_password(const std::string &password, const std::string &salt, const std::string &stored) {
  if (stored.compare(0, bcrypt_prefix.size(), bcrypt_prefix) == 0) {
    if (!fits_bcrypt(password)) {
      return password_check_e::wrong;
    }
    auto area = crypt_area();
    const char *hash = crypt_rn(password.c_str(), stored.c_str(), area.get(), sizeof(crypt_data));
    return hash && equal_in_constant_time(hash, stored) ? password_check_e::right : password_check_e::wrong;
  }
  return equal_in_constant_time(crypto::sha256_hex(password + salt), stored) ? password_check_e::right_but_old
                                                                             : password_check_e::wrong;
}

int save_user_creds(const std::string &file, const std::string &username, const std::string &password, int cost) {
  std::string hash;
  try {
    hash = hash_web_password(password, cost);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "Couldn't hash the new password: " << e.what();
    return -1;
  }
  const auto salt = hash.substr(bcrypt_salt_at, bcrypt_salt_length);
  // The file is also the state file by default, which pairing rewrites on
  // other threads: the change is made by the file's one owner.
  const auto outcome = shared_file::update_json(file, [&](pt::ptree &tree) {
    // put() replaces a member in place and appends a new one, so the file keeps
    // its order and new members follow in this order.
    tree.put("username", username);
    tree.put("salt", salt);
    tree.put("password", hash);
  });
  switch (outcome.result) {
    case shared_file::result_e::written:
      BOOST_LOG(logging::info) << "New credentials have been created";
      return 0;
    case shared_file::result_e::unreadable:
      BOOST_LOG(logging::error) << "Couldn't read user credentials: " << outcome.error;
      return -1;
    case shared_file::result_e::not_written:
      break;
  }
  BOOST_LOG(logging::error)
    << "error writing to the credentials file, perhaps try this again as an administrator? Details: "
    << outcome.error << ": " << file;
  return -1;
}

} // namespace http
