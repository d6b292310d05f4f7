// The download store: the durable snapshots that clients read their
// downloads from, kept in a private state directory in the host's
// configuration directory, apart from the download root whose files are
// offered. Each snapshot is a record ID.json and its copy ID.data; the
// directory carries the format marker "format" and "store.lock", whose
// exclusive flock keeps a second host process out.
//
// One store per HTTPS server, opened lazily by its first user and reset after
// any failure, so the next use reopens it from disk. The caller holds the
// store's mutex around every call; nothing here locks or logs.
#pragma once

#include "src/transfer/storage.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace file_transfer {

inline constexpr std::string_view download_marker = "quellaris-downloads-1";
inline constexpr std::size_t download_record_limit = 16384;
// The store reads its own directory with room for every record's three
// possible files (ID.json, ID.data, ID.json.new) and its fixed files, so a
// full store always opens and can expire.
inline constexpr std::size_t download_listing_limit = 4 * download_record_limit + 8;

struct download_store {
  std::mutex mutex;
  dir_ptr root;   // the canonical download root; empty while closed
  dir_ptr state;  // the state directory; present exactly while open
  file_ptr lock;  // "store.lock" with its flock
  std::map<std::string, nlohmann::json> records;  // ID -> record

  bool is_open() const { return static_cast<bool>(state); }
  // Empties the records, drops both handles and closes the lock (its flock ends).
  void reset();
};

// Opens the store when it is closed; does nothing when it is open. The root
// must exist; the state directory is made with its parents. A data file
// whose record is gone is removed. Raises the errors of storage.h and
// listing.h, the file-system and JSON libraries', and "Another Host owns the
// download store", "Unsafe download store", "Unrecognized download store",
// "Unsupported download store", "Invalid download record", "Download store
// exceeds limit". A failed open may leave records in the map: reset it.
void open_download_store(download_store &store, const std::filesystem::path &root,
                         const std::filesystem::path &state_path);

// Writes the record (compact, strict UTF-8) to ID.json durably; the map is
// the caller's to change.
void save_download_record(download_store &store, const nlohmann::json &record);

// Removes, with their data, the records whose "touched" is 604,800 seconds or
// more before the system clock's now. The store must be open.
void expire_download_records(download_store &store);

// Whole seconds of the system clock since the Unix epoch.
std::int64_t now_seconds();

} // namespace file_transfer
