// How a finished upload reaches its destination: the destination folder chain
// of a record, publication by hard link, replacement by an atomic exchange
// that keeps the displaced file as a backup in the state directory, and the
// reconciliation that finishes either after a stop of the host.
//
// The caller holds the journal's mutex and the journal is open. Every
// failure is a std::runtime_error (or the JSON library's error for a record
// missing a key); a caller that sees one resets the journal.
#pragma once

#include "src/transfer/journal.h"

#include <nlohmann/json.hpp>

#include <string>

namespace file_transfer {

// The states a transfer record may hold.
inline constexpr const char *state_uploading = "uploading";
inline constexpr const char *state_publishing = "publishing";
inline constexpr const char *state_replacing = "replacing";
inline constexpr const char *state_complete = "complete";
inline constexpr const char *state_skipped = "skipped";
inline constexpr const char *state_canceled = "canceled";
inline constexpr const char *state_failed = "failed";

// The journal's root, then (for a folder upload) the group's folder and the
// folders of "relative_path" (a file's own name left out). With `create` the
// missing folders below the group's folder are made. "Cannot retain transfer
// root" and the errors of reserve_folder and open_folder.
dir_chain open_destination(transfer_journal &journal, const nlohmann::json &record, bool create);

// Records "dir", "saved_as" and "complete", saves the record, then drops
// ID.part (the published file keeps the data through its other link).
void mark_transfer_complete(transfer_journal &journal, nlohmann::json &record, const dir_handle &destination,
                            const std::string &saved_as);

// Finishes what the record's state leaves unfinished: a publication or a
// replacement is carried to its end, a final record loses its ID.part.
// "Invalid publication intent", "Publication destination changed; preserve
// the journal for recovery", "Publication destination changed".
void reconcile_transfer(transfer_journal &journal, nlohmann::json &record);

// Carries out or resumes the exchange of ID.swap with "planned" and checks
// the displaced file against "expected". "Invalid replacement intent",
// "Replacement target changed; previous data is preserved", "Replacement
// staging changed", "Filesystem does not support atomic replacement",
// "Destination changed during replacement; previous file restored" (the
// record is then saved "failed"), "Replacement conflict requires manual
// recovery".
void replace_with_backup(transfer_journal &journal, nlohmann::json &record);

} // namespace file_transfer
