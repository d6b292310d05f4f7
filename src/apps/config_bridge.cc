// Where the application layer reads the host's configuration records.
#include "src/apps/display_device_session.h"
#include "src/apps/proc.h"
#include "src/config/config.h"

namespace display_device {

namespace {

// The fields are passed by position, so their order here has to stay that of remap_entry_t. An
// empty list gives an empty list.
std::vector<remap_entry_t> entries_from(const std::vector<config::mode_remapping_entry> &entries) {
  std::vector<remap_entry_t> out;
  out.reserve(entries.size());
  for (const auto &e : entries) {
    out.push_back({e.requested_resolution, e.requested_fps, e.final_resolution, e.final_refresh_rate});
  }
  return out;
}

// The configuration stores the option words as their positions in these lists.
session_settings_t::mode_e mode_from(int option) {
  // Position 0 and any number outside the list end as disabled, so an unexpected value changes
  // nothing on the display.
  switch (option) {
    case 1: return session_settings_t::mode_e::automatic;
    case 2: return session_settings_t::mode_e::manual;
    default: return session_settings_t::mode_e::disabled;
  }
}

session_settings_t::prep_e prep_from(int option) {
  using prep_e = session_settings_t::prep_e;
  // Position 3, for example, gives ensure_primary. The numbers must follow the order of the option
  // words in the configuration.
  switch (option) {
    case 1: return prep_e::verify_only;
    case 2: return prep_e::ensure_active;
    case 3: return prep_e::ensure_primary;
    case 4: return prep_e::ensure_only_display;
    default: return prep_e::disabled;
  }
}

} // namespace

// The manual resolution and refresh rate are carried over whatever the options say; the option
// beside each one tells whether it is meant to count.
session_settings_t settings_from(const config::video_t &video) {
  session_settings_t s;
  s.output_name = video.output_name;
  s.configuration_option = prep_from(video.dd_configuration_option);
  s.resolution_option = mode_from(video.dd_resolution_option);
  s.manual_resolution = video.dd_manual_resolution;
  s.refresh_rate_option = mode_from(video.dd_refresh_rate_option);
  s.manual_refresh_rate = video.dd_manual_refresh_rate;
  // Only 1 switches this on; every other number means disabled.
  s.hdr_option = video.dd_hdr_option == 1 ? session_settings_t::hdr_e::automatic : session_settings_t::hdr_e::disabled;
  s.mixed = entries_from(video.dd_mode_remapping.mixed);
  s.resolution_only = entries_from(video.dd_mode_remapping.resolution_only);
  s.refresh_rate_only = entries_from(video.dd_mode_remapping.refresh_rate_only);
  return s;
}

} // namespace display_device

namespace proc {

// Adds the global preparation commands and leaves the reading to the overload with two parameters,
// which the tests call with commands of their own. The configuration is read on each call, so a
// later refresh takes in changed commands.
std::optional<table_t> parse(const std::string &file_name) {
  std::vector<prep_cmd_t> global;
  for (const auto &cmd : config::core.prep_cmds) {
    global.push_back({cmd.do_cmd, cmd.undo_cmd, cmd.elevated});
  }
  return parse(file_name, global);
}

} // namespace proc
