// A uinput backend that keeps every device description and every frame in
// memory instead of reaching the kernel, and can be told to refuse a device.
// A device with force feedback takes a game's requests from the test.
#pragma once

#include "src/platform/linux/input/rumble_mixer.h"
#include "src/platform/linux/input/uinput.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platf::uinput::testing {

// One device made through the backend: what it was asked to show, the
// events written to it (frames one after another), and whether it lives.
class recorded_device_t {
public:
  using time_point = rumble_mixer_t::time_point;

  recorded_device_t(device_desc_t desc, rumble_handler_t on_rumble,
                    std::function<void(const std::string &)> on_destroyed)
      : desc_(std::move(desc)), on_destroyed_(std::move(on_destroyed)), mixer_(std::move(on_rumble)) {}

  const device_desc_t &desc() const { return desc_; }
  std::vector<event_t> events() const;
  bool alive() const;

  void append(std::span<const event_t> events);
  void destroyed();

  // What a game asks of the device's force feedback, as the kernel passes
  // it on; the device's rumble handler hears the result on the caller's
  // thread. Nothing once the device is gone.
  void upload(const rumble_effect_t &effect, time_point now = {});
  void erase(int id, time_point now = {});
  void play(int id, int count, time_point now = {});
  void advance(time_point now);

private:
  const device_desc_t desc_;
  const std::function<void(const std::string &)> on_destroyed_;
  mutable std::mutex mutex_;
  std::vector<event_t> events_;
  bool alive_ = true;
  rumble_mixer_t mixer_;
};

class recording_backend_t final : public backend_t {
public:
  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, rumble_handler_t on_rumble) override;

  // Every later creation of a device called `name` fails with `error`.
  void refuse(const std::string &name, const std::string &error);
  // The devices made so far, oldest first.
  std::vector<std::shared_ptr<recorded_device_t>> devices() const;
  // The newest device called `name`; null when there is none.
  std::shared_ptr<recorded_device_t> device(const std::string &name) const;
  // The names of the devices destroyed so far, in the order they went.
  std::vector<std::string> destroyed() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> refused_;
  std::vector<std::shared_ptr<recorded_device_t>> devices_;
  std::vector<std::string> destroyed_;
};

} // namespace platf::uinput::testing
