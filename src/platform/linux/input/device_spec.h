// Pieces the device files share when they describe themselves.
#pragma once

#include "src/platform/linux/input/devices.h"

#include <linux/input.h>

#include <algorithm>
#include <cmath>

namespace platf::uinput {

inline device_spec_t our_device(const char *name) {
  device_spec_t spec;
  spec.name = name;
  spec.bustype = BUS_USB;
  spec.vendor = device_vendor;
  spec.product = device_product;
  spec.version = device_version;
  return spec;
}

// Makes the device of `spec` and hands its stream to T's constructor.
template <class T>
made_t<T> make_device(backend_t &backend, const device_spec_t &spec, int slots = 0) {
  auto device = backend.create(spec);
  if (!device) {
    return made_t<T>::failure(device.error());
  }
  return made_t<T>(std::make_unique<T>(event_stream_t(std::move(*device), slots)));
}

// A value of 0..1 (anything else is clamped, NaN reads as 0) on an axis of 0..maximum.
inline std::int32_t scale_unit(float value, std::int32_t maximum) {
  const double v = value >= 0.0f ? std::min(static_cast<double>(value), 1.0) : 0.0;
  return static_cast<std::int32_t>(std::lround(v * maximum));
}

} // namespace platf::uinput
