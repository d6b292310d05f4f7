#include "src/vm/storage.h"

#include "src/core/logging.h"
#include "src/vm/command_runner.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace vm {

namespace fs = std::filesystem;

namespace {

// A path that a status query following links finds (a dangling link is none).
bool exists(const std::string &path) {
  return fs::exists(fs::path(path));  // throws for anything but "not there"
}

// The status of what the entry names, links followed; nothing when there is
// nothing to find: a dangling link, or a loop of links, which is no file
// either and must not make the whole listing fail.
std::optional<struct stat> followed_status(const fs::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return st;
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
    return std::nullopt;
  }
  throw fs::filesystem_error("cannot get file status", path, std::error_code(error, std::generic_category()));
}

std::optional<struct stat> regular_file(const fs::path &path) {
  auto st = followed_status(path);
  if (st && !S_ISREG(st->st_mode)) {
    st.reset();
  }
  return st;
}

bool iso_extension(const fs::path &name) {
  const auto ext = name.extension().string();  // none for a name that is only ".iso"
  return ext == ".iso" || ext == ".ISO";
}

// What has been measured so far, so that a file system or a file reached
// through both directories counts once.
struct measured_t {
  std::set<dev_t> file_systems;
  std::set<std::pair<dev_t, ino_t>> files;
  storage_usage_t usage;
};

void measure(const std::string &dir, measured_t &measured) {
  if (!exists(dir)) {
    return;
  }
  const auto top = followed_status(dir);
  if (top && measured.file_systems.insert(top->st_dev).second) {
    struct statvfs vfs {};
    // A file system that cannot tell its size still has its files counted.
    if (::statvfs(dir.c_str(), &vfs) == 0) {
      measured.usage.total_bytes += static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_blocks;
      measured.usage.free_bytes += static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_bfree;
    }
  }
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (const auto st = regular_file(entry.path()); st && measured.files.insert({st->st_dev, st->st_ino}).second) {
      measured.usage.used_bytes += static_cast<std::uint64_t>(st->st_size);
    }
  }
}

} // namespace

namespace {

// The first executable `name` on PATH; empty when there is none.
std::string program_on_path(std::string_view name) {
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') {
      continue;  // a relative entry would depend on the working directory
    }
    auto candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Something is at the path, a dangling link included: qemu-img would follow
// such a link and write wherever it points.
bool entry_at(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

} // namespace

bool create_disk_image(const std::string &path, std::uint64_t size_bytes) {
  if (entry_at(path)) {
    BOOST_LOG(logging::warning) << "Qcow2 image already exists: " << path;
    return false;
  }
  const auto parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        BOOST_LOG(logging::error) << "Cannot create directory for qcow2: " << parent.string() << ": " << ec.message();
        return false;
      }
    }
  }
  const auto program = program_on_path("qemu-img");
  // A bare number is a byte count to qemu-img.
  const auto result = program.empty() ? command_result_t()
                                      : run_command(program, {"create", "-f", "qcow2", path, std::to_string(size_bytes)},
                                                    {}, 10000);
  std::string output = result.value_or(program.empty() ? "qemu-img not found" : "");
  if (!output.empty() && output.back() == '\n') {
    output.pop_back();
  }
  BOOST_LOG(logging::info) << "qemu-img create: " << output;
  std::error_code ec;
  if (result && fs::is_regular_file(path, ec)) {
    return true;
  }
  // Nothing was here before the run: what it left is half an image.
  fs::remove(path, ec);
  BOOST_LOG(logging::error) << "Failed to create qcow2: " << (result ? output : output + " (qemu-img failed)");
  return false;
}

bool create_directory(const std::string &image_dir, const std::string &iso_dir) {
  for (const auto *dir : {&image_dir, &iso_dir}) {
    if (exists(*dir)) {
      continue;
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      BOOST_LOG(logging::error) << "Failed to create directory: " << *dir << ": " << ec.message();
      return false;
    }
  }
  return true;
}

std::vector<iso_info_t> list_isos(const std::string &iso_dir) {
  std::vector<iso_info_t> isos;
  if (!exists(iso_dir)) {
    return isos;
  }
  for (const auto &entry : fs::directory_iterator(iso_dir)) {
    const auto name = entry.path().filename();
    if (!iso_extension(name)) {
      continue;
    }
    if (const auto st = regular_file(entry.path())) {
      isos.push_back({name.string(), entry.path().string(), static_cast<std::uint64_t>(st->st_size), name.string()});
    }
  }
  return isos;
}

storage_usage_t storage_usage(const std::string &image_dir, const std::string &iso_dir) {
  measured_t measured;
  measure(image_dir, measured);
  measure(iso_dir, measured);
  return measured.usage;
}

bool delete_iso(const std::string &path) {
  std::error_code ec;
  fs::remove(path, ec);  // false without an error when nothing is there
  if (ec) {
    BOOST_LOG(logging::error) << "Failed to delete ISO: " << path << ": " << ec.message();
    return false;
  }
  return true;
}

} // namespace vm
