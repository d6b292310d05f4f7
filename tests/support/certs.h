// Test certificates made by the openssl program.
#pragma once

#include <filesystem>
#include <string>

namespace vt::test {

struct key_pair_t {
  std::string cert, key;  // PEM file paths
};

// <dir>/<name>.pem and <dir>/<name>-key.pem; nothing is written.
key_pair_t key_pair_paths(const std::filesystem::path &dir, const std::string &name);

// Writes a self-signed P-256 certificate for the common name and its key.
// Returns what openssl reported on failure, empty on success.
std::string make_self_signed(const key_pair_t &pair, const std::string &common_name);

} // namespace vt::test
