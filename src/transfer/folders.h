// Folder uploads: every file of a group (one "group_id" of one owner) lands
// in one top folder of the transfer root, chosen once and found again across
// restarts. The choice is a folder record S/KEY.json in the state directory;
// a new folder is prepared as S/KEY.stage and renamed into the root in one
// step, so a half-made folder is never visible at the destination.
//
// The caller holds the journal's mutex and the journal is open.
#pragma once

#include "src/transfer/journal.h"

#include <cstdint>
#include <string>

namespace file_transfer {

inline constexpr std::size_t folder_journal_capacity = 4096;

// "group-" and the SHA-256 text of owner ":" group_id.
std::string folder_key(const std::string &owner, const std::string &group_id);

// The name of the group's folder in the root, which then exists; the same
// name for every later call with the same arguments. "Invalid folder
// identity", "Folder identity changed", "Folder conflict policy changed",
// "Destination folder identity changed", "Destination folder was moved or
// removed", "Folder journal capacity reached", "Destination does not support
// atomic folder reservation", "Too many folder name collisions", and those of
// the file operations and validate_relative_path.
std::string reserve_folder(transfer_journal &journal, const std::string &owner, const std::string &group_id,
                           const std::string &group_name, const std::string &conflict);

// Removes folder records a week old whose group no transfer record names any
// more. A record that cannot be read or judged stays where it is (named in
// the log once) and the others are still expired. The folders themselves
// stay. Raises only when the state directory cannot be synced.
void expire_folder_records(transfer_journal &journal, std::int64_t now);

} // namespace file_transfer
