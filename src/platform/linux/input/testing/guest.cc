/*
 * Lets tests work with real kernel input devices: it finds event nodes through sysfs, notes the
 * node of each device made, and reads the raw events back. A test first makes its devices through
 * the noting backend; open_readers() then looks up their nodes by name, and take_all() drains
 * them. A node may show up some time after its device, so finding one by name and opening one are
 * both retried every 5 ms.
 */
#include "src/platform/linux/input/testing/guest.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platf::uinput::testing {

using namespace std::chrono_literals;

bool uinput_available() {
  return access("/dev/uinput", W_OK) == 0;
}

bool uhid_available() {
  return access("/dev/uhid", W_OK) == 0;
}

std::string event_node_named(const std::string &name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty loop, not an
    // exception, and the search goes on until the deadline.
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/input", ec)) {
      const auto node = entry.path().filename().string();
      if (!node.starts_with("event")) {
        continue;
      }
      std::ifstream file(entry.path() / "device" / "name");
      std::string line;
      if (std::getline(file, line) && line == name) {
        return "/dev/input/" + node;
      }
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

std::string input_device_of(const std::string &event_node) {
  const auto node = std::filesystem::path(event_node).filename();
  std::error_code ec;
  // `device` is a symbolic link, so its resolved path ends in the inputN directory whose name is
  // wanted.
  const auto device = std::filesystem::canonical(std::filesystem::path("/sys/class/input") / node / "device", ec);
  return ec ? std::string {} : device.filename().string();
}

bool services_required() {
  const char *require = std::getenv("REQUIRE_SERVICES");
  return require && std::string(require) == "1";
}

util::expected_t<std::unique_ptr<device_t>> noted_backend_t::create(const device_desc_t &desc,
                                                                    rumble_handler_t on_rumble) {
  // The device is made outside the lock, which guards just the map. A failed attempt leaves an
  // earlier entry of the same name in place.
  auto device = kernel_->create(desc, std::move(on_rumble));
  if (device) {
    std::lock_guard lock(mutex_);
    made_[desc.name] = {desc, (*device)->devnode()};
  }
  return device;
}

noted_backend_t::made_t noted_backend_t::made(const std::string &name) const {
  std::lock_guard lock(mutex_);
  const auto it = made_.find(name);
  return it == made_.end() ? made_t {} : it->second;
}

node_reader_t::node_reader_t(const std::string &devnode) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Any failure to open is retried, not just a missing node. After the deadline fd_ stays
  // negative, which open_ok() reports. O_NONBLOCK is what lets take() stop at an empty node and
  // not hang in read().
  while ((fd_ = open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

node_reader_t::~node_reader_t() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

std::vector<event_t> node_reader_t::take(bool *gone) {
  std::vector<event_t> events;
  input_event raw[64];
  for (;;) {
    const ssize_t n = read(fd_, raw, sizeof(raw));
    // The usual way out: a drained node fails with EAGAIN, a removed device with ENODEV. Events
    // gathered before that are still returned.
    if (n < 0) {
      if (gone) {
        *gone = errno == ENODEV;
      }
      return events;
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
      EXPECT_FALSE(raw[i].type == EV_SYN && raw[i].code == SYN_DROPPED) << "the reader fell behind";
      events.push_back({raw[i].type, raw[i].code, raw[i].value});
    }
  }
}

bool node_reader_t::wait(std::chrono::milliseconds timeout) const {
  pollfd p {fd_, POLLIN, 0};
  // poll() also counts a hang-up or an error as ready, so the removal of the device ends the wait
  // too; take() then tells the two apart.
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

readers_t open_readers(const noted_backend_t &backend) {
  readers_t readers;
  for (const auto &identity : identities()) {
    const auto &name = identity.desc.name;
    const auto devnode = backend.made(name).devnode;
    EXPECT_FALSE(devnode.empty()) << name << " has no event node";
    // The checks do not stop the loop, so a device without a node still gets an entry, after its
    // reader has tried for the full 10 s. take_all() passes over such readers.
    readers[name] = std::make_unique<node_reader_t>(devnode);
    EXPECT_TRUE(readers[name]->open_ok()) << devnode << " of " << name;
  }
  return readers;
}

events_by_device_t take_all(readers_t &readers) {
  events_by_device_t got;
  for (auto &[name, reader] : readers) {
    if (reader->open_ok()) {
      got[name] = reader->take();
    }
  }
  return got;
}

} // namespace platf::uinput::testing
