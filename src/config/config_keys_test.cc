// Every key of the key table: its default, valid values, and values that are
// out of range or malformed. One row per key (a few keys have a row per field).
#include "src/config/config_test_support.h"

#include <functional>
#include <sstream>

namespace {

using config_test::config_fixture_t;

std::string text_of(const std::string &v) {
  return v;
}
// Being an exact match and no template, this overload wins over the integral one for bool, so
// switches read "true" and "false" instead of "1" and "0".
std::string text_of(bool v) {
  return v ? "true" : "false";
}
std::string text_of(double v) {
  // Six significant digits are enough here: expected values pass through the same function or are
  // short decimals, so 1 / 50.0 compares equal to "0.02".
  std::ostringstream s;
  s << v;
  return s.str();
}
// Limited to integral types, so that strings, doubles, durations and optionals go to their own
// overloads. It also serves the 16-bit port without a conversion being spelled out.
template <class T>
std::enable_if_t<std::is_integral_v<T>, std::string> text_of(T v) {
  return std::to_string(v);
}
std::string text_of(std::chrono::milliseconds v) {
  return std::to_string(v.count());
}
std::string text_of(const std::optional<int> &v) {
  // A cleared optional gets a word of its own, which keeps it apart from a stored 0. The qsv rows
  // depend on that difference.
  return v ? std::to_string(*v) : "absent";
}

// One row ties a key to one field that it affects. A key that drives several fields has several
// rows, each with its own expectations.
struct key_row_t {
  std::string key;
  // Called anew for every comparison, so it reads the field as it is after the latest apply.
  std::function<std::string()> field;
  std::string default_text;  // the compiled-in default, before any key is applied
  std::vector<std::pair<std::string, std::string>> valid;  // value given -> field afterwards
  std::vector<std::string> bad;                            // out of range or malformed
  // Needed where a bad value does not restore the compiled-in default, as with a reader that
  // stores false or a derived field that the steps fill in.
  std::optional<std::string> bad_out = {};                 // field after a bad value; default when unset
};

// The expression is evaluated when the lambda is called, not when the row is built. It captures
// nothing, so it must name a global record.
#define FIELD(expr) [] { return text_of(expr); }

using valid_t = std::vector<std::pair<std::string, std::string>>;

std::vector<key_row_t> bool_rows(std::vector<std::pair<std::string, std::function<std::string()>>> keys,
                                 bool default_value) {
  // The caller groups the keys by default, because the values and their results are the same for
  // every switch.
  std::vector<key_row_t> rows;
  for (auto &[key, field] : keys) {
    // Any text that is not a true word is false; blanks before a comment are ignored.
    rows.push_back({key, field, text_of(default_value),
                    valid_t{{"on  ", "true"}, {"yes", "true"}, {"10", "true"}, {"off", "false"}, {"0", "false"}},
                    {"True", "enabled x"}, "false"});
  }
  return rows;
}

std::vector<key_row_t> video_rows() {
  using config::video;
  // Several keys appear twice, once for their own field and once for a derived one.
  // nvenc_options.preset starts at 0 because nothing has been derived yet; after a refused 9 the
  // preset is still 1, so the derived value is 1 + 11 = 12. The amd rows do the same per codec:
  // "cbr" is 1 for H.264 but 3 for HEVC and AV1.
  return {
    {"qp", FIELD(video.qp), "28", valid_t{{"30", "30"}, {"0x10", "16"}, {"\"42\"", "42"}}, {"12a", "8 0", "", "+5"}},
    {"hevc_mode", FIELD(video.hevc_mode), "0", valid_t{{"3", "3"}, {"1  ", "1"}}, {"4", "-1", "1x"}},
    {"av1_mode", FIELD(video.av1_mode), "0", valid_t{{"2", "2"}}, {"4", "-1", "x"}},
    {"min_threads", FIELD(video.min_threads), "2", valid_t{{"4", "4"}}, {"four", "99999999999"}},
    {"sw_preset", FIELD(video.sw_preset), "superfast", valid_t{{"slow", "slow"}, {"turbo", "turbo"}}, {}},
    {"sw_preset", FIELD(video.svtav1_preset), "11", valid_t{{"slow", "4"}, {"veryslow", "1"}, {"ultrafast", "12"}},
     {"turbo"}},
    {"sw_tune", FIELD(video.sw_tune), "zerolatency", valid_t{{"film", "film"}}, {}},
    {"nvenc_preset", FIELD(video.nvenc_preset), "1", valid_t{{"7", "7"}}, {"9", "0", "x"}},
    {"nvenc_preset", FIELD(video.nvenc_options.preset), "0", valid_t{{"7", "18"}, {"1", "12"}}, {"9"}, "12"},
    {"nvenc_vbv_increase", FIELD(video.nvenc_vbv_increase), "0", valid_t{{"400", "400"}}, {"401", "-1", "1.5"}},
    {"nvenc_vbv_increase", FIELD(video.nvenc_options.vbv_increase), "0", valid_t{{"100", "100"}}, {"401"}},
    {"nvenc_twopass", FIELD(video.nvenc_twopass), "1", valid_t{{"disabled", "0"}, {"full_res", "2"}}, {"half"}},
    {"nvenc_twopass", FIELD(video.nvenc_options.multipass), "0", valid_t{{"full_res", "2"}, {"disabled", "0"}},
     {"half"}, "1"},
    {"nvenc_h264_cavlc", FIELD(video.nvenc_options.h264_coder), "0", valid_t{{"on", "2"}, {"off", "1"}}, {}},
    {"nvenc_spatial_aq", FIELD(video.nvenc_options.aq), "0", valid_t{{"on", "1"}}, {}},
    {"qsv_preset", FIELD(video.qsv_preset), "4", valid_t{{"veryslow", "1"}, {"veryfast", "7"}}, {"turbo"}, "absent"},
    {"qsv_coder", FIELD(video.qsv_coder), "0", valid_t{{"vlc", "1"}, {"cabac", "0"}}, {"x"}, "absent"},
    {"amd_quality", FIELD(video.amd_quality_h264), "0", valid_t{{"speed", "1"}, {"quality", "2"}}, {"turbo"}},
    {"amd_quality", FIELD(video.amd_quality_hevc), "5", valid_t{{"speed", "10"}, {"quality", "0"}}, {"turbo"}},
    {"amd_quality", FIELD(video.amd_quality_av1), "70", valid_t{{"speed", "100"}, {"quality", "30"}}, {"turbo"}},
    {"amd_rc", FIELD(video.amd_rc_h264), "3", valid_t{{"cqp", "0"}, {"cbr", "1"}, {"vbr_peak", "2"}}, {"x"}},
    {"amd_rc", FIELD(video.amd_rc_hevc), "1", valid_t{{"cbr", "3"}, {"vbr_latency", "1"}}, {"x"}},
    {"amd_rc", FIELD(video.amd_rc_av1), "1", valid_t{{"cbr", "3"}, {"vbr_peak", "2"}}, {"x"}},
    {"amd_usage", FIELD(video.amd_usage_h264), "1", valid_t{{"lowlatency", "2"}, {"lowlatency_high_quality", "5"}},
     {"x"}},
    {"amd_usage", FIELD(video.amd_usage_hevc), "1", valid_t{{"webcam", "3"}, {"transcoding", "0"}}, {"x"}},
    {"amd_usage", FIELD(video.amd_usage_av1), "2", valid_t{{"lowlatency", "1"}, {"ultralowlatency", "2"}}, {"x"}},
    {"amd_coder", FIELD(video.amd_coder), "0", valid_t{{"cabac", "1"}, {"vlc", "2"}}, {"x"}},
    {"amd_preanalysis", FIELD(video.amd_preanalysis), "0", valid_t{{"on", "1"}}, {"maybe"}},
    {"amd_vbaq", FIELD(video.amd_vbaq), "1", valid_t{{"off", "0"}}, {"maybe"}, "0"},
    {"amd_enforce_hrd", FIELD(video.amd_enforce_hrd), "0", valid_t{{"1", "1"}}, {"maybe"}},
    {"vt_coder", FIELD(video.vt_coder), "-1", valid_t{{"auto", "0"}, {"ac", "1"}, {"cavlc", "2"}}, {"x"}},
    {"vt_software", FIELD(video.vt_allow_software), "0", valid_t{{"allowed", "1"}, {"forced", "1"}}, {"x"}},
    {"vt_software", FIELD(video.vt_require_software), "0", valid_t{{"forced", "1"}, {"allowed", "0"}}, {"x"}},
    {"vt_realtime", FIELD(video.vt_realtime), "1", valid_t{{"off", "0"}, {"0", "0"}, {"disabled", "0"}}, {"x"}},
    {"vk_tune", FIELD(video.vk_tune), "2", valid_t{{"3", "3"}}, {"x"}},
    {"vk_rc_mode", FIELD(video.vk_rc_mode), "4", valid_t{{"1", "1"}}, {"x"}},
    {"capture", FIELD(video.capture), "", valid_t{{"kms", "kms"}, {"x11  ", "x11  "}}, {}},
    {"encoder", FIELD(video.encoder), "", valid_t{{"vaapi", "vaapi"}}, {}},
    {"adapter_name", FIELD(video.adapter_name), "", valid_t{{"/dev/dri/renderD128", "/dev/dri/renderD128"}}, {}},
    {"output_name", FIELD(video.output_name), "", valid_t{{"HDMI-1", "HDMI-1"}}, {}},
    {"dd_configuration_option", FIELD(video.dd_configuration_option), "0",
     valid_t{{"verify_only", "1"}, {"ensure_only_display", "4"}}, {"x"}},
    {"dd_resolution_option", FIELD(video.dd_resolution_option), "1", valid_t{{"manual", "2"}, {"disabled", "0"}},
     {"x"}, "0"},
    {"dd_manual_resolution", FIELD(video.dd_manual_resolution), "", valid_t{{"1920x1080", "1920x1080"}}, {}},
    {"dd_refresh_rate_option", FIELD(video.dd_refresh_rate_option), "1", valid_t{{"manual", "2"}, {"auto", "1"}},
     {"x"}, "0"},
    {"dd_manual_refresh_rate", FIELD(video.dd_manual_refresh_rate), "", valid_t{{"59.95", "59.95"}}, {}},
    {"dd_hdr_option", FIELD(video.dd_hdr_option), "1", valid_t{{"auto", "1"}, {"disabled", "0"}}, {"on"}, "0"},
    {"dd_config_revert_delay", FIELD(video.dd_config_revert_delay), "3000", valid_t{{"0", "0"}, {"500", "500"}},
     {"-5", "x"}},
    {"dd_wa_hdr_toggle_delay", FIELD(video.dd_wa_hdr_toggle_delay), "0", valid_t{{"3000", "3000"}},
     {"5000", "-1", "x"}},
    {"max_bitrate", FIELD(video.max_bitrate), "0", valid_t{{"20000", "20000"}}, {"20k"}},
    {"minimum_fps_target", FIELD(video.minimum_fps_target), "0", valid_t{{"59.94", "59.94"}, {"1000", "1000"}},
     {"1001", "-1", "5fps", "nan"}},
  };
}

std::vector<key_row_t> server_rows() {
  using config::core;
  using config::nvhttp;
  // Defaults are compared before the steps run, so auth_db_path, credentials_file and
  // file_transfer_dir are still empty here although applying the options fills them. "$CONFIG" and
  // "$HOST" are placeholders resolved by expand. The "ft" row covers the relative case of
  // prepare_file_transfer_dir.
  return {
    {"pkey", FIELD(nvhttp.pkey), "credentials/cakey.pem", valid_t{{"k/key.pem", "$CONFIG/k/key.pem"}}, {}},
    {"cert", FIELD(nvhttp.cert), "credentials/cacert.pem", valid_t{{"c/cert.pem", "$CONFIG/c/cert.pem"}}, {}},
    {"vantorel_name", FIELD(nvhttp.vantorel_name), "$HOST", valid_t{{"Living room", "Living room"}}, {}},
    {"log_path", FIELD(core.log_path), "$CONFIG/vantorel.log", valid_t{{"logs/v.log", "$CONFIG/logs/v.log"}}, {}},
    {"file_state", FIELD(nvhttp.file_state), "vantorel_state.json", valid_t{{"s.json", "$CONFIG/s.json"}}, {}},
    {"auth_method", FIELD(core.auth_method), "both", valid_t{{"pin", "pin"}, {"password  ", "password"}},
     {"PIN", "x"}},
    {"credential_pin", FIELD(core.credential_pin), "0000", valid_t{{"4821", "4821"}, {" 0042 ", "0042"}},
     {"123", "12345", "12a4", "-123"}},
    {"auth_db_path", FIELD(core.auth_db_path), "", valid_t{{"db/u.db", "$CONFIG/db/u.db"}}, {}},
    {"password_min_length", FIELD(core.password_min_length), "8", valid_t{{"1", "1"}, {"4096", "4096"}},
     {"0", "4097", "x"}},
    {"token_lifetime_days", FIELD(core.token_lifetime_days), "0", valid_t{{"3650", "3650"}}, {"3651", "-1"}},
    {"file_download_dir", FIELD(core.file_download_dir), "", valid_t{{"/srv/dl", "/srv/dl"}}, {}},
    {"file_transfer_dir", FIELD(core.file_transfer_dir), "", valid_t{{"ft", "$CONFIG/ft"}}, {}},
    {"file_transfer_max_mb", FIELD(core.file_transfer_max_mb), "100", valid_t{{"0", "0"}, {"10240", "10240"}},
     {"10241", "-1"}},
    {"credentials_file", FIELD(core.credentials_file), "", valid_t{{"c.json", "$CONFIG/c.json"}}, {}},
    {"external_ip", FIELD(nvhttp.external_ip), "", valid_t{{"203.0.113.5", "203.0.113.5"}}, {}},
  };
}

std::vector<key_row_t> audio_rows() {
  using config::audio;
  using config::sonobus;
  // The device rows list names that are cleared, not kept. As the default is empty too, bad_out
  // can stay unset. The server port is tried at both ends of its range, 1 and 65535, and one step
  // beyond each.
  return {
    {"audio_sink", FIELD(audio.audio_sink), "", valid_t{{"sink-a", "sink-a"}}, {}},
    {"virtual_sink", FIELD(audio.virtual_sink), "", valid_t{{"sink-v", "sink-v"}}, {}},
    {"sonobus_path", FIELD(sonobus.sonobus_path), "", valid_t{{"bin/sonobus", "$CONFIG/bin/sonobus"}}, {}},
    {"sonobus_output_device", FIELD(sonobus.sonobus_output_device), "",
     valid_t{{"alsa_output.x  ", "alsa_output.x"}, {"Out", "Out"}}, {"None", "auto_null", "AUTO_NULL.monitor", "  "}},
    {"sonobus_default_source", FIELD(sonobus.sonobus_default_source), "", valid_t{{"mic", "mic"}}, {"none"}},
    {"sonobus_server_port", FIELD(sonobus.sonobus_server_port), "10999", valid_t{{"1", "1"}, {"65535", "65535"}},
     {"0", "65536", "x"}},
    {"sonobus_connection_mode", FIELD(sonobus.sonobus_connection_mode), "public", valid_t{{"private", "private"}},
     {}},
    {"sonobus_public_server", FIELD(sonobus.sonobus_public_server), "aoo.sonobus.net:10998",
     valid_t{{"example.net:1", "example.net:1"}}, {}},
  };
}

std::vector<key_row_t> stream_rows() {
  using config::nvhttp;
  using config::stream;
  // For ping_timeout, -1 is also the reader's start value, so giving it has the same effect as a
  // malformed number. "LAN" is refused, which shows that words are compared with case.
  return {
    {"origin_web_ui_allowed", FIELD(nvhttp.origin_web_ui_allowed), "wan", valid_t{{"pc", "pc"}, {"lan", "lan"}},
     {"LAN", "x"}},
    {"ping_timeout", FIELD(stream.ping_timeout), "10000", valid_t{{"0", "0"}, {"500", "500"}}, {"-1", "-5", "x"}},
    {"lan_encryption_mode", FIELD(stream.lan_encryption_mode), "0", valid_t{{"2", "2"}}, {"3", "-1"}},
    {"wan_encryption_mode", FIELD(stream.wan_encryption_mode), "1", valid_t{{"0", "0"}, {"2", "2"}}, {"3", "x"}},
    {"file_apps", FIELD(stream.file_apps), "$CONFIG/apps.json", valid_t{{"a/apps.json", "$CONFIG/a/apps.json"}}, {}},
    {"fec_percentage", FIELD(stream.fec_percentage), "20", valid_t{{"1", "1"}, {"255", "255"}}, {"0", "256"}},
  };
}

std::vector<key_row_t> input_rows() {
  using config::input;
  // key_repeat_frequency is given as a frequency but checked as a period, so 50 must read 0.02.
  // Zero, a negative number and infinity must keep 1 / 24.9. Unlike the other two delays,
  // back_button_timeout accepts -5.
  return {
    {"back_button_timeout", FIELD(input.back_button_timeout), "-1", valid_t{{"-5", "-5"}, {"200", "200"}}, {"x"}},
    {"key_repeat_frequency", FIELD(input.key_repeat_period), text_of(1 / 24.9), valid_t{{"50", "0.02"}},
     {"0", "-3", "x", "inf"}},
    {"key_repeat_delay", FIELD(input.key_repeat_delay), "500", valid_t{{"0", "0"}, {"100", "100"}}, {"-5", "x"}},
    {"gamepad", FIELD(input.gamepad), "auto", valid_t{{"ds5", "ds5"}, {"xone", "xone"}, {"switch", "switch"}},
     {"ds4", "DS5"}},
  };
}

std::vector<key_row_t> vm_rows() {
  using config::vm;
  // "~x" must stay a plain name below the config directory. The bad PCI addresses each break one
  // part of the form, such as function 8, an upper case digit or a one-digit bus. The start port
  // 48150 stays below the default end of 48199, or the pair check would reset it. The cooldown's
  // default of 0 lies outside 60 to 3600, since the range applies to given values only.
  return {
    {"vm_image_dir", FIELD(vm.vm_image_dir), "/var/lib/libvirt/images",
     valid_t{{"~/vms", "$HOME/vms"}, {"vms", "$CONFIG/vms"}, {"~", "$HOME"}, {"~x", "$CONFIG/~x"}}, {}},
    {"vm_iso_dir", FIELD(vm.vm_iso_dir), "/var/lib/libvirt/images/isos", valid_t{{"~/isos", "$HOME/isos"}}, {}},
    {"vm_default_bridge", FIELD(vm.vm_default_bridge), "virbr0", valid_t{{"br1", "br1"}}, {}},
    {"vm_gpu_pci_id", FIELD(vm.vm_gpu_pci_id), "",
     valid_t{{"0000:01:00.0", "0000:01:00.0"}, {"0000:0a:1f.7  ", "0000:0a:1f.7"}},
     {"../../x", "0000:01:00.8", "0000:0A:00.0", "0000:1:00.0", "0000:01:00.0/..", "x"}},
    {"vm_gpu_audio_pci_id", FIELD(vm.vm_gpu_audio_pci_id), "", valid_t{{"0000:01:00.1", "0000:01:00.1"}},
     {"../../x", "0000:01:00.1 x"}},
    {"vm_proxy_port_start", FIELD(vm.vm_proxy_port_start), "48100", valid_t{{"48150", "48150"}},
     {"48099", "65536", "x"}},
    {"vm_proxy_port_end", FIELD(vm.vm_proxy_port_end), "48199", valid_t{{"50000", "50000"}, {"65535", "65535"}},
     {"48100", "65536"}},
    {"vm_shutdown_cooldown_seconds", FIELD(vm.vm_shutdown_cooldown_seconds), "0",
     valid_t{{"60", "60"}, {"3600", "3600"}}, {"30", "3601", "x"}},
    {"vm_host_public_address", FIELD(vm.vm_host_public_address), "", valid_t{{"192.0.2.7", "192.0.2.7"}}, {}},
  };
}

std::vector<key_row_t> process_rows() {
  using config::core;
  // In flags a digit flips the bit of that number, so "12" is 2 + 4 = 6, "0p" is 1 + 8 = 9 and
  // "00" cancels itself out to 0. The "off" of upnp stands among the bad values because it too
  // leaves the flags at their default. Log levels are accepted as words or as a number: "4" is
  // taken, "9" and "12" are not.
  return {
    {"port", FIELD(core.port), "47989", valid_t{{"1019", "1019"}, {"65514", "65514"}, {"48000  ", "48000"}},
     {"1018", "65515", "48k", "8 0", ""}},
    {"address_family", FIELD(core.address_family), "ipv4", valid_t{{"both", "both"}}, {"ipv6", "Both"}},
    {"upnp", FIELD(core.flags), "0", valid_t{{"on", "8"}}, {"off", "x"}},
    {"locale", FIELD(core.locale), "en", valid_t{{"zh_TW", "zh_TW"}, {"bg", "bg"}, {"pt_BR", "pt_BR"}},
     {"EN", "xx", "en_CA"}},
    {"min_log_level", FIELD(core.min_log_level), "2",
     valid_t{{"verbose", "0"}, {"warning", "3"}, {"none", "6"}, {"4", "4"}, {"0", "0"}}, {"9", "loud", "12", "-1"}},
    {"flags", FIELD(core.flags), "0", valid_t{{"0p", "9"}, {"12", "6"}, {"2  ", "4"}}, {"00", "x"}},
  };
}

std::vector<key_row_t> all_rows() {
  using config::audio;
  using config::core;
  using config::input;
  using config::sonobus;
  using config::video;
  using config::vm;
  std::vector<key_row_t> rows;
  auto add = [&rows](std::vector<key_row_t> part) {
    for (auto &row : part) {
      // The part was passed by value, so its rows can be moved out instead of being copied with
      // their lists.
      rows.push_back(std::move(row));
    }
  };
  add(video_rows());
  // These switches default to false and the next group to true. A key in the wrong group fails on
  // its default.
  add(bool_rows({{"nvenc_spatial_aq", FIELD(video.nvenc_spatial_aq)},
                 {"nvenc_h264_cavlc", FIELD(video.nvenc_h264_cavlc)},
                 {"qsv_slow_hevc", FIELD(video.qsv_slow_hevc)},
                 {"vaapi_strict_rc_buffer", FIELD(video.vaapi_strict_rc_buffer)},
                 {"dd_config_revert_on_disconnect", FIELD(video.dd_config_revert_on_disconnect)},
                 {"file_transfer_enable", FIELD(core.file_transfer_enable)},
                 {"file_download_enable", FIELD(core.file_download_enable)},
                 {"sonobus_enable", FIELD(sonobus.sonobus_enable)},
                 {"notify_pre_releases", FIELD(core.notify_pre_releases)}},
                false));
  // Here the bad values expect the opposite of the default, so an unread key would be noticed as
  // well.
  add(bool_rows({{"nvenc_realtime_hags", FIELD(video.nvenc_realtime_hags)},
                 {"nvenc_opengl_vulkan_on_dxgi", FIELD(video.nvenc_opengl_vulkan_on_dxgi)},
                 {"nvenc_latency_over_power", FIELD(video.nvenc_latency_over_power)},
                 {"enable_https_pair_pre_auth", FIELD(core.enable_https_pair_pre_auth)},
                 {"stream_audio", FIELD(audio.stream_audio)},
                 {"install_steam_audio_drivers", FIELD(audio.install_steam_audio_drivers)},
                 {"sonobus_set_default_source", FIELD(sonobus.sonobus_set_default_source)},
                 {"sonobus_portmap", FIELD(sonobus.sonobus_portmap)},
                 {"sonobus_virtual_audio", FIELD(sonobus.sonobus_virtual_audio)},
                 {"ds4_back_as_touchpad_click", FIELD(input.ds4_back_as_touchpad_click)},
                 {"motion_as_ds4", FIELD(input.motion_as_ds4)},
                 {"touchpad_as_ds4", FIELD(input.touchpad_as_ds4)},
                 {"ds5_inputtino_randomize_mac", FIELD(input.ds5_inputtino_randomize_mac)},
                 {"mouse", FIELD(input.mouse)},
                 {"keyboard", FIELD(input.keyboard)},
                 {"controller", FIELD(input.controller)},
                 {"always_send_scancodes", FIELD(input.always_send_scancodes)},
                 {"high_resolution_scrolling", FIELD(input.high_resolution_scrolling)},
                 {"native_pen_touch", FIELD(input.native_pen_touch)},
                 {"system_tray", FIELD(core.system_tray)},
                 {"vm_enabled", FIELD(vm.vm_enabled)}},
                true));
  add(server_rows());
  add(audio_rows());
  add(stream_rows());
  add(input_rows());
  add(vm_rows());
  add(process_rows());
  return rows;
}

// Each row becomes one parameter, and both tests below run for it.
class ConfigKeyTest : public config_fixture_t, public ::testing::WithParamInterface<key_row_t> {
protected:
  std::string field_after(const std::string &value) {
    // Every value must start from the defaults. Without the reset, nvenc_preset would still hold 7
    // from the valid value when the bad 9 is tried, and the comparison with 1 would fail.
    config::reset_for_test();
    apply({{GetParam().key, value}});
    return GetParam().field();
  }
};

TEST_P(ConfigKeyTest, DefaultValidAndBadValues) {
  const auto &row = GetParam();
  // This has to come before the first apply, since the derived steps alone already change fields
  // such as credentials_file.
  EXPECT_EQ(row.field(), expand(row.default_text)) << "default";
  for (const auto &[value, expected] : row.valid) {
    EXPECT_EQ(field_after(value), expand(expected)) << "value '" << value << "'";
  }
  // Without a bad_out the field is expected to return to its default. That fits readers which
  // ignore bad input, because field_after resets before each value.
  const std::string bad_expected = expand(row.bad_out.value_or(row.default_text));
  for (const auto &value : row.bad) {
    EXPECT_EQ(field_after(value), bad_expected) << "value '" << value << "'";
  }
}

// The value does not matter, as the readers take an option even when they refuse its text. A key
// missing from the table would stay in the leftover options and be printed as unrecognized.
TEST_P(ConfigKeyTest, KeyIsKnownAndRecorded) {
  // The report goes to standard output and not to the log, so it is captured there. For the
  // min_log_level row "x" is refused, which keeps the level low enough for the report to print.
  testing::internal::CaptureStdout();
  const auto leftover = apply({{GetParam().key, "x"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(leftover.empty());
  // The recorded text is the one given, even for keys whose reader rejects "x". A missing entry
  // makes at throw, which fails the test.
  EXPECT_EQ(config::modified_config_settings.at(GetParam().key), "x");
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigKeyTest, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<key_row_t> &info) {
                           // Test names must be unique, and keys such as sw_preset have more than
                           // one row, so the index is added. Keys made of letters, digits and
                           // underscores suit the characters that GoogleTest allows in names.
                           return info.param.key + "_" + std::to_string(info.index);
                         });

} // namespace
