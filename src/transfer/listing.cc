/*
 * Turns an open directory into a sorted list of names, and that list into JSON entries appended to
 * one output array. Names are filtered first, then tried as a folder, then as a file, and whatever
 * fits neither is counted as skipped. Recursion hands the same array and counter down, so both
 * cover the whole tree. An entry that cannot be opened is merely skipped, while a failed or
 * oversized name listing ends the call with an exception.
 */
#include "src/transfer/listing.h"

#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace file_transfer {
namespace {

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

bool is_private_entry(const std::string &name) {
  // The upload prefix has to be tested here because validate_relative_path accepts a name such as
  // ".upload-1234".
  return name.starts_with(upload_prefix) || name == download_dir_name;
}

bool is_listable_name(const std::string &name) {
  try {
    return validate_relative_path(name).size() == 1 && !is_private_entry(name);
  } catch (const std::exception &) {
    return false;
  }
}

// The file entry of `name`, or null when it is no plain file that can be read.
nlohmann::json file_entry(const dir_handle &dir, const std::string &name, const std::string &path) {
  try {
    // Size and version are read through one open handle, so they describe the same file even if
    // the name is replaced meanwhile.
    auto file = open_component(dir, name, false, false);
    const auto bytes = regular_file_size(file->fd);
    auto version = inspect_revision(*file);
    return {{"name", name}, {"path", path}, {"kind", "file"}, {"bytes", bytes}, {"version", std::move(version)}};
  } catch (const std::exception &) {
    return nullptr;
  }
}

// The folder `name` below `dir`, or null when it is not a folder.
dir_ptr folder_or_null(const dir_handle &dir, const std::string &name) {
  try {
    return open_folder(dir, name, false);
  } catch (const std::exception &) {
    return nullptr;
  }
}

} // namespace

std::vector<std::string> list_names(int fd, std::size_t limit) {
  // Opening "." creates a separate file description with its own read position; dup would share
  // the position with the caller's descriptor.
  const int copy = calls().openat(fd, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY, 0);
  if (copy < 0) {
    fail("Cannot list directory");
  }
  DIR *stream = ::fdopendir(copy);
  if (!stream) {
    calls().close(copy);
    fail("Cannot list directory");
  }
  std::unique_ptr<DIR, int (*)(DIR *)> owner(stream, ::closedir);
  std::vector<std::string> names;
  int error = 0;
  // Reading stops at limit + 1 names, which is enough to prove the excess: with a limit of 2, the
  // third name ends the loop.
  while (names.size() <= limit) {
    // readdir returns null both at the end and on an error, so only a cleared errno tells them
    // apart.
    errno = 0;
    const dirent *entry = ::readdir(stream);
    if (!entry) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  owner.reset();
  if (error != 0) {
    fail("Incomplete directory listing");
  }
  if (names.size() > limit) {
    fail("Directory exceeds listing limit");
  }
  std::sort(names.begin(), names.end());
  return names;
}

void list_directory(const dir_handle &dir, const std::string &prefix, nlohmann::json &output, bool recursive,
                    std::uint64_t &skipped) {
  if (output.is_null()) {
    output = nlohmann::json::array();
  }
  for (const auto &name : list_names(dir.fd)) {
    if (!is_listable_name(name)) {
      ++skipped;
      continue;
    }
    const auto path = prefix.empty() ? name : prefix + "/" + name;
    // `output` already holds the entries of parent and sibling folders, so the entry limit applies
    // to the tree and not to one folder.
    if (path.size() > max_path_bytes || output.size() >= listing_entry_limit) {
      fail("Listing exceeds limits");
    }
    if (auto folder = folder_or_null(dir, name)) {
      output.push_back({{"name", name},
                        {"path", path},
                        {"kind", "directory"},
                        {"bytes", 0},
                        {"version", directory_identity(folder->fd)}});
      if (recursive) {
        list_directory(*folder, path, output, true, skipped);
      }
      continue;
    }
    auto entry = file_entry(dir, name, path);
    if (entry.is_null()) {
      ++skipped;
    } else {
      output.push_back(std::move(entry));
    }
  }
}

} // namespace file_transfer
