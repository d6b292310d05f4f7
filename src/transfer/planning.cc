/*
 * Answers two requests about an upload: a review of what already stands at the destination, and
 * the creation of a transfer record. The review opens existing folders without creating them and
 * reports metadata, which a later skip or replace request hands back as "expected". Creation
 * checks the request, looks for an earlier one with the same owner and request id, applies the
 * limits on count, reservation and disk space, and then prepares the destination before it saves
 * the record. Refusals are written to the reply, while failures in paths or storage leave as
 * exceptions.
 */
#include "src/transfer/commands.h"
#include "src/transfer/names.h"
#include "src/transfer/publication.h"
#include "src/transfer/system_calls.h"

#include <sys/statvfs.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace file_transfer {
namespace {

// Counts an owner's uploading, publishing and replacing records; finished ones do not use up this
// allowance.
constexpr std::size_t max_active_per_owner = 8;
constexpr const char *empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

bool is_policy(const std::string &policy) {
  return policy == "keep-both" || policy == "skip" || policy == "replace";
}

// contains comes first because at throws when the key is absent.
bool has_string(const nlohmann::json &body, const char *key) {
  return body.contains(key) && body.at(key).is_string();
}

bool is_active(const nlohmann::json &record) {
  const auto &state = record.at("state");
  return state == state_uploading || state == state_publishing || state == state_replacing;
}

reply review(const std::string &action, nlohmann::json expected, const std::string &name, const std::string &policy) {
  return {200,
          {{"status", true},
           {"protocol", 2},
           {"action", action},
           {"expected", std::move(expected)},
           {"name", name},
           {"conflict", policy}}};
}

// What exists at `name` in `dir`, as the review reports it.
reply review_entry(const dir_handle &dir, const std::string &name, const std::string &kind, const std::string &policy) {
  const bool directory = kind == "directory";
  if (!entry_exists(dir.fd, name)) {
    return review(directory ? "directory" : "upload", nullptr, name, policy);
  }
  if (directory) {
    (void)open_folder(dir, name, false);
    return review("directory", {{"directory", true}}, name, policy);
  }
  // Keep-both does not compare with a reviewed state, so the size is reported instead of the full
  // metadata.
  if (policy == "keep-both") {
    const auto file = open_component(dir, name, false, false);
    return review("keep-both", {{"exists", true}, {"bytes", regular_file_size(file->fd)}}, name, policy);
  }
  // This is read after the existence test, so it can still come back null. The action is then a
  // plain upload, as there is nothing to skip or replace; otherwise the action is the policy
  // itself.
  auto metadata = file_metadata(dir, name);
  const auto action = metadata.is_null() ? std::string("upload") : policy;
  return review(action, std::move(metadata), name, policy);
}

// What create was asked for, checked.
struct request_t {
  // Filled by read_request except for group_name, which check_folder_rules sets once a group id is
  // present.
  std::string request_id, name, sha256, kind, group_id, group_name, relative_path, policy;
  std::uint64_t bytes = 0;
  nlohmann::json expected;
};

// Fills `out` and returns false when the request is refused.
bool read_request(reply &out, const nlohmann::json &body, request_t &r) {
  // is_number_unsigned refuses negative and fractional sizes, so the conversion to uint64 below
  // cannot wrap or truncate.
  if (!body.is_object() || !has_string(body, "request_id") || !has_string(body, "name") ||
      !body.contains("bytes") || !body.at("bytes").is_number_unsigned() || !has_string(body, "sha256")) {
    out = error_reply(400, "Invalid transfer metadata");
    return false;
  }
  r.request_id = body.at("request_id").get<std::string>();
  r.name = body.at("name").get<std::string>();
  r.sha256 = body.at("sha256").get<std::string>();
  r.bytes = body.at("bytes").get<std::uint64_t>();
  // The defaults cover only an absent key. A key present with another type, such as a number for
  // "kind", makes the JSON library throw.
  r.kind = body.value("kind", std::string("file"));
  r.group_id = body.value("group_id", std::string());
  r.relative_path = body.value("relative_path", std::string());
  r.policy = body.value("conflict", std::string("keep-both"));
  r.expected = body.contains("expected") ? body.at("expected") : nlohmann::json();
  if (r.policy != "keep-both" && !is_policy(r.policy)) {
    out = error_reply(400, "Invalid conflict policy");
    return false;
  }
  // The key must be present, but its value may be null: that is what the review reports for a free
  // name.
  if (r.policy != "keep-both" && !body.contains("expected")) {
    out = error_reply(400, "Review is required for skip/replace");
    return false;
  }
  if (!is_request_id(r.request_id) || !is_portable_name(r.name) || !is_sha256_hex(r.sha256) ||
      (r.kind != "file" && r.kind != "directory")) {
    out = error_reply(400, "Invalid transfer metadata");
    return false;
  }
  return true;
}

// Accepts three shapes: a single file without a group, the group's folder itself, and an entry
// below it. An invalid path throws from validate_relative_path and leaves the reply unfilled.
bool check_folder_rules(reply &out, const nlohmann::json &body, request_t &r) {
  if (r.group_id.empty()) {
    (void)validate_relative_path(r.name);
    if (!r.relative_path.empty() || r.kind != "file") {
      out = error_reply(400, "Folder identity required");
      return false;
    }
    return true;
  }
  if (!is_request_id(r.group_id) || !has_string(body, "group_name")) {
    out = error_reply(400, "Invalid folder identity");
    return false;
  }
  r.group_name = body.at("group_name").get<std::string>();
  if (!is_portable_name(r.group_name)) {
    out = error_reply(400, "Invalid folder name");
    return false;
  }
  (void)validate_relative_path(r.group_name);
  // Without a relative path the request can only mean the group's own folder, so it must be a
  // directory named like the group.
  if (r.relative_path.empty()) {
    if (r.kind != "directory" || r.group_name != r.name) {
      out = error_reply(400, "Relative filename required");
      return false;
    }
    return true;
  }
  // The relative path includes the entry's own name: "a/b.txt" goes with the name "b.txt".
  if (validate_relative_path(r.relative_path).back() != r.name) {
    out = error_reply(400, "Relative filename mismatch");
    return false;
  }
  return true;
}

bool check_size_rules(reply &out, const request_t &r, std::uint64_t size_limit) {
  if (r.kind == "directory") {
    // A directory carries no data, so only zero bytes and the digest of empty input are accepted.
    if (r.bytes != 0 || r.sha256 != empty_sha256) {
      out = error_reply(400, "Invalid directory metadata");
      return false;
    }
    return true;
  }
  if (r.bytes > max_exact_bytes) {
    out = error_reply(413, "File exceeds the exact protocol byte-counter range");
    return false;
  }
  // A limit of 0 means unlimited; a file of exactly the limit passes.
  if (size_limit != 0 && r.bytes > size_limit) {
    out = error_reply(413, "File exceeds the Host upload size limit");
    return false;
  }
  return true;
}

// Tells a repeated request from a reused request id. The defaults are those of read_request, so a
// record lacking an optional key equals a request that left it out.
bool same_request(const nlohmann::json &record, const request_t &r) {
  return record.at("name") == r.name && record.at("bytes") == r.bytes && record.at("sha256") == r.sha256 &&
         record.value("group_id", std::string()) == r.group_id &&
         record.value("relative_path", std::string()) == r.relative_path &&
         record.value("kind", std::string("file")) == r.kind &&
         record.value("conflict", std::string("keep-both")) == r.policy;
}

// The pointer refers into journal.records and must not outlive that entry. When it is set, the
// sums cover only the records visited before the match and must not be used.
struct scan_t {
  nlohmann::json *same = nullptr;
  std::uint64_t reserved = 0;
  std::size_t active = 0;
  bool overflow = false;
};

scan_t scan_journal(transfer_journal &journal, const std::string &owner, const request_t &r) {
  scan_t scan;
  for (auto &[id, record] : journal.records) {
    if (record.at("owner") == owner && record.at("request_id") == r.request_id) {
      scan.same = &record;
      return scan;
    }
    if (!is_active(record)) {
      continue;
    }
    // The bytes still to arrive: a record of 100 bytes at offset 40 reserves 60. The offset must
    // not exceed the size, or the subtraction would wrap.
    const auto missing = record.at("bytes").get<std::uint64_t>() - record.at("offset").get<std::uint64_t>();
    // Tested before adding, because an unsigned sum would wrap silently and make the reservation
    // look small.
    if (scan.reserved > std::numeric_limits<std::uint64_t>::max() - missing) {
      scan.overflow = true;
      return scan;
    }
    scan.reserved += missing;
    // Reservations count for every owner, as they draw on the same destination space, but the
    // active count is for this owner alone.
    scan.active += record.at("owner") == owner ? 1 : 0;
  }
  return scan;
}

bool within_retention(const transfer_journal &journal, const scan_t &scan, const request_t &r,
                      std::uint64_t size_limit) {
  // The journal's size includes finished records, so those still count toward its capacity.
  if (journal.records.size() >= journal_capacity || scan.active >= max_active_per_owner) {
    return false;
  }
  if (size_limit == 0) {
    return true;
  }
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Doubling saturates at the largest value instead of wrapping.
  const auto twice = size_limit > max / 2 ? max : 2 * size_limit;
  // With a limit of 100 the ceiling is 200: at 150 reserved, a file of 50 fits and one of 51 does
  // not. The first comparison keeps the subtraction from wrapping.
  return scan.reserved <= twice && r.bytes <= twice - scan.reserved;
}

std::uint64_t available_space(const dir_handle &root) {
  struct statvfs st {};
  if (::fstatvfs(root.fd, &st) != 0) {
    throw std::runtime_error("Cannot inspect destination space");
  }
  // f_bavail counts blocks of f_frsize bytes that unprivileged processes may use. The cast makes
  // the product 64 bits wide.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The part file, and proof that the state directory can publish by hard link
// before any data is accepted.
void create_part_file(transfer_journal &journal, const std::string &id) {
  const auto &state = *journal.state;
  {
    // The inner block ends the handle's life before the link is tried.
    const auto part = open_component(state, id + ".part", true, true);
    flush_file(part->fd);
  }
  if (!publish_hard_link(state.fd, state.fd, id + ".part", id + ".check")) {
    throw std::runtime_error("Cannot verify publication support");
  }
  // The link was only a probe. Its removal leaves ID.part in place, and the sync covers both
  // changes to the directory.
  remove_entry(state.fd, id + ".check");
  sync_directory(state.fd);
}

// Builds the record in memory only. "dir" starts as the root, and start_transfer replaces it when
// the destination turns out to be another folder.
nlohmann::json new_record(const transfer_journal &journal, const std::string &id, const std::string &owner,
                          const request_t &r) {
  return {{"id", id},
          {"owner", owner},
          {"request_id", r.request_id},
          {"name", r.name},
          {"bytes", r.bytes},
          {"offset", std::uint64_t {0}},
          {"sha256", r.sha256},
          {"state", state_uploading},
          {"touched", wall_clock_seconds()},
          {"kind", r.kind},
          {"group_id", r.group_id},
          {"group_name", r.group_name},
          {"relative_path", r.relative_path},
          {"dir", journal.root->path.string()},
          {"conflict", r.policy},
          {"expected", r.expected}};
}

reply add_record(transfer_journal &journal, nlohmann::json record) {
  // Saving comes before the insertion, so a save that throws leaves no entry in memory.
  save_transfer_record(journal, record);
  // The id is copied out before the record is moved from.
  const auto id = record.at("id").get<std::string>();
  auto &stored = journal.records[id] = std::move(record);
  return {200, transfer_record_json(stored)};
}

// The new record's destination and data, then the record itself.
reply start_transfer(transfer_journal &journal, nlohmann::json record, const request_t &r) {
  const auto id = record.at("id").get<std::string>();
  if (r.kind == "file" && r.policy != "keep-both") {
    // Folders missing below the group's folder are created here, even if the comparison that
    // follows refuses the request.
    const auto chain = open_destination(journal, record, true);
    const auto metadata = file_metadata(*chain.back(), r.name);
    // Null on both sides also matches: the name was free at review and still is.
    if (metadata != r.expected) {
      return error_reply(409, "Destination changed since review");
    }
    // A skipped transfer gets no part file, but its record is kept so that a repeated request
    // finds it.
    if (r.policy == "skip" && !metadata.is_null()) {
      record["state"] = state_skipped;
      record["dir"] = chain.back()->path.string();
      return add_record(journal, std::move(record));
    }
  }
  if (r.kind == "file") {
    if (!r.group_id.empty()) {
      record["dir"] = open_destination(journal, record, true).back()->path.string();
    }
    create_part_file(journal, id);
  } else {
    // For a directory, opening the chain with creation is the whole job, so the record is complete
    // at once and needs no part file.
    const auto chain = open_destination(journal, record, true);
    const auto &folder = *chain.back();
    sync_directory(folder.fd);
    // Taken from the folder really opened, not from the request: /srv/g/a gives "dir" /srv/g and
    // "saved_as" a.
    record["dir"] = folder.path.parent_path().string();
    record["saved_as"] = folder.path.filename().string();
    record["state"] = state_complete;
  }
  return add_record(journal, std::move(record));
}

} // namespace

void plan_transfer(reply &out, transfer_journal &journal, const std::string &body_text) {
  // With exceptions turned off, bad JSON yields a discarded value, which the object test below
  // refuses.
  const auto body = nlohmann::json::parse(body_text, nullptr, false);
  if (!body.is_object() || !has_string(body, "name")) {
    out = error_reply(400, "Invalid review metadata");
    return;
  }
  const auto name = body.at("name").get<std::string>();
  const auto policy = body.value("conflict", std::string("keep-both"));
  const auto kind = body.value("kind", std::string("file"));
  if (!is_portable_name(name) || !is_policy(policy)) {
    out = error_reply(400, "Invalid review policy or name");
    return;
  }
  (void)validate_relative_path(name);
  dir_chain folders;
  folders.push_back(retain_root(*journal.root));
  const auto group_id = body.value("group_id", std::string());
  if (!group_id.empty()) {
    const auto group_name = body.value("group_name", std::string());
    if (!is_portable_name(group_name)) {
      out = error_reply(400, "Invalid folder name");
      return;
    }
    (void)validate_relative_path(group_name);
    // Keep-both never looks for the group's folder, so this stays true and the entry is reported
    // as new.
    bool missing = true;
    if (policy != "keep-both" && entry_exists(journal.root->fd, group_name)) {
      folders.push_back(open_folder(*folders.back(), group_name, false));
      missing = false;
    }
    const auto relative = body.value("relative_path", std::string());
    if (!relative.empty()) {
      const auto components = validate_relative_path(relative);
      if (components.back() != name) {
        out = error_reply(400, "Relative name mismatch");
        return;
      }
      // Stops before the last component, which is the entry itself: for "a/b/c.txt" only a and b
      // are opened. The first absent folder ends the walk.
      for (std::size_t i = 0; !missing && i + 1 < components.size(); ++i) {
        missing = !entry_exists(folders.back()->fd, components[i]);
        if (!missing) {
          folders.push_back(open_folder(*folders.back(), components[i], false));
        }
      }
    }
    if (missing) {
      out = review(kind == "directory" ? "directory" : "upload", nullptr, name, policy);
      return;
    }
  }
  out = review_entry(*folders.back(), name, kind, policy);
}

void create_transfer(reply &out, transfer_journal &journal, const std::string &owner, const std::string &body_text,
                     std::uint64_t size_limit) {
  const auto body = nlohmann::json::parse(body_text, nullptr, false);
  request_t r;
  // The order matters: each check relies on fields the earlier ones have filled or validated, and
  // the first refusal has already set the reply.
  if (!read_request(out, body, r) || !check_folder_rules(out, body, r) || !check_size_rules(out, r, size_limit)) {
    return;
  }
  const auto scan = scan_journal(journal, owner, r);
  // A repeated request is answered before any limit is applied, so a retry is not refused because
  // the journal or the disk has since filled up.
  if (scan.same) {
    if (!same_request(*scan.same, r)) {
      out = error_reply(409, "Transfer request metadata changed");
      return;
    }
    // Finishes an interrupted publication or replacement first, so the reply shows the resulting
    // state.
    reconcile_transfer(journal, *scan.same);
    (*scan.same)["touched"] = wall_clock_seconds();
    save_transfer_record(journal, *scan.same);
    out = {200, transfer_record_json(*scan.same)};
    return;
  }
  if (scan.overflow) {
    out = error_reply(429, "Transfer reservations exceed storage accounting range");
    return;
  }
  if (!within_retention(journal, scan, r, size_limit)) {
    out = error_reply(429, "Too many retained transfers");
    return;
  }
  const auto space = available_space(*journal.root);
  // With 100 bytes free and 70 reserved, 30 more fit and 31 do not. The first comparison guards
  // the subtraction.
  if (space < scan.reserved || space - scan.reserved < r.bytes) {
    out = error_reply(507, "Insufficient destination space");
    return;
  }
  std::array<std::uint8_t, 16> bytes {};
  if (calls().random_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    out = error_reply(500, "Cannot allocate transfer identity");
    return;
  }
  const auto id = hex_id(bytes);
  // The part file is checked as well as the records, since one may be left on disk without a
  // record.
  if (journal.records.contains(id) || entry_exists(journal.state->fd, id + ".part")) {
    out = error_reply(503, "Transfer identity collision");
    return;
  }
  out = start_transfer(journal, new_record(journal, id, owner, r), r);
}

} // namespace file_transfer
