/*
 * Turns a completely received temporary file into a visible one. finalize_upload checks the count
 * and digest, flushes and closes the file, and only then lets publish try names until one is free.
 * A failure on the way throws and leaves the rest to the destructor of upload_file, which closes
 * and removes what is still recorded in fd and temporary.
 */
#include "src/transfer/upload.h"

#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <fcntl.h>
#include <cstdio>  // RENAME_NOREPLACE
#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace file_transfer {
namespace {

constexpr unsigned max_numbered_name = 9999;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

// One attempt at `target`: 0 when the file is there now, else the errno that
// decides (EEXIST: the name is taken).
int publish_as(const std::filesystem::path &temporary, const std::filesystem::path &target) {
  if (calls().renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // These two mean that the flag or the call is not supported. Other errors are final for this
  // attempt: EEXIST leads publish to the next name, EACCES ends it.
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // No RENAME_NOREPLACE here: a hard link never replaces either; the
  // temporary name is removed afterwards.
  return calls().link(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
}

std::string publish(const upload_file &file) {
  // The attempt itself claims the name, with no look beforehand, so two uploads ending together
  // cannot both find it free.
  for (unsigned n = 0;; ++n) {
    auto candidate = numbered_name(file.name, n);
    const int error = publish_as(file.temporary, file.destination / candidate);
    if (error == 0) {
      return candidate;
    }
    if (error != EEXIST) {
      fail("Cannot finalize upload without replacing an existing file");
    }
    // Tested after the attempt, so number 9999 is still tried: 10000 names with the plain one.
    if (n == max_numbered_name) {
      fail("Too many files with the same name");
    }
  }
}

} // namespace

// Runs before the members are destroyed, so this object's share of the lock outlasts the removal.
upload_file::~upload_file() {
  if (fd >= 0) {
    calls().close(fd);
  }
  if (!temporary.empty()) {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
  }
}

std::string numbered_name(const std::string &name, unsigned n) {
  if (n == 0) {
    return name;
  }
  // "archive.tar.gz" with 1 gives "archive.tar (1).gz"; ".bashrc" has no extension and gives
  // ".bashrc (1)".
  const std::filesystem::path path(name);
  return path.stem().string() + " (" + std::to_string(n) + ")" + path.extension().string();
}

nlohmann::json finalize_upload(upload_file &file) {
  if (file.received != file.declared) {
    fail("Incomplete upload");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!file.digest || calls().digest_final(file.digest.get(), digest, &length) != 1) {
    fail("Cannot verify upload checksum");
  }
  const auto checksum = hex_encode(std::string_view(reinterpret_cast<const char *>(digest), length));
  if (!file.expected_sha256.empty() && file.expected_sha256 != checksum) {
    fail("Upload checksum mismatch; source file may have changed");
  }
  // Flushed before publication, so the visible name never precedes the flush of its content.
  if (calls().fsync(file.fd) != 0) {
    fail("Cannot flush upload to disk");
  }
  // fd becomes -1 before the result is known, so the destructor cannot close the same number again
  // after a failed close.
  const int closed = calls().close(std::exchange(file.fd, -1));
  if (closed != 0) {
    fail("Cannot close upload file");
  }
  const auto saved_as = publish(file);
  // After a rename nothing is left to remove, which is no error; after a link this drops the
  // second name. If removal fails, temporary stays set for the destructor to retry, and the upload
  // still succeeds.
  std::error_code ec;
  std::filesystem::remove(file.temporary, ec);
  if (!ec) {
    file.temporary.clear();
  }
  return {{"status", true},        {"saved_as", saved_as}, {"dir", file.destination.string()},
          {"bytes", file.received}, {"sha256", checksum},  {"protocol", 1}};
}

} // namespace file_transfer
