// Client input packets as they arrive inside the control stream's input-data
// messages: the header, the type codes, each kind's fields and their byte
// order, and the length checks every packet passes before a field is read.
//
// Header: size (4 bytes, big-endian: the bytes after this field), type (4,
// little-endian). The relative and absolute mouse and both scroll packets
// carry big-endian 16-bit fields; key codes, gamepad fields and every field of
// the 0x5500000N packets are little-endian; floats are single precision,
// little-endian. Bytes after the last field of a kind are ignored.
//
// The records below carry the fields as read; their names keep the wire
// protocol's own (without its reserved leading underscore).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace input::packet {

enum type_e : std::uint32_t {
  key_down = 3,
  key_up = 4,
  abs_mouse = 5,
  rel_mouse = 7,
  button_down = 8,
  button_up = 9,
  vscroll = 10,
  multi_controller = 12,
  utf8_text = 23,
  hscroll = 0x55000001,
  touch = 0x55000002,
  pen = 0x55000003,
  controller_arrival = 0x55000004,
  controller_touch = 0x55000005,
  controller_motion = 0x55000006,
  controller_battery = 0x55000007,
  generic_frame = 0x5A565101,
};

inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t generic_frame_packet_size = 120;

// ---- byte readers and writers (the caller has checked the length) ----------

inline std::uint16_t be16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint16_t le16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline float lef32(const std::uint8_t *p) {
  std::uint32_t bits = le32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline void put_be16(std::uint8_t *p, std::int16_t value) {
  auto v = static_cast<std::uint16_t>(value);
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The header's fields; the packet holds at least header_size bytes.
inline std::uint32_t size_field(const std::vector<std::uint8_t> &packet) {
  return be32(packet.data());
}
inline std::uint32_t type_of(const std::vector<std::uint8_t> &packet) {
  return le32(packet.data() + 4);
}

// The bytes a packet of that type must have for its fields to be read; just
// the header for a type the host does not handle.
std::size_t layout_size(std::uint32_t type);

// Whether a packet may enter the input queue: it has a header whose size
// field claims no more bytes than arrived, and the bytes its kind's fields
// need (for text: the size field's length of text).
bool well_formed(const std::vector<std::uint8_t> &packet);

// ---- the records ------------------------------------------------------------

// Types 3 and 4.
struct NV_KEY_PACKET {
  static constexpr std::size_t size = 12;
  std::uint8_t flags;       // passed unchanged with every key event of this key
  std::uint16_t keyCode;    // virtual-key code in the low byte
  std::uint8_t modifiers;   // bit 0 shift, bit 1 control, bit 2 alt
  static NV_KEY_PACKET read(const std::uint8_t *p) { return {p[8], le16(p + 9), p[11]}; }
};

// Type 7.
struct NV_REL_MOUSE_PACKET {
  static constexpr std::size_t size = 12;
  std::int16_t deltaX;
  std::int16_t deltaY;
  static NV_REL_MOUSE_PACKET read(const std::uint8_t *p) {
    return {static_cast<std::int16_t>(be16(p + 8)), static_cast<std::int16_t>(be16(p + 10))};
  }
};

// Type 5.
struct NV_ABS_MOUSE_PACKET {
  static constexpr std::size_t size = 18;
  std::int16_t x;
  std::int16_t y;
  std::int16_t width;
  std::int16_t height;
  static NV_ABS_MOUSE_PACKET read(const std::uint8_t *p) {
    return {static_cast<std::int16_t>(be16(p + 8)), static_cast<std::int16_t>(be16(p + 10)),
            static_cast<std::int16_t>(be16(p + 14)), static_cast<std::int16_t>(be16(p + 16))};
  }
};

// Types 8 and 9.
struct NV_MOUSE_BUTTON_PACKET {
  static constexpr std::size_t size = 9;
  std::uint8_t button;  // 1 left, 2 middle, 3 right, higher: extra buttons
  static NV_MOUSE_BUTTON_PACKET read(const std::uint8_t *p) { return {p[8]}; }
};

// Type 10. A second amount at offset 10 is not read; merging writes the sum
// into both, so the packet must hold it.
struct NV_VSCROLL_PACKET {
  static constexpr std::size_t size = 12;
  std::int16_t scrollAmt1;  // 120 per wheel notch
  static NV_VSCROLL_PACKET read(const std::uint8_t *p) { return {static_cast<std::int16_t>(be16(p + 8))}; }
};

// Type 0x55000001.
struct NV_HSCROLL_PACKET {
  static constexpr std::size_t size = 10;
  std::int16_t scrollAmount;
  static NV_HSCROLL_PACKET read(const std::uint8_t *p) { return {static_cast<std::int16_t>(be16(p + 8))}; }
};

// Type 23: the text starts at offset 8 and is the size field minus 4 bytes
// long, with no terminator.
struct NV_UTF8_TEXT_PACKET {
  static constexpr std::size_t size = header_size;
  const char *text;
  int length;
  static NV_UTF8_TEXT_PACKET read(const std::uint8_t *p) {
    return {reinterpret_cast<const char *>(p + 8), static_cast<int>(be32(p) - 4)};
  }
};

// Type 12.
struct NV_MULTI_CONTROLLER_PACKET {
  static constexpr std::size_t size = 34;
  std::int16_t controllerNumber;  // valid 0..15
  std::uint16_t activeGamepadMask;
  std::uint16_t buttonFlags;
  std::uint8_t leftTrigger;
  std::uint8_t rightTrigger;
  std::int16_t leftStickX;
  std::int16_t leftStickY;
  std::int16_t rightStickX;
  std::int16_t rightStickY;
  std::uint16_t buttonFlagsHigh;
  // The 32-bit button set.
  std::uint32_t buttons() const { return std::uint32_t(buttonFlagsHigh) << 16 | buttonFlags; }
  static NV_MULTI_CONTROLLER_PACKET read(const std::uint8_t *p) {
    return {static_cast<std::int16_t>(le16(p + 10)), le16(p + 12), le16(p + 16), p[18], p[19],
            static_cast<std::int16_t>(le16(p + 20)), static_cast<std::int16_t>(le16(p + 22)),
            static_cast<std::int16_t>(le16(p + 24)), static_cast<std::int16_t>(le16(p + 26)), le16(p + 30)};
  }
};

// Type 0x55000002.
struct NV_TOUCH_PACKET {
  static constexpr std::size_t size = 36;
  std::uint8_t eventType;
  std::uint16_t rotation;  // degrees, 0xFFFF unknown
  std::uint32_t pointerId;
  float x;  // 0..1 across the client's picture
  float y;
  float pressureOrDistance;
  float contactAreaMajor;
  float contactAreaMinor;  // 0: a round contact
  static NV_TOUCH_PACKET read(const std::uint8_t *p) {
    return {p[8], le16(p + 10), le32(p + 12), lef32(p + 16), lef32(p + 20), lef32(p + 24), lef32(p + 28), lef32(p + 32)};
  }
};

// Type 0x55000003.
struct NV_PEN_PACKET {
  static constexpr std::size_t size = 36;
  std::uint8_t eventType;
  std::uint8_t toolType;
  std::uint8_t penButtons;
  float x;
  float y;
  float pressureOrDistance;
  std::uint16_t rotation;
  std::uint8_t tilt;
  float contactAreaMajor;
  float contactAreaMinor;
  static NV_PEN_PACKET read(const std::uint8_t *p) {
    return {p[8], p[9], p[10], lef32(p + 12), lef32(p + 16), lef32(p + 20), le16(p + 24), p[26], lef32(p + 28), lef32(p + 32)};
  }
};

// Type 0x55000004.
struct NV_CONTROLLER_ARRIVAL_PACKET {
  static constexpr std::size_t size = 16;
  std::uint8_t controllerNumber;
  std::uint8_t type;
  std::uint16_t capabilities;
  std::uint32_t supportedButtonFlags;
  static NV_CONTROLLER_ARRIVAL_PACKET read(const std::uint8_t *p) { return {p[8], p[9], le16(p + 10), le32(p + 12)}; }
};

// Type 0x55000005.
struct NV_CONTROLLER_TOUCH_PACKET {
  static constexpr std::size_t size = 28;
  std::uint8_t controllerNumber;
  std::uint8_t eventType;
  std::uint32_t pointerId;
  float x;
  float y;
  float pressure;
  static NV_CONTROLLER_TOUCH_PACKET read(const std::uint8_t *p) {
    return {p[8], p[9], le32(p + 12), lef32(p + 16), lef32(p + 20), lef32(p + 24)};
  }
};

// Type 0x55000006.
struct NV_CONTROLLER_MOTION_PACKET {
  static constexpr std::size_t size = 24;
  std::uint8_t controllerNumber;
  std::uint8_t motionType;
  float x;
  float y;
  float z;
  static NV_CONTROLLER_MOTION_PACKET read(const std::uint8_t *p) {
    return {p[8], p[9], lef32(p + 12), lef32(p + 16), lef32(p + 20)};
  }
};

// Type 0x55000007.
struct NV_CONTROLLER_BATTERY_PACKET {
  static constexpr std::size_t size = 12;
  std::uint8_t controllerNumber;
  std::uint8_t batteryState;
  std::uint8_t batteryPercentage;
  static NV_CONTROLLER_BATTERY_PACKET read(const std::uint8_t *p) { return {p[8], p[9], p[10]}; }
};

} // namespace input::packet
