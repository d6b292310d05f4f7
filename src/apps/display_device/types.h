// The display-device library's records: what the session asks of a display and
// what a settings manager reports about the displays it enumerates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace display_device {

enum class HdrState : std::int32_t { Disabled = 0, Enabled = 1 };

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Resolution &, const Resolution &) = default;
};

// Never reduced: 120/2 and 60/1 are different values.
struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const Rational &, const Rational &) = default;
};

// Alternative 0 a double, alternative 1 a Rational. Equal only with the same
// alternative and equal values: doubles compare exactly, and a double never
// equals a Rational.
using FloatingPoint = std::variant<double, Rational>;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point &, const Point &) = default;
};

struct EdidData {
  std::string manufacturer_id;
  std::string product_code;
  std::uint32_t serial_number = 0;
  friend bool operator==(const EdidData &, const EdidData &) = default;
};

struct SingleDisplayConfiguration {
  enum class DevicePreparation : std::int32_t {
    VerifyOnly = 0,
    EnsureActive = 1,
    EnsurePrimary = 2,
    EnsureOnlyDisplay = 3,
  };

  std::string device_id;
  DevicePreparation device_prep = DevicePreparation::VerifyOnly;
  std::optional<Resolution> resolution;
  std::optional<FloatingPoint> refresh_rate;
  std::optional<HdrState> hdr_state;
  friend bool operator==(const SingleDisplayConfiguration &, const SingleDisplayConfiguration &) = default;
};

struct EnumeratedDevice {
  // The details of an active display.
  struct Info {
    Resolution resolution;
    FloatingPoint resolution_scale;
    FloatingPoint refresh_rate;
    bool primary = false;
    Point origin_point;
    std::optional<HdrState> hdr_state;
    friend bool operator==(const Info &, const Info &) = default;
  };

  std::string device_id;
  std::string display_name;
  std::string friendly_name;
  std::optional<EdidData> edid;
  std::optional<Info> info;  // present exactly when the display is active
  friend bool operator==(const EnumeratedDevice &, const EnumeratedDevice &) = default;
};

using EnumeratedDeviceList = std::vector<EnumeratedDevice>;

} // namespace display_device
