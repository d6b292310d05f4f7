/*
 * Counts each intercepted call and fails those that match a fault registered with fail(). Every
 * override describes its call to inject(), which returns the scripted result or nothing; on
 * nothing, the override runs the base class method, and so the real call. Constructing the object
 * puts it in force and destroying it restores the set it replaced, so nested objects must go in
 * reverse order. One mutex guards the faults and the counts, and is not held during the real call.
 */
#include "src/transfer/testing/fault_calls.h"

#include <sys/stat.h>

#include <filesystem>

namespace file_transfer::testing {
namespace {

// "/tmp/a/b.txt" gives "b.txt"; a path that ends in a slash gives an empty name.
std::string last_part(const char *path) { return std::filesystem::path(path).filename().string(); }

bool fd_has_type(int fd, mode_t type) {
  struct stat st {};
  // Asks the kernel directly. Going through calls() would re-enter inject(), which holds its mutex
  // while it runs a condition, and deadlock. A call without a descriptor carries -1, for which
  // fstat fails and the answer is false.
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

} // namespace

std::function<bool(const call_t &)> named(std::string name) {
  return [name = std::move(name)](const call_t &call) { return call.name == name; };
}
std::function<bool(const call_t &)> on_directory() {
  return [](const call_t &call) { return fd_has_type(call.fd, S_IFDIR); };
}
std::function<bool(const call_t &)> on_regular_file() {
  return [](const call_t &call) { return fd_has_type(call.fd, S_IFREG); };
}

fault_calls_t::fault_calls_t() : replaced_(install_system_calls_for_test(this)) {}
fault_calls_t::~fault_calls_t() { install_system_calls_for_test(replaced_); }

void fault_calls_t::fail(fault_t fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

int fault_calls_t::seen(call_e op) const {
  std::lock_guard lock(mutex_);
  const auto it = seen_.find(op);
  // Looks up without inserting, so an operation not yet called reads as 0.
  return it == seen_.end() ? 0 : it->second;
}

// Faults are tried in the order they were added and the first one ready to fire decides. With skip
// 1 and times 2, the first matching call passes, the second and third fail, and later ones pass
// again.
std::optional<long> fault_calls_t::inject(const call_t &call) {
  std::lock_guard lock(mutex_);
  ++seen_[call.op];
  for (auto &fault : faults_) {
    // The condition runs under the mutex, so it must not call fail(), seen() or an intercepted
    // operation. A fault whose times has reached 0 is spent and stays in the list without effect.
    if (fault.op != call.op || fault.times == 0 || (fault.when && !fault.when(call))) {
      continue;
    }
    if (fault.skip > 0) {
      --fault.skip;
      // The call is let through by this fault only; a later one in the list may still fail it.
      continue;
    }
    // A negative count is never lowered, which is what makes the fault permanent.
    if (fault.times > 0) {
      --fault.times;
    }
    // Set after the conditions have run, since their fstat may overwrite errno.
    errno = fault.error;
    return fault.result;
  }
  return std::nullopt;
}

int fault_calls_t::open(const char *path, int flags, mode_t mode) {
  const auto failed = inject({call_e::open, -1, last_part(path)});
  return failed ? int(*failed) : system_calls::open(path, flags, mode);
}
int fault_calls_t::openat(int dirfd, const char *name, int flags, mode_t mode) {
  const auto failed = inject({call_e::openat, dirfd, name});
  return failed ? int(*failed) : system_calls::openat(dirfd, name, flags, mode);
}
int fault_calls_t::close(int fd) {
  // inject() comes before the real close, so a condition that inspects the descriptor still finds
  // it open.
  const auto failed = inject({call_e::close, fd, {}});
  // The real close may change errno, so the injected value is kept and put back for a scripted
  // failure.
  const int saved = errno;
  const int result = system_calls::close(fd);
  if (failed) {
    errno = saved;
    return int(*failed);
  }
  return result;
}
int fault_calls_t::dup_cloexec(int fd) {
  const auto failed = inject({call_e::dup, fd, {}});
  return failed ? int(*failed) : system_calls::dup_cloexec(fd);
}
int fault_calls_t::mkdirat(int dirfd, const char *name, mode_t mode) {
  const auto failed = inject({call_e::mkdirat, dirfd, name});
  return failed ? int(*failed) : system_calls::mkdirat(dirfd, name, mode);
}
int fault_calls_t::fstat(int fd, struct stat *st) {
  const auto failed = inject({call_e::fstat, fd, {}});
  return failed ? int(*failed) : system_calls::fstat(fd, st);
}
int fault_calls_t::fstatat(int dirfd, const char *name, struct stat *st, int flags) {
  const auto failed = inject({call_e::fstatat, dirfd, name});
  return failed ? int(*failed) : system_calls::fstatat(dirfd, name, st, flags);
}
int fault_calls_t::linkat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags) {
  // A condition sees the new directory and name; the old ones are not reported to it.
  const auto failed = inject({call_e::linkat, new_dirfd, new_name});
  return failed ? int(*failed) : system_calls::linkat(old_dirfd, old_name, new_dirfd, new_name, flags);
}
int fault_calls_t::link(const char *old_path, const char *new_path) {
  const auto failed = inject({call_e::link, -1, last_part(new_path)});
  return failed ? int(*failed) : system_calls::link(old_path, new_path);
}
int fault_calls_t::renameat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name) {
  const auto failed = inject({call_e::renameat, new_dirfd, new_name});
  return failed ? int(*failed) : system_calls::renameat(old_dirfd, old_name, new_dirfd, new_name);
}
int fault_calls_t::renameat2(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                             unsigned flags) {
  // Reduced to its last part, so named("b") also matches a call whose new name is a full path
  // ending in "/b".
  const auto failed = inject({call_e::renameat2, new_dirfd, last_part(new_name)});
  return failed ? int(*failed) : system_calls::renameat2(old_dirfd, old_name, new_dirfd, new_name, flags);
}
int fault_calls_t::unlinkat(int dirfd, const char *name, int flags) {
  const auto failed = inject({call_e::unlinkat, dirfd, name});
  return failed ? int(*failed) : system_calls::unlinkat(dirfd, name, flags);
}
int fault_calls_t::fsync(int fd) {
  const auto failed = inject({call_e::fsync, fd, {}});
  return failed ? int(*failed) : system_calls::fsync(fd);
}
ssize_t fault_calls_t::read(int fd, void *buffer, std::size_t count) {
  const auto failed = inject({call_e::read, fd, {}});
  // Tests whether a result is present, not its value, so a scripted 0 counts as injected and looks
  // like end of file. The buffer is left as it was.
  return failed ? ssize_t(*failed) : system_calls::read(fd, buffer, count);
}
ssize_t fault_calls_t::write(int fd, const void *buffer, std::size_t count) {
  const auto failed = inject({call_e::write, fd, {}});
  // With a scripted result of 0 nothing reaches the disk and the caller sees a write that made no
  // progress.
  return failed ? ssize_t(*failed) : system_calls::write(fd, buffer, count);
}
off_t fault_calls_t::lseek(int fd, off_t offset, int whence) {
  const auto failed = inject({call_e::lseek, fd, {}});
  return failed ? off_t(*failed) : system_calls::lseek(fd, offset, whence);
}
int fault_calls_t::ftruncate(int fd, off_t length) {
  const auto failed = inject({call_e::ftruncate, fd, {}});
  return failed ? int(*failed) : system_calls::ftruncate(fd, length);
}
int fault_calls_t::flock(int fd, int operation) {
  const auto failed = inject({call_e::flock, fd, {}});
  return failed ? int(*failed) : system_calls::flock(fd, operation);
}
int fault_calls_t::fchmod(int fd, mode_t mode) {
  const auto failed = inject({call_e::fchmod, fd, {}});
  return failed ? int(*failed) : system_calls::fchmod(fd, mode);
}

// OpenSSL's calls fail with 0 (a null context), whatever the fault says.
int fault_calls_t::random_bytes(unsigned char *buffer, int count) {
  // No descriptor or name is given here, so on_directory() and on_regular_file() never match; a
  // fault for these operations normally leaves its condition empty.
  return inject({call_e::random}) ? 0 : system_calls::random_bytes(buffer, count);
}
evp_md_ctx_st *fault_calls_t::digest_new() {
  return inject({call_e::digest_new}) ? nullptr : system_calls::digest_new();
}
int fault_calls_t::digest_init(evp_md_ctx_st *ctx) {
  return inject({call_e::digest_init}) ? 0 : system_calls::digest_init(ctx);
}
int fault_calls_t::digest_update(evp_md_ctx_st *ctx, const void *data, std::size_t count) {
  return inject({call_e::digest_update}) ? 0 : system_calls::digest_update(ctx, data, count);
}
int fault_calls_t::digest_final(evp_md_ctx_st *ctx, unsigned char *out, unsigned int *length) {
  return inject({call_e::digest_final}) ? 0 : system_calls::digest_final(ctx, out, length);
}
int fault_calls_t::digest(const void *data, std::size_t count, unsigned char *out, unsigned int *length) {
  return inject({call_e::digest}) ? 0 : system_calls::digest(data, count, out, length);
}

} // namespace file_transfer::testing
