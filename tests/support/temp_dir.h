// A fresh directory per test, removed with everything in it at destruction.
#pragma once

#include <filesystem>
#include <string>

namespace vt::test {

class temp_dir_t {
public:
  temp_dir_t();
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t &) = delete;
  temp_dir_t &operator=(const temp_dir_t &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path write(const std::string &name, const std::string &content) const;
  // The whole content of a file below the directory, empty when missing.
  std::string read(const std::string &name) const;

private:
  std::filesystem::path path_;
};

// A temporary configuration directory: HOME and XDG_CONFIG_HOME point into it
// for the life of the object and are restored afterwards.
class config_home_t {
public:
  config_home_t();
  ~config_home_t();

  const temp_dir_t &dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config_dir() const { return dir_ / "home/.config/vantorel"; }

private:
  temp_dir_t dir_;
  std::string old_home_, old_xdg_;
  bool had_home_ = false, had_xdg_ = false;
};

} // namespace vt::test
