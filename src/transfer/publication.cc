/*
 * Moves received data from the state directory to its destination and resumes that work after an
 * interruption. File identity decides how far an earlier attempt got: a destination with the
 * identity of ID.part already holds the upload. Plain publication adds a hard link, while
 * replacement exchanges two names and then verifies the file it displaced. Both end by saving the
 * record as complete before ID.part is removed, an order that recovery depends on.
 */
#include "src/transfer/publication.h"

#include "src/transfer/folders.h"
#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <cstdio>  // RENAME_EXCHANGE

#include <optional>
#include <stdexcept>

namespace file_transfer {
namespace {

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

std::string part_of(const nlohmann::json &record) { return record.at("id").get<std::string>() + ".part"; }

std::string identity_of(const dir_handle &dir, const std::string &name) {
  return file_identity(open_component(dir, name, false, false)->fd);
}

// The identity of `name` in `dir` when something is there.
std::optional<std::string> identity_if_present(const dir_handle &dir, const std::string &name) {
  if (!entry_exists(dir.fd, name)) {
    return std::nullopt;
  }
  return identity_of(dir, name);
}

// RENAME_EXCHANGE swaps two existing names in one step, so the destination name is never absent.
// Both directories change, so both are synced.
void exchange(const dir_handle &state, const std::string &staged, const dir_handle &destination,
              const std::string &planned) {
  if (calls().renameat2(state.fd, staged.c_str(), destination.fd, planned.c_str(), RENAME_EXCHANGE) != 0) {
    fail("Filesystem does not support atomic replacement");
  }
  sync_directory(destination.fd);
  sync_directory(state.fd);
}

void reconcile_publication(transfer_journal &journal, nlohmann::json &record) {
  const auto chain = open_destination(journal, record, false);
  const auto &destination = *chain.back();
  const auto planned = record.at("planned").get<std::string>();
  if (!is_portable_name(planned)) {
    fail("Invalid publication intent");
  }
  const auto part = part_of(record);
  auto received = open_component(*journal.state, part, false, false);
  if (entry_exists(destination.fd, planned)) {
    // A hard link shares its file's identity, so a match means an earlier attempt made the link
    // but did not get to complete the record. Anything else at that name belongs to someone else
    // and is left alone.
    if (identity_of(destination, planned) != file_identity(received->fd)) {
      fail("Publication destination changed; preserve the journal for recovery");
    }
  } else {
    received.reset();
    if (!publish_hard_link(destination.fd, journal.state->fd, part, planned)) {
      fail("Publication destination changed");
    }
  }
  // The new link must be on disk before the next call removes ID.part, the data's other name.
  sync_directory(destination.fd);
  mark_transfer_complete(journal, record, destination, planned);
}

} // namespace

dir_chain open_destination(transfer_journal &journal, const nlohmann::json &record, bool create) {
  dir_chain chain;
  chain.push_back(retain_root(*journal.root));
  const auto group_id = record.value("group_id", std::string());
  if (group_id.empty()) {
    return chain;
  }
  const auto folder =
    reserve_folder(journal, record.at("owner").get<std::string>(), group_id, record.value("group_name", std::string()),
                   record.value("conflict", std::string("keep-both")));
  // The group's folder is opened without creation even when create is set; reserve_folder has
  // already settled its name.
  chain.push_back(open_folder(*chain.back(), folder, false));
  const auto relative = record.value("relative_path", std::string());
  if (relative.empty()) {
    return chain;
  }
  auto components = validate_relative_path(relative);
  // For a file "a/b.txt" only a is opened, while for a directory "a/b" the chain ends at b itself.
  if (record.value("kind", std::string("file")) == "file") {
    components.pop_back();
  }
  for (const auto &component : components) {
    chain.push_back(open_folder(*chain.back(), component, create));
  }
  return chain;
}

void mark_transfer_complete(transfer_journal &journal, nlohmann::json &record, const dir_handle &destination,
                            const std::string &saved_as) {
  record["dir"] = destination.path.string();
  record["saved_as"] = saved_as;
  record["state"] = state_complete;
  // Saved before the part is removed: after a stop in between, reconcile_transfer finds the final
  // state and repeats the removal.
  save_transfer_record(journal, record);
  remove_entry(journal.state->fd, part_of(record));
  sync_directory(journal.state->fd);
}

void reconcile_transfer(transfer_journal &journal, nlohmann::json &record) {
  // An uploading record matches no branch and keeps its part file, as data is still expected.
  const auto &state = record.at("state");
  if (state == state_complete || state == state_skipped || state == state_canceled || state == state_failed) {
    remove_entry(journal.state->fd, part_of(record));
  } else if (state == state_replacing) {
    replace_with_backup(journal, record);
  } else if (state == state_publishing) {
    reconcile_publication(journal, record);
  }
}

void replace_with_backup(transfer_journal &journal, nlohmann::json &record) {
  const auto id = record.at("id").get<std::string>();
  const auto planned = record.at("planned").get<std::string>();
  const auto backup = record.at("backup").get<std::string>();
  const auto swap = id + ".swap";
  // The backup must be one of two names built from the record's id, so a damaged record cannot
  // direct the exchange at another entry.
  if (!is_portable_name(planned) || (backup != swap && backup != id + ".old")) {
    fail("Invalid replacement intent");
  }
  const auto chain = open_destination(journal, record, false);
  const auto &destination = *chain.back();
  const auto &state = *journal.state;
  const auto received = identity_of(state, id + ".part");
  const auto &expected = record.at("expected");
  // Equal identities mean the exchange already took place, so a resumed call goes straight to
  // checking the backup.
  if (identity_if_present(destination, planned) != received) {
    // Not exchanged yet: the destination must still be the reviewed file.
    if (file_metadata(destination, planned) != expected) {
      fail("Replacement target changed; previous data is preserved");
    }
    if (identity_of(state, swap) != received) {
      fail("Replacement staging changed");
    }
    exchange(state, swap, destination, planned);
  }
  // After the exchange, ID.swap names the displaced file. If it matches the reviewed metadata, the
  // replacement stands.
  if (file_metadata(state, backup) == expected) {
    mark_transfer_complete(journal, record, destination, planned);
    return;
  }
  // The swap back is allowed only while the destination still holds this upload; otherwise it
  // would displace a third file.
  if (identity_if_present(destination, planned) != received) {
    fail("Replacement conflict requires manual recovery");
  }
  // The file displaced was not the reviewed one: put it back.
  exchange(state, backup, destination, planned);
  // Recorded only after the old file is back, so a stop before the save leaves the state
  // "replacing" and the work is looked at again.
  record["state"] = state_failed;
  save_transfer_record(journal, record);
  fail("Destination changed during replacement; previous file restored");
}

} // namespace file_transfer
