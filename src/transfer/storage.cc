/*
 * Carries out the file operations on descriptors held by small owning handles, and turns each
 * failed call into a runtime_error through fail(). Most system calls and the digest steps go
 * through calls(), the seam by which tests force failures. Names are resolved relative to an open
 * directory, so renaming a parent folder in the meantime does not redirect an operation. The
 * larger operations are built from the smaller ones: commit_record creates, writes, flushes,
 * renames and syncs in that order, and file_metadata opens once and reads everything from that
 * descriptor.
 */
#include "src/transfer/storage.h"

#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

namespace file_transfer {
namespace {

constexpr int dir_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;
constexpr std::size_t hash_block = 65536;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

// Closes a descriptor that the failing call opened before it throws.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) {
      calls().close(fd);
    }
  }
  // Hands the descriptor to a new owner; the guard then holds -1 and its destructor closes
  // nothing.
  int release() { return std::exchange(fd, -1); }
};

// An inode number is unique only within its file system, so the device is part of the identity.
std::string identity_of(const struct stat &st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string identity_or(int fd, const char *message) {
  struct stat st {};
  if (calls().fstat(fd, &st) != 0) {
    fail(message);
  }
  return identity_of(st);
}

std::string digest_text(const unsigned char *digest, unsigned int length) {
  return hex_encode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

} // namespace

journal_file::~journal_file() {
  if (fd >= 0) {
    calls().close(fd);
  }
}

dir_handle::~dir_handle() {
  if (fd >= 0) {
    calls().close(fd);
  }
}

// ---- Directories -----------------------------------------------------------

dir_ptr open_root_directory(const std::filesystem::path &path) {
  const int fd = calls().open(path.c_str(), dir_flags, 0);
  if (fd < 0) {
    fail("Unsafe transfer directory");
  }
  return std::make_unique<dir_handle>(path, fd);
}

dir_ptr retain_root(const dir_handle &root) {
  const int fd = calls().dup_cloexec(root.fd);
  if (fd < 0) {
    fail("Cannot retain transfer root");
  }
  return std::make_unique<dir_handle>(root.path, fd);
}

dir_ptr open_folder(const dir_handle &parent, const std::string &name, bool create) {
  if (!is_portable_name(name)) {
    fail("Invalid directory component");
  }
  bool made = false;
  if (create) {
    if (calls().mkdirat(parent.fd, name.c_str(), 0700) == 0) {
      // Remembers that this call made the folder. EEXIST is accepted here because the open below
      // decides whether the existing object is really a folder.
      made = true;
    } else if (errno != EEXIST) {
      fail("Cannot create folder");
    }
  }
  fd_guard folder {calls().openat(parent.fd, name.c_str(), dir_flags, 0)};
  if (folder.fd < 0) {
    fail("Unsafe folder component");
  }
  // An existing folder is not synced again. For a new one the folder goes first, then the parent,
  // whose entry is what makes the name survive a crash.
  if (made && (calls().fsync(folder.fd) != 0 || calls().fsync(parent.fd) != 0)) {
    fail("Cannot persist new folder");
  }
  return std::make_unique<dir_handle>(parent.path / name, folder.release());
}

dir_chain open_directory_chain(const dir_handle &root, std::string_view relative) {
  dir_chain chain;
  chain.push_back(retain_root(root));
  if (relative.empty()) {
    return chain;
  }
  // Each component opens below the handle before it: "d/e" yields root, d and e. The path rules
  // are applied before the first open.
  for (const auto &component : validate_relative_path(relative)) {
    if (component.starts_with(upload_prefix)) {
      fail("Private path denied");
    }
    chain.push_back(open_folder(*chain.back(), component, false));
  }
  return chain;
}

void sync_directory(int fd) {
  if (calls().fsync(fd) != 0) {
    fail("Cannot sync transfer directory");
  }
}

std::string directory_identity(int fd) { return identity_or(fd, "Cannot identify directory"); }
std::string file_identity(int fd) { return identity_or(fd, "Cannot identify file"); }

// ---- Entries of a directory ------------------------------------------------

bool entry_exists(int dirfd, const std::string &name) noexcept {
  struct stat st {};
  return calls().fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void remove_entry(int dirfd, const std::string &name) {
  // Flags of 0 make unlinkat refuse a folder, and a symbolic link is removed itself, not its
  // target.
  if (calls().unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    fail("Cannot remove transfer state");
  }
}

bool publish_hard_link(int dest_dirfd, int source_dirfd, const std::string &source_name,
                       const std::string &dest_name) {
  // linkat tests for the name and creates it in one step, so two publishers of the same name
  // cannot both succeed.
  if (calls().linkat(source_dirfd, source_name.c_str(), dest_dirfd, dest_name.c_str(), 0) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  fail("Destination must support atomic hard-link publication");
}

file_ptr open_component(const dir_handle &dir, const std::string &name, bool create, bool write) {
  if (!is_portable_name(name)) {
    fail("Invalid file component");
  }
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. With it the open
  // returns and the type check below rejects the FIFO.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create) {
    // O_EXCL fails on any existing name, even a dangling link. A created file is read-write
    // whatever `write` says.
    flags |= O_RDWR | O_CREAT | O_EXCL;
  } else {
    flags |= write ? O_RDWR : O_RDONLY;
  }
  fd_guard file {calls().openat(dir.fd, name.c_str(), flags, 0600)};
  if (file.fd < 0) {
    fail("Cannot safely open transfer file");
  }
  struct stat st {};
  // The type is taken from the open descriptor, so the object checked is the one that will be
  // used, even if the name is replaced meanwhile.
  if (calls().fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail("Not a regular transfer file");
  }
  return std::make_unique<journal_file>(file.release());
}

std::vector<std::string> entry_names(const dir_handle &dir) {
  // A fresh open of the same directory: a duplicate would share the reading
  // position with every other duplicate of `dir`.
  fd_guard copy {calls().openat(dir.fd, ".", dir_flags, 0)};
  DIR *stream = copy.fd < 0 ? nullptr : ::fdopendir(copy.fd);
  if (!stream) {
    fail("Cannot list transfer directory");
  }
  // fdopendir has taken over the descriptor and closedir will close it; a guard still holding it
  // would close it twice.
  copy.release();
  std::unique_ptr<DIR, int (*)(DIR *)> owner(stream, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be cleared before each call.
    errno = 0;
    const dirent *entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) {
        fail("Cannot list transfer directory");
      }
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
}

// ---- Open files --------------------------------------------------------------

std::uint64_t regular_file_size(int fd) {
  struct stat st {};
  if (calls().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail("Not a regular transfer file");
  }
  return static_cast<std::uint64_t>(st.st_size);
}

void truncate_at(journal_file &file, std::uint64_t offset) {
  // The range is checked before the cast, since a larger value would not fit the signed off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      calls().lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    fail("Cannot seek transfer file");
  }
  // ftruncate does not move the position, hence the seek above. An offset past the end extends the
  // file with zero bytes.
  if (calls().ftruncate(file.fd, static_cast<off_t>(offset)) != 0) {
    fail("Cannot truncate transfer file");
  }
}

std::size_t read_some(journal_file &file, void *buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = calls().read(file.fd, buffer, capacity);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      fail("Cannot read transfer file");
    }
  }
}

void write_all(journal_file &file, const void *bytes, std::size_t length) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  while (length > 0) {
    const ssize_t n = calls().write(file.fd, p, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as failure, because retrying it could loop forever. After a short
    // write, say 3 of 10 bytes, the loop continues with the remaining 7.
    if (n <= 0) {
      fail("Cannot write transfer file");
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

void flush_file(int fd) {
  if (calls().fsync(fd) != 0) {
    fail("Cannot flush transfer file");
  }
}

std::string inspect_revision(journal_file &file) {
  struct stat st {};
  if (calls().fstat(file.fd, &st) != 0) {
    fail("Cannot inspect file revision");
  }
  const auto size = regular_file_size(file.fd);
  return file_identity(file.fd) + ":" + std::to_string(size) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
}

std::string sha256_of_file(journal_file &file) {
  // Rewinds first, so the result covers the whole file wherever earlier reads or writes left the
  // position.
  if (calls().lseek(file.fd, 0, SEEK_SET) < 0) {
    fail("Cannot seek transfer file");
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(calls().digest_new(), EVP_MD_CTX_free);
  if (!ctx || calls().digest_init(ctx.get()) != 1) {
    fail("Cannot initialize checksum");
  }
  const auto buffer = std::make_unique<unsigned char[]>(hash_block);
  for (;;) {
    const ssize_t n = calls().read(file.fd, buffer.get(), hash_block);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("Cannot read transfer file");
    }
    if (n == 0) {
      break;
    }
    if (calls().digest_update(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
      fail("Cannot hash transfer");
    }
  }
  // The buffer fits the largest digest the library knows; digest_final reports the length used,
  // and only that part becomes text.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (calls().digest_final(ctx.get(), digest, &length) != 1) {
    fail("Cannot finish checksum");
  }
  return digest_text(digest, length);
}

nlohmann::json file_metadata(const dir_handle &dir, const std::string &name) {
  struct stat st {};
  // Looks at the name itself, not a link's target, so a link gets past this check and is then
  // refused by open_component.
  if (calls().fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return nullptr;
  }
  const auto file = open_component(dir, name, false, false);
  nlohmann::json metadata = nlohmann::json::object();
  metadata["identity"] = file_identity(file->fd);
  metadata["bytes"] = regular_file_size(file->fd);
  metadata["sha256"] = sha256_of_file(*file);
  return metadata;
}

// ---- Records and state files -----------------------------------------------

void commit_record(const dir_handle &dir, const std::string &name, std::string_view content) {
  const std::string temporary = name + ".new";
  // A leftover temporary has to go first, as the exclusive create below fails on an existing name.
  if (entry_exists(dir.fd, temporary)) {
    remove_entry(dir.fd, temporary);
  }
  {
    const auto file = open_component(dir, temporary, true, false);
    write_all(*file, content.data(), content.size());
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on a file with missing data.
    flush_file(file->fd);
  }
  if (calls().renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
    fail("Cannot commit transfer journal");
  }
  // Makes the rename itself durable. When this throws, the new content already stands under
  // `name`.
  sync_directory(dir.fd);
}

std::string read_state_file(const dir_handle &dir, const std::string &name, std::size_t limit) {
  const auto file = open_component(dir, name, false, false);
  const auto size = regular_file_size(file->fd);
  // Checked before the string is allocated, so an oversized file costs no memory. A size equal to
  // the limit passes.
  if (size > limit) {
    fail("Transfer state exceeds limit");
  }
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = calls().read(file->fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("Cannot read transfer file");
    }
    // The file became shorter after its size was taken; partial content is not returned.
    if (n == 0) {
      fail("Incomplete transfer state");
    }
    filled += static_cast<std::size_t>(n);
  }
  return content;
}

std::string sha256_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (calls().digest(bytes.data(), bytes.size(), digest, &length) != 1) {
    fail("Cannot hash transfer");
  }
  return digest_text(digest, length);
}

} // namespace file_transfer
