// tmpfs mounts for tests that need a small or a second file system. The test
// process first moves into a mount namespace of its own with every mount
// private, so what it mounts is seen by nobody else and goes away with the
// process at the latest.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace file_transfer::testing {

// Empty when this process may mount (root, a private mount namespace made or
// already made); otherwise why not.
std::string private_mounts_unavailable();

// Mounts made by one test, unmounted (detached) when it ends.
class tmpfs_mounts_t {
public:
  tmpfs_mounts_t() = default;
  ~tmpfs_mounts_t();
  tmpfs_mounts_t(const tmpfs_mounts_t &) = delete;
  tmpfs_mounts_t &operator=(const tmpfs_mounts_t &) = delete;

  // Creates `where` and mounts a tmpfs of `options` ("size=1m") on it; empty
  // on success, else why it failed.
  std::string mount(const std::filesystem::path &where, const std::string &options);

private:
  std::vector<std::filesystem::path> mounted_;
};

} // namespace file_transfer::testing

// Skips the test, or fails it where CI asks for every service, when the
// process cannot make its own mounts.
#define VT_REQUIRE_PRIVATE_MOUNTS()                                                           \
  do {                                                                                        \
    const auto why_ = ::file_transfer::testing::private_mounts_unavailable();                 \
    if (!why_.empty()) {                                                                      \
      if (std::getenv("REQUIRE_SERVICES")) {                                                  \
        FAIL() << why_;                                                                       \
      }                                                                                       \
      GTEST_SKIP() << why_;                                                                   \
    }                                                                                         \
  } while (0)
