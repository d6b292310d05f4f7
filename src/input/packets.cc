/*
 * Decides from the header and length alone whether a raw packet can be read, before any field is
 * decoded. well_formed checks the header, then the claimed size, then the minimum for the packet's
 * type, which it gets from layout_size.
 */
#include "src/input/packets.h"

namespace input::packet {

std::size_t layout_size(std::uint32_t type) {
  switch (type) {
    case key_down:
    case key_up: return NV_KEY_PACKET::size;
    case abs_mouse: return NV_ABS_MOUSE_PACKET::size;
    case rel_mouse: return NV_REL_MOUSE_PACKET::size;
    case button_down:
    case button_up: return NV_MOUSE_BUTTON_PACKET::size;
    case vscroll: return NV_VSCROLL_PACKET::size;
    case hscroll: return NV_HSCROLL_PACKET::size;
    case utf8_text: return NV_UTF8_TEXT_PACKET::size;
    case multi_controller: return NV_MULTI_CONTROLLER_PACKET::size;
    case touch: return NV_TOUCH_PACKET::size;
    case pen: return NV_PEN_PACKET::size;
    case controller_arrival: return NV_CONTROLLER_ARRIVAL_PACKET::size;
    case controller_touch: return NV_CONTROLLER_TOUCH_PACKET::size;
    case controller_motion: return NV_CONTROLLER_MOTION_PACKET::size;
    case controller_battery: return NV_CONTROLLER_BATTERY_PACKET::size;
    default: return header_size;
  }
}

bool well_formed(const std::vector<std::uint8_t> &packet) {
  // Must come first, as the size and type are read from these eight bytes.
  if (packet.size() < header_size) {
    return false;
  }
  // Compared in 64 bits: a size field near 2^32 must not wrap.
  const std::uint64_t claimed = std::uint64_t(size_field(packet)) + 4;
  if (claimed > packet.size()) {
    return false;
  }
  const auto type = type_of(packet);
  // A size field of 2 claims 6 bytes in all and would give a text length of 2 - 4 = -2.
  if (type == utf8_text && claimed < header_size) {
    return false;  // a text length below zero
  }
  // Only a minimum: longer packets pass, and an unknown type needs just its header.
  return packet.size() >= layout_size(type);
}

} // namespace input::packet
