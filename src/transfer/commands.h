// The upload direction of the resumable transfer protocol: the dispatcher
// that runs one command (plan, create, lookup, status, chunk, complete,
// cancel) under the journal's mutex, and the expiry of week-old records that
// runs before every command and in the periodic sweep.
#pragma once

#include "src/transfer/journal.h"
#include "src/transfer/records.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace file_transfer {

// One upload command for the owner (the hex SHA-256 of the client's
// certificate; empty: unpaired), to the end: the reply is always filled, a
// storage failure being 507 "Transfer storage unavailable: " and its message
// (the journal is then closed and reopened by the next command). `subject`
// is the transfer identifier, or the request identifier for lookup; `offset`
// the chunk's; `size_limit` in bytes, 0 for none.
void dispatch_command(reply &out, transfer_journal &journal, const std::string &owner, const std::string &command,
                      const std::string &subject, std::uint64_t offset, const std::string &body,
                      const std::filesystem::path &root, std::uint64_t size_limit);

// The commands before a transfer exists. The caller holds the journal's
// mutex, the journal is open and the owner is not empty; storage errors are
// raised for the dispatcher.
void plan_transfer(reply &out, transfer_journal &journal, const std::string &body);
void create_transfer(reply &out, transfer_journal &journal, const std::string &owner, const std::string &body,
                     std::uint64_t size_limit);

// Removes transfer records whose "touched" is 604,800 seconds or more before
// `now` (each first reconciled), with their files, then the folder records
// no longer needed. A record that cannot be reconciled or removed stays with
// its files, is named in the log once, and does not keep the others from
// expiring. The caller holds the mutex; the journal is open. Raises only
// when the state directory cannot be synced.
void expire_journal(transfer_journal &journal, std::int64_t now);

// The journal's part of the periodic maintenance: opens the journal below
// `root` only when its marker exists there, expires it, and resets it on any
// failure. Takes the mutex itself; raises nothing.
void sweep_journal(transfer_journal &journal, const std::filesystem::path &root);

// Whole seconds since the Unix epoch.
std::int64_t wall_clock_seconds();

} // namespace file_transfer
