// The file operations of the transfer engine. Every directory and file is
// reached relative to an open directory, one portable name at a time, with
// O_NOFOLLOW, so no symbolic link is ever followed at the last step; state
// that must survive a crash is written by commit_record (write NAME.new,
// fsync, rename over NAME, fsync the directory) and read back with a limit.
//
// Every failure is a std::runtime_error with a fixed English message (the
// callers put it into their replies); nothing here logs. Descriptors opened by
// a failing call are closed before it throws. Every descriptor is O_CLOEXEC.
// No state and no locks: any thread may call these; callers that need
// exclusion take the journal's or the store's lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace file_transfer {

// One open file descriptor of the engine (-1: none), closed on destruction.
struct journal_file {
  journal_file() = default;
  explicit journal_file(int descriptor) : fd(descriptor) {}
  ~journal_file();
  journal_file(const journal_file &) = delete;
  journal_file &operator=(const journal_file &) = delete;

  int fd = -1;
};

// One open directory and the path by which it was reached (for building paths
// and replies; never used to reach the directory again).
struct dir_handle {
  dir_handle() = default;
  dir_handle(std::filesystem::path p, int descriptor) : path(std::move(p)), fd(descriptor) {}
  ~dir_handle();
  dir_handle(const dir_handle &) = delete;
  dir_handle &operator=(const dir_handle &) = delete;

  std::filesystem::path path;
  int fd = -1;
};

using file_ptr = std::unique_ptr<journal_file>;
using dir_ptr = std::unique_ptr<dir_handle>;
using dir_chain = std::vector<dir_ptr>;

// ---- Directories -----------------------------------------------------------

// Opens a canonical absolute path as a directory without following a link at
// its last component. "Unsafe transfer directory".
dir_ptr open_root_directory(const std::filesystem::path &path);
// A second handle on the same directory that outlives `root`.
// "Cannot retain transfer root".
dir_ptr retain_root(const dir_handle &root);
// The folder `name` directly below `parent`. With `create` it is made (mode
// 0700, durably: the new folder and the parent are synced) unless it exists.
// "Invalid directory component", "Cannot create folder", "Unsafe folder
// component" (missing, a link or not a folder), "Cannot persist new folder".
dir_ptr open_folder(const dir_handle &parent, const std::string &name, bool create);
// A duplicate of `root`, then one handle per component of `relative` (empty:
// the root alone), opened without creating. The path rules of
// validate_relative_path apply; a component beginning with ".upload-" fails
// with "Private path denied" before it is opened.
dir_chain open_directory_chain(const dir_handle &root, std::string_view relative);
// "Cannot sync transfer directory".
void sync_directory(int fd);
// "device:inode" of an open directory or file. "Cannot identify directory",
// "Cannot identify file".
std::string directory_identity(int fd);
std::string file_identity(int fd);

// ---- Entries of a directory ------------------------------------------------

// True when something of that name is there (a dangling link counts). Never throws.
bool entry_exists(int dirfd, const std::string &name) noexcept;
// Removes a file (never a folder); a missing name counts as removed.
// "Cannot remove transfer state".
void remove_entry(int dirfd, const std::string &name);
// Makes dest_name in dest_dirfd a second link of source_name in source_dirfd.
// False when dest_name exists (nothing changed): an existing file is never
// replaced. "Destination must support atomic hard-link publication" for any
// other failure (another file system, no hard links).
bool publish_hard_link(int dest_dirfd, int source_dirfd, const std::string &source_name,
                       const std::string &dest_name);
// One regular file directly in `dir`: with `create` made exclusively (mode
// 0600, read-write); else read-write with `write`, else read-only. A FIFO does
// not block the open. "Invalid file component", "Cannot safely open transfer
// file" (missing, existing with `create`, a link, no permission), "Not a
// regular transfer file".
file_ptr open_component(const dir_handle &dir, const std::string &name, bool create, bool write);
// Every name in the directory but "." and "..", in the directory's order.
// "Cannot list transfer directory".
std::vector<std::string> entry_names(const dir_handle &dir);

// ---- Open files --------------------------------------------------------------

// "Not a regular transfer file".
std::uint64_t regular_file_size(int fd);
// The file ends at `offset` and its position is there. "Cannot seek transfer
// file", "Cannot truncate transfer file".
void truncate_at(journal_file &file, std::uint64_t offset);
// One read (0 at the end); EINTR is retried. "Cannot read transfer file".
std::size_t read_some(journal_file &file, void *buffer, std::size_t capacity);
// Writes every byte, across short writes and EINTR. "Cannot write transfer file".
void write_all(journal_file &file, const void *bytes, std::size_t length);
// "Cannot flush transfer file".
void flush_file(int fd);
// "identity:size:mtime-seconds:mtime-nanoseconds"; any rewrite, truncation or
// replacement changes it. "Cannot inspect file revision" and those of
// regular_file_size and file_identity.
std::string inspect_revision(journal_file &file);
// SHA-256 text of the whole file, streamed through one 64 KiB buffer; the
// position is left at the end. "Cannot seek transfer file", "Cannot
// initialize checksum", "Cannot read transfer file", "Cannot hash transfer",
// "Cannot finish checksum".
std::string sha256_of_file(journal_file &file);
// {"bytes", "identity", "sha256"} of a regular file, or null when nothing of
// that name is there. A link, folder or other object fails (the errors of
// open_component); it is never reported as missing.
nlohmann::json file_metadata(const dir_handle &dir, const std::string &name);

// ---- Records and state files -----------------------------------------------

// Durably replaces the file `name` in `dir` with `content`. A failure before
// the rename leaves the record as it was (and NAME.new, which the next commit
// of the same name removes first). Errors of open_component, "Cannot write
// transfer file", "Cannot flush transfer file", "Cannot commit transfer
// journal", "Cannot sync transfer directory", "Cannot remove transfer state".
void commit_record(const dir_handle &dir, const std::string &name, std::string_view content);
// The whole content of a regular file of at most `limit` bytes; bytes past
// its size are never read. "Transfer state exceeds limit", "Incomplete
// transfer state", "Cannot read transfer file" and those of open_component.
std::string read_state_file(const dir_handle &dir, const std::string &name, std::size_t limit);

inline constexpr std::size_t state_file_limit = 65536;

// SHA-256 text of bytes in memory. "Cannot hash transfer".
std::string sha256_bytes(std::string_view bytes);

} // namespace file_transfer
