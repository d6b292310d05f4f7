// The bridge program's own settings file ("SonoBus.settings", XML that the
// program writes on its first run): before a session instance starts, the
// bridge points it at the host's group with the right output device, master
// mutes off and reconnection on. Only those parts change; every other element
// and attribute stays as it was read. The host never creates the file.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <optional>
#include <string>

namespace sonobus {

// The output device the bridge always gives the program.
inline constexpr const char *sound_server_device = "PulseAudio Sound Server";

struct settings_record_t {
  std::string username;
  std::string group_name;
  std::string group_password;
  std::string server_host;  // without brackets
  int server_port = 0;
  bool group_is_public = false;
};

// $XDG_CONFIG_HOME/sonobus/SonoBus.settings, else the home directory's
// .config/sonobus/SonoBus.settings; nothing without a home directory.
std::optional<std::string> settings_path();

// Reads, edits and writes the file back in place of the old one, with its
// mode kept but never wider than the owner's (it holds the group password).
// False, with the file unchanged, when it is missing (silently), is not the
// program's settings document, or cannot be read or written (logged).
bool write_settings(const std::string &path, const settings_record_t &record);

// The edit itself on the document's text; the new text, or nothing when the
// text is no settings document (the reason in `error` when it is not XML).
std::optional<std::string> edit_settings(const std::string &xml, const settings_record_t &record,
                                         std::string *error = nullptr);

using ptree_t = boost::property_tree::ptree;

// Sets the value of the program state's first PARAM with the id, or appends one.
void set_param(ptree_t &state, const std::string &id, const std::string &value);
// The output device always; the device type "ALSA" when it has none.
void fix_device_setup(ptree_t &device_setup, const std::string &device);
void remove_val_attribute(ptree_t &element);

} // namespace sonobus
