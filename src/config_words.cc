// Word tables of the encoder and display-device keys. Words are compared
// exactly (case-sensitive).
#include "config.h"

#include "logging.h"

#include <initializer_list>

namespace config {

namespace {

struct word_value_t {
  std::string_view word;
  int value;
};

// Scans the rows in order and returns the first match. A word outside the table, the empty one
// included, gives nullopt, so each caller picks its own fallback or passes the nullopt on.
std::optional<int> lookup(std::string_view word, std::initializer_list<word_value_t> table) {
  for (const auto &row : table) {
    if (row.word == word) {
      return row.value;
    }
  }
  return std::nullopt;
}

} // namespace

// An unknown word gives 11, the same as "superfast". The values have gaps: "slow" is 4 and
// "medium" 5, but "fast" is 7.
int svtav1_preset_from_word(std::string_view word) {
  return lookup(word, {{"veryslow", 1}, {"slower", 2}, {"slow", 4}, {"medium", 5}, {"fast", 7},
                       {"faster", 9}, {"veryfast", 10}, {"superfast", 11}, {"ultrafast", 12}})
    .value_or(11);
}

int nvenc_twopass_from_word(std::string_view word) {
  // The condition tests the optional, not the number, so "disabled" returns its 0 here without
  // reaching the warning.
  if (auto value = lookup(word, {{"disabled", 0}, {"quarter_res", 1}, {"full_res", 2}})) {
    return *value;
  }
  BOOST_LOG(logging::warning) << "config: unknown nvenc_twopass value: " << word;
  // The fallback equals "quarter_res", so a misspelt "disabled" turns the setting on.
  return 1;
}

// "superfast" and "ultrafast" are missing from this table and give nullopt, although
// svtav1_preset_from_word() accepts them.
std::optional<int> qsv_preset_from_word(std::string_view word) {
  return lookup(word, {{"veryslow", 1}, {"slower", 2}, {"slow", 3}, {"medium", 4}, {"fast", 5},
                       {"faster", 6}, {"veryfast", 7}});
}

std::optional<int> qsv_coder_from_word(std::string_view word) {
  return lookup(word, {{"auto", 0}, {"cabac", 0}, {"ac", 0}, {"cavlc", 1}, {"vlc", 1}});
}

std::optional<int> amd_quality_h264_from_word(std::string_view word) {
  return lookup(word, {{"speed", 1}, {"balanced", 0}, {"quality", 2}});
}

// The scale depends on the codec: "balanced" is 5 here, 0 for H.264 and 70 for AV1. A value from
// one of these functions must not be used for another codec.
std::optional<int> amd_quality_hevc_from_word(std::string_view word) {
  return lookup(word, {{"speed", 10}, {"balanced", 5}, {"quality", 0}});
}

std::optional<int> amd_quality_av1_from_word(std::string_view word) {
  return lookup(word, {{"speed", 100}, {"balanced", 70}, {"quality", 30}});
}

std::optional<int> amd_rc_h264_from_word(std::string_view word) {
  return lookup(word, {{"cqp", 0}, {"cbr", 1}, {"vbr_peak", 2}, {"vbr_latency", 3}});
}

// "cbr" and "vbr_latency" trade numbers compared with the H.264 table: "cbr" is 3 here and 1
// there.
std::optional<int> amd_rc_hevc_av1_from_word(std::string_view word) {
  return lookup(word, {{"cqp", 0}, {"cbr", 3}, {"vbr_peak", 2}, {"vbr_latency", 1}});
}

int amd_coder_from_word(std::string_view word) {
  return lookup(word, {{"auto", 0}, {"cabac", 1}, {"ac", 1}, {"cavlc", 2}, {"vlc", 2}}).value_or(0);
}

// Unknown words give -1, which stays distinct from "auto"; amd_coder_from_word() folds both into
// 0.
int vt_coder_from_word(std::string_view word) {
  return lookup(word, {{"auto", 0}, {"cabac", 1}, {"ac", 1}, {"cavlc", 2}, {"vlc", 2}}).value_or(-1);
}

// "forced" yields 1 here and in vt_require_software_from_word(), while "allowed" yields 1 here and
// 0 there.
int vt_allow_software_from_word(std::string_view word) {
  return lookup(word, {{"allowed", 1}, {"forced", 1}}).value_or(0);
}

int vt_require_software_from_word(std::string_view word) {
  return lookup(word, {{"forced", 1}}).value_or(0);
}

// Only the three listed words switch this off; anything else, even an empty or misspelt word,
// gives 1.
int vt_realtime_from_word(std::string_view word) {
  return lookup(word, {{"disabled", 0}, {"off", 0}, {"0", 0}}).value_or(1);
}

int dd_configuration_option_from_word(std::string_view word) {
  return lookup(word, {{"disabled", 0}, {"verify_only", 1}, {"ensure_active", 2}, {"ensure_primary", 3},
                       {"ensure_only_display", 4}})
    .value_or(0);
}

int dd_mode_option_from_word(std::string_view word) {
  return lookup(word, {{"disabled", 0}, {"auto", 1}, {"manual", 2}}).value_or(0);
}

std::optional<int> log_level_from_word(std::string_view word) {
  if (auto level = lookup(word, {{"verbose", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"error", 4},
                                 {"fatal", 5}, {"none", 6}})) {
    return level;
  }
  // A single digit is accepted as the level itself, so "3" equals "warning". The size test comes
  // first because word[0] needs a character; "7" and "10" end as nullopt.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '6') {
    return word[0] - '0';
  }
  return std::nullopt;
}

const std::vector<std::string_view> &gamepad_names() {
  // The input layer's gamepad types, in its order; the first is the default.
  static const std::vector<std::string_view> names{"auto", "xone", "ds5", "switch"};
  return names;
}

} // namespace config
