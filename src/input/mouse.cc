// Mouse motion and buttons, scroll, touch and pen. Runs on the task-pool
// worker; the `mouse` setting switches all of it off.
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/input/context.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace std::literals;

namespace input {

namespace {

// Touch and pen event kinds the core itself looks at.
constexpr std::uint8_t touch_cancel = 4;
constexpr std::uint8_t touch_cancel_all = 7;

// Clamps to [0, 1]; a NaN from the wire becomes 0.
float clamp01(float v) {
  // The negated comparison is what catches a NaN, since every comparison with one is false; v <
  // 0.0f would let it through.
  if (!(v >= 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

// Pairs the captured display's offset with the size of the whole desktop, not of the display.
// Absolute mouse, touch and pen events all hand this rectangle to the platform.
platf::touch_port_t screen_rectangle(const touch_port_t &port) {
  return {port.offset_x, port.offset_y, port.desktop_width, port.desktop_height};
}

// The unknown marker must skip the modulo: 65535 % 360 is 15, which would pass for a real angle. A
// known 450 becomes 90.
std::uint16_t normalise_rotation(std::uint16_t rotation) {
  return rotation == platf::rotation_unknown ? rotation : static_cast<std::uint16_t>(rotation % 360);
}

// The common part of a touch and a pen event: the position on the host
// desktop (the captured display's own offset added, so it lands on that
// display), normalised to the desktop, and the scaled contact area.
struct contact_t {
  float x, y, major, minor;
};

// Scales the 0..1 position up to a made-up client frame of 65535 by 65535, so that touch and pen
// share the mouse's letterbox handling. For a 1280 wide display at offset 1920 on a 3200 wide
// desktop, x = 0.5 maps to 640 and gives (640 + 1920) / 3200 = 0.8. Returns nothing while there is
// no valid touch port.
std::optional<contact_t> map_contact(input_t &input, float x, float y, float major, float minor,
                                     std::uint16_t rotation) {
  constexpr float full = 65535.0f;
  auto mapped = map_to_touch_port(input, clamp01(x) * full, clamp01(y) * full, full, full);
  if (!mapped) {
    return std::nullopt;
  }
  const auto &port = input.touch_port;
  // Read only after the mapping above, which may have just taken a newer port from the mail.
  const float dw = static_cast<float>(port.desktop_width);
  const float dh = static_cast<float>(port.desktop_height);
  // The factor 65535 cancels out: a major axis of 0.1 lying along x on a 3200 wide desktop comes
  // out as 320.
  auto [scaled_major, scaled_minor] =
    scale_contact_area(clamp01(major) * full, clamp01(minor) * full, rotation, dw / full, dh / full);
  return contact_t{(mapped->first + port.offset_x) / dw, (mapped->second + port.offset_y) / dh, scaled_major,
                   scaled_minor};
}

// Holds the left release back for 10 ms so that a quick second click can overtake it. The caller
// has already cleared held_buttons[1], so if the flag is set when the task runs, a new press came
// in between.
void send_left_release_later(std::shared_ptr<input_t> &input) {
  auto &left = input->left_release;
  left.state = left_release_t::state_e::delayed;
  left.pending = true;
  // The task holds its own shared_ptr, which keeps the input state alive until it has run.
  left.task = task_pool.pushDelayed(
    [input] {
      auto &left = input->left_release;
      left.pending = false;
      // Leaves the state at delayed, so the release that ends the second click is sent at once
      // instead of being held back again.
      if (held_buttons[1]) {
        return;  // pressed again in time: the button stays down for the second click
      }
      platf::button_mouse(platform_input.get(), 1, true);
      held_buttons[1] = false;
      left.state = left_release_t::state_e::armed;
    },
    10ms).task_id;
}

// Without high resolution, adds amounts up in rest and sends whole notches of 120. Division
// truncates toward zero, so the remainder keeps its sign: -200 sends -120 and leaves -80, and a
// further -40 then completes the second notch. With high resolution, amounts go out as they come
// and rest is left alone.
void scroll(int &rest, int amount, void (*send)(platf::input_raw_t *, int)) {
  if (config::input.high_resolution_scrolling) {
    send(platform_input.get(), amount);
    return;
  }
  rest += amount;
  const int notches = rest / 120;
  if (notches != 0) {
    send(platform_input.get(), notches * 120);
    rest -= notches * 120;
  }
}

} // namespace

// Takes a newly posted port if there is one, without waiting, and otherwise keeps the last. The
// result says whether the port now held is usable; a posted port of zero size is stored but not
// valid.
bool refresh_touch_port(input_t &input) {
  if (auto posted = input.touch_port_mail->pop(0ms)) {
    input.touch_port = *posted;
  }
  return input.touch_port.valid();
}

// Maps a point in the client's frame to one on the captured display, relative to that display;
// callers add the offset. The client sizes must be above zero, as they are divisors and upper
// bounds of the clamps.
std::optional<std::pair<float, float>> map_to_touch_port(input_t &input, float x, float y, float client_width,
                                                         float client_height) {
  if (!refresh_touch_port(input)) {
    BOOST_LOG(logging::verbose) << "Ignoring early absolute input without a touch port";
    return std::nullopt;
  }
  const auto &port = input.touch_port;
  // Converts client units to port units. With a port 1920 wide and a client frame 960 wide, sx is
  // 2 and x = 480 becomes 960.
  const float sx = port.width / client_width;
  const float sy = port.height / client_height;
  const float x1 = std::clamp(x, 0.0f, client_width) * sx;
  const float y1 = std::clamp(y, 0.0f, client_height) * sy;
  // Inside the display's image, not the letterbox margins; where the two
  // bounds cross, the upper one wins.
  const float x2 = std::min(std::max(x1, port.letterbox_x), client_width * sx - port.letterbox_x);
  const float y2 = std::min(std::max(y1, port.letterbox_y), client_height * sy - port.letterbox_y);
  // Taking off the margin puts the image's edge at 0, then scale_inverse converts to display
  // units. With a margin of 240, a point at 960 is 720 into the image before that scaling.
  return std::pair{(x2 - port.letterbox_x) * port.scale_inverse, (y2 - port.letterbox_y) * port.scale_inverse};
}

// Treats each axis as a vector at its angle, scales its x and y parts separately and takes the new
// length. This matters as the two scales usually differ: at 90 degrees the major axis is stretched
// by scale_y alone and the minor by scale_x alone. An unknown rotation counts as 45 degrees, which
// weighs both scales equally.
std::pair<float, float> scale_contact_area(float major, float minor, std::uint16_t rotation, float scale_x,
                                           float scale_y) {
  const double degrees = rotation == platf::rotation_unknown ? 45.0 : rotation;
  const auto angle = static_cast<float>(degrees * (std::numbers::pi / 180));
  const auto right_angle = static_cast<float>(std::numbers::pi / 2);
  if (minor == 0.0f) {
    minor = major;  // a round contact
  }
  auto length = [&](float axis, float a) {
    return std::hypot(axis * std::cos(a) * scale_x, axis * std::sin(a) * scale_y);
  };
  return {length(major, angle), length(minor, angle + right_angle)};
}

// Works from the held flags, which button packets set for buttons 1 to 4. Clearing each flag means
// a second call sends nothing, and a late release from the client is dropped as one of a free
// button.
void release_held_buttons() {
  for (int b = 0; b < static_cast<int>(held_buttons.size()); ++b) {
    if (held_buttons[b]) {
      platf::button_mouse(platform_input.get(), b, true);
      held_buttons[b] = false;
    }
  }
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_ABS_MOUSE_PACKET &packet) {
  if (!config::input.mouse) {
    return;
  }
  // Both wake checks come before the size check, so a packet with bad dimensions still counts as
  // interaction.
  maybe_kms_cursor_wake_when_capture_ready(input);
  maybe_kms_cursor_wake_on_first_interaction(input);
  // Absolute motion turns the delayed left release back on after relative motion turned it off. A
  // state of delayed is left alone, as its release is still being handled.
  if (input->left_release.state == left_release_t::state_e::off) {
    input->left_release.state = left_release_t::state_e::armed;
  }
  // Negative sizes are as meaningless as zero ones and would invert the clamps.
  if (packet.width <= 0 || packet.height <= 0) {
    if (client_warning_allowed(*input)) {
      BOOST_LOG(logging::warning) << "Moonlight passed invalid dimensions";
    }
    return;
  }
  auto mapped = map_to_touch_port(*input, packet.x, packet.y, packet.width, packet.height);
  if (!mapped) {
    return;
  }
  const auto &port = input->touch_port;
  platf::abs_mouse(platform_input.get(), screen_rectangle(port), mapped->first + port.offset_x,
                   mapped->second + port.offset_y);
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_REL_MOUSE_PACKET &packet) {
  if (!config::input.mouse) {
    return;
  }
  maybe_kms_cursor_wake_when_capture_ready(input);
  maybe_kms_cursor_wake_on_first_interaction(input);
  // From here on left releases go out at once, until absolute motion arms the delay again.
  input->left_release.state = left_release_t::state_e::off;
  platf::move_mouse(platform_input.get(), packet.deltaX, packet.deltaY);
}

// Tracks buttons 1 to 4 in held_buttons to drop duplicates; other numbers are forwarded without
// any check or index into the array. Two cases leave the direct path: an armed left release is
// postponed, and a right press during the delayed state becomes a whole click.
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_MOUSE_BUTTON_PACKET &packet, bool release) {
  if (!config::input.mouse) {
    return;
  }
  const int b = packet.button;
  if (b >= 1 && b <= 4) {
    if (held_buttons[b] == !release) {
      return;  // a press of a held button or a release of a free one
    }
    // Set before anything is sent or scheduled, because the delayed release decides by this flag
    // whether the button was pressed again.
    held_buttons[b] = !release;
    if (release) {
      maybe_kms_cursor_wake_on_first_interaction(input);
      if (b == 1 && input->left_release.state == left_release_t::state_e::armed) {
        send_left_release_later(input);
        return;
      }
    } else if (b == 3 && input->left_release.state == left_release_t::state_e::delayed) {
      // A right press right after a left click: click at once.
      platf::button_mouse(platform_input.get(), 3, false);
      platf::button_mouse(platform_input.get(), 3, true);
      // The click is already complete, so marking the button free makes the client's own release
      // fall out at the duplicate check above.
      held_buttons[3] = false;
      return;
    }
  } else if (release) {
    maybe_kms_cursor_wake_on_first_interaction(input);
  }
  platf::button_mouse(platform_input.get(), b, release);
}

// Each axis keeps its own remainder, so 100 vertical and 100 horizontal do not add up to a notch.
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_VSCROLL_PACKET &packet) {
  if (config::input.mouse) {
    scroll(input->vscroll_rest, packet.scrollAmt1, platf::scroll);
  }
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_HSCROLL_PACKET &packet) {
  if (config::input.mouse) {
    scroll(input->hscroll_rest, packet.scrollAmount, platf::hscroll);
  }
}

void passthrough(std::shared_ptr<input_t> &input, const packet::NV_TOUCH_PACKET &packet) {
  if (!config::input.mouse) {
    return;
  }
  const auto rotation = normalise_rotation(packet.rotation);
  auto contact = map_contact(*input, packet.x, packet.y, packet.contactAreaMajor, packet.contactAreaMinor, rotation);
  // Without a touch port the event is dropped before the contact set changes.
  if (!contact) {
    return;
  }
  platf::touch_input_t touch{packet.eventType, rotation, packet.pointerId, contact->x, contact->y,
                             clamp01(packet.pressureOrDistance), contact->major, contact->minor};
  auto &contacts = input->touch_contacts;
  auto *client = input->client_devices.get();
  const auto rectangle = screen_rectangle(input->touch_port);
  switch (packet.eventType) {
    case 0:
    case 1:
    case 3:
      // The cap bounds how many ids one session makes the host remember; the event itself is
      // forwarded either way.
      if (contacts.size() < max_tracked_touches) {
        contacts.insert(packet.pointerId);
      }
      break;
    case 2:
    case 4:
    case 6: contacts.erase(packet.pointerId); break;
    case touch_cancel_all:
      // Lifts every contact of the session, one cancel each.
      touch.event_type = touch_cancel;
      for (auto id : contacts) {
        touch.pointer_id = id;
        platf::touch_update(client, rectangle, touch);
      }
      contacts.clear();
      // The client's event 7 is not forwarded itself, so with no contacts placed nothing is sent
      // at all.
      return;
    default: break;
  }
  platf::touch_update(client, rectangle, touch);
}

// Unlike touch, keeps no record of the pen between events. Tool, buttons and tilt pass unchanged,
// while position, pressure and contact area are clamped to 0..1 before use.
void passthrough(std::shared_ptr<input_t> &input, const packet::NV_PEN_PACKET &packet) {
  if (!config::input.mouse) {
    return;
  }
  const auto rotation = normalise_rotation(packet.rotation);
  auto contact = map_contact(*input, packet.x, packet.y, packet.contactAreaMajor, packet.contactAreaMinor, rotation);
  if (!contact) {
    return;
  }
  platf::pen_input_t pen{packet.eventType, packet.toolType, packet.penButtons, packet.tilt, rotation, contact->x,
                         contact->y, clamp01(packet.pressureOrDistance), contact->major, contact->minor};
  platf::pen_update(input->client_devices.get(), screen_rectangle(input->touch_port), pen);
}

// Queues the move instead of making it here, so that it runs on the worker like the client's
// packets. The setting is read when the task runs.
void synthesize_mouse_move(int dx, int dy) {
  task_pool.push([dx, dy] {
    if (config::input.mouse) {
      platf::move_mouse(platform_input.get(), dx, dy);
    }
  });
}

// Checks the setting twice: now, to avoid a pointless timer, and again when the task runs, since
// it may have been switched off meanwhile. A delay of zero or less takes the immediate path.
void synthesize_mouse_move_delayed(int dx, int dy, int delay_ms) {
  if (!config::input.mouse) {
    return;
  }
  if (delay_ms < 1) {
    synthesize_mouse_move(dx, dy);
    return;
  }
  task_pool.pushDelayed(
    [dx, dy] {
      if (config::input.mouse) {
        platf::move_mouse(platform_input.get(), dx, dy);
      }
    },
    std::chrono::milliseconds(delay_ms));
}

} // namespace input
