// The host's single point of control over the streaming display's configuration.
// This platform has no display settings manager, so configuring and reverting
// change nothing; what remains is reading the client's display request against
// the host's display-device settings and the user's mode-remapping table.
//
// Every session operation takes one process-wide mutex for its whole run; any
// thread may call them.
#pragma once

#include "src/apps/display_device/types.h"
#include "src/platform/deinit.h"
#include "src/streaming/launch_session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace config {
struct video_t;
}

namespace display_device {

// One row of the mode-remapping table; an empty text means "not given".
struct remap_entry_t {
  std::string requested_resolution;
  std::string requested_fps;
  std::string final_resolution;
  std::string final_refresh_rate;
};

enum class remap_list_e { mixed, resolution_only, refresh_rate_only };

// The display-device settings the parser reads, as config::video holds them.
struct session_settings_t {
  enum class prep_e { disabled, verify_only, ensure_active, ensure_primary, ensure_only_display };
  enum class mode_e { disabled, automatic, manual };
  enum class hdr_e { disabled, automatic };

  std::string output_name;
  prep_e configuration_option = prep_e::disabled;
  mode_e resolution_option = mode_e::automatic;
  std::string manual_resolution;
  mode_e refresh_rate_option = mode_e::automatic;
  std::string manual_refresh_rate;
  hdr_e hdr_option = hdr_e::automatic;
  std::vector<remap_entry_t> mixed;
  std::vector<remap_entry_t> resolution_only;
  std::vector<remap_entry_t> refresh_rate_only;
};

// The settings of the host's video record.
session_settings_t settings_from(const config::video_t &video);

struct parsing_failed_t {};
struct configuration_disabled_t {};
using parsed_configuration_t =
  std::variant<parsing_failed_t, configuration_disabled_t, SingleDisplayConfiguration>;

// Starts the session. The state file is neither read nor written here: there is
// no settings manager whose state could be persisted. Never empty.
std::unique_ptr<platf::deinit_t> init(const std::string &persistence_filepath, const config::video_t &video);

// Parses the client's request and applies it (which changes nothing here).
void configure_display_for_session(const config::video_t &video, const rtsp_stream::launch_session_t &session);
void configure_display_for_session(const session_settings_t &settings, const rtsp_stream::launch_session_t &session);
void configure_display(const SingleDisplayConfiguration &config);
void revert_configuration();
std::string map_output_name(const std::string &output_name);
EnumeratedDeviceList enumerate_devices();
void stop_configuration_retries();
bool reset_persistence();

// What to ask of the display for this session; failures are logged.
parsed_configuration_t parse_configuration(const config::video_t &video, const rtsp_stream::launch_session_t &session);
parsed_configuration_t parse_configuration(const session_settings_t &settings,
                                           const rtsp_stream::launch_session_t &session);

// An empty (after trimming) text clears `out` and succeeds; a valid one fills
// it; anything else logs why and fails.
bool parse_resolution_option(const std::string &text, std::optional<Resolution> &out);
bool parse_refresh_rate_option(const std::string &text, std::optional<FloatingPoint> &out, bool allow_decimals);

// The lines that the remapping messages append for an entry of that list.
std::string describe_remap_entry(const remap_entry_t &entry, remap_list_e list);

// A decimal text as an unsigned 32-bit number: std::invalid_argument without a
// digit, std::out_of_range ("stou") from 2^32 on.
std::uint32_t stou(const std::string &text);

} // namespace display_device
