// Identity of this machine and of the user's configuration: the configuration
// directory, the host name and the hardware address behind a local IP address.
// Nothing here needs more than libc and the file system, so the configuration
// defaults can use it during static initialisation.
#pragma once

#include <filesystem>
#include <string>

namespace platf {

// The per-user configuration directory. Computed once on first use (safe from
// any thread) and the same on every call; may move an old directory on request
// (VANTOREL_MIGRATE_CONFIG=1).
std::filesystem::path config_directory();

// Computes the configuration directory from the environment and stores it.
void find_config_directory();

// Forgets the stored directory so the next call recomputes it from the
// current environment. Tests only.
void reset_config_directory_for_test();

// The machine's host name, or "Quellaris Host" when it cannot be read.
std::string get_host_name();

// The MAC address text of the interface holding `address` (compared as text),
// or "00:00:00:00:00:00".
std::string get_mac_address(const std::string &address);

} // namespace platf
