// The transfer journal: the durable store of uploads in the private state
// directory R/".quellaris-transfer-state" below the transfer root R. Each
// transfer is a small JSON record ID.json beside its data ID.part; the
// directory carries a format marker and "store.lock", whose exclusive flock
// keeps a second host process off the same root. Opening re-reads and checks
// every record and removes the leftovers of writes a crash interrupted.
//
// One journal per HTTPS server, opened lazily by its first user and reset
// after any failure, so the next use reopens it from disk. A journal that
// holds a record it cannot read stays closed (every upload fails) until a
// person repairs or removes that record; the record is named in the log once
// per such episode.
#pragma once

#include "src/transfer/storage.h"
#include "src/transfer/upload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace file_transfer {

inline constexpr std::string_view journal_marker = "quellaris-transfer-journal-1";
inline constexpr std::size_t journal_capacity = 16384;
inline constexpr std::uint64_t max_exact_bytes = (std::uint64_t {1} << 53) - 1;

struct transfer_journal {
  // Held by the caller around every whole use: a command, the start of a
  // one-shot upload, a maintenance pass. The functions below take no lock.
  std::mutex mutex;
  dir_ptr root;   // the canonical transfer root; empty while closed
  dir_ptr state;  // ".quellaris-transfer-state"; present exactly while open
  // "store.lock" with its flock; every one-shot upload in flight holds it too.
  std::shared_ptr<journal_file> lock;
  // ID -> record, mirroring the ID.json files while open.
  std::map<std::string, nlohmann::json> records;

  bool is_open() const { return static_cast<bool>(state); }
  // Closes the journal in memory: records, handles and this reference to the
  // lock. The flock ends when the last upload holding the lock lets go.
  void reset();

  // Bookkeeping of the opener, not for callers: the lock that uploads of this
  // process may still hold after a reset, and the record already named in
  // the log during the current episode of a corrupt journal.
  std::weak_ptr<journal_file> held_lock_;
  std::string reported_record_;
  // Records the expiry could not remove, each named in the log once.
  std::set<std::string> stuck_reported_;
};

// Logs once (per record and reason) that the expiry left a record and its
// files in place; `forget` drops the note when the record finally goes.
void report_stuck_record(transfer_journal &journal, const std::string &name, const std::string &why);
void forget_stuck_record(transfer_journal &journal, const std::string &name);

// Opens the journal below `root` when it is closed (creating the root and the
// state directory when missing); does nothing when it is open. Refuses a
// directory it does not recognise, a foreign marker, another host's lock, a
// state directory of another user, and any record that fails its checks.
// Raises std::runtime_error with the messages of storage.h and: "Unrecognized
// transfer journal directory", "Unrecognized transfer journal marker",
// "Unsupported transfer journal format", "Another Host owns this transfer
// journal", "Transfer journal must be private to the Host account", "Transfer
// journal exceeds capacity", "Invalid transfer journal record", "Invalid
// transfer journal bounds or state", "Unrecognized staging folder", "Cannot
// remove empty staging folder"; or the JSON library's parse, type and
// out-of-range errors for a malformed record. A failed open leaves the
// journal closed (what it committed or removed before the failure stays so).
void open_transfer_journal(transfer_journal &journal, const std::filesystem::path &root);

// Writes the record (compact, strict UTF-8) to ID.json durably, ID being its
// "id". The map is the caller's to change first.
void save_transfer_record(transfer_journal &journal, const nlohmann::json &record);

// Prepares a one-shot upload: checks the name and the declared size, starts
// the digest and creates the temporary file ".upload-" + 32 random hex digits
// (mode 0600, exclusively, no link followed) in `staging`, or in
// `destination` when `staging` is empty. `destination` is created with its
// parents. Raises "Invalid filename", "File exceeds the exact protocol
// byte-counter range", "Cannot initialize upload checksum", "Cannot allocate
// upload identity", "Cannot create upload file; check destination
// permissions and free space". The caller need not hold the journal's mutex.
void create_upload_file(upload_file &file, const std::filesystem::path &destination, const std::string &name,
                        std::uint64_t declared, const std::string &expected_sha256,
                        const std::filesystem::path &staging, std::shared_ptr<journal_file> lock);

} // namespace file_transfer
