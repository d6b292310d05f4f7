/*
 * Turns a client's launch request and the host's settings into a display configuration, or into a
 * failed or disabled result. parse_configuration chooses the device preparation, fills resolution
 * and refresh rate from the client or from the manual texts, and then lets one remapping list
 * overwrite them. The public session operations take session_mutex and call helpers that expect it
 * to be held. The parsing functions take no lock, so they can run inside an operation that already
 * holds it.
 */
#include "src/apps/display_device_session.h"

#include "src/core/logging.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace display_device {

namespace {

// Serialises every session operation.
std::mutex session_mutex;

using settings_t = session_settings_t;

// The disabled option has no counterpart in the library's enum, so it comes back empty, and
// parse_configuration reports that as configuration_disabled_t.
std::optional<SingleDisplayConfiguration::DevicePreparation> device_prep_from(settings_t::prep_e option) {
  using prep = SingleDisplayConfiguration::DevicePreparation;
  switch (option) {
    case settings_t::prep_e::verify_only: return prep::VerifyOnly;
    case settings_t::prep_e::ensure_active: return prep::EnsureActive;
    case settings_t::prep_e::ensure_primary: return prep::EnsurePrimary;
    case settings_t::prep_e::ensure_only_display: return prep::EnsureOnlyDisplay;
    case settings_t::prep_e::disabled: break;
  }
  return std::nullopt;
}

// Converts the digit texts of an option; false after logging what went wrong.
template <class Fn>
bool convert_numbers(const std::string &what, const std::string &trimmed, Fn &&fn) {
  try {
    fn();
    return true;
  }
  catch (const std::out_of_range &) {
    // This handler stands before the one for std::exception, its base class; in the other order an
    // oversized number would be reported with the text of what() instead.
    BOOST_LOG(logging::error) << "Failed to parse " << what << " string " << trimmed << " (number out of range).";
  }
  catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "Failed to parse " << what << " string " << trimmed << ":\n" << e.what();
  }
  return false;
}

// Keeps one digit when all are zeros, so stou still has something to read: "060" gives "60" and
// "000" gives "0".
std::string strip_leading_zeros(const std::string &digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// "940" gives "94", and a text of zeros gives an empty one, which parse_refresh_rate_option takes
// as no fraction at all.
std::string strip_trailing_zeros(const std::string &digits) {
  const auto last = digits.find_last_not_of('0');
  return last == std::string::npos ? std::string() : digits.substr(0, last + 1);
}

// 10^digits as a 32-bit number. Ten or more digits do not fit: refused as out
// of range, like any other number too large for the record.
std::uint32_t power_of_ten(std::size_t digits) {
  // The 64-bit product cannot overflow: the check after each step stops the loop at 10^10, however
  // many digits were asked for. 10^9 is the largest power returned.
  std::uint64_t value = 1;
  for (std::size_t i = 0; i < digits; ++i) {
    value *= 10;
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      throw std::out_of_range("stou");
    }
  }
  return static_cast<std::uint32_t>(value);
}

// True with an empty result means that the resolution stays as it is; false makes the whole parse
// fail.
bool parse_resolution(const settings_t &settings, const rtsp_stream::launch_session_t &session,
                      std::optional<Resolution> &resolution) {
  resolution.reset();
  const bool automatic = settings.resolution_option == settings_t::mode_e::automatic;
  if (settings.resolution_option == settings_t::mode_e::disabled) {
    return true;
  }
  // Tested before any value is read, so without this client setting even a malformed manual text
  // is passed over with a warning instead of failing the parse.
  if (!session.enable_sops) {
    BOOST_LOG(logging::warning)
      << "Vantorel is configured to change resolution " << (automatic ? "automatically" : "manually")
      << ", but the \"Optimize game settings\" is not set in the client! Resolution will not be changed.";
    return true;
  }
  if (automatic) {
    // Must precede the casts below, which would turn -1 into 4294967295. Zero is accepted.
    if (session.width < 0 || session.height < 0) {
      BOOST_LOG(logging::error) << "Resolution provided by client session config is invalid: " << session.width
                                << "x" << session.height;
      return false;
    }
    resolution = Resolution{static_cast<std::uint32_t>(session.width), static_cast<std::uint32_t>(session.height)};
    return true;
  }
  if (!parse_resolution_option(settings.manual_resolution, resolution)) {
    BOOST_LOG(logging::error) << "Failed to parse manual resolution string!";
    return false;
  }
  // A blank text parses successfully to an empty value, so the manual option needs this separate
  // check.
  if (!resolution) {
    BOOST_LOG(logging::error) << "Manual resolution must be specified!";
    return false;
  }
  return true;
}

// Works like parse_resolution, except that enable_sops plays no part: a refresh rate is requested
// whether or not the client set it.
bool parse_refresh_rate(const settings_t &settings, const rtsp_stream::launch_session_t &session,
                        std::optional<FloatingPoint> &refresh_rate) {
  refresh_rate.reset();
  switch (settings.refresh_rate_option) {
    case settings_t::mode_e::disabled:
      return true;
    case settings_t::mode_e::automatic:
      if (session.fps < 0) {
        BOOST_LOG(logging::error) << "FPS value provided by client session config is invalid: " << session.fps;
        return false;
      }
      // The client's 60 becomes 60/1, the same form that parse_refresh_rate_option gives the text
      // "60". Remapping relies on this, because the two are compared exactly.
      refresh_rate = Rational{static_cast<std::uint32_t>(session.fps), 1};
      return true;
    case settings_t::mode_e::manual:
      break;
  }
  if (!parse_refresh_rate_option(settings.manual_refresh_rate, refresh_rate, true)) {
    BOOST_LOG(logging::error) << "Failed to parse manual refresh rate string!";
    return false;
  }
  if (!refresh_rate) {
    BOOST_LOG(logging::error) << "Manual refresh rate must be specified!";
    return false;
  }
  return true;
}

// One remapping entry after parsing. An empty requested value matches any request, and an empty
// final value leaves that part of the configuration unchanged.
struct parsed_entry_t {
  std::optional<Resolution> requested_resolution, final_resolution;
  std::optional<FloatingPoint> requested_fps, final_refresh_rate;
};

// Columns that the list does not use are not parsed, so their text cannot make the entry fail.
// Parsing stops at the first invalid column, and that one alone is logged.
bool parse_entry(const remap_entry_t &entry, remap_list_e list, parsed_entry_t &out) {
  bool ok = true;
  if (list != remap_list_e::refresh_rate_only) {
    ok = ok && parse_resolution_option(entry.requested_resolution, out.requested_resolution);
    ok = ok && parse_resolution_option(entry.final_resolution, out.final_resolution);
  }
  if (list != remap_list_e::resolution_only) {
    // The requested rate is compared with the client's whole number, so decimals are refused here;
    // the final rate may have them, as in "59.94".
    ok = ok && parse_refresh_rate_option(entry.requested_fps, out.requested_fps, false);
    ok = ok && parse_refresh_rate_option(entry.final_refresh_rate, out.final_refresh_rate, true);
  }
  return ok;
}

// Applies the first entry of the list that matches the request. False when an
// entry is invalid: that fails the whole parse.
bool remap_display_mode(const std::vector<remap_entry_t> &entries, remap_list_e list, bool enable_sops,
                        SingleDisplayConfiguration &config) {
  if (entries.empty()) {
    BOOST_LOG(logging::debug) << "No values are available for display mode remapping.";
    return true;
  }
  BOOST_LOG(logging::debug) << "Trying to remap display modes...";
  for (const auto &entry : entries) {
    const auto description = describe_remap_entry(entry, list);
    parsed_entry_t parsed;
    // Entries are parsed as the loop reaches them, so an invalid one fails the parse only if no
    // earlier entry matched.
    if (!parse_entry(entry, list, parsed)) {
      BOOST_LOG(logging::error) << "Failed to parse remapping entry from:\n" << description;
      return false;
    }
    if (!parsed.final_resolution && !parsed.final_refresh_rate) {
      BOOST_LOG(logging::error) << "At least one final value must be set for remapping display modes! Entry:\n"
                                << description;
      return false;
    }
    // An entry that names a resolution on either side is skipped, but in the mixed list one with
    // refresh rates alone still applies.
    if ((parsed.final_resolution || parsed.requested_resolution) && !enable_sops) {
      BOOST_LOG(logging::warning)
        << "Skipping remapping entry, because the \"Optimize game settings\" is not set in the client! Entry:\n"
        << description;
      continue;
    }
    // Entries with a requested resolution get here only when enable_sops is set, so
    // config.resolution already holds the client's value.
    if (parsed.requested_resolution && config.resolution != parsed.requested_resolution) {
      BOOST_LOG(logging::verbose) << "Skipping remapping because requested resolutions do not match! Entry:\n"
                                  << description;
      continue;
    }
    // An exact comparison of numerator and denominator: a client's 60 is 60/1 and matches the text
    // "60" or "060".
    if (parsed.requested_fps && config.refresh_rate != parsed.requested_fps) {
      BOOST_LOG(logging::verbose) << "Skipping remapping because requested FPS do not match! Entry:\n"
                                  << description;
      continue;
    }
    BOOST_LOG(logging::info) << "Remapping requested display mode. Entry:\n" << description;
    // A blank final value keeps what the client asked for: 1920x1080 at 60 with a final resolution
    // of 2560x1440 and no final rate becomes 2560x1440 at 60.
    if (parsed.final_resolution) {
      config.resolution = parsed.final_resolution;
    }
    if (parsed.final_refresh_rate) {
      config.refresh_rate = parsed.final_refresh_rate;
    }
    return true;
  }
  // No matching entry is not an error; the configuration goes on unchanged.
  return true;
}

// The list that applies to the options left to the client, or none.
const std::vector<remap_entry_t> *remap_list_for(const settings_t &settings, remap_list_e &list) {
  const bool resolution = settings.resolution_option == settings_t::mode_e::automatic;
  const bool refresh_rate = settings.refresh_rate_option == settings_t::mode_e::automatic;
  if (resolution && refresh_rate) {
    list = remap_list_e::mixed;
    return &settings.mixed;
  }
  if (resolution) {
    list = remap_list_e::resolution_only;
    return &settings.resolution_only;
  }
  if (refresh_rate) {
    list = remap_list_e::refresh_rate_only;
    return &settings.refresh_rate_only;
  }
  // With neither option automatic there is nothing to remap, and list keeps the caller's value. A
  // manual value is therefore not remapped, even when the other option is automatic.
  return nullptr;
}

// The caller must already hold session_mutex.
void configure_display_locked(const SingleDisplayConfiguration &) {
  // No settings manager on this platform: nothing to apply.
}

} // namespace

std::uint32_t stou(const std::string &text) {
  const unsigned long value = std::stoul(text);
  // Where unsigned long has 64 bits, std::stoul accepts 4294967296, so the limit is checked here.
  // Still larger numbers make std::stoul throw the same exception type, and callers need to handle
  // just one.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("stou");
  }
  return static_cast<std::uint32_t>(value);
}

std::unique_ptr<platf::deinit_t> init(const std::string &, const config::video_t &) {
  class deinit_t: public platf::deinit_t {
  public:
    ~deinit_t() override {
      // Destroying the handle waits until a session operation running on another thread has
      // finished.
      std::lock_guard lock(session_mutex);
    }
  };
  std::lock_guard lock(session_mutex);
  return std::make_unique<deinit_t>();
}

void configure_display_for_session(const session_settings_t &settings, const rtsp_stream::launch_session_t &session) {
  // Held across parsing and applying, so no other session operation can come between the two.
  std::lock_guard lock(session_mutex);
  const auto parsed = parse_configuration(settings, session);
  // A failed or disabled parse applies nothing, and the caller is not told; a failure shows up in
  // the log.
  if (const auto *config = std::get_if<SingleDisplayConfiguration>(&parsed)) {
    configure_display_locked(*config);
  }
}

void configure_display_for_session(const config::video_t &video, const rtsp_stream::launch_session_t &session) {
  // No lock is taken here, because the overload takes session_mutex itself and a std::mutex must
  // not be locked twice by one thread.
  configure_display_for_session(settings_from(video), session);
}

void configure_display(const SingleDisplayConfiguration &config) {
  std::lock_guard lock(session_mutex);
  configure_display_locked(config);
}

void revert_configuration() {
  // There is nothing to revert, but the call still waits for a running operation to end.
  std::lock_guard lock(session_mutex);
}

std::string map_output_name(const std::string &output_name) {
  std::lock_guard lock(session_mutex);
  return output_name;
}

EnumeratedDeviceList enumerate_devices() {
  std::lock_guard lock(session_mutex);
  return {};
}

void stop_configuration_retries() {
  std::lock_guard lock(session_mutex);
}

bool reset_persistence() {
  std::lock_guard lock(session_mutex);
  return true;
}

parsed_configuration_t parse_configuration(const config::video_t &video, const rtsp_stream::launch_session_t &session) {
  return parse_configuration(settings_from(video), session);
}

parsed_configuration_t parse_configuration(const session_settings_t &settings,
                                           const rtsp_stream::launch_session_t &session) {
  // Decided first, so that a disabled configuration returns before the other settings are read and
  // logs nothing about them.
  const auto prep = device_prep_from(settings.configuration_option);
  if (!prep) {
    return configuration_disabled_t{};
  }
  SingleDisplayConfiguration config;
  config.device_id = settings.output_name;
  config.device_prep = *prep;
  // With the option disabled hdr_state stays empty, meaning no request, which differs from the
  // explicit Disabled that a client without HDR gets.
  if (settings.hdr_option == settings_t::hdr_e::automatic) {
    config.hdr_state = session.enable_hdr ? HdrState::Enabled : HdrState::Disabled;
  }
  // An invalid resolution ends the parse before the refresh rate is looked at, so just the first
  // problem is logged.
  if (!parse_resolution(settings, session, config.resolution) ||
      !parse_refresh_rate(settings, session, config.refresh_rate)) {
    return parsing_failed_t{};
  }
  remap_list_e list{};
  if (const auto *entries = remap_list_for(settings, list)) {
    if (!remap_display_mode(*entries, list, session.enable_sops, config)) {
      return parsing_failed_t{};
    }
  }
  return config;
}

namespace {

// ASCII digits only, at least one (what a client may send as a number).
bool all_digits(std::string_view text) {
  // Comparing with the characters themselves keeps the locale out of it and refuses signs, spaces
  // and exponents, some of which std::stoul would accept.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool parse_resolution_option(const std::string &text, std::optional<Resolution> &out) {
  const auto trimmed = boost::algorithm::trim_copy(text);
  if (trimmed.empty()) {
    out.reset();
    return true;
  }
  // Digits, "x", digits: read by hand, since the text comes from a client.
  const std::string_view view(trimmed);
  // The first x splits the text. In "1x1x1" the second one lands in the height part, "1x1", and
  // fails the digit check.
  const auto x = view.find('x');
  if (x == std::string_view::npos || !all_digits(view.substr(0, x)) || !all_digits(view.substr(x + 1))) {
    BOOST_LOG(logging::error) << "Failed to parse resolution string " << trimmed
                              << ". It must match a \"1920x1080\" pattern!";
    return false;
  }
  // The value is assigned after both conversions have succeeded, so a number out of range leaves
  // out as it was.
  return convert_numbers("resolution", trimmed, [&] {
    out = Resolution{stou(std::string(view.substr(0, x))), stou(std::string(view.substr(x + 1)))};
  });
}

bool parse_refresh_rate_option(const std::string &text, std::optional<FloatingPoint> &out, bool allow_decimals) {
  const auto trimmed = boost::algorithm::trim_copy(text);
  if (trimmed.empty()) {
    out.reset();
    return true;
  }
  // Digits, optionally "." and more digits.
  const std::string_view view(trimmed);
  // When decimals are not allowed the dot is not searched for; it stays in the whole part, and
  // "59.94" fails the digit check.
  const auto dot = allow_decimals ? view.find('.') : std::string_view::npos;
  const auto whole_text = view.substr(0, dot);
  const bool has_fraction = dot != std::string_view::npos;
  // Each side of the dot needs a digit, so "60." and ".5" are both refused.
  if (!all_digits(whole_text) || (has_fraction && !all_digits(view.substr(dot + 1)))) {
    BOOST_LOG(logging::error) << "Failed to parse refresh rate string " << trimmed << ". Must have a pattern of "
                              << (allow_decimals ? R"("123" or "123.456")" : R"("123")") << "!";
    return false;
  }
  const auto whole = strip_leading_zeros(std::string(whole_text));
  const auto fraction = has_fraction ? strip_trailing_zeros(std::string(view.substr(dot + 1))) : std::string();
  return convert_numbers("refresh rate", trimmed, [&] {
    // "60.000" ends up here as 60/1, equal to a client's 60, rather than as 60000/1000.
    if (fraction.empty()) {
      out = Rational{stou(whole), 1};
    }
    else {
      // The digits are joined over a power of ten and not reduced: "59.940" has the fraction "94"
      // and gives 5994/100. The joined number can overflow even when the denominator fits:
      // "9.999999999" would need 9999999999, so stou throws.
      const auto denominator = power_of_ten(fraction.size());
      out = Rational{stou(whole + fraction), denominator};
    }
  });
}

// Uses the entry's texts as configured, untrimmed and unparsed, so that an invalid entry can be
// shown too.
std::string describe_remap_entry(const remap_entry_t &entry, remap_list_e list) {
  const std::string resolutions = "  - requested resolution: " + entry.requested_resolution + "\n" +
                                  "  - final resolution: " + entry.final_resolution;
  switch (list) {
    case remap_list_e::mixed:
      return "  - requested resolution: " + entry.requested_resolution + "\n" +
             "  - requested FPS: " + entry.requested_fps + "\n" +
             "  - final resolution: " + entry.final_resolution + "\n" +
             "  - final refresh rate: " + entry.final_refresh_rate;
    case remap_list_e::resolution_only:
      return resolutions;
    case remap_list_e::refresh_rate_only:
      break;
  }
  return "  - requested FPS: " + entry.requested_fps + "\n" + "  - final refresh rate: " + entry.final_refresh_rate;
}

} // namespace display_device
