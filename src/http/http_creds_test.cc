/*
 * Checks password hashing and the saving of credentials against real files in a temporary
 * directory. The first test works on hashes alone, using both stored forms and passwords at the
 * edges of what bcrypt reads. The others save through http::save_user_creds, then inspect the
 * file's raw text for order and layout and its parsed tree for values. Each of them creates its
 * own directory, so no test depends on another's file.
 */
#include "src/http/http_creds.h"

#include "src/crypto/crypto.h"

#include "support/temp_dir.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace {

namespace pt = boost::property_tree;

// Malformed text makes read_json throw, which fails the calling test.
pt::ptree read_tree(const std::string &text) {
  std::istringstream in(text);
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

// A failed ASSERT here returns from this helper only; the calling test goes on.
void expect_credentials(const pt::ptree &tree, const std::string &user, const std::string &password) {
  EXPECT_EQ(tree.get<std::string>("username"), user);
  const auto hash = tree.get<std::string>("password");
  // rfind with position 0 matches only at the start. The prefix is seven characters long, so once
  // it has matched, the substr from 7 below cannot throw.
  ASSERT_EQ(hash.rfind("$2b$12$", 0), 0u) << hash;  // bcrypt, like the users database
  EXPECT_EQ(tree.get<std::string>("salt"), hash.substr(7, 22));  // the salt inside the hash
  // The salt argument can be empty because only the SHA-256 form reads it; bcrypt takes its salt
  // from the stored hash.
  EXPECT_EQ(http::check_web_password(password, "", hash), http::password_check_e::right);
  EXPECT_EQ(http::check_web_password(password + "x", "", hash), http::password_check_e::wrong);
}

// Both stored forms: bcrypt, and the salted SHA-256 of files written by older hosts.
TEST(HttpCreds, PasswordsVerifyInEitherStoredForm) {
  // Cost 4 means 2^4 = 16 rounds against 4096 at the default 12, which keeps the many checks below
  // quick.
  const auto bcrypt = http::hash_web_password("pass word", 4);
  const auto old_form = crypto::sha256_hex("pass word" + std::string("SALT"));
  // 72 bytes is the longest password accepted. With one more "x", bcrypt alone would ignore byte
  // 73 and report a match.
  const auto long_bcrypt = http::hash_web_password(std::string(72, 'p'), 4);
  // Strings holding a NUL are built with an explicit length, since a plain literal would end at
  // the NUL: "pass word" is 9 bytes, plus the NUL and "junk" makes 14. An empty stored value lacks
  // the bcrypt prefix, so it is compared as a SHA-256 form and fails on length.
  struct case_t {
    std::string password, salt, stored;
    http::password_check_e want;
  } cases[] = {
      {"pass word", "", bcrypt, http::password_check_e::right},
      {"Pass word", "", bcrypt, http::password_check_e::wrong},
      {"pass word", "SALT", old_form, http::password_check_e::right_but_old},
      {"pass word", "salt", old_form, http::password_check_e::wrong},
      {"pass wor", "SALT", old_form, http::password_check_e::wrong},
      {"pass word", "", "", http::password_check_e::wrong},
      {"pass word", "", "$2b$04$broken", http::password_check_e::wrong},
      // Every byte counts: bcrypt would stop at a NUL and after 72 bytes.
      {std::string("pass word\0junk", 14), "", bcrypt, http::password_check_e::wrong},
      {std::string("pass word\0", 10), "", bcrypt, http::password_check_e::wrong},
      {std::string(72, 'p') + "x", "", long_bcrypt, http::password_check_e::wrong},
      {std::string(72, 'p'), "", long_bcrypt, http::password_check_e::right},
      {std::string("pass word\0junk", 14), "SALT", crypto::sha256_hex(std::string("pass word\0junk", 14) + "SALT"),
       http::password_check_e::right_but_old},
      {"pass word", "SALT", crypto::sha256_hex(std::string("pass word\0junk", 14) + "SALT"),
       http::password_check_e::wrong},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(http::check_web_password(c.password, c.salt, c.stored), c.want) << c.password << " / " << c.stored;
  }
  EXPECT_NE(http::hash_web_password("pass word", 4), bcrypt);  // a fresh salt each time
  // A password bcrypt cannot see whole is not stored.
  EXPECT_THROW(http::hash_web_password(std::string("a\0b", 3), 4), std::invalid_argument);
  EXPECT_THROW(http::hash_web_password(std::string(73, 'p'), 4), std::invalid_argument);
}

TEST(HttpCreds, NewFileHoldsOnlyTheCredentialsAndIsPrivate) {
  vt::test::temp_dir_t dir;
  const auto file = (dir / "creds.json").string();
  ASSERT_EQ(http::save_user_creds(file, "u", "p"), 0);
  const auto text = dir.read("creds.json");
  expect_credentials(read_tree(text), "u", "p");
  EXPECT_NE(text.find("\n    \"username\": \"u\""), std::string::npos) << text;  // four-space indentation
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HttpCreds, OtherMembersStayAndKeepTheirOrder) {
  vt::test::temp_dir_t dir;
  const auto file = dir.write("state.json", R"({"root": {"uniqueid": "ABC", "named_devices": [{"name": "tv"}]}})");
  ASSERT_EQ(http::save_user_creds(file.string(), "u", "p"), 0);
  const auto text = dir.read("state.json");
  const auto tree = read_tree(text);
  expect_credentials(tree, "u", "p");
  EXPECT_EQ(tree.get<std::string>("root.uniqueid"), "ABC");
  // A property tree keeps array elements as children with empty names, so the first device is
  // reached by position.
  EXPECT_EQ(tree.get_child("root.named_devices").front().second.get<std::string>("name"), "tv");
  const auto root = text.find("\"root\""), user = text.find("\"username\""), salt = text.find("\"salt\""),
             password = text.find("\"password\"");
  EXPECT_LT(root, user);
  EXPECT_LT(user, salt);
  EXPECT_LT(salt, password);
}

TEST(HttpCreds, SavingAgainReplacesInPlaceWithANewSalt) {
  vt::test::temp_dir_t dir;
  // The file starts without "salt" and with "password" ahead of "username", so keeping that order
  // proves replacement in place.
  const auto file = dir.write("c.json", R"({"password": "x", "root": {}, "username": "old"})").string();
  ASSERT_EQ(http::save_user_creds(file, "u", "p"), 0);
  const auto first = read_tree(dir.read("c.json"));
  ASSERT_EQ(http::save_user_creds(file, "u", "p"), 0);
  const auto text = dir.read("c.json");
  const auto second = read_tree(text);
  expect_credentials(second, "u", "p");
  EXPECT_NE(first.get<std::string>("salt"), second.get<std::string>("salt"));
  EXPECT_NE(first.get<std::string>("password"), second.get<std::string>("password"));
  EXPECT_LT(text.find("\"password\""), text.find("\"root\""));
  EXPECT_LT(text.find("\"root\""), text.find("\"username\""));
}

TEST(HttpCreds, UnreadableFileIsLeftUntouched) {
  vt::test::temp_dir_t dir;
  const std::string broken = R"({"root": )";
  const auto file = dir.write("c.json", broken).string();
  // Capturing has to begin before the save, or its log line would be missed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(http::save_user_creds(file, "u", "p"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't read user credentials: "), std::string::npos);
  EXPECT_EQ(dir.read("c.json"), broken);
}

TEST(HttpCreds, UnwritablePlaceFails) {
  vt::test::temp_dir_t dir;
  testing::internal::CaptureStderr();
  // The parent directory does not exist, so the save fails at writing, not at reading. The
  // password is distinctive because a short one like "p" would turn up in the message's ordinary
  // words.
  EXPECT_EQ(http::save_user_creds((dir / "missing/c.json").string(), "u", "secret-pw"), -1);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error writing to the credentials file"), std::string::npos);
  EXPECT_EQ(err.find("secret-pw"), std::string::npos);
}

} // namespace
