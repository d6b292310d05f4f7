/*
 * Reads, writes and replaces whole files through POSIX descriptors, with std::filesystem for path
 * and directory queries. An owning descriptor wrapper closes files on every return path, and
 * shared loops absorb short transfers and interrupted calls. Plain writes truncate the target in
 * place, while replacing writes fill a temporary file in the same directory and rename it over the
 * target. The cleanup function recognises those temporary files by name, so the naming constants
 * tie the two together.
 */
#include "src/core/file_utils.h"

#include "src/core/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace files {

namespace fs = std::filesystem;

namespace {

// An open file descriptor; close() reports the result, the destructor does not.
class fd_t {
public:
  explicit fd_t(int fd) : fd_(fd) {}
  ~fd_t() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor number twice, and by then that number may belong to
  // another file.
  fd_t(const fd_t &) = delete;
  fd_t &operator=(const fd_t &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The member becomes -1 before the call, so the destructor does not close again even when this
  // close fails.
  int close() { return ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

// write_private's temporary files: the target's name, this, and the six
// characters mkostemp() puts in place of "XXXXXX".
constexpr std::string_view temp_infix = ".tmp-";
constexpr std::size_t temp_suffix_length = 6;

// For the target "state.json" the prefix is "state.json.tmp-", 15 characters, so only names of
// exactly 21 characters can match.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + temp_suffix_length || !name.starts_with(prefix)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Call it straight after the failing call, before anything else can change errno.
std::string errno_text() {
  return std::strerror(errno);
}

// Writes every byte, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // After a short write only the unwritten tail remains: 4 of 10 bytes written leaves 6 for the
    // next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Appends the rest of the file to `out`; false on a read error.
bool read_all(int fd, std::string &out) {
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

// Makes the rename itself durable; failure costs durability, not content.
void sync_directory_of(const char *path) {
  std::string dir = parent_directory(path);
  // A bare file name such as "state.json" has an empty parent, which open() would reject; "."
  // names the directory it lies in.
  if (dir.empty()) {
    dir = ".";
  }
  fd_t fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && ::fsync(fd.get()) != 0) {
    BOOST_LOG(logging::debug) << "write_private: fsync() of [" << dir << "] failed: " << errno_text();
  }
}

} // namespace

std::string read_text(const char *path) {
  if (!fs::exists(fs::status(path))) {
    BOOST_LOG(logging::debug) << "Missing file: " << path;
    return {};
  }
  fd_t fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  // A read that fails midway discards what was collected, so callers never get a partial file. A
  // directory opens but fails here.
  if (!fd || !read_all(fd.get(), text)) {
    return {};
  }
  return text;
}

int write_text(const char *path, std::string_view text) {
  // O_TRUNC drops the old content at once, so a later failure leaves the file empty or partial.
  // Use write_replacing() where the old content must survive.
  fd_t fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return -1;
  }
  if (!write_all(fd.get(), text)) {
    BOOST_LOG(logging::error) << "write_text: write() to [" << path << "] failed: " << errno_text();
    return -1;
  }
  // Some file systems report a write error only at close, so the result is checked here rather
  // than left to the destructor.
  if (fd.close() != 0) {
    BOOST_LOG(logging::error) << "write_text: close() of [" << path << "] failed: " << errno_text();
    return -1;
  }
  return 0;
}

int write_private(const char *path, std::string_view bytes) {
  return write_replacing(path, bytes, 0600);
}

int write_replacing(const char *path, std::string_view bytes, unsigned mode) {
  std::string temp = std::string(path) + std::string(temp_infix) + "XXXXXX";
  // mkostemp() fills in the six characters inside `temp` itself, so the later rename and unlink
  // use the real name. Being in the target's directory keeps the rename on one file system.
  fd_t fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    BOOST_LOG(logging::error) << "write_private: mkostemp() beside [" << path << "] failed: " << errno_text();
    return -1;
  }
  // The chain stops at the first failing step and keeps its name for the log. Syncing before the
  // rename keeps a crash from leaving the target's name on unwritten data.
  const char *failed = nullptr;
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    failed = "fchmod()";
  }
  else if (!write_all(fd.get(), bytes)) {
    failed = "write()";
  }
  else if (::fsync(fd.get()) != 0) {
    failed = "fsync()";
  }
  else if (fd.close() != 0) {
    failed = "close()";
  }
  else if (::rename(temp.c_str(), path) != 0) {
    failed = "rename()";
  }
  if (failed) {
    BOOST_LOG(logging::error) << "write_private: " << failed << " for [" << path << "] failed: " << errno_text();
    ::unlink(temp.c_str());
    return -1;
  }
  // The target is already replaced here, so a failed directory sync does not change the result.
  sync_directory_of(path);
  return 0;
}

// The temporary file of a save still in progress matches too, so run this before saves to the path
// begin.
void remove_stale_temporaries(const std::string &path) {
  const fs::path target(path);
  const std::string prefix = target.filename().string() + std::string(temp_infix);
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_ec;
    // symlink_status() does not follow links, so a link with a matching name stays. A failed query
    // gives a type other than regular and skips the entry.
    if (!is_temporary_name(name, prefix) || it->symlink_status(status_ec).type() != fs::file_type::regular) {
      continue;
    }
    std::error_code removed;
    if (fs::remove(it->path(), removed)) {
      BOOST_LOG(logging::info) << "Removed the leftover temporary file [" << it->path().string() << "]";
    }
  }
}

void restrict_to_owner(const std::string &path) {
  // O_NOFOLLOW makes a final symbolic link fail to open, and O_NONBLOCK keeps a pipe without a
  // reader from blocking the call.
  fd_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  // The check uses the open descriptor, so it concerns the very file that is changed. A mode of
  // 0640 becomes 0600, and 0600 is left as it is.
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::fchmod(fd.get(), st.st_mode & 0700);
  }
}

std::string parent_directory(const std::string &path) {
  // For "/a/b/" this finds index 3, leaving "/a/b" with the parent "/a"; parent_path() on the
  // unstripped text would give "/a/b". Text that is empty or all slashes has no such index.
  const auto last = path.find_last_not_of('/');
  if (last == std::string::npos) {
    return {};
  }
  return fs::path(path.substr(0, last + 1)).parent_path().string();
}

bool ensure_directory(const std::string &path) {
  if (fs::exists(fs::status(path))) {
    return true;
  }
  return fs::create_directories(path);
}

} // namespace files
