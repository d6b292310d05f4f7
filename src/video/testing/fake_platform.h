// A capture platform for tests, installed through video::set_platform_calls:
// discovery answers what the test says, the outputs are the test's names, and
// the factory makes fake displays (or fails) while counting its calls.
// Header-only; link vt::platform_test_support.
#pragma once

#include "src/platform/testing/fake_display.h"
#include "src/video/display_source.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

class fake_platform_t {
public:
  // Makes the next display for the requested output; empty: the factory fails.
  using make_fn = std::function<std::shared_ptr<platf::display_t>(const std::string &name, const video::config_t &)>;

  explicit fake_platform_t(fake_display_options_t options = {}) : options_(std::move(options)) { install(); }
  ~fake_platform_t() { video::set_platform_calls({}); }
  fake_platform_t(const fake_platform_t &) = delete;
  fake_platform_t &operator=(const fake_platform_t &) = delete;

  std::atomic<int> discover_result{0};
  std::atomic<int> factory_calls{0};

  void set_names(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }
  void set_make(make_fn make) {
    std::lock_guard lock(mutex_);
    make_ = std::move(make);
  }
  void fail_factory() {
    set_make([](const std::string &, const video::config_t &) { return nullptr; });
  }
  // The output names the factory was asked for, in order.
  std::vector<std::string> requested_names() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // The configurations the factory was given, in order.
  std::vector<video::config_t> requested_configs() {
    std::lock_guard lock(mutex_);
    return requested_configs_;
  }
  // The displays made so far, in order; held weakly, as a test must not keep
  // a display alive that the capture thread waits to see released.
  std::vector<std::weak_ptr<fake_display_t>> made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

private:
  void install() {
    video::platform_calls_t calls;
    calls.discover_capture_sources = [this] { return discover_result.load(); };
    calls.display_names = [this](platf::mem_type_e) {
      std::lock_guard lock(mutex_);
      return names_;
    };
    calls.make_display = [this](platf::mem_type_e, const std::string &name, const video::config_t &config) {
      ++factory_calls;
      std::unique_lock lock(mutex_);
      requested_.push_back(name);
      requested_configs_.push_back(config);
      if (make_) {
        auto make = make_;
        lock.unlock();
        return make(name, config);
      }
      auto disp = std::make_shared<fake_display_t>(options_);
      made_.push_back(disp);
      return std::shared_ptr<platf::display_t>(disp);
    };
    video::set_platform_calls(std::move(calls));
  }

  std::mutex mutex_;
  fake_display_options_t options_;
  std::vector<std::string> names_;
  make_fn make_;
  std::vector<std::string> requested_;
  std::vector<video::config_t> requested_configs_;
  std::vector<std::weak_ptr<fake_display_t>> made_;
};

} // namespace vt::test
