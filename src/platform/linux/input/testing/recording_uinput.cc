/*
 * Keeps both ends of a uinput device in memory. Creating a device gives two holders of one shared
 * record: a thin device for the owner, whose calls go straight to the record, and the backend's
 * list, through which the test reads and feeds it. An upload or erasure asked for by the test is
 * stored under a fresh id and announced in a queue; the owner reads the queue, fetches the request
 * by that id and ends it, which leaves an answer for the test. Each record has its own mutex, and
 * the backend has another for its lists.
 */
#include "src/platform/linux/input/testing/recording_uinput.h"

#include <linux/input.h>

#include <cerrno>

namespace platf::uinput::testing {
namespace {

using namespace std::chrono_literals;

class recording_device_t final : public device_t {
public:
  explicit recording_device_t(std::shared_ptr<recorded_device_t> record) : record_(std::move(record)) {}
  // The record is shared, so it outlives the device: the test can still read events and answers
  // after the owner has let the device go.
  ~recording_device_t() override { record_->destroyed(); }

  bool write(std::span<const event_t> frame) override { return record_->append(frame); }
  std::string devnode() const override { return {}; }

  std::size_t read_feedback(std::span<event_t> out) override { return record_->read_feedback(out); }
  bool begin_upload(std::uint32_t request_id, uinput_ff_upload &upload) override {
    return record_->begin_upload(request_id, upload);
  }
  bool begin_erase(std::uint32_t request_id, uinput_ff_erase &erase) override {
    return record_->begin_erase(request_id, erase);
  }
  void end_upload(const uinput_ff_upload &upload) override { record_->end(upload.request_id, upload.retval); }
  void end_erase(const uinput_ff_erase &erase) override { record_->end(erase.request_id, erase.retval); }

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

bool recorded_device_t::append(std::span<const event_t> events) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) {
    return false;
  }
  events_.insert(events_.end(), events.begin(), events.end());
  return true;
}

void recorded_device_t::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

void recorded_device_t::destroyed() {
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    // The kernel ends what the device's owner left waiting: the program's
    // call returns.
    for (const auto &[id, upload] : uploads_) answers_.try_emplace(id, -ENODEV);
    for (const auto &[id, erase] : erasures_) answers_.try_emplace(id, -ENODEV);
    uploads_.clear();
    erasures_.clear();
    requests_.clear();
  }
  changed_.notify_all();
  // Called after the record's lock is released, because the callback made in create() takes the
  // backend's mutex. Holding both here would tie the two locks to one order.
  on_destroyed_(desc_.name);
}

void recorded_device_t::request(event_t event) {
  std::lock_guard lock(mutex_);
  if (alive_) requests_.push_back(event);
}

std::uint32_t recorded_device_t::request_upload(const ff_effect &effect) {
  std::lock_guard lock(mutex_);
  // Uploads and erasures draw from one counter, so their ids don't collide in answers_: a first
  // upload gets 1, an erasure after it 2. A dead device still uses up an id, but that request gets
  // no answer.
  const auto id = ++next_request_;
  if (alive_) {
    uinput_ff_upload upload {};
    upload.request_id = id;
    upload.effect = effect;
    uploads_[id] = upload;
    requests_.push_back({EV_UINPUT, UI_FF_UPLOAD, static_cast<std::int32_t>(id)});
  }
  return id;
}

std::uint32_t recorded_device_t::request_erase(std::int16_t effect_id) {
  std::lock_guard lock(mutex_);
  const auto id = ++next_request_;
  if (alive_) {
    uinput_ff_erase erase {};
    erase.request_id = id;
    // The sign is extended on the way: -1 becomes 0xFFFFFFFF.
    erase.effect_id = static_cast<std::uint32_t>(effect_id);
    erasures_[id] = erase;
    requests_.push_back({EV_UINPUT, UI_FF_ERASE, static_cast<std::int32_t>(id)});
  }
  return id;
}

std::optional<std::int32_t> recorded_device_t::answer(std::uint32_t request_id) const {
  std::lock_guard lock(mutex_);
  // An id that was not handed out, or was asked for after the device went, also reads as empty.
  const auto it = answers_.find(request_id);
  return it == answers_.end() ? std::nullopt : std::optional(it->second);
}

void recorded_device_t::hold_reads(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_reads_ = hold;
  }
  changed_.notify_all();
}

bool recorded_device_t::held_read() const {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so a read can enter meanwhile. The result is read_waiting_
  // itself, hence false after a timeout.
  return changed_.wait_for(lock, 30s, [&] { return read_waiting_; });
}

std::size_t recorded_device_t::read_feedback(std::span<event_t> out) {
  std::unique_lock lock(mutex_);
  if (hold_reads_) {
    read_waiting_ = true;
    // Wakes held_read(). It shares changed_ with the wait below, and both test their own condition
    // again after a wake-up.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_reads_; });
    read_waiting_ = false;
  }
  std::size_t n = 0;
  // Takes no more than fits and leaves the rest in order: with three requests and room for two,
  // the first call returns 2 and the next 1. An empty queue gives 0 at once.
  for (; n < out.size() && !requests_.empty(); ++n) {
    out[n] = requests_.front();
    requests_.pop_front();
  }
  return n;
}

bool recorded_device_t::begin_upload(std::uint32_t request_id, uinput_ff_upload &upload) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(request_id);
  if (it == uploads_.end()) {
    return false;
  }
  // A copy; the request stays stored until end() or the device's destruction removes it.
  upload = it->second;
  return true;
}

bool recorded_device_t::begin_erase(std::uint32_t request_id, uinput_ff_erase &erase) {
  std::lock_guard lock(mutex_);
  const auto it = erasures_.find(request_id);
  if (it == erasures_.end()) {
    return false;
  }
  erase = it->second;
  return true;
}

// After destroyed() both maps are empty, so a late end leaves the -ENODEV answer as it was.
void recorded_device_t::end(std::uint32_t request_id, std::int32_t retval) {
  std::lock_guard lock(mutex_);
  // A request ends once, as in the kernel; ending it again does nothing.
  if (uploads_.erase(request_id) + erasures_.erase(request_id) > 0) {
    answers_[request_id] = retval;
  }
}

void recorded_device_t::upload(const rumble_effect_t &effect, time_point now) {
  std::lock_guard lock(mutex_);
  // The mixer runs with mutex_ held, so a rumble handler called from it must not call back into
  // this record: the mutex is not recursive.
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
  // Without force feedback the handler is dropped, so the record's mixer gets an empty one.
  if (desc.force_feedback.empty()) {
    on_rumble = {};
  }
  // The callback keeps a pointer to the backend, which must therefore outlive the devices it made.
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
  // Searched from the back, since a name may be used again. Destroyed devices stay in the list, so
  // the result may be one that is no longer alive.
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
