#include "http_creds.h"

#include "crypto.h"
#include "file_utils.h"
#include "logging.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <sstream>

namespace pt = boost::property_tree;

namespace http {

namespace {

constexpr std::string_view salt_alphabet =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";

// The file's current tree, empty when there is no file; nothing when it
// exists but cannot be read as JSON.
std::optional<pt::ptree> read_existing(const std::string &file) {
  pt::ptree tree;
  try {
    if (!std::filesystem::exists(file)) {
      return tree;
    }
    std::istringstream in(files::read_text(file.c_str()));
    pt::read_json(in, tree);
  } catch (const std::exception &e) {  // a status that cannot be read, or bad JSON
    BOOST_LOG(logging::error) << "Couldn't read user credentials: " << e.what();
    return std::nullopt;
  }
  return tree;
}

} // namespace

int save_user_creds(const std::string &file, const std::string &username, const std::string &password) {
  auto tree = read_existing(file);
  if (!tree) {
    return -1;
  }
  const std::string salt = crypto::random_text(16, salt_alphabet);
  // put() replaces a member in place and appends a new one, so the file keeps
  // its order and new members follow in this order.
  tree->put("username", username);
  tree->put("salt", salt);
  tree->put("password", crypto::sha256_hex(password + salt));

  std::ostringstream out;
  pt::write_json(out, *tree);
  if (files::write_private(file.c_str(), out.str()) != 0) {
    BOOST_LOG(logging::error)
      << "error writing to the credentials file, perhaps try this again as an administrator? Details: "
         "could not replace "
      << file;
    return -1;
  }
  BOOST_LOG(logging::info) << "New credentials have been created";
  return 0;
}

} // namespace http
