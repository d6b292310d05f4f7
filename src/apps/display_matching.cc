/*
 * Answers a client's two requests about the host's display as JSON: one reads its state, the other
 * sets a 60 Hz mode. Both take the encoder probe's lock without waiting and then read a fresh
 * state from the X11 back-end. The state goes out with a hash over its contents, and a request to
 * set a mode must bring that hash back, so a display that changed in between is refused before it
 * is touched. A refusal is an ordinary answer with a code and a text, and exceptions from the
 * standard library or the JSON library become such answers too.
 */
#include "src/apps/display_matching.h"

#include "src/apps/display_device_session.h"
#include "src/apps/display_matching_x11.h"
#include "src/core/logging.h"
#include "src/crypto/crypto.h"
#include "src/video/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>

namespace display_matching {

namespace {

using json = nlohmann::json;

constexpr std::size_t max_modes = 4096;
// Counted in bytes, since std::string::size does not know about UTF-8 characters.
constexpr std::size_t max_device_id = 512;
constexpr const char *too_many_modes =
  "This display reports too many distinct 60 Hz modes. Configure its resolution manually in Display Settings.";

constexpr const char *get_busy = "The Host is preparing capture. Try again shortly.";
constexpr const char *post_busy = "Capture or GPU preparation is busy. Try again shortly.";
constexpr const char *stream_busy =
  "Another stream, pending connection or VM owns capture. Its display will not be changed.";
constexpr const char *invalid_request = "Invalid display-matching request. No alternative display will be selected.";
constexpr const char *identity_changed = "The selected Host identity changed. Reconnect before changing its display.";
constexpr const char *not_integers = "Display mode dimensions and refresh rate must be integers.";
constexpr const char *not_60hz = "Automatic matching requires a supported display mode at 60 Hz.";
constexpr const char *display_changed = "The selected display or its modes changed. Check the display again.";
constexpr const char *unsupported = "This display does not support the requested resolution at 60 Hz.";
constexpr const char *unconfirmed =
  "The requested mode could not be verified. Check the Host display settings manually.";

std::string sha256_lower_hex(const std::string &text) {
  const auto digest = crypto::sha256(crypto::bytes_of(text));
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const auto byte : digest) {
    char pair[3];
    // The two-digit width keeps a leading zero, so byte 10 gives "0a" and the text is exactly
    // twice as long as the digest.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(byte));
    hex += pair;
  }
  return hex;
}

json modes_to_json(const std::vector<mode_t> &modes) {
  auto list = json::array();
  for (const auto &mode : modes) {
    list.push_back(mode_to_json(mode));
  }
  return list;
}

json capabilities_of(const display_state_t &state) {
  return {{"available", state.available}, {"device_id", state.device_id}, {"modes", modes_to_json(state.modes)}};
}

// The request's "protocol" as the JSON library converts it to an integer (a
// bool is 0 or 1, a float is cut to its whole part); a float beyond the
// 64-bit range reads as none. Throws for a value that is not a number.
std::optional<std::int64_t> protocol_of(const json &value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting a double outside the 64-bit range is undefined in C++, so the check comes first;
    // 9.2e18 lies just below 2^63. A 1.9 passes and becomes 1.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return value.get<std::int64_t>();
}

// An integer JSON number as a signed 64-bit value; an unsigned one beyond it
// reads as none.
std::optional<std::int64_t> integer_of(const json &value) {
  // The JSON parser stores non-negative integers as unsigned, so ordinary sizes such as 1280 come
  // this way and negative ones take the last line.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return value.get<std::int64_t>();
}

bool in_range(std::optional<std::int64_t> value, std::int64_t low, std::int64_t high) {
  return value && *value >= low && *value <= high;
}

json matched(json status, bool changed) {
  status["matched"] = true;
  status["changed"] = changed;
  return status;
}

// POST's steps; a JSON library error while the request is read escapes.
json apply_request(const std::string &host_uuid, const json &request, const stream_active_t &stream_active) {
  const auto error = [&](const char *code, const std::string &message) {
    return error_response(host_uuid, code, message);
  };
  if (!request.is_object()) {
    return error("invalid_request", invalid_request);
  }
  const auto protocol = request.find("protocol");
  // A missing protocol or host_uuid ends here as "identity", while one of the wrong type, such as
  // a text for protocol, throws and becomes "invalid_request" in apply.
  if (protocol == request.end() || protocol_of(*protocol) != protocol_version ||
      request.value("host_uuid", std::string()) != host_uuid) {
    return error("identity", identity_changed);
  }
  // at() throws when the key is missing, which apply answers as "invalid_request"; a key with a
  // value of the wrong type gets "invalid_mode" below.
  const json &width = request.at("width");
  const json &height = request.at("height");
  const json &refresh = request.at("refresh");
  if (!width.is_number_integer() || !height.is_number_integer() || !refresh.is_number_integer()) {
    return error("invalid_mode", not_integers);
  }
  // The range is checked on 64 bits before the casts to 32 bits below: 2^32 + 1280 would otherwise
  // turn into 1280 and be taken for a real mode.
  if (!in_range(integer_of(width), 320, 16384) || !in_range(integer_of(height), 200, 16384) ||
      !in_range(integer_of(refresh), 60, 60)) {
    return error("invalid_mode", not_60hz);
  }
  const mode_t requested{static_cast<std::uint32_t>(*integer_of(width)),
                         static_cast<std::uint32_t>(*integer_of(height)), 60};

  // Held until the answer is built: no encoder probe meanwhile.
  video::probe_guard_t probe_lock;
  if (!probe_lock.locked) {
    return error("busy", post_busy);
  }
  const auto state = x11::check_session();
  if (!state.available) {
    return error("manual_required", state.message);
  }
  // A missing field reads as an empty text and so counts as a change. The revision is computed
  // again from the state just read, not remembered from an earlier GET.
  if (request.value("device_id", std::string()) != state.device_id ||
      request.value("revision", std::string()) != revision_hash(state)) {
    return error("changed", display_changed);
  }
  if (std::find(state.modes.begin(), state.modes.end(), requested) == state.modes.end()) {
    return error("unsupported", unsupported);
  }
  // Comes before the stream check on purpose: a display that already shows the mode needs no
  // change, so the client gets its match even while a stream runs.
  if (state.current == requested) {
    return matched(build_status(host_uuid, state, stream_active()), false);
  }
  if (stream_active() || video::get_probe_status().state == video::probe_state_e::paused_for_vm) {
    return error("busy", stream_busy);
  }

  // Reached only after the last refusal, so a request turned down above has no effect here.
  display_device::stop_configuration_retries();
  std::string apply_error;
  if (!x11::apply_mode(state, requested.width, requested.height, requested.refresh, apply_error)) {
    BOOST_LOG(logging::warning) << "Display matching: " << state.name << " could not be set to " << requested.width
                                << 'x' << requested.height << " at 60 Hz";
    return error("manual_required", apply_error);
  }
  // The display is read again instead of relying on apply_mode's result. The answer is built from
  // this second state, so it carries the new revision that the client's next request needs.
  const auto after = x11::check_session();
  if (!after.available || after.device_id != state.device_id || after.current != requested) {
    BOOST_LOG(logging::warning) << "Display matching: " << state.name << " does not show " << requested.width << 'x'
                                << requested.height << " at 60 Hz after it was set";
    return error("unconfirmed", unconfirmed);
  }
  BOOST_LOG(logging::info) << "Display matching: " << state.name << " set to " << requested.width << 'x'
                           << requested.height << " at 60 Hz";
  return matched(build_status(host_uuid, after, stream_active()), true);
}

// The answer when the host itself failed (out of memory, a lock that cannot
// be taken): the user sets the mode by hand.
json failed(const std::string &host_uuid, const std::exception &e) {
  // The exception's text goes to the log only; the client gets a fixed message.
  BOOST_LOG(logging::error) << "Display matching failed: " << e.what();
  return error_response(host_uuid, "manual_required", x11::apply_failed_message);
}

} // namespace

void limit_60hz_modes(display_state_t &state) {
  auto &modes = state.modes;
  modes.erase(std::remove_if(modes.begin(), modes.end(),
                             [](const mode_t &m) {
                               return m.width < 320 || m.width > 16384 || m.height < 200 || m.height > 16384 ||
                                      m.refresh != 60;
                             }),
              modes.end());
  // std::unique drops only neighbours that are equal, so the list must be sorted first. The limit
  // below then counts distinct modes: 4096 stay, 4097 empty the list.
  std::sort(modes.begin(), modes.end(), [](const mode_t &a, const mode_t &b) {
    return std::tie(a.width, a.height, a.refresh) < std::tie(b.width, b.height, b.refresh);
  });
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  if (modes.size() > max_modes) {
    modes.clear();
    state.available = false;
    state.message = too_many_modes;
  }
}

json mode_to_json(const mode_t &mode) {
  return {{"height", mode.height}, {"refresh", mode.refresh}, {"width", mode.width}};
}

std::string capabilities_hash(const display_state_t &state) {
  // The hash depends on the exact text. The JSON library's default object keeps its keys sorted,
  // so the order in which fields are added does not matter.
  return sha256_lower_hex(dump(capabilities_of(state)));
}

// The busy flag and the message are left out, so a stream that starts between GET and POST does
// not make the client's revision stale.
std::string revision_hash(const display_state_t &state) {
  auto object = capabilities_of(state);
  object["current"] = mode_to_json(state.current);
  object["topology"] = state.topology;
  return sha256_lower_hex(dump(object));
}

json build_status(const std::string &host_uuid, const display_state_t &state, bool busy) {
  // "status" true means that the request was answered; "available" can still be false in the same
  // document.
  return {{"available", state.available},
          {"busy", busy},
          {"capabilities", capabilities_hash(state)},
          {"current", mode_to_json(state.current)},
          {"device_id", state.device_id},
          {"host_uuid", host_uuid},
          {"message", state.message},
          {"modes", modes_to_json(state.modes)},
          {"name", state.name},
          {"protocol", protocol_version},
          {"revision", revision_hash(state)},
          {"status", true}};
}

json error_response(const std::string &host_uuid, const std::string &code, const std::string &message) {
  return {{"code", code}, {"host_uuid", host_uuid}, {"message", message}, {"protocol", protocol_version},
          {"status", false}};
}

json get_status(const std::string &host_uuid, const stream_active_t &stream_active) {
  try {
    video::probe_guard_t probe_lock;
    if (!probe_lock.locked) {
      return error_response(host_uuid, "busy", get_busy);
    }
    return build_status(host_uuid, x11::check_session(), stream_active());
  }
  catch (const std::exception &e) {
    return failed(host_uuid, e);
  }
}

json apply(const std::string &host_uuid, const json &request, const stream_active_t &stream_active) {
  try {
    return apply_request(host_uuid, request, stream_active);
  }
  catch (const json::exception &) {
    return error_response(host_uuid, "invalid_request", invalid_request);
  }
  catch (const std::exception &e) {
    return failed(host_uuid, e);
  }
}

bool is_current_mode(const std::string &device_id, std::int64_t width, std::int64_t height, std::int64_t refresh) {
  if (device_id.empty() || device_id.size() > max_device_id) {
    return false;
  }
  // Reads the display without the probe's lock. The sizes are compared as 64-bit numbers, so 2^32
  // + 1920 does not match 1920.
  const auto state = x11::check_session();
  return state.available && state.device_id == device_id && state.current.width == width &&
         state.current.height == height && state.current.refresh == refresh;
}

std::string dump(const json &value) {
  // -1 selects one line without spaces and false keeps characters beyond ASCII as UTF-8. The
  // hashes are taken over this text, so other settings would give other hashes.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace display_matching
