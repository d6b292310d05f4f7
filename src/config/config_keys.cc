// The key table: every known option, its reader and the derived steps between
// keys, in the order they are applied. The order matters: derived values read
// fields that earlier keys have set (credentials_file follows file_state, the
// VM directories follow vm_enabled, unknown options follow min_log_level).
#include "src/config/config.h"

#include "src/config/platf_host.h"
#include "src/core/logging.h"
#include "src/core/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace config {

namespace {

using steps_t = std::vector<key_step_t>;
using read_t = std::function<void(option_table_t &)>;

// --- What the screen is told about a key ---

key_info_t info(const char *key, key_kind_e kind, std::string default_text) {
  // Name, kind and default text are what a named key has at the least. Bounds, choices and the
  // note are filled in by the makers that need them, and the group by key_table.
  key_info_t i;
  i.name = key;
  i.kind = kind;
  i.default_text = std::move(default_text);
  return i;
}

// Either bound may be absent, and key_table_json then leaves it out. The bounds here only describe
// the key. The check is made by the reader in the same step, so both have to be given the same
// limits.
key_info_t number_info(const char *key, std::string default_text, std::optional<double> lower,
                       std::optional<double> upper) {
  auto i = info(key, key_kind_e::number, std::move(default_text));
  i.lower = lower;
  i.upper = upper;
  return i;
}

key_info_t real_info(const char *key, double default_value, std::optional<double> lower,
                     std::optional<double> upper) {
  std::ostringstream text;
  text.imbue(std::locale::classic());  // "24.9" whatever the process's locale
  // The stream's default of six significant digits hides rounding: a frequency that went through 1
  // / 24.9 and back may differ in its last bits, yet still prints as 24.9.
  text << default_value;
  auto i = number_info(key, text.str(), lower, upper);
  i.real = true;
  return i;
}

std::string switch_text(bool on) {
  return on ? "enabled" : "disabled";
}

key_info_t word_info(const char *key, word_table_t table, std::optional<int> default_value) {
  auto i = info(key, key_kind_e::word, {});
  for (const auto &row : table) {
    // A word that a table lists more than once is offered once, in the place where it first
    // appears.
    if (std::find(i.choices.begin(), i.choices.end(), row.word) == i.choices.end()) {
      i.choices.emplace_back(row.word);
    }
    // The first word whose value equals the default becomes the default text, so the order of rows
    // with equal values matters. An absent default matches no row, and neither does a value
    // without a row; both leave the text empty.
    if (i.default_text.empty() && default_value == row.value) {
      i.default_text = row.word;
    }
  }
  return i;
}

// --- Step makers: one per reader kind ---

key_step_t text(const char *key, std::string &field) {
  // The reader keeps the key pointer and a reference to the field, so both must outlive the table.
  // The callers pass string literals and members of the global config records.
  return {info(key, key_kind_e::text, field), [key, &field](option_table_t &o) { take_text(o, key, field); }};
}

key_step_t path(const char *key, std::string &field) {
  return {info(key, key_kind_e::path, field), [key, &field](option_table_t &o) { take_path(o, key, field); }};
}

key_step_t boolean(const char *key, bool &field) {
  return {info(key, key_kind_e::boolean, switch_text(field)),
          [key, &field](option_table_t &o) { take_bool(o, key, field); }};
}

key_step_t integer(const char *key, int &field) {
  // The bounds shown are the limits of int itself, as this maker adds no range of its own.
  return {number_info(key, std::to_string(field), INT_MIN, INT_MAX),
          [key, &field](option_table_t &o) { take_int(o, key, field); }};
}

key_step_t in_range(const char *key, int &field, int lower, int upper) {
  // One pair of limits serves both the screen and the reader, so the two cannot drift apart. A
  // value outside them leaves the field as it was: hevc_mode with 0 to 3 ignores 4 and stays at 0.
  return {number_info(key, std::to_string(field), lower, upper),
          [=, &field](option_table_t &o) { take_int_in_range(o, key, field, lower, upper); }};
}

key_step_t word(const char *key, std::string &field, std::vector<std::string_view> allowed) {
  // The choices are copied as strings first, because the allowed words are moved into the reader
  // afterwards. The reader itself holds views, so the text behind them has to live as long as the
  // table.
  auto i = info(key, key_kind_e::word, field);
  i.choices.assign(allowed.begin(), allowed.end());
  return {std::move(i),
          [key, &field, allowed = std::move(allowed)](option_table_t &o) { take_word(o, key, field, allowed); }};
}

key_step_t mapped(const char *key, int &field, int (*map)(std::string_view), word_table_t words) {
  // The map returns a plain int and so has no way to refuse a word; what an unknown word stores is
  // the map's choice, not the field's earlier value. For dd_resolution_option an unknown word
  // gives 0 although the default is 1.
  return {word_info(key, words, field), [=, &field](option_table_t &o) { take_mapped(o, key, field, map); }};
}

// A word whose unknown values clear the field (it becomes absent).
key_step_t optional_word(const char *key, std::optional<int> &field, std::optional<int> (*map)(std::string_view),
                         word_table_t words) {
  return {word_info(key, words, field), [=, &field](option_table_t &o) {
            // An absent key skips the assignment and keeps the default. Only a given word can
            // clear the field: qsv_preset stays 4 without the key and becomes absent with "turbo".
            if (auto value = take_value(o, key)) {
              field = map(*value);
            }
          }};
}

// One word setting a field per codec; an unknown word keeps each field. The
// screen shows the words and default of the first codec.
using codec_map_t = std::function<std::optional<int>(std::string_view)>;
key_step_t per_codec(const char *key, word_table_t words,
                     std::vector<std::pair<std::optional<int> *, codec_map_t>> targets) {
  // At least one target is required, since the first one supplies the default. This must also run
  // before the targets are moved into the reader.
  auto i = word_info(key, words, *targets.front().first);
  return {std::move(i), [key, targets = std::move(targets)](option_table_t &o) {
            // The value is taken once for all codecs. Taking removes the option from the table, so
            // a separate step per codec would find nothing after the first.
            if (auto value = take_value(o, key)) {
              for (const auto &[field, map] : targets) {
                // Each codec has its own map and may give the same word another number: "speed"
                // for amd_quality stores 1 for H.264, 10 for HEVC and 100 for AV1.
                if (auto v = map(*value)) {
                  *field = v;
                }
              }
            }
          }};
}

// A boolean stored as an optional 0/1 flag.
key_step_t flag(const char *key, std::optional<int> &field) {
  return {info(key, key_kind_e::boolean, switch_text(field.value_or(0) != 0)), [key, &field](option_table_t &o) {
            // An absent flag counts as off. The step writes the field back even when the key is
            // not given, so after it has run the flag holds 0 or 1 and is no longer absent.
            bool on = field.value_or(0) != 0;
            take_bool(o, key, on);
            field = on ? 1 : 0;
          }};
}

// Milliseconds read as an integer starting at `start`; stored when `accept`s.
key_step_t millis(const char *key, milliseconds &field, int start, bool (*accept)(int),
                  std::optional<double> lower) {
  return {number_info(key, std::to_string(field.count()), lower, INT_MAX), [=, &field](option_table_t &o) {
            // The start value is one that accept refuses, so a missing or malformed number, which
            // leaves it untouched, keeps the field. With start -1 and not_negative, "x" for
            // ping_timeout leaves -1, which is refused, and 10000 stays. back_button_timeout takes
            // negative numbers, so it starts from INT_MIN instead.
            int value = start;
            take_int(o, key, value);
            if (accept(value)) {
              field = milliseconds(value);
            }
          }};
}

bool not_negative(int v) {
  return v >= 0;
}

// A key read by a reader of its own.
key_step_t keyed(key_info_t i, read_t read) {
  // For keys whose reader fits none of the makers above. The caller has to keep the description
  // and the reader in step by hand, including the key name, which appears in both.
  return {std::move(i), std::move(read)};
}

// A derived step between keys.
key_step_t then(std::function<void()> derive) {
  // The empty name is what marks a step as derived: key_table gives it no group and key_table_json
  // leaves it out. It gets no access to the options, so it can work only on fields that earlier
  // steps have stored.
  return {key_info_t{}, [derive = std::move(derive)](option_table_t &) { derive(); }};
}

// --- Derived values ---

void derive_nvenc_options() {
  auto &v = video;
  // Preset 1 becomes 12 and preset 7 becomes 18. The key's range of 1 to 7 is checked before this
  // step, so no other result arises from a given option.
  v.nvenc_options.preset = v.nvenc_preset + 11;
  // Values other than 1 and 2 turn multipass off.
  v.nvenc_options.multipass = v.nvenc_twopass == 1 ? 1 : v.nvenc_twopass == 2 ? 2 : 0;
  v.nvenc_options.h264_coder = v.nvenc_h264_cavlc ? 2 : 1;
  v.nvenc_options.aq = v.nvenc_spatial_aq ? 1 : 0;
  v.nvenc_options.vbv_increase = v.nvenc_vbv_increase;
}

// One word with its number for each codec. They are kept apart because the codecs disagree:
// "ultralowlatency" is 1 for H.264 and HEVC but 2 for AV1, while "lowlatency" is 2 for the first
// two and 1 for AV1.
struct amd_usage_row_t {
  std::string_view word;
  int h264, hevc, av1;
};
constexpr amd_usage_row_t amd_usage_rows[] = {{"transcoding", 0, 0, 0},
                                              {"ultralowlatency", 1, 1, 2},
                                              {"lowlatency", 2, 2, 1},
                                              {"webcam", 3, 3, 3},
                                              {"lowlatency_high_quality", 5, 5, 5}};

// The codec is 0 for H.264 and 1 for HEVC; other numbers select AV1. An unknown word gives no
// value, which makes per_codec keep the field.
std::optional<int> amd_usage_from_word(std::string_view word, int codec) {
  for (const auto &row : amd_usage_rows) {
    if (row.word == word) {
      return codec == 0 ? row.h264 : codec == 1 ? row.hevc : row.av1;
    }
  }
  return std::nullopt;
}

// The usage words with their H.264 values, as the screen offers them.
const std::vector<word_value_t> &amd_usage_h264_words() {
  // Built on the first call and kept until the program ends, so the word table handed to per_codec
  // refers to storage that stays valid.
  static const std::vector<word_value_t> words = [] {
    std::vector<word_value_t> list;
    for (const auto &row : amd_usage_rows) {
      list.push_back({row.word, row.h264});
    }
    return list;
  }();
  return words;
}

void prepare_file_transfer_dir() {
  auto &dir = core.file_transfer_dir;
  // The download directory is preferred, and "transfers" below the config directory is the
  // fallback when none is known. This runs after the file_transfer_dir key, so a given directory
  // is never replaced here.
  if (dir.empty()) {
    const fs::path downloads = xdg_download_dir();
    dir = downloads.empty() ? (platf::config_directory() / "transfers").string() : downloads.string();
  }
  // A relative directory is placed below the config directory, not below the process's working
  // directory: "ft" becomes the ft directory beside the configuration. Absolute paths pass
  // unchanged.
  if (fs::path(dir).is_relative()) {
    dir = (platf::config_directory() / dir).string();
  }
  // The error code overload keeps a failure from throwing, so an unusable directory costs a
  // warning and the remaining keys are still applied.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    BOOST_LOG(logging::warning) << "Failed to create file_transfer_dir '" << dir << "': " << ec.message();
  }
}

// "~" and "~/rest" name the home directory (when HOME is set).
std::string expand_home(const std::string &value) {
  const char *home = std::getenv("HOME");
  if (!home) {
    return value;
  }
  if (value == "~") {
    return home;
  }
  // Only the two leading characters are cut, so "~/vms" becomes vms below the home directory. "~x"
  // is not expanded, and as a relative path it ends up below the config directory.
  if (value.starts_with("~/")) {
    return (fs::path(home) / value.substr(2)).string();
  }
  return value;
}

// A VM directory is a path setting whose directory may be out of a normal
// user's reach (/var/lib/libvirt): failing to create it must not stop the
// host. The VM directories step reports it; the VM subsystem then reports
// itself unavailable.
key_step_t vm_directory(const char *key, std::string &field) {
  return {info(key, key_kind_e::path, field), [key, &field](option_table_t &o) {
    // The option is rewritten before take_path sees it; otherwise "~/vms" would count as relative
    // and land below the config directory. The settings recorded by record_given_options still
    // hold the text as given, since recording comes first.
    if (auto it = o.find(key); it != o.end()) {
      it->second = expand_home(it->second);
    }
    try {
      take_path(o, key, field);
    } catch (const fs::filesystem_error &) {
      // reported by create_vm_directories when the VM subsystem is on
    }
  }};
}

// The GPU's address becomes part of sysfs paths: only an address of the
// kernel's form is taken.
key_step_t pci_address(const char *key, std::string &field) {
  return {info(key, key_kind_e::text, field), [key, &field](option_table_t &o) {
    // The value is taken before it is judged, so a malformed address is warned about here and not
    // reported again as an unknown option. The field then keeps its earlier value.
    auto value = take_value(o, key);
    if (!value) {
      return;
    }
    if (pci_address_valid(*value)) {
      field = std::move(*value);
    } else {
      BOOST_LOG(logging::warning) << "config: '" << key << "' = '" << *value
                                  << "' is not a PCI address such as 0000:03:00.0; ignored";
    }
  }};
}

void check_proxy_ports() {
  // Each port has passed its own range by now, but the pair can still be out of order. A start of
  // 50000 with the default end of 48199 resets both, and so do two equal ports. Resetting only one
  // could leave the pair reversed.
  if (vm.vm_proxy_port_start >= vm.vm_proxy_port_end) {
    BOOST_LOG(logging::warning) << "vm_proxy_port_start must be less than vm_proxy_port_end, using defaults";
    vm.vm_proxy_port_start = 48100;
    vm.vm_proxy_port_end = 48199;
  }
}

void create_vm_directories() {
  // This has to follow the vm_enabled key and both directory keys, so it stands at the end of its
  // record.
  if (!vm.vm_enabled) {
    return;
  }
  for (const std::string *dir : {&vm.vm_image_dir, &vm.vm_iso_dir}) {
    // Each directory gets its own error code, so a failure on the first does not keep the second
    // from being tried. A directory that already exists is no error.
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      BOOST_LOG(logging::warning) << "Failed to create VM directory '" << *dir << "': " << ec.message();
    }
  }
}

// The bindings as the list text the key reads, lowest key code first.
std::string keybindings_text(const std::unordered_map<int, int> &bindings) {
  // The unordered map has no fixed order, so sorting is what keeps the text the same from run to
  // run.
  std::map<int, int> sorted(bindings.begin(), bindings.end());
  std::string text = "[";
  for (const auto &[from, to] : sorted) {
    // A length above 1 means that something already follows the opening bracket. Bindings 16 to
    // 160 and 17 to 162 give "[16, 160, 17, 162]", and an empty map gives "[]".
    text += (text.size() > 1 ? ", " : "") + std::to_string(from) + ", " + std::to_string(to);
  }
  return text + "]";
}

// --- The table, record by record, in application order ---

steps_t video_keys() {
  // derive_nvenc_options has to stay below the keys it reads: nvenc_preset, nvenc_vbv_increase,
  // nvenc_spatial_aq, nvenc_twopass and nvenc_h264_cavlc. A key placed after it would change its
  // own field but not nvenc_options.
  auto &v = video;
  return {
    integer("qp", v.qp),
    in_range("hevc_mode", v.hevc_mode, 0, 3),
    in_range("av1_mode", v.av1_mode, 0, 3),
    integer("min_threads", v.min_threads),
    keyed(info("sw_preset", key_kind_e::text, v.sw_preset), [&v](option_table_t &o) {
      take_text(o, "sw_preset", v.sw_preset);
      // The SVT-AV1 preset is derived from the field, not from the option, so it is also set when
      // the key is absent. take_text keeps trailing blanks, hence the trimming before the word is
      // looked up.
      if (!v.sw_preset.empty()) {
        v.svtav1_preset = svtav1_preset_from_word(trimmed(v.sw_preset));
      }
    }),
    text("sw_tune", v.sw_tune),
    in_range("nvenc_preset", v.nvenc_preset, 1, 7),
    in_range("nvenc_vbv_increase", v.nvenc_vbv_increase, 0, 400),
    boolean("nvenc_spatial_aq", v.nvenc_spatial_aq),
    mapped("nvenc_twopass", v.nvenc_twopass, nvenc_twopass_from_word, nvenc_twopass_words),
    boolean("nvenc_h264_cavlc", v.nvenc_h264_cavlc),
    boolean("nvenc_realtime_hags", v.nvenc_realtime_hags),
    boolean("nvenc_opengl_vulkan_on_dxgi", v.nvenc_opengl_vulkan_on_dxgi),
    boolean("nvenc_latency_over_power", v.nvenc_latency_over_power),
    then(derive_nvenc_options),
    optional_word("qsv_preset", v.qsv_preset, qsv_preset_from_word, qsv_preset_words),
    optional_word("qsv_coder", v.qsv_coder, qsv_coder_from_word, qsv_coder_words),
    boolean("qsv_slow_hevc", v.qsv_slow_hevc),
    per_codec("amd_quality", amd_quality_h264_words, {{&v.amd_quality_h264, amd_quality_h264_from_word},
                              {&v.amd_quality_hevc, amd_quality_hevc_from_word},
                              {&v.amd_quality_av1, amd_quality_av1_from_word}}),
    per_codec("amd_rc", amd_rc_h264_words, {{&v.amd_rc_h264, amd_rc_h264_from_word},
                         {&v.amd_rc_hevc, amd_rc_hevc_av1_from_word},
                         {&v.amd_rc_av1, amd_rc_hevc_av1_from_word}}),
    mapped("amd_coder", v.amd_coder, amd_coder_from_word, amd_coder_words),
    per_codec("amd_usage", amd_usage_h264_words(), {{&v.amd_usage_h264, [](std::string_view w) { return amd_usage_from_word(w, 0); }},
                            {&v.amd_usage_hevc, [](std::string_view w) { return amd_usage_from_word(w, 1); }},
                            {&v.amd_usage_av1, [](std::string_view w) { return amd_usage_from_word(w, 2); }}}),
    flag("amd_preanalysis", v.amd_preanalysis),
    flag("amd_vbaq", v.amd_vbaq),
    flag("amd_enforce_hrd", v.amd_enforce_hrd),
    mapped("vt_coder", v.vt_coder, vt_coder_from_word, vt_coder_words),
    keyed(word_info("vt_software", vt_software_words, v.vt_allow_software + v.vt_require_software),
          [&v](option_table_t &o) {
      // One taken value sets both flags: "forced" sets both, "allowed" only the first, and an
      // unknown word clears both. For the default text their sum is looked up, 1 for allowed alone
      // and 2 for both.
      if (auto value = take_value(o, "vt_software")) {
        v.vt_allow_software = vt_allow_software_from_word(*value);
        v.vt_require_software = vt_require_software_from_word(*value);
      }
    }),
    mapped("vt_realtime", v.vt_realtime, vt_realtime_from_word, vt_realtime_words),
    boolean("vaapi_strict_rc_buffer", v.vaapi_strict_rc_buffer),
    integer("vk_tune", v.vk_tune),
    integer("vk_rc_mode", v.vk_rc_mode),
    text("capture", v.capture),
    text("encoder", v.encoder),
    text("adapter_name", v.adapter_name),
    text("output_name", v.output_name),
    mapped("dd_configuration_option", v.dd_configuration_option, dd_configuration_option_from_word,
           dd_configuration_option_words),
    mapped("dd_resolution_option", v.dd_resolution_option, dd_mode_option_from_word, dd_mode_option_words),
    text("dd_manual_resolution", v.dd_manual_resolution),
    mapped("dd_refresh_rate_option", v.dd_refresh_rate_option, dd_mode_option_from_word, dd_mode_option_words),
    text("dd_manual_refresh_rate", v.dd_manual_refresh_rate),
    mapped("dd_hdr_option", v.dd_hdr_option, dd_hdr_option_from_word, dd_hdr_option_words),
    millis("dd_config_revert_delay", v.dd_config_revert_delay, -1, not_negative, 0),
    boolean("dd_config_revert_on_disconnect", v.dd_config_revert_on_disconnect),
    keyed(info("dd_mode_remapping", key_kind_e::json, R"({"mixed": [], "resolution_only": [], "refresh_rate_only": []})"), [&v](option_table_t &o) {
      if (auto value = take_value(o, "dd_mode_remapping")) {
        v.dd_mode_remapping = dd_mode_remapping_from_json(*value);
      }
    }),
    keyed(number_info("dd_wa_hdr_toggle_delay", std::to_string(v.dd_wa_hdr_toggle_delay.count()), 0, 3000),
          [&v](option_table_t &o) {
      // Out of range, malformed and absent all store 0 (no workaround delay).
      int delay = 0;
      take_int(o, "dd_wa_hdr_toggle_delay", delay);
      // A delay beyond the range is dropped, not clamped: 3000 is kept and 3001 gives 0.
      v.dd_wa_hdr_toggle_delay = milliseconds(delay >= 0 && delay <= 3000 ? delay : 0);
    }),
    integer("max_bitrate", v.max_bitrate),
    keyed(real_info("minimum_fps_target", v.minimum_fps_target, 0, 1000),
          [&v](option_table_t &o) { take_real_in_range(o, "minimum_fps_target", v.minimum_fps_target, 0, 1000); }),
  };
}

steps_t server_keys() {
  // Two orders matter here. The fallback for auth_db_path comes before its key, and
  // credentials_file is copied from file_state after that key was read but before its own key may
  // replace it.
  auto &c = core;
  auto &n = nvhttp;
  return {
    path("pkey", n.pkey),
    path("cert", n.cert),
    [&n] {
      auto step = text("vantorel_name", n.vantorel_name);
      // The field's value differs from machine to machine, so the description carries a note in
      // place of a fixed text. The reader is unchanged.
      step.info.default_text.clear();
      step.info.default_note = "the computer's name";
      return step;
    }(),
    path("log_path", c.log_path),
    path("file_state", n.file_state),
    word("auth_method", c.auth_method, {"pin", "password", "both"}),
    keyed(info("credential_pin", key_kind_e::text, c.credential_pin), [&c](option_table_t &o) {
      // Exactly four digits, as the client's own PIN entry allows.
      auto value = take_value(o, "credential_pin");
      // Comparing with '0' and '9' accepts ASCII digits alone and avoids the negative char values
      // that std::isdigit must not be given. "-123" has the right length but fails on its sign,
      // and a refused PIN keeps the earlier one.
      if (value && value->size() == 4 && std::all_of(value->begin(), value->end(), [](char ch) {
            return ch >= '0' && ch <= '9';
          })) {
        c.credential_pin = *value;
      }
    }),
    then([&c] {
      // Filled in while the steps run, so a description of the keys made without applying them
      // shows the field as it is, possibly empty.
      if (c.auth_db_path.empty()) {
        c.auth_db_path = default_auth_db_path().string();
      }
    }),
    path("auth_db_path", c.auth_db_path),
    in_range("password_min_length", c.password_min_length, 1, 4096),
    boolean("enable_https_pair_pre_auth", c.enable_https_pair_pre_auth),
    in_range("token_lifetime_days", c.token_lifetime_days, 0, 3650),
    boolean("file_transfer_enable", c.file_transfer_enable),
    boolean("file_download_enable", c.file_download_enable),
    text("file_download_dir", c.file_download_dir),
    keyed(info("file_transfer_dir", key_kind_e::path, c.file_transfer_dir), [&c](option_table_t &o) {
      // Read into a local so that an empty value does not erase the field. The text is stored as
      // given; prepare_file_transfer_dir makes it absolute and creates it.
      std::string dir;
      take_text(o, "file_transfer_dir", dir);
      if (!dir.empty()) {
        c.file_transfer_dir = std::move(dir);
      }
    }),
    in_range("file_transfer_max_mb", c.file_transfer_max_mb, 0, 10240),
    then(prepare_file_transfer_dir),
    then([&c, &n] { c.credentials_file = n.file_state; }),  // by default the state file holds them
    path("credentials_file", c.credentials_file),
    text("external_ip", n.external_ip),
    text("cover_art_host", n.cover_art_host),
    keyed(info("global_prep_cmd", key_kind_e::json, "[]"), [&c](option_table_t &o) {
      if (auto value = take_value(o, "global_prep_cmd")) {
        prep_cmds_from_json(*value, c.prep_cmds);
      }
    }),
  };
}

steps_t audio_keys() {
  auto &a = audio;
  auto &s = sonobus;
  return {
    text("audio_sink", a.audio_sink),
    text("virtual_sink", a.virtual_sink),
    boolean("stream_audio", a.stream_audio),
    boolean("install_steam_audio_drivers", a.install_steam_audio_drivers),
    boolean("sonobus_enable", s.sonobus_enable),
    path("sonobus_path", s.sonobus_path),
    text("sonobus_output_device", s.sonobus_output_device),
    text("sonobus_default_source", s.sonobus_default_source),
    then([&s] {
      // The text reader keeps trailing blanks and accepts any name, so both devices are checked
      // after they are read. "alsa_output.x  " loses its blanks, and names such as "none" or
      // "auto_null" end up empty.
      check_audio_device(s.sonobus_output_device, "sonobus_output_device");
      check_audio_device(s.sonobus_default_source, "sonobus_default_source");
    }),
    in_range("sonobus_server_port", s.sonobus_server_port, 1, 65535),
    text("sonobus_connection_mode", s.sonobus_connection_mode),
    text("sonobus_public_server", s.sonobus_public_server),
    boolean("sonobus_set_default_source", s.sonobus_set_default_source),
    boolean("sonobus_portmap", s.sonobus_portmap),
    boolean("sonobus_virtual_audio", s.sonobus_virtual_audio),
  };
}

steps_t stream_keys() {
  // A key's place in these functions decides its group on the screen, not the record that holds
  // it: origin_web_ui_allowed belongs to nvhttp but is listed under Streaming.
  auto &s = stream;
  return {
    word("origin_web_ui_allowed", nvhttp.origin_web_ui_allowed, {"pc", "lan", "wan"}),
    millis("ping_timeout", s.ping_timeout, -1, not_negative, 0),
    in_range("lan_encryption_mode", s.lan_encryption_mode, 0, 2),
    in_range("wan_encryption_mode", s.wan_encryption_mode, 0, 2),
    path("file_apps", s.file_apps),
    in_range("fec_percentage", s.fec_percentage, 1, 255),
  };
}

steps_t input_keys() {
  auto &in = input;
  return {
    keyed(info("keybindings", key_kind_e::list, keybindings_text(in.keybindings)), [&in](option_table_t &o) {
      std::vector<int> codes;
      take_int_list(o, "keybindings", codes);
      // The list is flat, a key code followed by the code it maps to. An odd count means that some
      // pair is incomplete, so the whole list is dropped before a binding is added. An absent key
      // gives an empty list and changes nothing.
      if (codes.size() % 2 != 0) {
        BOOST_LOG(logging::warning) << "config: expected keybindings to have a multiple of two elements --> not "
                                    << codes.size();
        return;
      }
      for (std::size_t i = 0; i < codes.size(); i += 2) {
        // The rule holds within the list too: with 1 not yet bound, "[1, 2, 1, 3]" maps 1 to 2.
        in.keybindings.emplace(codes[i], codes[i + 1]);  // an existing mapping is kept
      }
    }),
    keyed(info("key_rightalt_to_key_win", key_kind_e::boolean, switch_text(false)), [&in](option_table_t &o) {
      bool right_alt_to_win = false;
      take_bool(o, "key_rightalt_to_key_win", right_alt_to_win);
      if (right_alt_to_win) {
        // The keybindings key is read just before, so a mapping it gives for 0xA5 wins over this
        // one.
        in.keybindings.emplace(0xA5, 0x5B);
      }
    }),
    millis("back_button_timeout", in.back_button_timeout, INT_MIN, [](int v) { return v != INT_MIN; },
           INT_MIN + 1.0),
    keyed(real_info("key_repeat_frequency", 1 / in.key_repeat_period, 0, std::nullopt), [&in](option_table_t &o) {
      double frequency = 0;
      take_real(o, "key_repeat_frequency", frequency);
      // Zero would divide by zero and infinity would give a period of 0; NaN fails the first
      // comparison. These and malformed values keep the period, while 50 stores 0.02.
      if (frequency > 0 && std::isfinite(frequency)) {
        in.key_repeat_period = 1 / frequency;
      }
    }),
    millis("key_repeat_delay", in.key_repeat_delay, -1, not_negative, 0),
    word("gamepad", in.gamepad, gamepad_names()),
    boolean("ds4_back_as_touchpad_click", in.ds4_back_as_touchpad_click),
    boolean("motion_as_ds4", in.motion_as_ds4),
    boolean("touchpad_as_ds4", in.touchpad_as_ds4),
    boolean("ds5_inputtino_randomize_mac", in.ds5_inputtino_randomize_mac),
    boolean("mouse", in.mouse),
    boolean("keyboard", in.keyboard),
    boolean("controller", in.controller),
    boolean("always_send_scancodes", in.always_send_scancodes),
    boolean("high_resolution_scrolling", in.high_resolution_scrolling),
    boolean("native_pen_touch", in.native_pen_touch),
    boolean("notify_pre_releases", core.notify_pre_releases),
    boolean("system_tray", core.system_tray),
  };
}

steps_t vm_keys() {
  // check_proxy_ports needs both ports and create_vm_directories needs the switch and both
  // directories, so the two derived steps come last.
  auto &v = vm;
  return {
    boolean("vm_enabled", v.vm_enabled),
    vm_directory("vm_image_dir", v.vm_image_dir),
    vm_directory("vm_iso_dir", v.vm_iso_dir),
    text("vm_default_bridge", v.vm_default_bridge),
    pci_address("vm_gpu_pci_id", v.vm_gpu_pci_id),
    pci_address("vm_gpu_audio_pci_id", v.vm_gpu_audio_pci_id),
    in_range("vm_proxy_port_start", v.vm_proxy_port_start, 48100, 65535),
    in_range("vm_proxy_port_end", v.vm_proxy_port_end, 48101, 65535),
    in_range("vm_shutdown_cooldown_seconds", v.vm_shutdown_cooldown_seconds, 60, 3600),
    text("vm_host_public_address", v.vm_host_public_address),
    then(check_proxy_ports),
    then(create_vm_directories),
  };
}

steps_t process_keys() {
  auto &c = core;
  return {
    keyed(number_info("port", std::to_string(c.port), 1019, 65514), [&c](option_table_t &o) {
      // The range reader works on an int and the field is 16 bits wide, so the port passes through
      // a local. The upper limit of 65514 fits the narrower type. The same limits stand in the
      // description and must change with these.
      int port = c.port;
      take_int_in_range(o, "port", port, 1019, 65514);
      c.port = static_cast<std::uint16_t>(port);
    }),
    word("address_family", c.address_family, {"ipv4", "both"}),
    keyed(info("upnp", key_kind_e::boolean, switch_text(false)), [&c](option_table_t &o) {
      bool on = false;
      take_bool(o, "upnp", on);
      if (on) {
        // XOR flips the bit, so the step counts on it being clear at this point: from flags 0,
        // "on" gives 8. Off and absent leave the flags alone.
        c.flags ^= upnp;
      }
    }),
    word("locale", c.locale, {"bg", "cs", "de", "en", "en_GB", "en_US", "es", "fr", "hu", "it", "ja",
                              "ko", "pl", "pt", "pt_BR", "ru", "sv", "tr", "uk", "vi", "zh", "zh_TW"}),
    keyed(word_info("min_log_level", log_level_words, c.min_log_level), [&c](option_table_t &o) {
      if (auto value = take_value(o, "min_log_level")) {
        // An unknown level gives no value, and the current one is then stored again: "loud" leaves
        // 2.
        c.min_log_level = log_level_from_word(*value).value_or(c.min_log_level);
      }
    }),
    keyed(info("flags", key_kind_e::text, ""), [](option_table_t &o) {
      if (auto value = take_value(o, "flags")) {
        parse_flags(value->c_str());  // unknown letters are warned about and skipped
      }
    }),
  };
}

// The installed list is copied to the default place even when file_apps names
// another file, so the web interface always has a list to start from.
void install_default_apps() {
  // This must run before the steps, while file_apps still names the default place. A list that
  // exists is not overwritten. The file calls used here throw, so a failed copy leaves
  // apply_config before a key has been read.
  const fs::path target = stream.file_apps;
  if (!fs::exists(target)) {
    fs::copy_file(fs::path(paths::data_dir()) / "apps.json", target);
  }
}

void record_given_options(const option_table_t &options) {
  // Has to run before the readers, which remove what they take. Unknown names and refused values
  // are recorded as well, with their text as given.
  for (const auto &[name, value] : options) {
    BOOST_LOG(logging::info) << "config: '" << name << "' = " << value;
    modified_config_settings[name] = value;
  }
}

// Printed, not logged: logging has not started yet, and the user should see it.
void report_unknown_options(const option_table_t &leftover) {
  // Checked after the steps, so a min_log_level from the same options already counts. Level 3,
  // "warning", still prints; from 4 upwards the report is silent.
  if (core.min_log_level > 3) {
    return;
  }
  for (const auto &[name, _] : leftover) {
    std::cout << "Warning: Unrecognized configurable option [" << name << "]\n";
  }
  std::cout.flush();
}

// Whole bounds as JSON integers, so that the page shows 65535, not 65535.0.
nlohmann::json json_number(double value) {
  // The limit of 1e15 keeps the cast well inside 64 bits, where a double still holds whole numbers
  // exactly. 65535.0 becomes 65535, while fractions and infinities stay doubles.
  if (value == std::floor(value) && std::abs(value) < 1e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

} // namespace

std::vector<key_step_t> key_table() {
  struct part_t {
    const char *group;
    steps_t (*keys)();
  };
  // The order of the parts is both the order of application and the order of the groups in the
  // JSON, so moving a part changes more than the display.
  static constexpr part_t parts[] = {{"Video", video_keys},    {"Server", server_keys},
                                     {"Audio", audio_keys},    {"Streaming", stream_keys},
                                     {"Input", input_keys},    {"Virtual machines", vm_keys},
                                     {"Process", process_keys}};
  // The table is built anew on each call, and default texts are read from the fields at that
  // moment. They show the compiled-in defaults as long as no options have been applied.
  std::vector<key_step_t> table;
  for (const auto &part : parts) {
    for (auto &step : part.keys()) {
      if (!step.info.name.empty()) {
        step.info.group = part.group;
      }
      table.push_back(std::move(step));
    }
  }
  return table;
}

std::string_view key_kind_name(key_kind_e kind) {
  // The switch has no default case, so compilers that check enumerations can point out a new kind
  // without a name. The return after it covers values outside the enumeration.
  switch (kind) {
    case key_kind_e::text: return "text";
    case key_kind_e::path: return "path";
    case key_kind_e::boolean: return "switch";
    case key_kind_e::number: return "number";
    case key_kind_e::word: return "choice";
    case key_kind_e::list: return "list";
    case key_kind_e::json: return "json";
  }
  return "text";
}

std::string key_table_json() {
  auto keys = nlohmann::json::array();
  // The readers are not run here, so describing the keys changes no field and creates no
  // directory.
  for (const auto &step : key_table()) {
    const auto &i = step.info;
    if (i.name.empty()) {
      continue;
    }
    nlohmann::json key = {{"name", i.name}, {"group", i.group}, {"kind", key_kind_name(i.kind)},
                          {"default", i.default_text}};
    // Empty choices, notes and bounds are left out instead of being written as empty values, so a
    // consumer has to test whether the member is present.
    if (!i.choices.empty()) {
      key["choices"] = i.choices;
    }
    if (!i.default_note.empty()) {
      key["default_note"] = i.default_note;
    }
    if (i.lower) {
      key["min"] = json_number(*i.lower);
    }
    if (i.upper) {
      key["max"] = json_number(*i.upper);
    }
    if (i.kind == key_kind_e::number) {
      key["real"] = i.real;
    }
    keys.push_back(std::move(key));
  }
  // Default texts can hold paths, which need not be valid UTF-8. The replace handler substitutes
  // bad bytes where the default handler would throw.
  return keys.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The order is fixed: the default list needs the untouched file_apps, recording needs the full
// options, and the report needs what the readers left. Afterwards the caller's table holds just
// the unknown options.
void apply_config(option_table_t &options) {
  install_default_apps();
  record_given_options(options);
  for (const auto &step : key_table()) {
    step.read(options);
  }
  report_unknown_options(options);
}

} // namespace config
