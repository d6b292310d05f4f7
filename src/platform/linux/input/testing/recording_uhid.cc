/*
 * Replaces the kernel's uhid in tests: a device appends its input reports to a record, and the
 * test plays the kernel's part by calling feature_report() and output_report() on that record.
 * Backend and device share the record, so its reports can still be read after the device is
 * destroyed.
 */
#include "src/platform/linux/input/testing/recording_uhid.h"

namespace platf::uhid::testing {
namespace {

class recording_device_t final : public device_t {
public:
  explicit recording_device_t(std::shared_ptr<recorded_hid_t> record) : record_(std::move(record)) {}
  ~recording_device_t() override { record_->destroyed(); }

  void input_report(std::span<const std::uint8_t> report) override { record_->append(report); }

private:
  std::shared_ptr<recorded_hid_t> record_;
};

} // namespace

std::vector<bytes_t> recorded_hid_t::input_reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool recorded_hid_t::alive() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

// The handler runs with mutex_ held, so the device cannot finish its destruction in the middle of
// the call. For the same reason a handler must not send an input report from here, as append()
// takes the same lock.
std::optional<bytes_t> recorded_hid_t::feature_report(std::uint8_t number) {
  std::lock_guard lock(mutex_);
  return handler_ ? handler_->feature_report(number) : std::nullopt;
}

void recorded_hid_t::output_report(const bytes_t &report) {
  std::lock_guard lock(mutex_);
  if (handler_) {
    handler_->output_report(report);
  }
}

void recorded_hid_t::append(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  reports_.emplace_back(report.begin(), report.end());
}

// From here on the handler is not called: feature requests get no answer and output reports are
// dropped.
void recorded_hid_t::destroyed() {
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

util::expected_t<std::unique_ptr<device_t>> recording_backend_t::create(const device_desc_t &desc, handler_t &handler) {
  using result_t = util::expected_t<std::unique_ptr<device_t>>;
  std::lock_guard lock(mutex_);
  // Refusal goes by device name and leaves no record in devices_.
  if (const auto it = refused_.find(desc.name); it != refused_.end()) {
    return result_t::failure(it->second);
  }
  auto record = std::make_shared<recorded_hid_t>(desc, handler);
  devices_.push_back(record);
  return result_t(std::make_unique<recording_device_t>(std::move(record)));
}

void recording_backend_t::refuse(const std::string &name, const std::string &error) {
  std::lock_guard lock(mutex_);
  refused_[name] = error;
}

std::vector<std::shared_ptr<recorded_hid_t>> recording_backend_t::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

} // namespace platf::uhid::testing
