/*
 * Makes temporary directories and, on top of them, a temporary home whose environment variables
 * are put back at destruction. Reads and writes take names relative to the directory.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vt::test {

temp_dir_t::temp_dir_t() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vt-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself and creates the directory with mode 0700.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

temp_dir_t::~temp_dir_t() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path temp_dir_t::write(const std::string &name, const std::string &content) const {
  const auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string temp_dir_t::read(const std::string &name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
bool save_env(const char *name, std::string &value) {
  const char *v = std::getenv(name);
  if (v) {
    value = v;
  }
  // Tells unset from empty, so restore_env() can remove a variable that was not there before.
  return v != nullptr;
}

void restore_env(const char *name, bool had, const std::string &value) {
  if (had) {
    setenv(name, value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}
} // namespace

config_home_t::config_home_t() {
  had_home_ = save_env("HOME", old_home_);
  had_xdg_ = save_env("XDG_CONFIG_HOME", old_xdg_);
  std::filesystem::create_directories(dir_ / "home/.config");
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
}

config_home_t::~config_home_t() {
  // Runs before dir_ is destroyed, so HOME does not point at a removed directory.
  restore_env("HOME", had_home_, old_home_);
  restore_env("XDG_CONFIG_HOME", had_xdg_, old_xdg_);
}

} // namespace vt::test
