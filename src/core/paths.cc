#include "src/core/paths.h"

#include <filesystem>
#include <system_error>

namespace paths {

namespace {

// The data directory of the prefix the program runs from (<prefix>/bin/vantorel
// reads <prefix>/share/vantorel), so an installed tree can be moved and a
// build tree serves its own assets; the configured directory otherwise.
std::string find_data_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = exe.parent_path().parent_path() / "share" / "vantorel";
    if (std::filesystem::is_directory(beside, ec)) {
      return beside.string();
    }
  }
  return VT_DATA_DIR;
}

std::string &data_dir_storage() {
  static std::string dir = find_data_dir();
  return dir;
}

} // namespace

const std::string &data_dir() {
  return data_dir_storage();
}

void set_data_dir_for_test(std::string dir) {
  data_dir_storage() = std::move(dir);
}

} // namespace paths
