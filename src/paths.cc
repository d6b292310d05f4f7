/*
 * Holds the data directory in a function-local static, built on first use, that tests can replace.
 */
#include "paths.h"

namespace paths {

namespace {
std::string &data_dir_storage() {
  static std::string dir = VT_DATA_DIR;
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
