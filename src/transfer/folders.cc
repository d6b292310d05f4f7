/*
 * Reserves a destination folder in the root for each owner and group, and remembers the choice so
 * that a repeated request gets the same folder. A new folder is prepared as a staging directory in
 * the journal's state directory, then renamed into the root under the first free name. The record
 * on disk is committed before and after that rename, so an interrupted reservation can be resumed.
 * Expiry later drops old records that no transfer uses, and leaves the folders in the root alone.
 */
#include "src/transfer/folders.h"

#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <cerrno>
#include <cstdio>  // RENAME_NOREPLACE
#include <ctime>
#include <stdexcept>

namespace file_transfer {
namespace {

// With both times between 0 and this bound, now - touched cannot overflow.
constexpr std::int64_t max_folder_touched = (std::int64_t {1} << 62) - 1;
constexpr unsigned max_folder_number = 9999;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void commit_folder_record(const transfer_journal &journal, const std::string &key, const nlohmann::json &record) {
  commit_record(*journal.state, key + ".json", record.dump());
}

// A folder of the root is the one the record chose: the same directory for a
// merged folder, the folder carrying KEY in its identity file otherwise.
bool is_recorded_folder(const dir_handle &folder, const nlohmann::json &record, const std::string &key) {
  // A merged folder existed before the reservation and gets no identity file, so it is recognised
  // by the directory identity saved in the record.
  if (record.contains("merged") && record.at("merged").get<bool>()) {
    return directory_identity(folder.fd) == record.at("identity").get<std::string>();
  }
  const std::string id_file(folder_id_name);
  return entry_exists(folder.fd, id_file) && read_state_file(folder, id_file, state_file_limit) == key;
}

std::size_t group_entries(const dir_handle &state) {
  std::size_t count = 0;
  for (const auto &name : entry_names(state)) {
    // Counts names, not folders: KEY.json and KEY.stage both match, so a folder still being
    // allocated can count twice.
    count += name.starts_with("group-") ? 1 : 0;
  }
  return count;
}

// Tries the names in turn until the staging folder is renamed to one of them.
std::string select_folder_name(const transfer_journal &journal, const std::string &key, nlohmann::json &record,
                               const std::string &group_name) {
  const auto &root = *journal.root;
  const auto &state = *journal.state;
  const auto stage = key + ".stage";
  // A resumed reservation starts with the name it had already recorded.
  std::string candidate = record.contains("selected") ? record.at("selected").get<std::string>() : group_name;
  for (unsigned n = 0;;) {
    if (!entry_exists(root.fd, candidate)) {
      // The name is stored before the rename. After a crash between the two, reserve_folder finds
      // it and can tell whether the rename took place.
      record["selected"] = candidate;
      commit_folder_record(journal, key, record);
      // The check above is no guarantee, since the name can appear in the meantime.
      // RENAME_NOREPLACE then fails with EEXIST and the next name is tried.
      if (calls().renameat2(state.fd, stage.c_str(), root.fd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
        // The rename changes both directories, so both are synced before the record says "ready".
        sync_directory(root.fd);
        sync_directory(state.fd);
        record["state"] = "ready";
        commit_folder_record(journal, key, record);
        return candidate;
      }
      if (errno != EEXIST) {
        fail("Destination does not support atomic folder reservation");
      }
    }
    record.erase("selected");
    if (n == max_folder_number) {
      fail("Too many folder name collisions");
    }
    ++n;
    // For "Docs" the order is "Docs", "Docs (1)" and so on up to "Docs (9999)", 10,000 names in
    // all.
    candidate = group_name + " (" + std::to_string(n) + ")";
  }
}

// A folder record's file name: KEY.json with 64 lower-case hex digits.
bool is_folder_record_name(std::string_view name) {
  // 6 characters of prefix, 64 digits and 5 of suffix make 75. A staging name has 76 and is passed
  // over.
  return name.size() == 75 && name.starts_with("group-") && name.ends_with(".json") &&
         is_sha256_hex(name.substr(6, 64));
}

bool group_in_use(const transfer_journal &journal, const nlohmann::json &folder) {
  const auto &group = folder.at("group");
  for (const auto &[id, record] : journal.records) {
    // Both fields must match, because two owners may use the same group ID.
    if (record.at("owner") == folder.at("owner") && record.value("group_id", std::string()) == group) {
      return true;
    }
  }
  return false;
}

// Whether the folder record `name` is due and unused. Raises for a record it
// cannot judge.
bool folder_record_expired(const transfer_journal &journal, const std::string &name, std::int64_t now) {
  const auto record = nlohmann::json::parse(read_state_file(*journal.state, name, state_file_limit));
  if (!record.is_object()) {
    (void)record.value("touched", 0);  // the JSON library's own type error
  }
  // An exception here or below makes the caller report the record and keep it.
  if (now < 0 || now > max_folder_touched) {
    fail("Invalid folder journal timestamp");
  }
  // A record without a time does not expire.
  if (!record.contains("touched")) {
    return false;
  }
  const auto &touched = record.at("touched");
  if (!touched.is_number_integer() ||
      (touched.is_number_unsigned() && touched.get<std::uint64_t>() > std::uint64_t(max_folder_touched)) ||
      touched.get<std::int64_t>() < 0 || touched.get<std::int64_t>() > max_folder_touched) {
    fail("Invalid folder journal timestamp");
  }
  // A record touched at 1,000,000 is due from 1,604,800 on.
  if (now - touched.get<std::int64_t>() < 604800) {
    return false;
  }
  return !group_in_use(journal, record);
}

} // namespace

std::string folder_key(const std::string &owner, const std::string &group_id) {
  // The same pair gives the same key on each call, which is how a repeated request finds its
  // record. Hashing also fixes the name's length whatever the owner's text.
  return "group-" + sha256_bytes(owner + ":" + group_id);
}

std::string reserve_folder(transfer_journal &journal, const std::string &owner, const std::string &group_id,
                           const std::string &group_name, const std::string &conflict) {
  if (!is_request_id(group_id) || !is_portable_name(group_name)) {
    fail("Invalid folder identity");
  }
  (void)validate_relative_path(group_name);
  const auto key = folder_key(owner, group_id);
  const auto &root = *journal.root;
  const auto &state = *journal.state;
  const auto record_name = key + ".json";
  nlohmann::json record;
  if (entry_exists(state.fd, record_name)) {
    record = nlohmann::json::parse(read_state_file(state, record_name, state_file_limit));
    if (record.at("owner") != owner || record.at("group") != group_id || record.at("name") != group_name) {
      fail("Folder identity changed");
    }
    // A record that holds no policy counts as "keep-both".
    if (record.value("conflict", std::string("keep-both")) != conflict) {
      fail("Folder conflict policy changed");
    }
    const auto selected = record.at("selected").get<std::string>();
    // The name may be taken by a different folder now, so its identity is checked before it is
    // returned. Success also renews "touched" and so postpones expiry.
    if (entry_exists(root.fd, selected)) {
      const auto folder = open_folder(root, selected, false);
      if (!is_recorded_folder(*folder, record, key)) {
        fail("Destination folder identity changed");
      }
      record["state"] = "ready";
      record["touched"] = now_seconds();
      commit_folder_record(journal, key, record);
      return selected;
    }
    // A "ready" folder that is gone is not made again. A record still "allocating" goes on to the
    // rename with its existing staging folder.
    if (record.at("state") == "ready") {
      fail("Destination folder was moved or removed");
    }
  } else {
    // Any policy but "keep-both" merges into a folder that already has the name. This path needs
    // no staging folder and skips the capacity check.
    if (conflict != "keep-both" && entry_exists(root.fd, group_name)) {
      const auto folder = open_folder(root, group_name, false);
      record = {{"owner", owner},    {"group", group_id},    {"name", group_name},
                {"selected", group_name}, {"state", "ready"}, {"merged", true},
                {"identity", directory_identity(folder->fd)}, {"conflict", conflict}, {"touched", now_seconds()}};
      commit_folder_record(journal, key, record);
      return group_name;
    }
    if (group_entries(state) >= folder_journal_capacity) {
      fail("Folder journal capacity reached");
    }
    const auto stage = open_folder(state, key + ".stage", true);
    // The key is written before the rename, so the folder appears in the root with its identity
    // already inside.
    commit_record(*stage, std::string(folder_id_name), key);
    sync_directory(stage->fd);
    record = {{"owner", owner},         {"group", group_id},     {"name", group_name},
              {"state", "allocating"}, {"conflict", conflict}, {"touched", now_seconds()}};
  }
  return select_folder_name(journal, key, record, group_name);
}

void expire_folder_records(transfer_journal &journal, std::int64_t now) {
  const auto &state = *journal.state;
  for (const auto &name : entry_names(state)) {
    if (!is_folder_record_name(name)) {
      continue;
    }
    // Each record has its own try block, so one that cannot be read or removed is reported and the
    // others are still handled.
    try {
      if (folder_record_expired(journal, name, now)) {
        remove_entry(state.fd, name);
        forget_stuck_record(journal, name);
      }
    } catch (const std::exception &e) {
      report_stuck_record(journal, name, e.what());
    }
  }
  sync_directory(state.fd);
}

} // namespace file_transfer
