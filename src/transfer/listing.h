// Listing directories for clients that browse the download root: the sorted
// names of one directory, and the JSON entries of a folder (or a whole tree)
// with the engine's private entries, unportable names and everything that is
// neither a plain file nor a folder left out. Links are never followed.
#pragma once

#include "src/transfer/storage.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace file_transfer {

inline constexpr std::size_t listing_name_limit = 16384;
inline constexpr std::size_t listing_entry_limit = 4096;

// The names in the directory of `fd` without "." and "..", in ascending byte
// order; the caller's descriptor and its position are untouched. More than
// `limit` names fail. "Cannot list directory", "Incomplete directory
// listing", "Directory exceeds listing limit".
std::vector<std::string> list_names(int fd, std::size_t limit = listing_name_limit);

// Appends to `output` (null or an array) one entry {"name", "path", "kind",
// "bytes", "version"} per listable name of `dir`, paths prefixed with
// `prefix`; with `recursive` each folder's entries follow its own entry. Each
// name left out adds one to `skipped`. An entry path above 1,024 bytes or a
// 4,097th entry fail with "Listing exceeds limits"; the errors of list_names
// and of the folder operations of storage.h end the listing too.
void list_directory(const dir_handle &dir, const std::string &prefix, nlohmann::json &output, bool recursive,
                    std::uint64_t &skipped);

} // namespace file_transfer
