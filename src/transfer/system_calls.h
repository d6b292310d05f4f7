// The system and OpenSSL calls through which the transfer engine touches the
// disk, the random source and the digest. Every file operation of the engine
// goes through calls(), so a test can install a double that makes a chosen
// call fail (a kernel without RENAME_NOREPLACE, a disk that stops taking
// writes, an fsync that reports EIO) and check the engine's answer on a real
// file system. The default set calls the kernel and OpenSSL directly; each
// method keeps the calling convention of the call it stands for (-1 and errno,
// or OpenSSL's 1 for success).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct evp_md_ctx_st;

namespace file_transfer {

class system_calls {
public:
  virtual ~system_calls() = default;

  virtual int open(const char *path, int flags, mode_t mode);
  virtual int openat(int dirfd, const char *name, int flags, mode_t mode);
  virtual int close(int fd);
  // fcntl(fd, F_DUPFD_CLOEXEC, 0).
  virtual int dup_cloexec(int fd);
  virtual int mkdirat(int dirfd, const char *name, mode_t mode);
  virtual int fstat(int fd, struct stat *st);
  virtual int fstatat(int dirfd, const char *name, struct stat *st, int flags);
  virtual int linkat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, int flags);
  virtual int link(const char *old_path, const char *new_path);
  virtual int renameat(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name);
  // The raw system call, so a C library without the wrapper still has it.
  virtual int renameat2(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name, unsigned flags);
  virtual int unlinkat(int dirfd, const char *name, int flags);
  virtual int fsync(int fd);
  virtual ssize_t read(int fd, void *buffer, std::size_t count);
  virtual ssize_t write(int fd, const void *buffer, std::size_t count);
  virtual off_t lseek(int fd, off_t offset, int whence);
  virtual int ftruncate(int fd, off_t length);
  virtual int flock(int fd, int operation);
  virtual int fchmod(int fd, mode_t mode);

  // RAND_bytes.
  virtual int random_bytes(unsigned char *buffer, int count);
  // EVP_MD_CTX_new; the caller frees the context with EVP_MD_CTX_free.
  virtual evp_md_ctx_st *digest_new();
  // EVP_DigestInit_ex with SHA-256.
  virtual int digest_init(evp_md_ctx_st *ctx);
  virtual int digest_update(evp_md_ctx_st *ctx, const void *data, std::size_t count);
  virtual int digest_final(evp_md_ctx_st *ctx, unsigned char *out, unsigned int *length);
  // EVP_Digest with SHA-256 in one call.
  virtual int digest(const void *data, std::size_t count, unsigned char *out, unsigned int *length);
};

// The set in force; any thread may call through it.
system_calls &calls();

// Puts `replacement` in force (null: the kernel's own set again) and returns
// the set it replaced. Tests only, while no other thread uses the engine; the
// replacement must outlive its use.
system_calls *install_system_calls_for_test(system_calls *replacement);

} // namespace file_transfer
