// The next-boot mode file. Its directory is shared with the desktop user's VM
// manager, and this tool runs as root: every step goes through a directory
// descriptor and never follows a symbolic link, so a planted link cannot make
// root write or print another file.
#include "gpu_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

namespace gpu_tool {

namespace {

constexpr std::array<const char *, 3> state_dir_components = {"var", "lib", "vantorel"};
constexpr const char *mode_file_name = "gpu_mode";

// Owns one file descriptor.
class fd_t {
public:
  explicit fd_t(int fd = -1) : fd_(fd) {}
  ~fd_t() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  fd_t(const fd_t &) = delete;
  fd_t &operator=(const fd_t &) = delete;
  fd_t(fd_t &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  fd_t &operator=(fd_t &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and tells whether the close reported an error.
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

private:
  int fd_;
};

// Opens /var/lib/vantorel below the root prefix one component at a time, each
// without following a link; with create set, missing components are made.
fd_t open_state_dir(bool create) {
  const std::string top = roots().prefix.empty() ? "/" : roots().prefix;
  fd_t dir(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char *name : state_dir_components) {
    if (!dir) {
      break;
    }
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(dir.get(), name, flags);
    if (next < 0 && errno == ENOENT && create) {
      mkdirat(dir.get(), name, 0755);  // a failure shows in the open below
      next = openat(dir.get(), name, flags);
    }
    dir = fd_t(next);
  }
  return dir;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh temporary file beside the mode file; O_EXCL so that a name planted
// in advance is skipped, never opened.
fd_t create_temporary(int dir, std::string &name) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = std::string(".") + mode_file_name + "." + std::to_string(random());
    fd_t fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd || errno != EEXIST) {
      return fd;
    }
  }
  return fd_t();
}

} // namespace

bool write_mode_file(std::string_view word) {
  const fd_t dir = open_state_dir(true);
  struct stat st {};
  if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != roots().state_dir_owner) {
    return false;
  }
  // Only a regular file is replaced; anything else planted there is a failure to report.
  if (fstatat(dir.get(), mode_file_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return false;
  }
  std::string temporary;
  fd_t file = create_temporary(dir.get(), temporary);
  if (!file) {
    return false;
  }
  const bool written = fchmod(file.get(), 0644) == 0 && write_all(file.get(), word) && fsync(file.get()) == 0 &&
                       file.close_checked() &&
                       renameat(dir.get(), temporary.c_str(), dir.get(), mode_file_name) == 0;
  if (!written) {
    unlinkat(dir.get(), temporary.c_str(), 0);
    return false;
  }
  fsync(dir.get());  // the rename is done; this only hurries it to the disk
  return true;
}

std::optional<std::string> read_mode_file_first_line() {
  const fd_t dir = open_state_dir(false);
  if (!dir) {
    return std::nullopt;
  }
  const fd_t file(openat(dir.get(), mode_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string line;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(file.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return line;
    }
    const std::string_view piece(buffer, static_cast<std::size_t>(n));
    const auto end = piece.find('\n');
    line.append(piece.substr(0, end));
    if (end != std::string_view::npos) {
      return line;
    }
  }
}

} // namespace gpu_tool
