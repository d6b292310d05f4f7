// Word tables of the encoder and display-device keys. Words are compared
// exactly (case-sensitive).
#include "src/config/config.h"

#include "src/core/logging.h"


namespace config {

namespace {

// Linear scan that stops at the first row matching the word. A word with no row, the empty one
// included, gives nullopt, so the functions below each decide what an unknown word means.
std::optional<int> lookup(std::string_view word, word_table_t table) {
  for (const auto &row : table) {
    if (row.word == word) {
      return row.value;
    }
  }
  return std::nullopt;
}

} // namespace

// The numbers have gaps, for example "slower" is 2 but "slow" is 4, so a value must be written out
// per row and can't be derived from its position.
constexpr word_value_t svtav1_preset_words_rows[] = {{"veryslow", 1}, {"slower", 2}, {"slow", 4}, {"medium", 5}, {"fast", 7}, {"faster", 9}, {"veryfast", 10}, {"superfast", 11}, {"ultrafast", 12}};
const word_table_t svtav1_preset_words{svtav1_preset_words_rows};
constexpr word_value_t nvenc_twopass_words_rows[] = {{"disabled", 0}, {"quarter_res", 1}, {"full_res", 2}};
const word_table_t nvenc_twopass_words{nvenc_twopass_words_rows};
constexpr word_value_t qsv_preset_words_rows[] = {{"veryslow", 1}, {"slower", 2}, {"slow", 3}, {"medium", 4}, {"fast", 5}, {"faster", 6}, {"veryfast", 7}};
const word_table_t qsv_preset_words{qsv_preset_words_rows};
// "auto" shares 0 with "cabac" and "ac" here, so a caller can't tell them apart. The two other
// coder tables keep 0 for "auto" alone and start "cabac" at 1.
constexpr word_value_t qsv_coder_words_rows[] = {{"auto", 0}, {"cabac", 0}, {"ac", 0}, {"cavlc", 1}, {"vlc", 1}};
const word_table_t qsv_coder_words{qsv_coder_words_rows};
// The quality words are the same for the three codecs but their numbers are not: "speed" is 1
// here, 10 for HEVC and 100 for AV1, and 0 means "balanced" here but "quality" for HEVC. A value
// looked up in one table must not be used for another codec.
constexpr word_value_t amd_quality_h264_words_rows[] = {{"speed", 1}, {"balanced", 0}, {"quality", 2}};
const word_table_t amd_quality_h264_words{amd_quality_h264_words_rows};
constexpr word_value_t amd_quality_hevc_words_rows[] = {{"speed", 10}, {"balanced", 5}, {"quality", 0}};
const word_table_t amd_quality_hevc_words{amd_quality_hevc_words_rows};
constexpr word_value_t amd_quality_av1_words_rows[] = {{"speed", 100}, {"balanced", 70}, {"quality", 30}};
const word_table_t amd_quality_av1_words{amd_quality_av1_words_rows};
constexpr word_value_t amd_rc_h264_words_rows[] = {{"cqp", 0}, {"cbr", 1}, {"vbr_peak", 2}, {"vbr_latency", 3}};
const word_table_t amd_rc_h264_words{amd_rc_h264_words_rows};
// Differs from the H.264 table in two rows: "cbr" is 3 here and 1 there, "vbr_latency" is 1 here
// and 3 there.
constexpr word_value_t amd_rc_hevc_av1_words_rows[] = {{"cqp", 0}, {"cbr", 3}, {"vbr_peak", 2}, {"vbr_latency", 1}};
const word_table_t amd_rc_hevc_av1_words{amd_rc_hevc_av1_words_rows};
constexpr word_value_t amd_coder_words_rows[] = {{"auto", 0}, {"cabac", 1}, {"ac", 1}, {"cavlc", 2}, {"vlc", 2}};
const word_table_t amd_coder_words{amd_coder_words_rows};
constexpr word_value_t vt_coder_words_rows[] = {{"auto", 0}, {"cabac", 1}, {"ac", 1}, {"cavlc", 2}, {"vlc", 2}};
const word_table_t vt_coder_words{vt_coder_words_rows};
// 1: software encoding allowed, 2: required; any other word is neither.
constexpr word_value_t vt_software_words_rows[] = {{"disabled", 0}, {"allowed", 1}, {"forced", 2}};
const word_table_t vt_software_words{vt_software_words_rows};
// Any word not listed as off keeps real-time encoding on.
constexpr word_value_t vt_realtime_words_rows[] = {{"enabled", 1}, {"disabled", 0}, {"off", 0}, {"0", 0}};
const word_table_t vt_realtime_words{vt_realtime_words_rows};
constexpr word_value_t dd_configuration_option_words_rows[] = {{"disabled", 0}, {"verify_only", 1}, {"ensure_active", 2}, {"ensure_primary", 3}, {"ensure_only_display", 4}};
const word_table_t dd_configuration_option_words{dd_configuration_option_words_rows};
constexpr word_value_t dd_mode_option_words_rows[] = {{"disabled", 0}, {"auto", 1}, {"manual", 2}};
const word_table_t dd_mode_option_words{dd_mode_option_words_rows};
constexpr word_value_t dd_hdr_option_words_rows[] = {{"disabled", 0}, {"auto", 1}};
const word_table_t dd_hdr_option_words{dd_hdr_option_words_rows};
// These values match the digits that log_level_from_word also accepts, so a new level needs its
// upper bound of '6' raised too.
constexpr word_value_t log_level_words_rows[] = {{"verbose", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"error", 4}, {"fatal", 5}, {"none", 6}};
const word_table_t log_level_words{log_level_words_rows};

// An unknown word silently becomes 11, the same value as "superfast".
int svtav1_preset_from_word(std::string_view word) {
  return lookup(word, svtav1_preset_words)
    .value_or(11);
}

int nvenc_twopass_from_word(std::string_view word) {
  if (auto value = lookup(word, nvenc_twopass_words)) {
    return *value;
  }
  // Unlike the other lookups here, this one logs the unknown word before falling back to 1, the
  // value of "quarter_res".
  BOOST_LOG(logging::warning) << "config: unknown nvenc_twopass value: " << word;
  return 1;
}

// Passes nullopt on, as do the other optional lookups below, so the caller can tell an unknown
// word from a valid result. That matters where 0 is a real value, such as "cqp".
std::optional<int> qsv_preset_from_word(std::string_view word) {
  return lookup(word, qsv_preset_words);
}

std::optional<int> qsv_coder_from_word(std::string_view word) {
  return lookup(word, qsv_coder_words);
}

std::optional<int> amd_quality_h264_from_word(std::string_view word) {
  return lookup(word, amd_quality_h264_words);
}

std::optional<int> amd_quality_hevc_from_word(std::string_view word) {
  return lookup(word, amd_quality_hevc_words);
}

std::optional<int> amd_quality_av1_from_word(std::string_view word) {
  return lookup(word, amd_quality_av1_words);
}

std::optional<int> amd_rc_h264_from_word(std::string_view word) {
  return lookup(word, amd_rc_h264_words);
}

std::optional<int> amd_rc_hevc_av1_from_word(std::string_view word) {
  return lookup(word, amd_rc_hevc_av1_words);
}

// An unknown word is treated as "auto", which is also 0.
int amd_coder_from_word(std::string_view word) {
  return lookup(word, amd_coder_words).value_or(0);
}

// Unlike amd_coder_from_word, an unknown word gives -1 and stays distinct from "auto", which is 0.
int vt_coder_from_word(std::string_view word) {
  return lookup(word, vt_coder_words).value_or(-1);
}

// "forced" has to count as allowed as well, hence the comparison with >= 1: its 2 gives 1 both
// here and in vt_require_software_from_word, while "allowed" gives 1 here and 0 there.
int vt_allow_software_from_word(std::string_view word) {
  return lookup(word, vt_software_words).value_or(0) >= 1 ? 1 : 0;
}

int vt_require_software_from_word(std::string_view word) {
  return lookup(word, vt_software_words).value_or(0) == 2 ? 1 : 0;
}

int vt_realtime_from_word(std::string_view word) {
  return lookup(word, vt_realtime_words).value_or(1);
}

// An unknown word counts as "disabled" for this and the two other display-device options, since 0
// is both that row's value and the fallback.
int dd_configuration_option_from_word(std::string_view word) {
  return lookup(word, dd_configuration_option_words)
    .value_or(0);
}

// This table has no "manual" row, so that word gives 0 here although dd_mode_option_from_word maps
// it to 2.
int dd_hdr_option_from_word(std::string_view word) {
  return lookup(word, dd_hdr_option_words).value_or(0);
}

int dd_mode_option_from_word(std::string_view word) {
  return lookup(word, dd_mode_option_words).value_or(0);
}

std::optional<int> log_level_from_word(std::string_view word) {
  if (auto level = lookup(word, log_level_words)) {
    return level;
  }
  // A level may also be given as one digit: "3" gives 3, like "warning". The size test comes first
  // so that word[0] is never read from an empty word, and it also turns away "10" or "-1".
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '6') {
    return word[0] - '0';
  }
  return std::nullopt;
}

// Returns a reference to a list built on the first call and kept until the program ends, so
// callers may hold on to it.
const std::vector<std::string_view> &gamepad_names() {
  // The input layer's gamepad types, in its order; the first is the default.
  static const std::vector<std::string_view> names{"auto", "xone", "ds5", "switch"};
  return names;
}

} // namespace config
