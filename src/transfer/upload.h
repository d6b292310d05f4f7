// One one-shot upload: a hidden temporary file that receives the body while a
// SHA-256 digest runs over the same bytes, and its finalisation into a visible
// file that never replaces an existing one.
#pragma once

#include "src/crypto/crypto.h"
#include "src/transfer/storage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace file_transfer {

// Filled by create_upload_file (journal.h); the body reader writes the
// received bytes to `fd`, feeds them to `digest` and counts them in
// `received`. Destroying it closes `fd`, removes `temporary` while it is set
// and lets go of the journal's lock, so an upload that ends in any way but a
// publication leaves no file behind.
struct upload_file {
  upload_file() = default;
  ~upload_file();
  upload_file(const upload_file &) = delete;
  upload_file &operator=(const upload_file &) = delete;

  std::filesystem::path destination;  // reported as "dir"
  std::filesystem::path temporary;    // ".upload-" + 32 hex digits; empty once gone
  std::string name;                   // the client's name, already portable
  std::string expected_sha256;        // empty: no check
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
  crypto::md_ctx_t digest;
  std::shared_ptr<journal_file> lock;  // the journal's lock, held while the file lives
  int fd = -1;
};

// Checks the count and the checksum, makes the content durable and publishes
// it as the client's name or the first free of "stem (1).ext" to
// "stem (9999).ext", without replacing anything (RENAME_NOREPLACE, or a hard
// link where the file system lacks it). Returns the success reply:
// {"bytes", "dir", "protocol": 1, "saved_as", "sha256", "status": true}.
// Throws std::runtime_error: "Incomplete upload", "Cannot verify upload
// checksum", "Upload checksum mismatch; source file may have changed",
// "Cannot flush upload to disk", "Cannot close upload file", "Cannot finalize
// upload without replacing an existing file", "Too many files with the same
// name". Called once per upload file.
nlohmann::json finalize_upload(upload_file &file);

// The n-th name tried for `name`: the name itself for 0, else the stem,
// " (n)" and the extension, split as std::filesystem::path splits a file name.
std::string numbered_name(const std::string &name, unsigned n);

} // namespace file_transfer
