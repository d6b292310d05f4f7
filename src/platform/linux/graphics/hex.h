// EGL and GL codes, formats and modifiers are written as fixed-width
// upper-case hexadecimal, most significant digit first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace egl {

inline std::string hex(std::uint64_t value, int digits = 8) {
  char text[17];
  std::snprintf(text, sizeof(text), "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

} // namespace egl
