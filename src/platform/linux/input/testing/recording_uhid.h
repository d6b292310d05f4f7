// A uhid backend that keeps every device description and every input report
// in memory instead of reaching the kernel, and can be told to refuse a
// device. The test plays the kernel's HID driver: it reads the device's
// feature reports and writes output reports to it.
#pragma once

#include "src/platform/linux/input/uhid.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platf::uhid::testing {

class recorded_hid_t {
public:
  recorded_hid_t(device_desc_t desc, handler_t &handler) : desc_(std::move(desc)), handler_(&handler) {}

  const device_desc_t &desc() const { return desc_; }
  std::vector<bytes_t> input_reports() const;
  bool alive() const;

  // As the driver asks; nothing once the device is gone.
  std::optional<bytes_t> feature_report(std::uint8_t number);
  void output_report(const bytes_t &report);

  void append(std::span<const std::uint8_t> report);
  void destroyed();

private:
  const device_desc_t desc_;
  mutable std::mutex mutex_;
  handler_t *handler_;  // null once the device is gone
  std::vector<bytes_t> reports_;
};

class recording_backend_t final : public backend_t {
public:
  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, handler_t &handler) override;

  // Every later creation of a device called `name` fails with `error`.
  void refuse(const std::string &name, const std::string &error);
  // The devices made so far, oldest first.
  std::vector<std::shared_ptr<recorded_hid_t>> devices() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> refused_;
  std::vector<std::shared_ptr<recorded_hid_t>> devices_;
};

} // namespace platf::uhid::testing
