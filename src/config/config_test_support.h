// What the configuration tests share: a temporary home and configuration
// directory, an installed-data fixture with an apps.json, fresh records per
// test, and environment changes undone at the end.
#pragma once

#include "src/config/config.h"
#include "src/config/platf_host.h"
#include "src/core/paths.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace config_test {

inline constexpr const char *installed_apps = R"({"env":{},"apps":[{"name":"Fixture"}]})";

// Sets (or with nullopt unsets) an environment variable until destroyed.
class scoped_env_t {
public:
  scoped_env_t(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      old_ = old;
    }
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~scoped_env_t() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  scoped_env_t(const scoped_env_t &) = delete;
  scoped_env_t &operator=(const scoped_env_t &) = delete;

private:
  const char *name_;
  std::optional<std::string> old_;
};

class config_fixture_t : public ::testing::Test {
protected:
  void SetUp() override {
    saved_data_dir_ = paths::data_dir();
    data_.write("apps.json", installed_apps);
    paths::set_data_dir_for_test(data_.path().string());
    home_.emplace();
    config::reset_for_test();
    std::filesystem::create_directories(config_dir());
  }

  void TearDown() override {
    home_.reset();
    paths::set_data_dir_for_test(saved_data_dir_);
    config::reset_for_test();  // back to the real environment's defaults
  }

  std::string config_dir() const { return home_->config_dir().string(); }
  std::string home() const { return home_->home().string(); }

  // As root the VM directory defaults would be made in /var/lib; keep them here.
  void keep_vm_dirs_in_tree() {
    config::vm.vm_image_dir = home() + "/vm/images";
    config::vm.vm_iso_dir = home() + "/vm/isos";
  }

  // Applies `options` like the start-up does; returns what was left unknown.
  config::option_table_t apply(config::option_table_t options) {
    keep_vm_dirs_in_tree();
    config::apply_config(options);
    return options;
  }

  // config::parse with the program name and, first, the VM directories in tree.
  int parse(std::vector<std::string> args) {
    args.insert(args.begin(), {"vantorel", "vm_image_dir=vm/images", "vm_iso_dir=vm/isos"});
    argv_storage_ = std::move(args);
    argv_.clear();
    for (auto &a : argv_storage_) {
      argv_.push_back(a.data());
    }
    argv_.push_back(nullptr);
    return config::parse(static_cast<int>(argv_storage_.size()), argv_.data());
  }

  // "$CONFIG", "$HOME" and "$HOST" in an expected text.
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
      {"$CONFIG", config_dir()}, {"$HOME", home()}, {"$HOST", platf::get_host_name()}};
    for (const auto &[name, value] : names) {
      for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + value.size())) {
        text.replace(pos, name.size(), value);
      }
    }
    return text;
  }

  vt::test::temp_dir_t data_;
  std::optional<vt::test::config_home_t> home_;
  std::string saved_data_dir_;
  std::vector<std::string> argv_storage_;
  std::vector<char *> argv_;
};

} // namespace config_test
