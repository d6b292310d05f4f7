/*
 * Lets tests mount tmpfs file systems out of sight of the rest of the machine.
 * private_mounts_unavailable() moves the caller into a private mount namespace and returns an
 * empty string or the reason it could not, so it belongs before the first mount; tmpfs_mounts_t
 * then detaches its mounts when destroyed.
 */
#include "src/transfer/testing/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace file_transfer::testing {

std::string private_mounts_unavailable() {
  static std::once_flag once;
  static std::string why;
  // Runs once per process; later calls return the stored answer.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "mounting a tmpfs needs root";
    } else if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
  });
  return why;
}

tmpfs_mounts_t::~tmpfs_mounts_t() {
  // Newest first, so a mount made inside another goes before its parent.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
}

std::string tmpfs_mounts_t::mount(const std::filesystem::path &where, const std::string &options) {
  std::error_code ec;
  std::filesystem::create_directories(where, ec);
  if (ec) {
    return "cannot create " + where.string() + ": " + ec.message();
  }
  if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return "cannot mount a tmpfs on " + where.string() + ": " + std::strerror(errno);
  }
  // Recorded only after success, so the destructor never detaches something not mounted here.
  mounted_.push_back(where);
  return {};
}

} // namespace file_transfer::testing
