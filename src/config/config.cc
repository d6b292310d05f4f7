// The configuration records, the file grammar and the command line.
#include "src/config/config.h"

#include "src/config/platf_host.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"

#include <boost/filesystem/exception.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace config {

std::string in_config_directory(std::string_view name) {
  return platf::config_directory().string() + "/" + std::string(name);
}

std::string default_host_name() {
  return platf::get_host_name();
}

video_t video;
audio_t audio;
sonobus_t sonobus;
stream_t stream;
nvhttp_t nvhttp;
input_t input;
vm_t vm;
core_t core;
option_table_t modified_config_settings;

void reset_for_test() {
  platf::reset_config_directory_for_test();
  video = {};
  audio = {};
  sonobus = {};
  stream = {};
  nvhttp = {};
  input = {};
  vm = {};
  core = {};
  modified_config_settings.clear();
}

namespace {

// Kept apart from is_space, which also accepts line breaks: skipping blanks stays on the line,
// while skipping spaces runs on over empty lines.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_space(char c) {
  return is_blank(c) || c == '\n' || c == '\r';
}

bool is_line_break(char c) {
  return c == '\n' || c == '\r';
}

// Just past the "]" that closes the "[" before `p`, or `end` when none does.
const char *end_of_list(const char *p, const char *end) {
  // Starts at 1 because the opening bracket is already behind `p`. For "[a,[b]]" the inner pair
  // takes the depth to 2 and back to 1, and the last "]" brings it to 0.
  int depth = 1;
  for (; p != end; ++p) {
    if (*p == '[') {
      ++depth;
    } else if (*p == ']' && --depth == 0) {
      return p + 1;
    }
  }
  return end;
}

} // namespace

// Drops each "#" up to its line break but keeps the break itself, so "[1, # a" followed by the
// line "2]" still comes out as two lines.
std::string text_without_comments(const char *begin, const char *end) {
  std::string out;
  out.reserve(end - begin);
  for (const char *p = begin; p != end; ++p) {
    if (*p == '#') {
      p = std::find_if(p, end, is_line_break);
      // A comment that runs to the end of the text leaves `p` at `end`; without this stop it would
      // be read there and stepped past it.
      if (p == end) {
        break;
      }
    }
    out.push_back(*p);
  }
  return out;
}

// Reads the first line that is not empty and returns where it stopped along with the option, if
// there was one. That place is a line break, the end of the text, or just past the "]" of a list.
parsed_option_t parse_option(const char *begin, const char *end) {
  const char *start = std::find_if_not(begin, end, is_space);
  const char *eol = std::find_if(start, end, is_line_break);
  // The "=" is looked for only before the "#", so "a # b=c" sets nothing.
  const char *content_end = std::find(start, eol, '#');
  while (content_end > start && is_space(content_end[-1])) {
    --content_end;
  }
  // Comment lines, lines without "=" and lines that begin with "=" set nothing.
  const char *eq = std::find(start, content_end, '=');
  if (eq == content_end || eq == start) {
    return {eol, std::nullopt};
  }
  const char *name_end = eq;
  while (name_end > start && is_blank(name_end[-1])) {
    --name_end;
  }
  const char *value_start = std::find_if_not(eq + 1, content_end, is_blank);
  // "name=" with nothing after it sets nothing. The test must come before `*value_start` is read,
  // because `eol` may be the end of the text.
  if (value_start == eol) {
    return {eol, std::nullopt};
  }
  const char *value_end = eol;
  if (*value_start == '[') {
    if (value_start + 1 == end) {
      BOOST_LOG(logging::warning) << "config: Missing ']' in config option: "
                                  << text_without_comments(start, name_end);
      return {end, std::nullopt};
    }
    // A list may span lines; one that is never closed takes the rest of the text.
    value_end = end_of_list(value_start + 1, end);
  }
  return {value_end, std::make_pair(text_without_comments(start, name_end),
                                    text_without_comments(value_start, value_end))};
}

option_table_t parse_config(std::string_view text) {
  option_table_t table;
  const char *pos = text.data();
  const char *end = pos + text.size();
  // Each turn moves `pos` past at least one character, so the loop ends even on lines that set
  // nothing.
  while (pos < end) {
    auto [next, option] = parse_option(pos, end);
    if (next != end) {
      // Step over the line break; a CR LF pair counts as one.
      pos = next + ((*next == '\r' && next + 1 != end && next[1] == '\n') ? 2 : 1);
    } else {
      pos = end;
    }
    if (option) {
      table.emplace(std::move(option->first), std::move(option->second));  // first occurrence wins
    }
  }
  return table;
}

// Letters toggle their bit, so "-pp" leaves upnp as it was. An unknown letter makes the result -1,
// but the scan goes on: every unknown letter gets its warning and the known ones still take
// effect.
int parse_flags(const char *letters) {
  static constexpr std::pair<char, flag_e> letter_bits[] = {
    {'0', pin_from_stdin}, {'1', fresh_state}, {'2', force_video_header_replace}, {'p', upnp}};
  int result = 0;
  for (const char *p = letters; *p; ++p) {
    auto it = std::find_if(std::begin(letter_bits), std::end(letter_bits),
                           [c = *p](const auto &lb) { return lb.first == c; });
    if (it == std::end(letter_bits)) {
      BOOST_LOG(logging::warning) << "config: Unrecognized flag: [" << *p << "]\n";
      result = -1;
      continue;
    }
    core.flags ^= it->second;
  }
  return result;
}

args_e read_arguments(int argc, char *argv[], option_table_t &overrides) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the general "--" case, which would take it for a command named "help"; that
    // case in turn precedes the single "-" one.
    if (arg == "--help") {
      logging::print_help(argv[0]);
      return args_e::help;
    }
    if (arg.starts_with("--")) {
      // The first "--name" ends the scan and leaves the rest to the command. With five arguments
      // and "--name" at index 2, the count is 2 and the pointer starts at index 3.
      core.cmd = {std::string(arg.substr(2)), argc - i - 1, argv + i + 1};
      return args_e::go_on;
    }
    if (arg.starts_with('-')) {
      if (parse_flags(argv[i] + 1) != 0) {
        logging::print_help(argv[0]);
        return args_e::error;
      }
      continue;
    }
    if (arg.find('=') != std::string_view::npos) {
      // The file's grammar applies here too: "#" starts a comment, and "name=" yields no option
      // and so is an error.
      auto parsed = parse_option(arg.data(), arg.data() + arg.size());
      if (!parsed.option) {
        logging::print_help(argv[0]);
        return args_e::error;
      }
      overrides[parsed.option->first] = std::move(parsed.option->second);  // last one wins
      continue;
    }
    core.config_file = arg;
  }
  return args_e::go_on;
}

namespace {

// A file that cannot be created or read reads as empty: the host runs on defaults.
std::string read_config_file(const std::string &path) {
  if (!fs::exists(path)) {
    std::ofstream create(path);
  }
  return files::read_text(path.c_str());
}

// The directory holds the host's key, the web credentials and the users
// database: when the host makes it, only its user may enter it. Missing
// parents get the default permissions. Throws filesystem_error.
void ensure_config_directory(const fs::path &dir) {
  if (fs::exists(fs::status(dir))) {
    return;
  }
  if (const auto parent = dir.parent_path(); !parent.empty()) {
    files::ensure_directory(parent.string());
  }
  // The mode is given at creation, so the directory is never open to others in between. EEXIST is
  // accepted because another process may have made it since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create the configuration directory", dir,
                               std::error_code(errno, std::generic_category()));
  }
}

void load_and_apply(const option_table_t &overrides) {
  // Comes before the file is read, so that a configuration file inside this directory can be
  // created on the first run.
  ensure_config_directory(platf::config_directory());
  option_table_t options = parse_config(read_config_file(core.config_file));
  for (const auto &[name, value] : overrides) {
    // Assignment replaces what the file set: "a=1" in the file and "a=2" on the command line give
    // "2".
    options[name] = value;
  }
  apply_config(options);
}

} // namespace

// Returns 0 once the configuration is applied, 1 after printing the requested help and -1 on an
// error. The file is not touched until all arguments have been accepted.
int parse(int argc, char *argv[]) {
  option_table_t overrides;
  switch (read_arguments(argc, argv, overrides)) {
    case args_e::help:
      return 1;
    case args_e::error:
      return -1;
    case args_e::go_on:
      break;
  }
  try {
    load_and_apply(overrides);
  } catch (const fs::filesystem_error &e) {
    BOOST_LOG(logging::fatal) << "Failed to apply config: " << e.what();
    return -1;
  } catch (const boost::filesystem::filesystem_error &e) {
    BOOST_LOG(logging::fatal) << "Failed to apply config: " << e.what();
    return -1;
  } catch (const value_error &e) {
    BOOST_LOG(logging::fatal) << "Failed to apply config: " << e.what();
    return -1;
  }
  return 0;
}

} // namespace config
