// A set of system calls for tests that passes every call to the kernel except
// those a test asked to fail, which report the chosen errno instead (a close
// that fails still closes, as the kernel's does). Installed for its lifetime.
#pragma once

#include "src/transfer/system_calls.h"

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace file_transfer::testing {

enum class call_e {
  open, openat, close, dup, mkdirat, fstat, fstatat, linkat, link, renameat, renameat2, unlinkat,
  fsync, read, write, lseek, ftruncate, flock, fchmod,
  random, digest_new, digest_init, digest_update, digest_final, digest,
};

// One call as a fault's condition sees it.
struct call_t {
  call_e op;
  int fd = -1;       // the descriptor acted on, or the directory a name is in
  std::string name;  // the name given (for link and rename the new one; for a path its last part)
};

struct fault_t {
  call_e op;
  int error = EIO;
  std::function<bool(const call_t &)> when;  // empty: every call of `op`
  int skip = 0;                              // matching calls let through first
  int times = -1;                            // failures before calls work again; -1: for good
  long result = -1;                          // what a failed call returns (write and read may give 0)
};

// Conditions.
std::function<bool(const call_t &)> named(std::string name);
std::function<bool(const call_t &)> on_directory();
std::function<bool(const call_t &)> on_regular_file();

class fault_calls_t : public system_calls {
public:
  fault_calls_t();
  ~fault_calls_t() override;
  fault_calls_t(const fault_calls_t &) = delete;
  fault_calls_t &operator=(const fault_calls_t &) = delete;

  void fail(fault_t fault);
  // Calls of `op` seen so far, failed or not.
  int seen(call_e op) const;

  int open(const char *path, int flags, mode_t mode) override;
  int openat(int dirfd, const char *name, int flags, mode_t mode) override;
  int close(int fd) override;
  int dup_cloexec(int fd) override;
  int mkdirat(int dirfd, const char *name, mode_t mode) override;
  int fstat(int fd, struct stat *st) override;
  int fstatat(int dirfd, const char *name, struct stat *st, int flags) override;
  int linkat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags) override;
  int link(const char *old_path, const char *new_path) override;
  int renameat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name) override;
  int renameat2(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, unsigned flags) override;
  int unlinkat(int dirfd, const char *name, int flags) override;
  int fsync(int fd) override;
  ssize_t read(int fd, void *buffer, std::size_t count) override;
  ssize_t write(int fd, const void *buffer, std::size_t count) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int ftruncate(int fd, off_t length) override;
  int flock(int fd, int operation) override;
  int fchmod(int fd, mode_t mode) override;
  int random_bytes(unsigned char *buffer, int count) override;
  evp_md_ctx_st *digest_new() override;
  int digest_init(evp_md_ctx_st *ctx) override;
  int digest_update(evp_md_ctx_st *ctx, const void *data, std::size_t count) override;
  int digest_final(evp_md_ctx_st *ctx, unsigned char *out, unsigned int *length) override;
  int digest(const void *data, std::size_t count, unsigned char *out, unsigned int *length) override;

private:
  // The result of a call that is to fail (errno then set), or nothing.
  std::optional<long> inject(const call_t &call);

  system_calls *replaced_;
  mutable std::mutex mutex_;
  std::vector<fault_t> faults_;
  std::map<call_e, int> seen_;
};

} // namespace file_transfer::testing
