// Small helpers for the transfer tests: what an operation threw, the objects
// a hostile directory may hold, and a look at a directory without the engine.
#pragma once

#include "src/transfer/storage.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace file_transfer::testing {

// The message of the exception `action` threw; empty when it returned.
std::string thrown(const std::function<void()> &action);

// Descriptors open in this process now.
int open_descriptors();

void write_file(const std::filesystem::path &path, const std::string &content);
std::string read_file(const std::filesystem::path &path);
void make_fifo(const std::filesystem::path &path);
// The names in a directory (not recursive).
std::set<std::string> names_in(const std::filesystem::path &dir);
// st_mode & 07777 without following a link.
unsigned mode_of(const std::filesystem::path &path);

// open_root_directory on the canonical form of `path`.
dir_ptr open_dir(const std::filesystem::path &path);

} // namespace file_transfer::testing

namespace file_transfer::testing {

// Runs `body` in a forked copy of this process (another process, as a second
// host would be) and returns what it returned, or the message of what it
// threw; "child timed out" when it takes more than ten seconds (it is then
// killed). Call only while this process runs a single thread.
std::string run_in_child(const std::function<std::string()> &body);

} // namespace file_transfer::testing
