// What the tests on real devices share: whether this machine (the input
// guest) has a uinput node, a kernel backend that notes each device's event
// node, and readers of those nodes.
#pragma once

#include "src/platform/linux/input/testing/sessions.h"
#include "src/platform/linux/input/uinput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platf::uinput::testing {

bool uinput_available();
bool uhid_available();
bool services_required();

// Skips the test without a writable /dev/uinput, or fails it under
// REQUIRE_SERVICES=1.
#define VT_REQUIRE_UINPUT()                                                      \
  do {                                                                           \
    if (!::platf::uinput::testing::uinput_available()) {                         \
      if (::platf::uinput::testing::services_required()) {                       \
        FAIL() << "no writable /dev/uinput";                                     \
      }                                                                          \
      GTEST_SKIP() << "no writable /dev/uinput (run this in the input guest)";   \
    }                                                                            \
  } while (0)

// The same for /dev/uhid.
#define VT_REQUIRE_UHID()                                                        \
  do {                                                                           \
    if (access("/dev/uhid", W_OK) != 0) {                                        \
      if (::platf::uinput::testing::services_required()) {                       \
        FAIL() << "no writable /dev/uhid";                                       \
      }                                                                          \
      GTEST_SKIP() << "no writable /dev/uhid (run this in the input guest)";     \
    }                                                                            \
  } while (0)

// The event node of the input device called `name` (a kernel driver's
// device, say) once it shows up, 10 s at most; empty when it does not.
std::string event_node_named(const std::string &name);
// The input device (inputN) under an event node, as sysfs names it.
std::string input_device_of(const std::string &event_node);

// The kernel backend, noting what each device asked for and its node.
class noted_backend_t final : public backend_t {
public:
  struct made_t {
    device_desc_t desc;
    std::string devnode;
  };

  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, rumble_handler_t on_rumble) override;
  // The newest device of that name; empty when none was made.
  made_t made(const std::string &name) const;

private:
  std::shared_ptr<backend_t> kernel_ = make_kernel_backend();
  mutable std::mutex mutex_;
  std::map<std::string, made_t> made_;
};

// A reader of one event node, opened once the node shows up (10 s at most).
class node_reader_t {
public:
  explicit node_reader_t(const std::string &devnode);
  ~node_reader_t();
  node_reader_t(const node_reader_t &) = delete;
  node_reader_t &operator=(const node_reader_t &) = delete;

  bool open_ok() const { return fd_ >= 0; }
  // Everything the node holds now; `gone` turns true once the device left.
  std::vector<event_t> take(bool *gone = nullptr);
  // Waits up to `timeout` for more to read.
  bool wait(std::chrono::milliseconds timeout) const;

private:
  int fd_ = -1;
};

using readers_t = std::map<std::string, std::unique_ptr<node_reader_t>>;
// A reader for each device of identities() that `backend` made.
readers_t open_readers(const noted_backend_t &backend);
events_by_device_t take_all(readers_t &readers);

} // namespace platf::uinput::testing
