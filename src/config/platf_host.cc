/*
 * Finds the configuration directory and answers host name and MAC address queries. The directory
 * is worked out from the environment, stored behind a mutex and handed out as a copy;
 * find_config_directory replaces the stored value, while config_directory computes it only if none
 * is there. Computing it can also move an old directory on disk, so a first call may do file work.
 * The two network queries keep no state and return a fixed fallback on failure.
 */
#include "src/config/platf_host.h"

#include "src/core/logging.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace platf {

namespace {

constexpr const char *fallback_host_name = "Quellaris Host";
constexpr const char *fallback_mac = "00:00:00:00:00:00";

// Guards the stored directory; a mutex instead of std::call_once so tests can
// recompute it for a new environment.
std::mutex dir_mutex;
// Empty until the first computation and again after a test reset.
std::optional<fs::path> dir_value;

// Treats a variable set to an empty string as unset, so that it can't produce a path such as
// "/vantorel" from an empty base.
const char *env_or_null(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? v : nullptr;
}

fs::path home_directory() {
  if (const char *home = env_or_null("HOME")) {
    return home;
  }
  if (const passwd *pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return pw->pw_dir;
  }
  // No home anywhere: the working directory is the only place left.
  return ".";
}

// Moves `old_dir` to `new_dir` when asked to; returns the directory to use.
fs::path migrate(const fs::path &old_dir, const fs::path &new_dir) {
  std::error_code ec;
  // Equal paths must leave here, or the check below would find the directory "in both" and advise
  // removing the one in use.
  if (old_dir == new_dir || !fs::exists(fs::status(old_dir, ec))) {
    return new_dir;
  }
  if (fs::exists(new_dir, ec)) {
    std::cerr << "Config exists in both " << old_dir << " and " << new_dir << ". Using " << new_dir
              << " for config" << std::endl
              << "It is recommended to remove " << old_dir << std::endl;
    return new_dir;
  }
  std::cout << "Migrating config from " << old_dir << " to " << new_dir << std::endl;
  fs::create_directories(new_dir, ec);
  if (!ec) {
    fs::copy(old_dir, new_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  }
  // ec holds the failure of either step above. The old directory is still untouched at this point,
  // so it stays usable.
  if (ec) {
    std::cerr << "Migration failed: " << ec.message() << std::endl;
    return old_dir;
  }
  // Removal comes only after a complete copy. If it fails, the new directory is used anyway, and a
  // later run takes the "exists in both" branch.
  fs::remove_all(old_dir, ec);
  if (ec) {
    std::cerr << "Failed to clean up old config directory: " << ec.message() << std::endl;
  }
  return new_dir;
}

// CONFIGURATION_DIRECTORY wins over XDG_CONFIG_HOME, and migration is considered only when one of
// them is set. With XDG_CONFIG_HOME=/cfg the result is /cfg/vantorel.
fs::path compute_config_directory() {
  const fs::path home = home_directory();
  const fs::path home_default = home / ".config/vantorel";
  fs::path chosen;
  if (const char *dir = env_or_null("CONFIGURATION_DIRECTORY")) {
    chosen = fs::path(dir) / "vantorel";
  } else if (const char *xdg = env_or_null("XDG_CONFIG_HOME")) {
    chosen = fs::path(xdg) / "vantorel";
  } else {
    return home_default;
  }
  const char *migrate_flag = std::getenv("VANTOREL_MIGRATE_CONFIG");
  if (migrate_flag && std::strcmp(migrate_flag, "1") == 0) {
    return migrate(home_default, chosen);
  }
  return chosen;
}

} // namespace

void find_config_directory() {
  fs::path dir = compute_config_directory();
  std::lock_guard lock(dir_mutex);
  dir_value = std::move(dir);
}

fs::path config_directory() {
  std::lock_guard lock(dir_mutex);
  if (!dir_value) {
    // Runs with dir_mutex held, so compute_config_directory must not call back into the functions
    // that lock it.
    dir_value = compute_config_directory();
  }
  return *dir_value;
}

void reset_config_directory_for_test() {
  std::lock_guard lock(dir_mutex);
  dir_value.reset();
}

std::string get_host_name() {
  char name[1024] = {};
  // Leaving out the last byte keeps the zeroed buffer terminated even if the name is cut short.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    BOOST_LOG(logging::error) << "Failed to get hostname: " << std::strerror(errno);
    return fallback_host_name;
  }
  return name;
}

namespace {

std::string address_text(const sockaddr *addr) {
  // Zeroed so that other address families yield an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, buf, sizeof(buf));
  } else if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, buf, INET_ADDRSTRLEN);
  }
  return buf;
}

struct ifaddrs_deleter {
  void operator()(ifaddrs *p) const { freeifaddrs(p); }
};

} // namespace

// Compares addresses as text, so the argument must be spelled as inet_ntop prints it: "::1" can
// match, "0:0:0:0:0:0:0:1" can't. If a matching interface's file won't open, the search goes on.
std::string get_mac_address(const std::string &address) {
  ifaddrs *raw = nullptr;
  if (getifaddrs(&raw) == 0) {
    std::unique_ptr<ifaddrs, ifaddrs_deleter> list(raw);
    for (const ifaddrs *entry = list.get(); entry; entry = entry->ifa_next) {
      // Link-layer entries have no address text; they must not match an empty address.
      if (!entry->ifa_addr || address.empty() || address_text(entry->ifa_addr) != address) {
        continue;
      }
      std::ifstream file(std::string("/sys/class/net/") + entry->ifa_name + "/address");
      if (file.is_open()) {
        std::string mac;
        std::getline(file, mac);
        return mac;
      }
    }
  }
  BOOST_LOG(logging::warning) << "Unable to find MAC address for " << address;
  return fallback_mac;
}

} // namespace platf
