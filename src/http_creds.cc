#include "http_creds.h"

#include "crypto.h"
#include "logging.h"
#include "shared_file.h"

#include <boost/property_tree/ptree.hpp>


namespace pt = boost::property_tree;

namespace http {

namespace {

constexpr std::string_view salt_alphabet =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";

} // namespace

int save_user_creds(const std::string &file, const std::string &username, const std::string &password) {
  const std::string salt = crypto::random_text(16, salt_alphabet);
  const std::string hash = crypto::sha256_hex(password + salt);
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
