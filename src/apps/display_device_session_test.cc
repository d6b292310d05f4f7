// Reading the client's display request against the display-device settings.
#include "src/apps/display_device_session.h"
#include "src/apps/testing/log_text.h"
#include "src/config/config.h"

#include <gtest/gtest.h>

namespace {

using namespace display_device;
using settings_t = session_settings_t;

// The starting value of 7x7 makes a cleared result distinguishable from one that was not touched.
std::optional<Resolution> resolution(const std::string &text, bool expect_ok = true) {
  std::optional<Resolution> out = Resolution{7, 7};
  EXPECT_EQ(parse_resolution_option(text, out), expect_ok) << text;
  return out;
}

TEST(resolution_option, valid_and_invalid_texts) {
  EXPECT_EQ(resolution("1920x1080"), (Resolution{1920, 1080}));
  EXPECT_EQ(resolution("  2560x1440\t"), (Resolution{2560, 1440}));
  EXPECT_EQ(resolution("4294967295x1"), (Resolution{4294967295u, 1}));
  EXPECT_EQ(resolution("   "), std::nullopt);  // empty: cleared

  vt::test::log_text_t log;
  // Each text breaks the pattern in its own way: a capital X, a missing half, a sign, inner
  // spaces, an exponent or a second x. Trimming removes outer spaces only, so "1920 x 1080" still
  // fails.
  for (const char *bad : {"2560X1440", "2560x", "-1x1", "1920 x 1080", "x1080", "1e3x1", "1x1x1", "+1x1"}) {
    log.clear();
    resolution(bad, false);
    EXPECT_TRUE(log.contains(std::string("Failed to parse resolution string ") + bad +
                             ". It must match a \"1920x1080\" pattern!"))
      << log.text();
  }
  log.clear();
  // One above the largest 32-bit value. The text has the right pattern, so it fails in the
  // conversion and gets the other message.
  resolution("4294967296x1", false);
  EXPECT_TRUE(log.contains("Failed to parse resolution string 4294967296x1 (number out of range)."));
  // Too large even for 64 bits, so std::stoul itself throws, and the message must be the same as
  // for 2^32.
  resolution("99999999999999999999999x1", false);
  EXPECT_TRUE(log.contains("Failed to parse resolution string 99999999999999999999999x1 (number out of range)."));
  // A client's text of any length is read in one pass.
  log.clear();
  // All digits before the x, so this long text passes the pattern check and fails as a number.
  resolution(std::string(200000, '1') + "x1", false);
  EXPECT_TRUE(log.contains("x1 (number out of range)."));
  log.clear();
  // The first x is at position 0, which leaves the width empty, so this one fails the pattern
  // check.
  resolution(std::string(200000, 'x'), false);
  EXPECT_TRUE(log.contains("It must match a \"1920x1080\" pattern!"));
}

TEST(refresh_rate_option, values_are_kept_as_written) {
  // Zeros at the end of a fraction are dropped, but the fraction is not reduced: "59.940" becomes
  // 5994/100, not 2997/50. "4.123456789" has nine fraction digits, the most whose denominator fits
  // in 32 bits.
  const struct {
    const char *text;
    bool decimals;
    std::optional<FloatingPoint> want;
  } cases[] = {
    {"60", true, Rational{60, 1}},          {"060", true, Rational{60, 1}},
    {"60.000", true, Rational{60, 1}},      {"59.940", true, Rational{5994, 100}},
    {"119.880", true, Rational{11988, 100}}, {"0.5", true, Rational{5, 10}},
    {"000", false, Rational{0, 1}},         {" 144 ", false, Rational{144, 1}},
    {"4.123456789", true, Rational{4123456789u, 1000000000u}},
    {"", true, std::nullopt},
  };
  for (const auto &c : cases) {
    // Starts as a double, so that every case has to replace the value, the blank text by clearing
    // it and the others with a Rational.
    std::optional<FloatingPoint> out = 1.0;
    EXPECT_TRUE(parse_refresh_rate_option(c.text, out, c.decimals)) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(refresh_rate_option, failures_name_the_problem) {
  vt::test::log_text_t log;
  const struct {
    const char *text;
    bool decimals;
    const char *logged;
  } cases[] = {
    {"abc", true, R"(Failed to parse refresh rate string abc. Must have a pattern of "123" or "123.456"!)"},
    {"59.94", false, R"(Failed to parse refresh rate string 59.94. Must have a pattern of "123"!)"},
    {"60.", true, R"(Failed to parse refresh rate string 60.. Must have a pattern of "123" or "123.456"!)"},
    {"1.2.3", true, R"(Failed to parse refresh rate string 1.2.3. Must have a pattern of "123" or "123.456"!)"},
    {".5", true, R"(Failed to parse refresh rate string .5. Must have a pattern of "123" or "123.456"!)"},
    {"4294967296", false, "Failed to parse refresh rate string 4294967296 (number out of range)."},
    // Ten fraction digits need a denominator beyond 32 bits.
    {"1.0000000001", true, "Failed to parse refresh rate string 1.0000000001 (number out of range)."},
    {"9.999999999", true, "Failed to parse refresh rate string 9.999999999 (number out of range)."},
  };
  for (const auto &c : cases) {
    // Without this a message from an earlier case could satisfy the check.
    log.clear();
    std::optional<FloatingPoint> out;
    EXPECT_FALSE(parse_refresh_rate_option(c.text, out, c.decimals)) << c.text;
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

TEST(stou, limits) {
  // The largest 32-bit value and the one after it, so a limit that is off by one in either
  // direction fails.
  EXPECT_EQ(stou("4294967295"), 4294967295u);
  EXPECT_THROW(stou("4294967296"), std::out_of_range);
  EXPECT_THROW(stou("x"), std::invalid_argument);
}

TEST(records, equality_is_exact) {
  EXPECT_NE((Rational{2, 2}), (Rational{1, 1}));
  EXPECT_NE((Resolution{1920, 1080}), (Resolution{1080, 1920}));
  // The same rate held as a double and as a Rational is unequal, because std::variant compares the
  // active alternative first.
  EXPECT_NE((FloatingPoint{60.0}), (FloatingPoint{Rational{60, 1}}));
  EXPECT_NE(FloatingPoint{59.94}, FloatingPoint{59.940000001});
  EXPECT_EQ((FloatingPoint{Rational{5994, 100}}), (FloatingPoint{Rational{5994, 100}}));
  EXPECT_FALSE(EnumeratedDevice{}.info.has_value());
}

TEST(session, operations_change_nothing_here) {
  EXPECT_EQ(map_output_name("1"), "1");
  EXPECT_TRUE(enumerate_devices().empty());
  EXPECT_TRUE(reset_persistence());
  configure_display({});
  revert_configuration();
  stop_configuration_retries();
  // The path need not exist: init does not use it and still returns a handle.
  auto handle = init("/nonexistent/display_device.state", config::video);
  EXPECT_NE(handle, nullptr);
}

// Starts each test from a request that parses: 1920x1080 at 60 with enable_sops set. The
// resolution and refresh rate options keep their automatic defaults, so the mixed list applies
// unless a test changes them.
class configuration_test: public ::testing::Test {
protected:
  configuration_test() {
    // The default is disabled, which would end every parse before the values under test are read.
    settings_.configuration_option = settings_t::prep_e::ensure_active;
    session_.width = 1920;
    session_.height = 1080;
    session_.fps = 60;
    session_.enable_sops = true;
  }

  // Empty for a failed parse and for a disabled one alike; tests that need to tell them apart use
  // failed() or look at the variant.
  std::optional<SingleDisplayConfiguration> parse() {
    const auto parsed = parse_configuration(settings_, session_);
    if (const auto *c = std::get_if<SingleDisplayConfiguration>(&parsed)) {
      return *c;
    }
    return std::nullopt;
  }
  // Parses anew on each call, so its messages are added to the log again.
  bool failed() { return std::holds_alternative<parsing_failed_t>(parse_configuration(settings_, session_)); }

public:  // the case tables below set them
  settings_t settings_;
  rtsp_stream::launch_session_t session_;
  vt::test::log_text_t log_;
};

TEST_F(configuration_test, disabled_reads_nothing_else) {
  settings_.configuration_option = settings_t::prep_e::disabled;
  // The manual text and the negative FPS below would each fail the parse and log an error if they
  // were read, so the empty log shows that the parser returned first.
  settings_.resolution_option = settings_t::mode_e::manual;
  settings_.manual_resolution = "garbage";
  session_.fps = -1;
  EXPECT_TRUE(std::holds_alternative<configuration_disabled_t>(parse_configuration(settings_, session_)));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(configuration_test, the_client_mode_with_defaults) {
  // The mixed list is empty here, so remapping leaves the client's values as they are.
  const auto c = parse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_prep, SingleDisplayConfiguration::DevicePreparation::EnsureActive);
  EXPECT_EQ(c->resolution, (Resolution{1920, 1080}));
  EXPECT_EQ(c->refresh_rate, (FloatingPoint{Rational{60, 1}}));
  EXPECT_EQ(c->hdr_state, HdrState::Disabled);

  // Turning this off removes the resolution alone; the refresh rate and the HDR state still follow
  // the client.
  session_.enable_sops = false;
  session_.enable_hdr = true;
  const auto without_sops = parse();
  ASSERT_TRUE(without_sops);
  EXPECT_EQ(without_sops->resolution, std::nullopt);
  EXPECT_EQ(without_sops->refresh_rate, (FloatingPoint{Rational{60, 1}}));
  EXPECT_EQ(without_sops->hdr_state, HdrState::Enabled);
  EXPECT_TRUE(log_.contains("Vantorel is configured to change resolution automatically, but the \"Optimize game "
                            "settings\" is not set in the client! Resolution will not be changed."));
}

TEST_F(configuration_test, settings_from_the_video_record) {
  config::video_t video;
  video.output_name = "HDMI-1";
  // The record holds plain numbers: 3 has to arrive as ensure_primary, 2 below as manual, and 0 as
  // disabled.
  video.dd_configuration_option = 3;
  video.dd_resolution_option = 2;
  video.dd_manual_resolution = "1280x720";
  video.dd_refresh_rate_option = 0;
  video.dd_hdr_option = 0;
  // The letters are no valid resolutions or rates. The parse further down still succeeds, because
  // neither option is automatic and the row is not read.
  video.dd_mode_remapping.mixed.push_back({"a", "b", "c", "d"});
  const auto s = settings_from(video);
  EXPECT_EQ(s.output_name, "HDMI-1");
  EXPECT_EQ(s.configuration_option, settings_t::prep_e::ensure_primary);
  EXPECT_EQ(s.resolution_option, settings_t::mode_e::manual);
  EXPECT_EQ(s.refresh_rate_option, settings_t::mode_e::disabled);
  EXPECT_EQ(s.hdr_option, settings_t::hdr_e::disabled);
  ASSERT_EQ(s.mixed.size(), 1u);
  EXPECT_EQ(s.mixed[0].final_refresh_rate, "d");

  const auto c = parse_configuration(video, session_);
  ASSERT_TRUE(std::holds_alternative<SingleDisplayConfiguration>(c));
  const auto &config = std::get<SingleDisplayConfiguration>(c);
  EXPECT_EQ(config.device_id, "HDMI-1");
  EXPECT_EQ(config.resolution, (Resolution{1280, 720}));
  // Both options are disabled in the record, so the two values stay empty even though the session
  // carries an FPS of 60.
  EXPECT_EQ(config.refresh_rate, std::nullopt);
  EXPECT_EQ(config.hdr_state, std::nullopt);
}

TEST_F(configuration_test, invalid_values_fail_with_their_reasons) {
  const struct {
    std::function<void(configuration_test &)> set;
    // Listed in the order in which they must appear in the log: the detailed reason first, then
    // the message of the caller that gave up.
    std::vector<std::string> logged;
  } cases[] = {
    {[](auto &t) { t.session_.width = -1; }, {"Resolution provided by client session config is invalid: -1x1080"}},
    {[](auto &t) { t.session_.fps = -5; }, {"FPS value provided by client session config is invalid: -5"}},
    {[](auto &t) {
       t.settings_.resolution_option = settings_t::mode_e::manual;
       t.settings_.manual_resolution = "2560X1440";
     },
     {"Failed to parse resolution string 2560X1440", "Failed to parse manual resolution string!"}},
    {[](auto &t) { t.settings_.resolution_option = settings_t::mode_e::manual; },
     {"Manual resolution must be specified!"}},
    {[](auto &t) {
       t.settings_.refresh_rate_option = settings_t::mode_e::manual;
       t.settings_.manual_refresh_rate = "abc";
     },
     {"Failed to parse refresh rate string abc", "Failed to parse manual refresh rate string!"}},
    {[](auto &t) { t.settings_.refresh_rate_option = settings_t::mode_e::manual; },
     {"Manual refresh rate must be specified!"}},
    {[](auto &t) { t.settings_.mixed = {{"", "59.94", "", "60"}}; },
     {R"(Failed to parse refresh rate string 59.94. Must have a pattern of "123"!)",
      "Failed to parse remapping entry from:\n  - requested resolution: \n  - requested FPS: 59.94\n"
      "  - final resolution: \n  - final refresh rate: 60"}},
    {[](auto &t) { t.settings_.mixed = {{"1920x1080", "120", "1x1", ""}, {"1920x1080", "60", "", ""}}; },
     {"At least one final value must be set for remapping display modes! Entry:\n"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    configuration_test &self = *this;
    // Each case changes one thing in a working request, so the fixture is put back after it;
    // otherwise a failure could come from the case before.
    const auto saved_settings = settings_;
    const auto saved_session = session_;
    cases[i].set(self);
    log_.clear();
    EXPECT_TRUE(failed());
    const auto text = log_.text();
    std::size_t at = 0;
    for (const auto &line : cases[i].logged) {
      // The search starts where the previous message was found, so a message that appears only
      // earlier in the log counts as missing.
      const auto found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << text;
      // A missing message leaves the position alone, so the remaining ones are still looked for.
      at = found == std::string::npos ? at : found;
    }
    settings_ = saved_settings;
    session_ = saved_session;
  }
}

TEST_F(configuration_test, manual_values) {
  settings_.resolution_option = settings_t::mode_e::manual;
  // Manual texts are trimmed too. The fixture's enable_sops is needed here, since a manual
  // resolution is dropped without it.
  settings_.manual_resolution = " 2560x1440 ";
  settings_.refresh_rate_option = settings_t::mode_e::manual;
  settings_.manual_refresh_rate = "119.880";
  settings_.mixed = {{"", "", "1x1", ""}};  // neither option is automatic: no remapping
  const auto c = parse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resolution, (Resolution{2560, 1440}));
  // "119.880" loses its last zero and becomes 11988/100.
  EXPECT_EQ(c->refresh_rate, (FloatingPoint{Rational{11988, 100}}));
}

TEST_F(configuration_test, the_first_matching_entry_remaps) {
  // The second row is invalid, but the first one matches and ends the search before it is parsed.
  settings_.mixed = {{"1920x1080", "60", "2560x1440", ""}, {"garbage", "", "", ""}};
  auto c = parse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resolution, (Resolution{2560, 1440}));
  // The matching row gives no final refresh rate, so the client's 60 remains.
  EXPECT_EQ(c->refresh_rate, (FloatingPoint{Rational{60, 1}}));
  EXPECT_TRUE(log_.contains("Remapping requested display mode. Entry:\n  - requested resolution: 1920x1080\n"));

  session_.fps = 120;  // skips the first entry, then meets the invalid one
  EXPECT_TRUE(failed());
  EXPECT_TRUE(log_.contains("Skipping remapping because requested FPS do not match! Entry:\n"));

  // This row would match the request at 120 FPS, so the cleared enable_sops is the one reason for
  // skipping it.
  settings_.mixed = {{"1920x1080", "120", "2560x1440", ""}};
  session_.enable_sops = false;
  c = parse();
  ASSERT_TRUE(c);
  // The client's own resolution was dropped before remapping, and the skipped row adds none.
  EXPECT_EQ(c->resolution, std::nullopt);
  EXPECT_TRUE(log_.contains(
    "Skipping remapping entry, because the \"Optimize game settings\" is not set in the client! Entry:\n"));
}

TEST_F(configuration_test, the_list_follows_the_automatic_options) {
  settings_.refresh_rate_option = settings_t::mode_e::disabled;
  // With the refresh rate disabled, only the resolution columns are read. The text "ignored" is no
  // valid rate and would fail the parse if it were.
  settings_.resolution_only = {{"1920x1080", "ignored", "3840x2160", "ignored"}};
  auto c = parse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resolution, (Resolution{3840, 2160}));
  EXPECT_EQ(c->refresh_rate, std::nullopt);

  settings_.resolution_option = settings_t::mode_e::disabled;
  settings_.refresh_rate_option = settings_t::mode_e::automatic;
  // Now the refresh rate alone is automatic, so this list is used and the resolution_only rows
  // from above are not consulted. The final rate may have decimals, while the requested one has to
  // be a whole number.
  settings_.refresh_rate_only = {{"", "60", "", "59.94"}};
  c = parse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->refresh_rate, (FloatingPoint{Rational{5994, 100}}));

  settings_.refresh_rate_only.clear();
  log_.clear();
  // An empty list is not a failure: the parse succeeds with the client's rate and leaves a debug
  // message.
  EXPECT_TRUE(parse());
  EXPECT_TRUE(log_.contains("No values are available for display mode remapping."));
}

TEST(remap_entry, descriptions_per_list) {
  // Texts that would not parse show that the description copies them as they are. A different
  // letter in each field reveals a swapped or missing column.
  const remap_entry_t e{"a", "b", "c", "d"};
  EXPECT_EQ(describe_remap_entry(e, remap_list_e::mixed),
            "  - requested resolution: a\n  - requested FPS: b\n  - final resolution: c\n  - final refresh rate: d");
  EXPECT_EQ(describe_remap_entry(e, remap_list_e::resolution_only),
            "  - requested resolution: a\n  - final resolution: c");
  EXPECT_EQ(describe_remap_entry(e, remap_list_e::refresh_rate_only), "  - requested FPS: b\n  - final refresh rate: d");
}

} // namespace
