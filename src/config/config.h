// Configuration records, filled by config::parse at start-up and read-only
// afterwards (except the web credentials in config::core, which the web server
// rewrites on its own thread).
//
// The file is "name = value" lines; "name=value" arguments on the command line
// override it. Each known option is converted by one reader of the key table
// into a field below; what is left over is reported as unrecognized.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace config {

// Default paths below the configuration directory ("<dir>/<name>").
std::string in_config_directory(std::string_view name);
std::string default_host_name();

struct nvenc_options_t {
  int preset = 0;
  int multipass = 0;
  int h264_coder = 0;
  int aq = 0;
  int vbv_increase = 0;
};

struct mode_remapping_entry {
  std::string requested_resolution;
  std::string requested_fps;
  std::string final_resolution;
  std::string final_refresh_rate;
};

struct mode_remapping_t {
  std::vector<mode_remapping_entry> mixed;
  std::vector<mode_remapping_entry> resolution_only;
  std::vector<mode_remapping_entry> refresh_rate_only;
};

struct video_t {
  int qp = 28;
  int hevc_mode = 0;
  int av1_mode = 0;
  int min_threads = 2;
  std::string sw_preset = "superfast";
  std::string sw_tune = "zerolatency";
  std::optional<int> svtav1_preset = 11;
  int nvenc_preset = 1;
  int nvenc_twopass = 1;
  int nvenc_vbv_increase = 0;
  bool nvenc_spatial_aq = false;
  bool nvenc_h264_cavlc = false;
  bool nvenc_realtime_hags = true;
  bool nvenc_opengl_vulkan_on_dxgi = true;
  bool nvenc_latency_over_power = true;
  nvenc_options_t nvenc_options;  // derived from the nvenc_ keys
  std::optional<int> qsv_preset = 4;
  std::optional<int> qsv_coder = 0;
  bool qsv_slow_hevc = false;
  std::optional<int> amd_usage_h264 = 1;
  std::optional<int> amd_usage_hevc = 1;
  std::optional<int> amd_usage_av1 = 2;
  std::optional<int> amd_rc_h264 = 3;
  std::optional<int> amd_rc_hevc = 1;
  std::optional<int> amd_rc_av1 = 1;
  std::optional<int> amd_enforce_hrd = 0;
  std::optional<int> amd_quality_h264 = 0;
  std::optional<int> amd_quality_hevc = 5;
  std::optional<int> amd_quality_av1 = 70;
  std::optional<int> amd_preanalysis = 0;
  std::optional<int> amd_vbaq = 1;
  int amd_coder = 0;
  int vt_allow_software = 0;
  int vt_require_software = 0;
  int vt_realtime = 1;
  int vt_coder = -1;
  bool vaapi_strict_rc_buffer = false;
  int vk_tune = 2;
  int vk_rc_mode = 4;
  std::string capture;
  std::string encoder;
  std::string adapter_name;
  std::string output_name;
  int dd_configuration_option = 0;
  int dd_resolution_option = 1;
  std::string dd_manual_resolution;
  int dd_refresh_rate_option = 1;
  std::string dd_manual_refresh_rate;
  int dd_hdr_option = 1;
  std::chrono::milliseconds dd_config_revert_delay{3000};
  bool dd_config_revert_on_disconnect = false;
  mode_remapping_t dd_mode_remapping;
  std::chrono::milliseconds dd_wa_hdr_toggle_delay{0};
  int max_bitrate = 0;
  double minimum_fps_target = 0.0;
};

struct audio_t {
  std::string audio_sink;
  std::string virtual_sink;
  bool stream_audio = true;
  bool install_steam_audio_drivers = true;
};

struct sonobus_t {
  bool sonobus_enable = false;
  std::string sonobus_path;
  std::string sonobus_output_device;
  std::string sonobus_default_source;
  int sonobus_server_port = 10999;
  std::string sonobus_connection_mode = "public";
  std::string sonobus_public_server = "aoo.sonobus.net:10998";
  bool sonobus_set_default_source = true;
  bool sonobus_portmap = true;
  bool sonobus_virtual_audio = true;
};

struct stream_t {
  std::chrono::milliseconds ping_timeout{10000};
  std::string file_apps = in_config_directory("apps.json");
  int fec_percentage = 20;
  int lan_encryption_mode = 0;
  int wan_encryption_mode = 1;
};

struct nvhttp_t {
  std::string origin_web_ui_allowed = "wan";
  std::string pkey = "credentials/cakey.pem";
  std::string cert = "credentials/cacert.pem";
  std::string vantorel_name = default_host_name();
  std::string file_state = "vantorel_state.json";
  std::string external_ip;
  // The one host from which the web interface downloads cover art.
  std::string cover_art_host = "images.igdb.com";
};

struct input_t {
  std::unordered_map<int, int> keybindings{{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
  std::chrono::milliseconds back_button_timeout{-1};
  std::chrono::milliseconds key_repeat_delay{500};
  double key_repeat_period = 1 / 24.9;  // seconds
  std::string gamepad = "auto";
  bool ds4_back_as_touchpad_click = true;
  bool motion_as_ds4 = true;
  bool touchpad_as_ds4 = true;
  bool ds5_inputtino_randomize_mac = true;
  bool keyboard = true;
  bool mouse = true;
  bool controller = true;
  bool always_send_scancodes = true;
  bool high_resolution_scrolling = true;
  bool native_pen_touch = true;
};

struct vm_t {
  bool vm_enabled = true;
  std::string vm_image_dir = "/var/lib/libvirt/images";
  std::string vm_iso_dir = "/var/lib/libvirt/images/isos";
  std::string vm_default_bridge = "virbr0";
  // Empty or a PCI address (pci_address_valid); anything else is refused
  // while parsing. When both are empty the VM manager's start-up detects a
  // GPU without writing it here: read the ids in effect through
  // vm::configured_gpu(), which other threads may call at any time.
  std::string vm_gpu_pci_id;
  std::string vm_gpu_audio_pci_id;
  int vm_proxy_port_start = 48100;
  int vm_proxy_port_end = 48199;
  int vm_shutdown_cooldown_seconds = 0;
  // The IPv4 address a client that reached the host on an unspecified address
  // gets in a VM launch's RTSP URL; empty: the URL keeps 0.0.0.0.
  std::string vm_host_public_address;
};

// Bits of core_t::flags; toggled by the command-line letters '0', '1', '2', 'p'.
enum flag_e : std::uint64_t {
  pin_from_stdin = 1,
  fresh_state = 2,
  force_video_header_replace = 4,
  upnp = 8,
};

struct prep_cmd_t {
  std::string do_cmd;
  std::string undo_cmd;
  bool elevated = false;
};

// A named command from the command line ("--creds user pass").
struct cmd_t {
  std::string name;  // empty: none
  int argc = 0;      // arguments after the command
  char **argv = nullptr;
};

struct core_t {
  std::string locale = "en";
  int min_log_level = 2;
  std::uint64_t flags = 0;
  std::string credentials_file;
  std::string username;
  std::string password;  // the stored hash
  std::string salt;
  std::string config_file = in_config_directory("vantorel.conf");
  cmd_t cmd;
  std::uint16_t port = 47989;
  std::string address_family = "ipv4";
  std::string log_path = in_config_directory("vantorel.log");
  bool notify_pre_releases = false;
  bool system_tray = true;
  std::vector<prep_cmd_t> prep_cmds;
  std::string auth_method = "both";
  // The PIN a user name and password stand for in pairing; this edition's
  // client uses the same four digits.
  std::string credential_pin = "0000";
  std::string auth_db_path;
  int password_min_length = 8;
  bool enable_https_pair_pre_auth = true;
  int token_lifetime_days = 0;
  bool file_transfer_enable = false;
  std::string file_transfer_dir;
  int file_transfer_max_mb = 100;
  bool file_download_enable = false;
  std::string file_download_dir;

  bool has_flag(flag_e f) const { return (flags & f) != 0; }
};

extern video_t video;
extern audio_t audio;
extern sonobus_t sonobus;
extern stream_t stream;
extern nvhttp_t nvhttp;
extern input_t input;
extern vm_t vm;
extern core_t core;

// Option name to raw value text.
using option_table_t = std::unordered_map<std::string, std::string>;

// Every option given in the file or on the command line, known or not; the
// process entry logs it once logging runs and then empties it.
extern option_table_t modified_config_settings;

// A value the key table cannot use at all (malformed JSON): names the key.
class value_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// --- Start-up -------------------------------------------------------------

// Reads the command line and the configuration file and fills the records.
// 0: go on; 1: "--help" printed the usage; -1: an error was reported.
// The users-database check for `auth_method` is not done here (the users
// database lives above the core): see auth_db::check_users_at_startup.
int parse(int argc, char *argv[]);

// --- Grammar --------------------------------------------------------------

struct parsed_option_t {
  const char *next;  // where reading goes on
  std::optional<std::pair<std::string, std::string>> option;
};

// Reads one "name = value" option starting at `begin`.
parsed_option_t parse_option(const char *begin, const char *end);
// The range without its "#" comments (each up to the next line break).
std::string text_without_comments(const char *begin, const char *end);
// The whole text; the first occurrence of a name wins.
option_table_t parse_config(std::string_view text);
// Toggles core.flags by letters; 0 when every letter was known, else -1.
int parse_flags(const char *letters);

// What the command line asks for: go on, the usage was printed ("--help"), or
// an error was reported (after the usage).
enum class args_e { go_on, help, error };
// The command line without the file: fills core.cmd ("--name" and the words
// after it), core.config_file, core.flags and the "name=value" overrides (the
// last one wins).
args_e read_arguments(int argc, char *argv[], option_table_t &overrides);

// --- Key table ------------------------------------------------------------

// Converts every known option into its field (removing it from `options`),
// reports the rest as unrecognized. Throws filesystem errors and value_error.
void apply_config(option_table_t &options);

// --- Value readers (each removes its option when present) ----------------

// A PCI function address as the kernel names it under /sys/bus/pci/devices:
// four, two and two lower-case hexadecimal digits and a function digit 0-7,
// as in 0000:03:00.0. Such a text is safe to join into a sysfs path.
bool pci_address_valid(std::string_view text);

void take_text(option_table_t &options, const std::string &name, std::string &field);
void take_word(option_table_t &options, const std::string &name, std::string &field,
               const std::vector<std::string_view> &allowed);
void take_path(option_table_t &options, const std::string &name, std::string &field);
void take_int(option_table_t &options, const std::string &name, int &field);
void take_int_in_range(option_table_t &options, const std::string &name, int &field, int lower, int upper);
void take_bool(option_table_t &options, const std::string &name, bool &field);
void take_real(option_table_t &options, const std::string &name, double &field);
void take_real_in_range(option_table_t &options, const std::string &name, double &field, double lower,
                        double upper);
void take_text_list(option_table_t &options, const std::string &name, std::vector<std::string> &field);
void take_int_list(option_table_t &options, const std::string &name, std::vector<int> &field);
void take_mapped(option_table_t &options, const std::string &name, int &field, int (*map)(std::string_view));

// The option's value without surrounding whitespace; nothing when the option
// is absent or its value is empty. The base of every word reader.
std::optional<std::string> take_value(option_table_t &options, const std::string &name);
// Text without leading and trailing spaces, tabs and line breaks.
std::string_view trimmed(std::string_view text);

bool to_bool(std::string_view text);
// Decimal (optional "-"), or "0x" and up to eight hex digits; optionally in
// double quotes. Anything else, or a value beyond 32 bits, gives nothing.
std::optional<int> read_int(std::string_view text);
// The list grammar: "[a, [b, c], d]" gives "a", "[b, c]", "d".
std::vector<std::string> read_list(std::string_view text);

// --- Word tables ----------------------------------------------------------

int svtav1_preset_from_word(std::string_view word);
int nvenc_twopass_from_word(std::string_view word);
std::optional<int> qsv_preset_from_word(std::string_view word);
std::optional<int> qsv_coder_from_word(std::string_view word);
std::optional<int> amd_quality_h264_from_word(std::string_view word);
std::optional<int> amd_quality_hevc_from_word(std::string_view word);
std::optional<int> amd_quality_av1_from_word(std::string_view word);
std::optional<int> amd_rc_h264_from_word(std::string_view word);
std::optional<int> amd_rc_hevc_av1_from_word(std::string_view word);
int amd_coder_from_word(std::string_view word);
int vt_coder_from_word(std::string_view word);
int vt_allow_software_from_word(std::string_view word);
int vt_require_software_from_word(std::string_view word);
int vt_realtime_from_word(std::string_view word);
int dd_configuration_option_from_word(std::string_view word);
int dd_mode_option_from_word(std::string_view word);
int dd_hdr_option_from_word(std::string_view word);

// The word tables behind the mapping functions, also offered as choices.
struct word_value_t {
  std::string_view word;
  int value;
};
using word_table_t = std::span<const word_value_t>;
extern const word_table_t svtav1_preset_words, nvenc_twopass_words, qsv_preset_words, qsv_coder_words;
extern const word_table_t amd_quality_h264_words, amd_quality_hevc_words, amd_quality_av1_words;
extern const word_table_t amd_rc_h264_words, amd_rc_hevc_av1_words, amd_coder_words, vt_coder_words;
extern const word_table_t vt_software_words, vt_realtime_words, dd_configuration_option_words;
extern const word_table_t dd_mode_option_words, dd_hdr_option_words, log_level_words;

// "verbose" 0 ... "fatal" 5, "none" 6, or a single digit 0 to 6.
std::optional<int> log_level_from_word(std::string_view word);

// The allowed `gamepad` words, in the input layer's order.
const std::vector<std::string_view> &gamepad_names();

// --- Derived values and JSON-valued keys -----------------------------------

// Throws value_error naming the key when the text is not the expected JSON.
mode_remapping_t dd_mode_remapping_from_json(const std::string &text);
void prep_cmds_from_json(const std::string &text, std::vector<prep_cmd_t> &commands);

std::filesystem::path default_auth_db_path();
// The desktop's download directory; empty when the home directory is unknown.
std::filesystem::path xdg_download_dir();
// Trims an audio device name; "auto_null", "auto_null.monitor" and "none" are unset.
void check_audio_device(std::string &field, const std::string &key);

// --- The key table ----------------------------------------------------------

// How a key's value is written, for the configuration screen.
enum class key_kind_e { text, path, boolean, number, word, list, json };
std::string_view key_kind_name(key_kind_e kind);

// What one entry of the key table tells about its key. A derived step between
// keys has an empty name.
struct key_info_t {
  std::string name;
  std::string group;
  key_kind_e kind = key_kind_e::text;
  std::string default_text;          // the compiled-in default as a value text
  std::string default_note;          // said instead when the default is found at start-up
  std::vector<std::string> choices;  // word keys: the words the reader knows
  std::optional<double> lower, upper;  // number keys: inclusive bounds
  bool real = false;                   // number keys: fractions allowed
};

struct key_step_t {
  key_info_t info;
  std::function<void(option_table_t &)> read;
};

// Every entry in application order. The defaults are taken from the records
// as they are when the table is built: at start-up, the compiled-in ones.
std::vector<key_step_t> key_table();

// The named entries of a table built now, as a JSON array.
std::string key_table_json();

// Puts every record back to its defaults and recomputes the configuration
// directory from the current environment. Tests only.
void reset_for_test();

} // namespace config
