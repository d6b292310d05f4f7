/*
 * Checks the public JSON forms mostly by comparing the whole dumped text, so an extra, missing or
 * renamed key fails as surely as a wrong value. Each test starts from one record that also carries
 * private keys, then copies it and changes a few fields to reach the other branches. Failures are
 * checked by the JSON library's exact message, which names the key or type at fault.
 */
#include "src/transfer/records.h"

#include "src/transfer/testing/scratch.h"

#include <gtest/gtest.h>

namespace file_transfer {
namespace {

using testing::thrown;

const std::string id = "0123456789abcdef0123456789abcdef";
const std::string sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Records, ErrorReply) {
  const auto r = error_reply(404, "Transfer session expired");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.dump(), R"({"error":"Transfer session expired","status":false})");
  EXPECT_NE(reply {}.status, 200);  // a reply nobody filled is no success
}

TEST(Records, TransferForm) {
  // Beyond the required keys this holds saved_as, owner, touched, request_id and last_hash, none
  // of which may show up in the form of an uploading record.
  const nlohmann::json minimal = {{"id", id},       {"state", "uploading"}, {"name", "a.txt"},   {"bytes", 10u},
                                  {"offset", 4u},   {"sha256", sha},        {"saved_as", "a.txt"}, {"owner", "secret"},
                                  {"touched", 1},   {"request_id", "r-1"},  {"last_hash", sha}};
  EXPECT_EQ(transfer_record_json(minimal).dump(),
            R"({"bytes":10,"chunk_bytes":1048576,"conflict":"keep-both","dir":"","durable":true,)"
            R"("expires_in":604800,"id":")" + id + R"(","kind":"file","name":"a.txt","offset":4,"protocol":2,)"
            R"("relative_path":"","sha256":")" + sha + R"(","state":"uploading","status":true})");

  auto full = minimal;
  full["state"] = "complete";
  full["kind"] = "directory";
  full["relative_path"] = "p/a.txt";
  full["conflict"] = "replace";
  full["dir"] = "/srv/in";
  full["saved_as"] = "a (1).txt";
  const auto form = transfer_record_json(full);
  EXPECT_EQ(form["saved_as"], "a (1).txt");
  EXPECT_EQ(form["kind"], "directory");
  EXPECT_EQ(form["relative_path"], "p/a.txt");
  EXPECT_EQ(form["conflict"], "replace");
  EXPECT_EQ(form["dir"], "/srv/in");
  // The uploading form above has 15 keys; complete adds saved_as and nothing else, which makes 16.
  EXPECT_EQ(form.size(), 16u);

  auto stored = minimal;
  stored["bytes"] = "10";  // copied as stored, whatever its type
  EXPECT_EQ(transfer_record_json(stored)["bytes"], "10");

  // Completing the record turns saved_as from an ignored key into a required one.
  auto complete_without_name = minimal;
  complete_without_name["state"] = "complete";
  complete_without_name.erase("saved_as");
  EXPECT_EQ(thrown([&] { transfer_record_json(complete_without_name); }),
            "[json.exception.out_of_range.403] key 'saved_as' not found");
  // The default "file" stands in only for an absent kind; a present number is not replaced, it
  // throws.
  auto odd_default = minimal;
  odd_default["kind"] = 1;
  EXPECT_EQ(thrown([&] { transfer_record_json(odd_default); }),
            "[json.exception.type_error.302] type must be string, but is number");
  // The common keys are set without touching the record, so the first at() in copy_keys is what
  // rejects an array.
  EXPECT_EQ(thrown([&] { transfer_record_json(nlohmann::json::array()); }),
            "[json.exception.type_error.304] cannot use at() with array");
}

TEST(Records, DownloadForm) {
  const nlohmann::json preparing = {{"id", id},          {"state", "preparing"}, {"name", "a.bin"},
                                    {"path", "d/a.bin"}, {"version", "1:2:3:4:5"}, {"bytes", 1000000u},
                                    {"owner", "secret"}, {"root", "/srv:1:2"},     {"touched", 1}};
  // A download still being prepared has no hash yet and shows an empty sha256; owner, root and
  // touched are left out.
  EXPECT_EQ(download_record_json(preparing).dump(),
            R"({"bytes":1000000,"chunk_bytes":262144,"id":")" + id +
                R"(","name":"a.bin","path":"d/a.bin","protocol":2,"sha256":"","state":"preparing","status":true,)"
                R"("version":"1:2:3:4:5"})");
  auto ready = preparing;
  ready["state"] = "ready";
  ready["sha256"] = sha;
  EXPECT_EQ(download_record_json(ready)["sha256"], sha);
  auto incomplete = preparing;
  incomplete.erase("version");
  EXPECT_EQ(thrown([&] { download_record_json(incomplete); }),
            "[json.exception.out_of_range.403] key 'version' not found");
}

} // namespace
} // namespace file_transfer
