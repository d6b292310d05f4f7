// Pieces the device files share when they describe themselves.
#pragma once

#include "src/platform/linux/input/devices.h"

#include <linux/input.h>

#include <algorithm>
#include <cmath>

namespace platf::uinput {

inline device_desc_t our_device(const char *name) {
  device_desc_t desc;
  desc.name = name;
  desc.bustype = BUS_USB;
  desc.vendor = device_vendor;
  desc.product = device_product;
  desc.version = device_version;
  return desc;
}

// Makes the device of `desc` and hands its stream to T's constructor.
template <class T>
made_t<T> make_device(backend_t &backend, const device_desc_t &desc, int slots = 0) {
  auto device = backend.create(desc, {});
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
