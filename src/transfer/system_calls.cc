/*
 * Forwards each operation straight to the kernel or OpenSSL and keeps the pointer that decides
 * which set of operations is in force. A caller obtains the set from calls() and invokes a virtual
 * method on it, so a derived double can override some operations and fall back on these bodies for
 * the real work. Results pass through untouched: short reads, short writes and EINTR are left to
 * the caller.
 */
#include "src/transfer/system_calls.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace file_transfer {

int system_calls::open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int system_calls::openat(int dirfd, const char *name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
int system_calls::close(int fd) { return ::close(fd); }
// The 0 is the lowest descriptor number the copy may take. The copy shares the file offset and any
// flock lock with the original, and close-on-exec is set in the same step, so a program started
// meanwhile by another thread cannot inherit it.
int system_calls::dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int system_calls::mkdirat(int dirfd, const char *name, mode_t mode) { return ::mkdirat(dirfd, name, mode); }
int system_calls::fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int system_calls::fstatat(int dirfd, const char *name, struct stat *st, int flags) {
  return ::fstatat(dirfd, name, st, flags);
}
int system_calls::linkat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags) {
  return ::linkat(old_dirfd, old_name, new_dirfd, new_name, flags);
}
int system_calls::link(const char *old_path, const char *new_path) { return ::link(old_path, new_path); }
int system_calls::renameat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name) {
  return ::renameat(old_dirfd, old_name, new_dirfd, new_name);
}
int system_calls::renameat2(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
                            unsigned flags) {
  // syscall() already turns a kernel error into -1 and errno, so only the long result needs
  // narrowing.
  return static_cast<int>(::syscall(SYS_renameat2, old_dirfd, old_name, new_dirfd, new_name, flags));
}
int system_calls::unlinkat(int dirfd, const char *name, int flags) { return ::unlinkat(dirfd, name, flags); }
int system_calls::fsync(int fd) { return ::fsync(fd); }
ssize_t system_calls::read(int fd, void *buffer, std::size_t count) { return ::read(fd, buffer, count); }
ssize_t system_calls::write(int fd, const void *buffer, std::size_t count) { return ::write(fd, buffer, count); }
off_t system_calls::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int system_calls::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int system_calls::flock(int fd, int operation) { return ::flock(fd, operation); }
int system_calls::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int system_calls::random_bytes(unsigned char *buffer, int count) { return RAND_bytes(buffer, count); }
evp_md_ctx_st *system_calls::digest_new() { return EVP_MD_CTX_new(); }
int system_calls::digest_init(evp_md_ctx_st *ctx) { return EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
int system_calls::digest_update(evp_md_ctx_st *ctx, const void *data, std::size_t count) {
  return EVP_DigestUpdate(ctx, data, count);
}
int system_calls::digest_final(evp_md_ctx_st *ctx, unsigned char *out, unsigned int *length) {
  // After this the context needs digest_init again before it can take more data.
  return EVP_DigestFinal_ex(ctx, out, length);
}
int system_calls::digest(const void *data, std::size_t count, unsigned char *out, unsigned int *length) {
  return EVP_Digest(data, count, out, length, EVP_sha256(), nullptr);
}

namespace {
system_calls kernel_calls;
// Never null: it starts at the kernel's set, and the install function below swaps a null for that
// same set.
std::atomic<system_calls *> active {&kernel_calls};
} // namespace

// The acquire pairs with the release half of the exchange below, so a thread that sees a new set
// also sees it as it was when installed.
system_calls &calls() { return *active.load(std::memory_order_acquire); }

system_calls *install_system_calls_for_test(system_calls *replacement) {
  return active.exchange(replacement ? replacement : &kernel_calls, std::memory_order_acq_rel);
}

} // namespace file_transfer
