/*
 * Edits a SonoBus settings file so that its audio output, start-up state and recent connections
 * match one connection record. write_settings reads the file, passes its text through
 * edit_settings and replaces the file only when an edited document comes back. edit_settings works
 * on a single property tree in memory: it first finds the nodes it depends on, then the helpers
 * change that tree in place through pointers into it. A document without the expected structure is
 * refused before anything is changed. settings_path only computes where the file belongs and does
 * not check that it exists.
 */
#include "src/audio/bridge/settings.h"

#include "src/audio/bridge/tools.h"
#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace sonobus {

namespace {

namespace fs = std::filesystem;
namespace xml = boost::property_tree::xml_parser;
using boost::property_tree::ptree;

// Boost's XML parser keeps an element's attributes in a child node with this key, so loops over
// children meet it too.
constexpr const char *attributes = "<xmlattr>";

// A missing attribute reads as an empty string, so callers can't tell it from an empty one. The
// dot separates path levels, so a name must not contain one.
std::string attribute(const ptree &element, const std::string &name) {
  return element.get<std::string>(std::string(attributes) + "." + name, "");
}

void set_attribute(ptree &element, const std::string &name, const std::string &value) {
  element.put(std::string(attributes) + "." + name, value);
}

// The first child element `key` whose "name" attribute is `name`.
ptree *named_child(ptree &parent, const std::string &key, const std::string &name) {
  for (auto &[child_key, child] : parent) {
    if (child_key == key && attribute(child, "name") == name) {
      return &child;
    }
  }
  return nullptr;
}

ptree *first_child(ptree &parent, const std::string &key) {
  const auto it = parent.find(key);
  return it == parent.not_found() ? nullptr : &it->second;
}

// An empty HOME counts as unset, and the password database is asked instead.
std::optional<std::string> home_directory() {
  if (const char *home = std::getenv("HOME"); home && *home) {
    return home;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // pw_dir points into the local buffer, so it has to be copied into the returned string before
    // the buffer goes away.
    return found->pw_dir;
  }
  return std::nullopt;
}

// A port as the program wrote it: one decimal integer, blanks around it.
std::optional<int> port_of(const std::string &text) {
  const auto trimmed = trim(text);
  int port = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), port);
  // The whole trimmed text must be used up: " 10998 " gives 10998, while "10998x" stops at the x
  // and gives nullopt.
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) {
    return std::nullopt;
  }
  return port;
}

// An older entry for this group on this server: the new one replaces it.
bool superseded_entry(const ptree &entry, const settings_record_t &record) {
  if (attribute(entry, "groupName") != record.group_name || attribute(entry, "serverHost") != record.server_host) {
    return false;
  }
  const auto port = port_of(attribute(entry, "serverPort"));
  // An entry whose port can't be parsed counts as a match and is dropped. With a record port of
  // 10998, a stored "10998" or "abc" is replaced, but "10999" stays as a separate connection.
  return !port || *port == record.server_port;
}

void update_recent_connections(ptree &state, const settings_record_t &record) {
  ptree *recent = first_child(state, "RecentConnections");
  if (!recent) {
    recent = &state.add_child("RecentConnections", ptree());
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
    std::chrono::system_clock::now().time_since_epoch());
  ptree entry;
  // A reference into entry, so all attributes must be added before entry is moved into the new
  // list.
  ptree &attrs = entry.add_child(attributes, ptree());
  attrs.add("userName", record.username);
  attrs.add("userPassword", "");
  attrs.add("groupName", record.group_name);
  attrs.add("groupPassword", record.group_password);
  attrs.add("serverHost", record.server_host);
  attrs.add("serverPort", std::to_string(record.server_port));
  attrs.add("timestamp", std::to_string(now.count()));
  attrs.add("groupIsPublic", record.group_is_public ? "1" : "0");

  // The element's own attributes stay in front; then the new entry, then
  // the old children.
  ptree kept;
  if (const auto attrs = recent->find(attributes); attrs != recent->not_found()) {
    kept.push_back(*attrs);
  }
  kept.push_back({"ServerConnectionInfo", std::move(entry)});
  for (auto &child : *recent) {
    // The attribute node was already copied to the front, so taking it again here would duplicate
    // it.
    if (child.first == attributes ||
        (child.first == "ServerConnectionInfo" && superseded_entry(child.second, record))) {
      continue;
    }
    kept.push_back(std::move(child));
  }
  // The swap also exchanges the element's own text, which kept never had; the next line brings the
  // old text back from kept.
  recent->swap(kept);
  recent->data() = kept.data();
}

// Leaves audioSetup with a DEVICESETUP child aimed at sound_server_device. An existing child is
// adjusted, otherwise one embedded as XML text in the "val" attribute is unpacked, and failing
// both a minimal one is built.
void update_audio_setup(ptree &properties) {
  ptree *setup = named_child(properties, "VALUE", "audioSetup");
  if (!setup) {
    ptree value;
    set_attribute(value, "name", "audioSetup");
    setup = &properties.add_child("VALUE", std::move(value));
  }
  if (ptree *device = first_child(*setup, "DEVICESETUP")) {
    fix_device_setup(*device, sound_server_device);
    return;
  }
  if (const auto text = trim(attribute(*setup, "val")); !text.empty()) {
    try {
      std::istringstream in(text);
      ptree parsed;
      xml::read_xml(in, parsed, xml::trim_whitespace);
      if (ptree *device = first_child(parsed, "DEVICESETUP")) {
        ptree copy = *device;
        fix_device_setup(copy, sound_server_device);
        // Once the set-up is a child element, the text form goes, so that two differing copies
        // can't remain.
        remove_val_attribute(*setup);
        setup->add_child("DEVICESETUP", std::move(copy));
      }
    } catch (const std::exception &) {
      // An unreadable embedded set-up is replaced below.
    }
  }
  // Reached with no child when "val" was blank, failed to parse, or held XML with a different root
  // element.
  if (!first_child(*setup, "DEVICESETUP")) {
    ptree device;
    set_attribute(device, "deviceType", "ALSA");
    set_attribute(device, "audioOutputDeviceName", sound_server_device);
    remove_val_attribute(*setup);
    setup->add_child("DEVICESETUP", std::move(device));
  }
}

} // namespace

// A non-empty XDG_CONFIG_HOME wins over the home directory; nullopt means that neither could be
// found.
std::optional<std::string> settings_path() {
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return (fs::path(xdg) / "sonobus" / "SonoBus.settings").string();
  }
  const auto home = home_directory();
  if (!home) {
    return std::nullopt;
  }
  return (fs::path(*home) / ".config" / "sonobus" / "SonoBus.settings").string();
}

// Changes the first PARAM with this id and leaves its other attributes alone; if there is none, a
// new PARAM is appended.
void set_param(ptree &state, const std::string &id, const std::string &value) {
  for (auto &[key, child] : state) {
    if (key == "PARAM" && attribute(child, "id") == id) {
      set_attribute(child, "value", value);
      return;
    }
  }
  ptree param;
  set_attribute(param, "id", id);
  set_attribute(param, "value", value);
  state.add_child("PARAM", std::move(param));
}

// The output device is overwritten every time, but a device type already present is kept; only a
// blank one becomes ALSA.
void fix_device_setup(ptree &device_setup, const std::string &device) {
  set_attribute(device_setup, "audioOutputDeviceName", device);
  if (trim(attribute(device_setup, "deviceType")).empty()) {
    set_attribute(device_setup, "deviceType", "ALSA");
  }
}

void remove_val_attribute(ptree &element) {
  // The optional holds a reference, so the erase acts on the element itself. An element without
  // attributes is left as it is.
  if (auto attrs = element.get_child_optional(attributes)) {
    attrs->erase("val");
  }
}

// Returns nullopt in two cases: a parse failure also fills error, while a missing node leaves it
// untouched. write_settings relies on this difference to decide whether to log.
std::optional<std::string> edit_settings(const std::string &xml_text, const settings_record_t &record,
                                         std::string *error) {
  ptree document;
  try {
    std::istringstream in(xml_text);
    // Trimming drops the indentation between elements, which would otherwise be kept as text and
    // mix with the indentation added on writing.
    xml::read_xml(in, document, xml::trim_whitespace);
  } catch (const std::exception &e) {
    if (error) {
      *error = e.what();
    }
    return std::nullopt;
  }
  ptree *properties = first_child(document, "PROPERTIES");
  ptree *filter = properties ? named_child(*properties, "VALUE", "filterStateXML") : nullptr;
  ptree *state = filter ? first_child(*filter, "SonoBusAoO") : nullptr;
  if (!state) {
    return std::nullopt;
  }
  set_param(*state, "reconnectlast", "1.0");
  for (const char *mute : {"mastinmute", "mastrecvmute", "mastsendmute"}) {
    set_param(*state, mute, "0.0");
  }
  const auto &configured = config::sonobus.sonobus_output_device;
  // This only decides whether to log; the output device is overridden below in either case.
  if (!configured.empty() && configured != sound_server_device) {
    BOOST_LOG(logging::info) << "Sonobus: virtual audio active; overriding output device to '"
                             << sound_server_device << "'.";
  }
  // This may add a child to properties while state still points below it; ptree insertions leave
  // existing nodes where they are, so state stays valid.
  update_audio_setup(*properties);
  update_recent_connections(*state, record);
  for (auto &[key, child] : *state) {
    // Every ExtraState already present gets the user name; none is created.
    if (key == "ExtraState") {
      set_attribute(child, "lastUsername", record.username);
    }
  }
  std::ostringstream out;
  xml::write_xml(out, document, xml::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  return out.str();
}

bool write_settings(const std::string &path, const settings_record_t &record) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link gets past this quiet exit and is
  // reported when canonical fails.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    return false;
  }
  // The file the path leads to is the one edited, in its own directory.
  const auto target = fs::canonical(path, ec);
  struct stat st {};
  // Testing ec first keeps stat from running on an empty target. Requiring a regular file also
  // keeps the read below from blocking on something like a pipe.
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    BOOST_LOG(logging::warning) << "Sonobus: failed to read settings XML ("
                                << (ec ? ec.message() : std::string("not a regular file")) << ").";
    return false;
  }
  std::ifstream in(target, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open sets the fail bit without the end-of-file bit, which is what this test catches.
  if (!in && !in.eof()) {
    BOOST_LOG(logging::warning) << "Sonobus: failed to read settings XML (unreadable file).";
    return false;
  }
  std::string error;
  const auto edited = edit_settings(text.str(), record, &error);
  if (!edited) {
    if (!error.empty()) {
      BOOST_LOG(logging::warning) << "Sonobus: failed to read settings XML (" << error << ").";
    }
    return false;
  }
  // Only the owner's permission bits are passed on: a file with mode 0644 gives 0600, so group and
  // others are not granted access through this mode.
  if (files::write_replacing(target.c_str(), *edited, st.st_mode & 0700) != 0) {
    BOOST_LOG(logging::warning) << "Sonobus: failed to write settings XML (" << target.string() << ").";
    return false;
  }
  return true;
}

} // namespace sonobus
