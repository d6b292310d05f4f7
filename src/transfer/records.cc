/*
 * Builds each reply body key by key on top of public_form, so a stored key that no line here names
 * stays out of it. Required keys are read with at() and throw when absent; optional ones use
 * value(), whose default covers a missing key but not one of the wrong type.
 */
#include "src/transfer/records.h"

namespace file_transfer {
namespace {

void copy_keys(nlohmann::json &form, const nlohmann::json &record, std::initializer_list<const char *> keys) {
  for (const char *key : keys) {
    form[key] = record.at(key);
  }
}

nlohmann::json public_form() {
  return {{"status", true}, {"protocol", 2}};
}

} // namespace

reply error_reply(int status, const std::string &message) {
  return {status, {{"status", false}, {"error", message}}};
}

nlohmann::json transfer_record_json(const nlohmann::json &record) {
  auto form = public_form();
  copy_keys(form, record, {"id", "state", "name", "bytes", "offset", "sha256"});
  form["dir"] = record.value("dir", std::string());
  form["expires_in"] = transfer_expiry_seconds;
  form["chunk_bytes"] = upload_chunk_bytes;
  form["durable"] = true;
  form["kind"] = record.value("kind", std::string("file"));
  form["relative_path"] = record.value("relative_path", std::string());
  form["conflict"] = record.value("conflict", std::string("keep-both"));
  // An uploading record may already hold saved_as, yet its form omits it; a complete record
  // without it throws.
  if (record.at("state") == "complete") {
    form["saved_as"] = record.at("saved_as");
  }
  return form;
}

nlohmann::json download_record_json(const nlohmann::json &record) {
  auto form = public_form();
  copy_keys(form, record, {"id", "state", "name", "path", "version", "bytes"});
  form["sha256"] = record.value("sha256", std::string());
  form["chunk_bytes"] = download_chunk_bytes;
  return form;
}

} // namespace file_transfer
