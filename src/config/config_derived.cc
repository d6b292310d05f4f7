// Values the key table derives or decodes: the JSON-valued keys, the default
// users-database path, the desktop's download directory and audio devices.
#include "src/config/config.h"

#include "src/core/logging.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace config {

namespace {

// A variable set to the empty string counts as unset, so callers fall through to their next
// choice. The pointer belongs to the process environment and must not be freed.
const char *env_or_null(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? v : nullptr;
}


// Parses {"<member>": <text>}; the key name goes into the error so the user
// knows which line of the file to fix.
pt::ptree wrapped_json(const std::string &key, const std::string &member, const std::string &text) {
  // The wrapper gives the parser an object at the root whatever the value is: [{"do":"a"}] for
  // prep_cmd becomes {"prep_cmd":[{"do":"a"}]}. It adds no line break, so the line number in the
  // error counts from the start of the value. Empty text leaves a member without a value and is
  // refused.
  std::istringstream in("{\"" + member + "\":" + text + "}");
  pt::ptree tree;
  try {
    pt::read_json(in, tree);
  } catch (const pt::json_parser_error &e) {
    throw value_error("'" + key + "' is not valid JSON: " + e.message() + " (line " +
                      std::to_string(e.line()) + ")");
  }
  return tree;
}

// An absent list throws, while a present but empty one gives no entries.
std::vector<mode_remapping_entry> remapping_list(const pt::ptree &tree, const std::string &path) {
  auto list = tree.get_child_optional(path);
  if (!list) {
    // The message drops everything up to the first dot: "dd_mode_remapping.mixed" is reported as
    // "mixed".
    throw value_error("'dd_mode_remapping' lacks the member '" + path.substr(path.find('.') + 1) + "'");
  }
  std::vector<mode_remapping_entry> entries;
  // A property tree stores array elements as children with empty keys, so the key is ignored.
  // Members an element lacks become empty strings.
  for (const auto &[_, item] : *list) {
    entries.push_back({item.get<std::string>("requested_resolution", ""), item.get<std::string>("requested_fps", ""),
                       item.get<std::string>("final_resolution", ""),
                       item.get<std::string>("final_refresh_rate", "")});
  }
  return entries;
}

// XDG_DOWNLOAD_DIR's raw value from user-dirs.dirs, empty when none.
std::string raw_download_dir(const fs::path &user_config_dir) {
  // If the file can't be opened, the first getline fails and the result is empty, which sends
  // xdg_download_dir to its fallbacks.
  std::ifstream in(user_config_dir / "user-dirs.dirs");
  static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  for (std::string line; std::getline(in, line);) {
    line = std::string(trimmed(line));
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.starts_with(key)) {
      // The first matching line wins. Its quotes and escapes are still in place for
      // expand_download_dir.
      return std::string(trimmed(std::string_view(line).substr(key.size())));
    }
  }
  return {};
}

void replace_all(std::string &text, std::string_view from, const std::string &to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // can't loop forever.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Unquotes, unescapes and expands $HOME and "~" in a user-dirs.dirs value.
std::string expand_download_dir(std::string value, const std::string &home) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The backslash is dropped and the character after it is kept as it is; a lone backslash at
    // the end stays.
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
    }
    unescaped.push_back(value[i]);
  }
  replace_all(unescaped, "${HOME}", home);
  replace_all(unescaped, "$HOME", home);
  if (unescaped == "~") {
    unescaped = home;
  } else if (unescaped.starts_with("~/")) {
    // Only the tilde is cut, keeping the slash: with home /home/u, "~/Music" becomes
    // "/home/u/Music". A form such as "~bob/x" is left alone.
    unescaped = home + unescaped.substr(1);
  }
  return unescaped;
}

} // namespace

mode_remapping_t dd_mode_remapping_from_json(const std::string &text) {
  const pt::ptree tree = wrapped_json("dd_mode_remapping", "dd_mode_remapping", text);
  return {remapping_list(tree, "dd_mode_remapping.mixed"), remapping_list(tree, "dd_mode_remapping.resolution_only"),
          remapping_list(tree, "dd_mode_remapping.refresh_rate_only")};
}

void prep_cmds_from_json(const std::string &text, std::vector<prep_cmd_t> &commands) {
  // Parsing comes before the first append, so malformed JSON leaves the caller's commands
  // untouched. Entries already in the vector are kept.
  const pt::ptree tree = wrapped_json("global_prep_cmd", "prep_cmd", text);
  for (const auto &[_, item] : tree.get_child("prep_cmd")) {
    // get<bool> takes "1"/"0"/"true"/"false" with trailing blanks; anything else is false.
    commands.push_back({item.get<std::string>("do", ""), item.get<std::string>("undo", ""),
                        item.get<bool>("elevated", false)});
  }
}

// Only builds the path and creates nothing. With neither variable set, the database lands in the
// current working directory.
fs::path default_auth_db_path() {
  fs::path base = ".";
  if (const char *xdg = env_or_null("XDG_CONFIG_HOME")) {
    base = fs::path(xdg) / "vantorel";
  } else if (const char *home = env_or_null("HOME")) {
    base = fs::path(home) / ".config/vantorel";
  }
  return base / "vantorel_users.db";
}

fs::path xdg_download_dir() {
  const char *home_env = env_or_null("HOME");
  if (!home_env) {
    return {};
  }
  const fs::path home = home_env;
  const char *xdg = env_or_null("XDG_CONFIG_HOME");
  const fs::path user_config_dir = xdg ? fs::path(xdg) : home / ".config";
  if (std::string raw = raw_download_dir(user_config_dir); !raw.empty()) {
    if (fs::path dir = expand_download_dir(std::move(raw), home.string()); !dir.empty()) {
      // A relative setting is taken from the home directory, not from the working directory.
      return dir.is_relative() ? home / dir : dir;
    }
  }
  // The error-code overload makes a failed lookup count as "not a directory" instead of throwing.
  std::error_code ec;
  for (const char *name : {"Downloads", "Download"}) {
    if (fs::is_directory(home / name, ec)) {
      return home / name;
    }
  }
  // This path is returned even though no such directory was found, so callers can't assume it
  // exists.
  return home / "Downloads";
}

void check_audio_device(std::string &field, const std::string &key) {
  if (field.empty()) {
    return;
  }
  const std::string device(trimmed(field));
  std::string lower = device;
  // Only the copy used for comparison is lowered; the stored name keeps its case. The unsigned
  // char parameter matters because tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "auto_null" || lower == "auto_null.monitor" || lower == "none") {
    BOOST_LOG(logging::warning) << "config: '" << key << "' = '" << field
                                << "' is not a valid audio device; treating as unset.";
    field.clear();
    return;
  }
  // A name made only of whitespace ends up empty here, without a warning.
  field = device;
}

} // namespace config
