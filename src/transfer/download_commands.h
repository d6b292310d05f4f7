// The download commands of the resumable protocol: browse (one folder, page
// by page), manifest (a whole tree), download (a verified private snapshot of
// one file), read (one chunk of a snapshot with its checksum) and release.
// A client never reads a live file: it reads a snapshot taken while the file
// was exactly the revision it listed.
#pragma once

#include "src/transfer/download_store.h"
#include "src/transfer/records.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace file_transfer {

inline constexpr std::uint64_t browse_page_entries = 256;
inline constexpr std::size_t manifest_limit_bytes = 1048576;
inline constexpr std::size_t snapshot_quota_per_owner = 32;

// One admitted download command.
struct download_command {
  std::string owner;    // the paired client's identity; empty: refused
  std::string name;     // "browse", "manifest", "download", "read" or "release"
  std::string subject;  // the folder path (browse, manifest) or the snapshot id (read, release)
  std::uint64_t offset = 0;  // the browse cursor or the read offset
  std::string body;     // download: the JSON request; read: the "count" text
  std::filesystem::path root;        // the download root; empty: refused
  std::filesystem::path state_path;  // the store's state directory
  std::uint64_t size_limit = 0;      // bytes; 0 for none
};

// Runs one command with the store's mutex held throughout and fills `out`.
// Never raises: an error resets the store and becomes 409 "Download
// unavailable: " and the error's message.
void handle_download(reply &out, download_store &store, const download_command &command);

// The download command proper; the caller holds the mutex and the store is
// open. Raises on errors that the caller turns into its 409.
void prepare_download(reply &out, download_store &store, const std::string &owner, const std::string &body,
                      std::uint64_t size_limit);

} // namespace file_transfer
