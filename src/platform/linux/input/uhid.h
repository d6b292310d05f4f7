// Our layer over the kernel's uhid interface: a virtual HID device is
// described once (identity and report descriptor); it then sends input
// reports, and answers what the kernel's HID driver (or a program on the
// device's hidraw node) asks of it: feature reports it reads, output
// reports it writes. The backend is the seam: the kernel's /dev/uhid in the
// host, a recording one in tests.
#pragma once

#include "src/core/utility.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platf::uhid {

using bytes_t = std::vector<std::uint8_t>;

struct device_desc_t {
  std::string name;
  std::string phys;  // the physical path, free text
  std::string uniq;  // the unique id, for a pad its MAC address
  std::uint16_t bus = 0;
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t version = 0;
  std::uint32_t country = 0;
  bytes_t report_descriptor;
};

// What the device answers; called on a thread of the backend's, for as long
// as the device lives.
class handler_t {
public:
  virtual ~handler_t() = default;
  // A feature report the system reads: its bytes with the report number
  // first, or nothing (the request fails).
  virtual std::optional<bytes_t> feature_report(std::uint8_t number) = 0;
  // An output report the system writes, its report number first.
  virtual void output_report(std::span<const std::uint8_t> report) = 0;
};

// A live virtual HID device; destroying it removes it from the system.
class device_t {
public:
  virtual ~device_t() = default;
  // One input report, its report number first. A failed write is logged
  // once per device; the caller never sees it.
  virtual void input_report(std::span<const std::uint8_t> report) = 0;
};

class backend_t {
public:
  virtual ~backend_t() = default;
  // A new device, or the reason it could not be made (a text for the log).
  // `handler` must outlive the device.
  virtual util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, handler_t &handler) = 0;
};

// The kernel's uhid node at `path`. Safe to use from several threads.
std::shared_ptr<backend_t> make_kernel_backend(std::string path = "/dev/uhid");

} // namespace platf::uhid
