// A uinput backend that keeps every device description and every frame in
// memory instead of reaching the kernel, and can be told to refuse a device.
// A device with force feedback takes a game's requests from the test: mixed
// into rumble when it has a rumble handler, else queued for its owner, who
// reads and answers them as it would the kernel's.
#pragma once

#include "src/platform/linux/input/rumble_mixer.h"
#include "src/platform/linux/input/uinput.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // False, recording nothing, while writes are made to fail.
  bool append(std::span<const event_t> events);
  void destroyed();
  // Every later write fails (or succeeds again).
  void fail_writes(bool fail);

  // What a game asks of the device's force feedback, as the kernel passes
  // it on; the device's rumble handler hears the result on the caller's
  // thread. Nothing once the device is gone.
  void upload(const rumble_effect_t &effect, time_point now = {});
  void erase(int id, time_point now = {});
  void play(int id, int count, time_point now = {});
  void advance(time_point now);

  // The same for a device without a rumble handler: a play, gain or
  // autocentre event (EV_FF) queued for the owner to read; an upload or an
  // erasure queued as the kernel announces it, with the request id it
  // returns. Nothing once the device is gone.
  void request(event_t event);
  std::uint32_t request_upload(const ff_effect &effect);
  std::uint32_t request_erase(std::int16_t effect_id);
  // The retval the owner ended a request with; empty while it waits.
  std::optional<std::int32_t> answer(std::uint32_t request_id) const;
  // While held, the owner's next read waits (so what it should handle
  // meanwhile piles up); held_read() waits until it does, 30 s at most.
  void hold_reads(bool hold);
  bool held_read() const;

  // The owner's side (recording_uinput.cc).
  std::size_t read_feedback(std::span<event_t> out);
  bool begin_upload(std::uint32_t request_id, uinput_ff_upload &upload);
  bool begin_erase(std::uint32_t request_id, uinput_ff_erase &erase);
  void end(std::uint32_t request_id, std::int32_t retval);

private:
  const device_desc_t desc_;
  const std::function<void(const std::string &)> on_destroyed_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<event_t> events_;
  bool alive_ = true;
  bool fail_writes_ = false;
  rumble_mixer_t mixer_;
  std::deque<event_t> requests_;
  std::uint32_t next_request_ = 0;
  std::map<std::uint32_t, uinput_ff_upload> uploads_;
  std::map<std::uint32_t, uinput_ff_erase> erasures_;
  std::map<std::uint32_t, std::int32_t> answers_;
  bool hold_reads_ = false;
  bool read_waiting_ = false;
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
