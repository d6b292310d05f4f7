// The configuration file grammar, the value readers of the key table and the
// command line. The input is the file's text; bytes after the first NUL are
// command-line arguments, one per NUL-separated part.
//
// The key table itself (config::apply_config) is not run here: its path
// settings create directories wherever a value points.
#include "src/config/config.h"

#include "fuzz/fuzz_kit.h"
#include "src/core/logging.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void read_value(const std::string &value, int depth) {
  (void)config::to_bool(value);
  (void)config::read_int(value);
  (void)config::trimmed(value);
  (void)config::log_level_from_word(value);
  const auto word = config::trimmed(value);
  for (auto *map : {config::svtav1_preset_from_word, config::nvenc_twopass_from_word, config::amd_coder_from_word,
                    config::vt_coder_from_word, config::vt_allow_software_from_word,
                    config::vt_require_software_from_word, config::vt_realtime_from_word,
                    config::dd_configuration_option_from_word, config::dd_mode_option_from_word}) {
    (void)map(word);
  }
  for (auto *map : {config::qsv_preset_from_word, config::qsv_coder_from_word, config::amd_quality_h264_from_word,
                    config::amd_quality_hevc_from_word, config::amd_quality_av1_from_word,
                    config::amd_rc_h264_from_word, config::amd_rc_hevc_av1_from_word}) {
    (void)map(word);
  }
  // The JSON-valued keys report bad text as value_error and nothing else.
  // Their values are JSON arrays or objects: only text that begins like one
  // is given to them (a refusal costs an exception, and for any other text it
  // is always the same one).
  if (word.find_first_of("[{") == 0) {
    try {
      (void)config::dd_mode_remapping_from_json(value);
    } catch (const config::value_error &) {
    }
    try {
      std::vector<config::prep_cmd_t> commands;
      config::prep_cmds_from_json(value, commands);
    } catch (const config::value_error &) {
    }
  }
  if (depth < 4) {
    for (const auto &item : config::read_list(value)) {
      read_value(item, depth + 1);
    }
  }
}

// The typed readers the key table is made of, each over its own copy of the
// one option it reads (a reader looks only at its own name).
void take_values(const config::option_table_t &table) {
  for (const auto &[name, value] : table) {
    const config::option_table_t one{{name, value}};
    auto options = one;
    std::string text;
    config::take_text(options, name, text);
    std::string word;
    config::take_word(options = one, name, word, config::gamepad_names());
    int number = 0;
    config::take_int(options = one, name, number);
    config::take_int_in_range(options = one, name, number, -5, 100);
    bool flag = false;
    config::take_bool(options = one, name, flag);
    double real = 0;
    config::take_real(options = one, name, real);
    config::take_real_in_range(options = one, name, real, 0.1, 5.0);
    std::vector<std::string> texts;
    config::take_text_list(options = one, name, texts);
    std::vector<int> numbers;
    config::take_int_list(options = one, name, numbers);
    config::take_mapped(options = one, name, number, config::dd_mode_option_from_word);
    std::string device = value;
    config::check_audio_device(device, name);
  }
}

void read_table(const config::option_table_t &table) {
  for (const auto &[name, value] : table) {
    vt::fuzz::check(!name.empty() && name.find_first_of("=\r\n") == std::string::npos,
                    "an option name that is empty or holds '=' or a line break");
    read_value(value, 0);
  }
  take_values(table);
}

void read_command_line(std::string_view arguments) {
  std::vector<std::string> words{"vantorel"};
  for (const auto part : vt::fuzz::split(arguments, '\0')) {
    words.emplace_back(part);
  }
  std::vector<char *> argv;
  for (auto &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  config::core = config::core_t{};
  config::option_table_t overrides;
  (void)config::read_arguments(static_cast<int>(words.size()), argv.data(), overrides);
  config::core.cmd = {};  // it points into this input
  read_table(overrides);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  (void)ready;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const auto nul = input.find('\0');
  read_table(config::parse_config(input.substr(0, nul)));
  if (nul != std::string_view::npos) {
    read_command_line(input.substr(nul + 1));
  }
  logging::flush();  // the records of this input are written (and freed) within its run
  return 0;
}
