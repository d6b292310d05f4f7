#include "src/platform/linux/input/testing/recording_uinput.h"

namespace platf::uinput::testing {
namespace {

class recording_device_t final : public device_t {
public:
  explicit recording_device_t(std::shared_ptr<recorded_device_t> record) : record_(std::move(record)) {}
  ~recording_device_t() override { record_->destroyed(); }

  void write(std::span<const event_t> frame) override { record_->append(frame); }
  std::string devnode() const override { return {}; }

private:
  std::shared_ptr<recorded_device_t> record_;
};

} // namespace

std::vector<event_t> recorded_device_t::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool recorded_device_t::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void recorded_device_t::append(std::span<const event_t> events) {
  std::lock_guard lock(mutex_);
  events_.insert(events_.end(), events.begin(), events.end());
}

void recorded_device_t::destroyed() {
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }
  on_destroyed_(desc_.name);
}

void recorded_device_t::upload(const rumble_effect_t &effect, time_point now) {
  std::lock_guard lock(mutex_);
  if (alive_) mixer_.upload(effect, now);
}

void recorded_device_t::erase(int id, time_point now) {
  std::lock_guard lock(mutex_);
  if (alive_) mixer_.erase(id, now);
}

void recorded_device_t::play(int id, int count, time_point now) {
  std::lock_guard lock(mutex_);
  if (alive_) mixer_.play(id, count, now);
}

void recorded_device_t::advance(time_point now) {
  std::lock_guard lock(mutex_);
  if (alive_) mixer_.advance(now);
}

util::expected_t<std::unique_ptr<device_t>> recording_backend_t::create(const device_desc_t &desc,
                                                                        rumble_handler_t on_rumble) {
  using result_t = util::expected_t<std::unique_ptr<device_t>>;
  std::lock_guard lock(mutex_);
  if (const auto it = refused_.find(desc.name); it != refused_.end()) {
    return result_t::failure(it->second);
  }
  if (desc.force_feedback.empty()) {
    on_rumble = {};
  }
  auto record = std::make_shared<recorded_device_t>(desc, std::move(on_rumble), [this](const std::string &name) {
    std::lock_guard lock(mutex_);
    destroyed_.push_back(name);
  });
  devices_.push_back(record);
  return result_t(std::make_unique<recording_device_t>(std::move(record)));
}

void recording_backend_t::refuse(const std::string &name, const std::string &error) {
  std::lock_guard lock(mutex_);
  refused_[name] = error;
}

std::vector<std::shared_ptr<recorded_device_t>> recording_backend_t::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::shared_ptr<recorded_device_t> recording_backend_t::device(const std::string &name) const {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if ((*it)->desc().name == name) {
      return *it;
    }
  }
  return nullptr;
}

std::vector<std::string> recording_backend_t::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

} // namespace platf::uinput::testing
