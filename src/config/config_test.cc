// The configuration grammar, the value readers, the command line, the file on
// disk and the derived settings.
#include "src/config/config_test_support.h"

#include <fstream>

namespace {

using config_test::config_fixture_t;
using config_test::scoped_env_t;
namespace fs = std::filesystem;

// --- Grammar ---------------------------------------------------------------

struct grammar_case_t {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  std::string text;
  config::option_table_t expected;
};

class ConfigGrammarTest : public ::testing::TestWithParam<grammar_case_t> {};

TEST_P(ConfigGrammarTest, ParsesTheWholeText) {
  // Whole tables are compared, so an option that should not be there fails a case just as a
  // missing one does.
  EXPECT_EQ(config::parse_config(GetParam().text), GetParam().expected);
}

// Blanks after the equals sign are skipped, those before a comment stay: "value   # comment"
// yields "value   ". A name with nothing before the line break is dropped, while one followed
// directly by a comment gets an empty value. A list runs over line breaks until its brackets
// balance, and a bracket inside a comment does not count, which is why "# note ]" leaves the list
// open. Carriage returns vanish at the end of a plain value but stay inside a list.
INSTANTIATE_TEST_SUITE_P(
  Config, ConfigGrammarTest,
  ::testing::Values(
    grammar_case_t{"first_occurrence_wins", "port = 48000\nport = 49000\n", {{"port", "48000"}}},
    grammar_case_t{"trailing_comment_keeps_blanks", "name = value   # comment", {{"name", "value   "}}},
    grammar_case_t{"comment_right_after_equals", "name=#c\n", {{"name", ""}}},
    grammar_case_t{"only_blanks_after_equals", "name =   \nnext = 1", {{"name", "   "}, {"next", "1"}}},
    grammar_case_t{"nothing_after_equals", "name =\nnext = 1", {{"next", "1"}}},
    grammar_case_t{"lines_without_options", "# name = value\nname value\n= value\n\n   \n", {}},
    grammar_case_t{"indentation_and_inner_blanks", "  \t na me\t= v w", {{"na me", "v w"}}},
    grammar_case_t{"list_over_lines_drops_comments",
                   "list = [a,\n  b, # note ]\n  c]\nnext = 1",
                   {{"list", "[a,\n  b, "}, {"next", "1"}}},
    grammar_case_t{"list_with_comment_line", "list = [a,\n# note\n  c]\nnext = 1", {{"list", "[a,\n\n  c]"}, {"next", "1"}}},
    grammar_case_t{"nested_list", "a = [[1,2],[3]]\nb = 2", {{"a", "[[1,2],[3]]"}, {"b", "2"}}},
    grammar_case_t{"open_bracket_at_end_of_text", "a = 1\nname = [", {{"a", "1"}}},
    grammar_case_t{"unclosed_list_at_end", "name = [a, b", {{"name", "[a, b"}}},
    grammar_case_t{"unclosed_list_swallows_the_rest", "a = [x\nb = 1\nc = 2", {{"a", "[x\nb = 1\nc = 2"}}},
    grammar_case_t{"crlf_reads_like_lf", "a = 1\r\nb = 2\r\n\r\nc = [x,\r\n y]\r\n",
                   {{"a", "1"}, {"b", "2"}, {"c", "[x,\r\n y]"}}},
    grammar_case_t{"no_quoting", "a = \"x # y\"", {{"a", "\"x "}}},
    grammar_case_t{"empty_text", "", {}}),
  [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigGrammar, OpenBracketAtEndOfTextIsWarnedAbout) {
  testing::internal::CaptureStderr();
  // No value follows the bracket, so the option is dropped altogether; the warning is the only
  // sign of it.
  EXPECT_TRUE(config::parse_config("name = [").empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("config: Missing ']' in config option: name"),
            std::string::npos);
}

TEST(ConfigGrammar, TextWithoutCommentsKeepsLineBreaks) {
  const std::string text = "a # x\nb #y\r\nc";
  // A comment ends before the line break, and a carriage return belongs to the break: "b #y" loses
  // only "#y", while the blank before it and both break characters remain.
  EXPECT_EQ(config::text_without_comments(text.data(), text.data() + text.size()), "a \nb \r\nc");
}

// --- Value readers ----------------------------------------------------------

TEST(ConfigReaders, ListGrammar) {
  // Only blanks in front of an element are skipped, so the last row keeps a line break in
  // "0x20\n". Numeric lists cope with that because read_int trims each element.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"[[1,2],[3]]", {"[1,2]", "[3]"}},
    {"[a , b]", {"a ", "b"}},
    {"[]", {}},
    {"[ \n ]", {}},
    {"[a,,b]", {"a", "", "b"}},
    {"[a,]", {"a"}},
    {"a, b", {"a", "b"}},
    {"[a, [b", {"a", "[b"}},
    {"[a] b", {"a"}},
    {"[\n  0x10,\n  0x20\n]", {"0x10", "0x20\n"}},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(config::read_list(text), expected) << text;
  }
}

TEST(ConfigReaders, ReadIntIsStrict) {
  // The limits are tested on both sides: 2147483647 is read and 2147483648 is not. Hexadecimal has
  // the same upper limit, so 0x80000000 fails although it has only eight digits, and 0x123456789
  // fails for having nine.
  const std::pair<std::string, std::optional<int>> cases[] = {
    {"\"42\"", 42},      {"-7", -7},           {"0x1F", 31},          {"0x10", 16},       {"0xFF", 255},
    {"0x00A0", 160},     {"42  ", 42},         {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    {"", std::nullopt},  {"12a", std::nullopt}, {"8 0", std::nullopt}, {"+5", std::nullopt},
    {"2147483648", std::nullopt}, {"0x123456789", std::nullopt}, {"0xZZ", std::nullopt}, {"0x", std::nullopt},
    {"0x80000000", std::nullopt}, {"-", std::nullopt}, {"\"", std::nullopt},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(config::read_int(text), expected) << "'" << text << "'";
  }
}

TEST(ConfigReaders, ToBool) {
  // "10" is true because it contains a '1', and "enabled x" is false because words must match as a
  // whole.
  const std::pair<const char *, bool> cases[] = {
    {"yes", true},   {"Yes", false},  {"no", false},       {"01", true},   {"1", true},     {"10", true},
    {"on", true},    {"true", true},  {"enable", true},    {"enabled", true}, {"0", false}, {"off", false},
    {"false", false}, {"True", false}, {"enabled x", false},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(config::to_bool(text), expected) << text;
  }
}

TEST(ConfigReaders, IntListKeepsTargetOnEmptyOrMalformedList) {
  const std::pair<std::string, std::vector<int>> cases[] = {
    {"[1, 0x10, -3]", {1, 16, -3}}, {"[]", {9}}, {"[1, x]", {9}}, {"", {9}}};
  for (const auto &[value, expected] : cases) {
    // The 9 marks an untouched target, so a list that was refused can be told from one that was
    // stored.
    std::vector<int> target{9};
    config::option_table_t options{{"k", value}};
    config::take_int_list(options, "k", target);
    EXPECT_EQ(target, expected) << value;
    // The entry is used up even when its list is refused, so it would not be reported later as an
    // unknown option.
    EXPECT_TRUE(options.empty());
  }
}

// --- Flags ------------------------------------------------------------------

class ConfigTest : public config_fixture_t {};

// Each letter flips a bit instead of setting it, so naming it twice cancels out. The flags and
// upnp options flip bits as well and are applied after the command-line letters: "-p" sets upnp
// and "upnp=on" clears it again. In the last row "flags=1" flips the bit of letter 1, which leaves
// upnp and fresh_state set.
TEST_F(ConfigTest, FlagLettersToggle) {
  const std::pair<std::vector<std::string>, std::uint64_t> cases[] = {
    {{"-0p"}, config::pin_from_stdin | config::upnp},
    {{"-00"}, 0},
    {{"-0", "-0"}, 0},
    {{"-12"}, config::fresh_state | config::force_video_header_replace},
    {{"-p", "upnp=on"}, 0},           // two toggles of the same bit
    {{"-0", "flags=0"}, 0},           // the flags option toggles again after the command line
    {{"upnp=off"}, 0},
    {{"-p", "flags=1"}, config::upnp | config::fresh_state},
  };
  for (const auto &[args, expected] : cases) {
    // The flags are global, and because letters toggle, bits left by one case would change the
    // result of the next.
    config::reset_for_test();
    EXPECT_EQ(parse(args), 0);
    EXPECT_EQ(config::core.flags, expected) << args.front();
  }
}

TEST_F(ConfigTest, UnknownFlagLetterFails) {
  testing::internal::CaptureStderr();
  // The letter 0 before it is valid, so the message must name just the x.
  EXPECT_EQ(parse({"-0x"}), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("config: Unrecognized flag: [x]"), std::string::npos);
}

// --- Command line -----------------------------------------------------------

TEST_F(ConfigTest, HelpStopsBeforeAnythingElse) {
  // A result of 1 tells help apart from success, 0, and failure, -1. The absent file shows that
  // parsing stopped before the configuration file was created.
  EXPECT_EQ(parse({"--help", "port=1"}), 1);
  EXPECT_FALSE(fs::exists(config_dir() + "/vantorel.conf"));
}

TEST_F(ConfigTest, NamedCommandStopsArgumentReading) {
  // What follows the command name is handed over as it stands, and argc counts those words without
  // the name itself.
  ASSERT_EQ(parse({"--creds", "user", "pass"}), 0);
  EXPECT_EQ(config::core.cmd.name, "creds");
  ASSERT_EQ(config::core.cmd.argc, 2);
  EXPECT_STREQ(config::core.cmd.argv[0], "user");
  EXPECT_STREQ(config::core.cmd.argv[1], "pass");

  config::reset_for_test();
  // Only the exact word --help asks for help; a longer word is a command like any other. The port
  // setting after it becomes that command's argument, so the port keeps its default.
  ASSERT_EQ(parse({"--helpme", "port=48000"}), 0);
  EXPECT_EQ(config::core.cmd.name, "helpme");
  EXPECT_EQ(config::core.cmd.argc, 1);
  EXPECT_EQ(config::core.port, 47989);
}

TEST_F(ConfigTest, MalformedOptionArgumentFails) {
  // The cases lack the name, the value and both, and in the last one blanks do not stand in for
  // either.
  for (const char *arg : {"=x", "name=", "  =  "}) {
    config::reset_for_test();
    EXPECT_EQ(parse({arg}), -1) << arg;
  }
}

TEST_F(ConfigTest, CommandLineBeatsTheFileAndLastArgumentWins) {
  // The file and the command line settle duplicates in opposite ways: within the file the first
  // port, 48500, would win, while among arguments the last one does. fec_percentage is set only in
  // the file and shows that the file is still read.
  std::ofstream(config_dir() + "/vantorel.conf") << "port = 48500\nport = 48600\nfec_percentage = 30\n";
  ASSERT_EQ(parse({"port=48000", "port=49000"}), 0);
  EXPECT_EQ(config::core.port, 49000);
  EXPECT_EQ(config::stream.fec_percentage, 30);
  // The record of settings holds the winning text, not the one from the file.
  EXPECT_EQ(config::modified_config_settings.at("port"), "49000");
}

TEST_F(ConfigTest, PlainArgumentNamesTheConfigFile) {
  const std::string file = home() + "/other.conf";
  std::ofstream(file) << "fec_percentage = 40  # note\n";
  // An argument without an equals sign is a file name, and the later of two replaces the earlier.
  // The value is read as "40  " up to the comment, and the number reader trims it.
  ASSERT_EQ(parse({"ignored.conf", file}), 0);
  EXPECT_EQ(config::core.config_file, file);
  EXPECT_EQ(config::stream.fec_percentage, 40);
}

TEST_F(ConfigTest, MissingConfigFileIsCreatedEmpty) {
  // With the directory gone as well, start-up has to make both it and the file.
  fs::remove_all(config_dir());
  ASSERT_EQ(parse({}), 0);
  EXPECT_TRUE(fs::is_regular_file(config_dir() + "/vantorel.conf"));
  EXPECT_EQ(fs::file_size(config_dir() + "/vantorel.conf"), 0u);
  EXPECT_EQ(config::core.port, 47989);
}

// The directory will hold the key, the credentials and the users database:
// one the host makes is its user's only; one that exists keeps its mode.
TEST_F(ConfigTest, AConfigDirectoryTheHostMakesIsPrivate) {
  fs::remove_all(fs::path(config_dir()).parent_path());
  // Under this mask a plainly made directory would get mode 755, so finding owner-only access
  // shows that the mode is restricted on purpose. The mask belongs to the whole process and is put
  // back after the call.
  const mode_t old_umask = umask(022);
  ASSERT_EQ(parse({}), 0);
  umask(old_umask);
  EXPECT_EQ(fs::status(config_dir()).permissions(), fs::perms::owner_all);

  // Group access is added by hand, and the second start must leave it in place.
  fs::permissions(config_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_EQ(parse({}), 0);
  EXPECT_EQ(fs::status(config_dir()).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(ConfigTest, UncreatableConfigDirectoryFails) {
  const std::string blocker = home() + "/blocker";
  // Nothing can be created below a regular file, whatever the user's rights, so this also fails
  // when the tests run as root.
  std::ofstream(blocker) << "a file where a directory should be";
  scoped_env_t xdg("XDG_CONFIG_HOME", blocker);
  // The reset comes after the variable is set, so that the new location is picked up.
  config::reset_for_test();
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({}), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to apply config: "), std::string::npos);
}

TEST_F(ConfigTest, PathWhoseDirectoryCannotBeMadeFails) {
  std::ofstream(home() + "/blocker") << "x";
  testing::internal::CaptureStderr();
  // The extra "sub" matters: the blocker itself exists, so a key directly below it would have an
  // existing parent and no directory would be created. Here create_directories throws, and parse
  // turns that into -1.
  EXPECT_EQ(parse({"pkey=" + home() + "/blocker/sub/key.pem"}), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to apply config: "), std::string::npos);
}

// --- Key table frame --------------------------------------------------------

TEST_F(ConfigTest, UnknownOptionIsPrintedOnStandardOutput) {
  testing::internal::CaptureStdout();
  // One unknown and one known option: only the unknown one is printed and left over, yet both are
  // recorded as modified settings.
  auto leftover = apply({{"foo", "1"}, {"qp", "28"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Unrecognized configurable option [foo]\n");
  EXPECT_EQ(leftover.size(), 1u);
  EXPECT_EQ(config::modified_config_settings.at("foo"), "1");
  EXPECT_EQ(config::modified_config_settings.at("qp"), "28");  // recorded even at its default
}

TEST_F(ConfigTest, UnknownOptionIsQuietAboveWarningLevel) {
  testing::internal::CaptureStdout();
  // The level in the same table already governs the warning about foo, so it has to be read before
  // the leftovers are reported.
  apply({{"foo", "1"}, {"min_log_level", "error"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(config::modified_config_settings.at("foo"), "1");
}

TEST_F(ConfigTest, InstalledAppListIsCopiedWhenMissing) {
  // The installed list is copied to apps.json whatever file_apps says. The configured name is only
  // resolved against the configuration directory, and no file is made there.
  apply({{"file_apps", "elsewhere.json"}});
  std::ifstream copied(config_dir() + "/apps.json");
  // The stream buffer iterators read the bytes unformatted, so blanks and line breaks are compared
  // too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), config_test::installed_apps);
  EXPECT_FALSE(fs::exists(config_dir() + "/elsewhere.json"));
  EXPECT_EQ(config::stream.file_apps, config_dir() + "/elsewhere.json");
}

TEST_F(ConfigTest, ExistingAppListIsKept) {
  // The content differs from the installed list, so an overwrite would show.
  std::ofstream(config_dir() + "/apps.json") << "mine";
  apply({});
  std::ifstream kept(config_dir() + "/apps.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
}

TEST_F(ConfigTest, MissingInstalledAppListFails) {
  // The data directory does not exist, so there is no list to copy, and start-up fails instead of
  // going on without one.
  paths::set_data_dir_for_test(home() + "/no-data");
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({}), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to apply config: "), std::string::npos);
}

TEST_F(ConfigTest, DerivedDefaults) {
  // An empty table still passes through the readers and derivations, so relative default paths
  // come out absolute and the credentials and download directories get created.
  apply({});
  const auto &v = config::video;
  EXPECT_EQ(v.nvenc_options.preset, 12);
  EXPECT_EQ(v.nvenc_options.multipass, 1);
  EXPECT_EQ(v.nvenc_options.h264_coder, 1);
  EXPECT_EQ(v.nvenc_options.aq, 0);
  EXPECT_EQ(v.nvenc_options.vbv_increase, 0);
  EXPECT_EQ(config::nvhttp.pkey, config_dir() + "/credentials/cakey.pem");
  EXPECT_EQ(config::nvhttp.cert, config_dir() + "/credentials/cacert.pem");
  EXPECT_TRUE(fs::is_directory(config_dir() + "/credentials"));
  EXPECT_EQ(config::nvhttp.file_state, config_dir() + "/vantorel_state.json");
  // The credentials share the state file unless told otherwise.
  EXPECT_EQ(config::core.credentials_file, config::nvhttp.file_state);
  EXPECT_EQ(config::core.auth_db_path, home() + "/.config/vantorel/vantorel_users.db");
  EXPECT_EQ(config::core.file_transfer_dir, home() + "/Downloads");
  EXPECT_TRUE(fs::is_directory(home() + "/Downloads"));
  EXPECT_EQ(config::core.log_path, config_dir() + "/vantorel.log");
  EXPECT_EQ(config::video.dd_wa_hdr_toggle_delay.count(), 0);
}

TEST_F(ConfigTest, CredentialsFileFollowsTheStateFile) {
  // Only the state file is named here, in a subdirectory that does not exist yet; the credentials
  // file takes over the resolved path, not the relative one.
  apply({{"file_state", "state/s.json"}});
  EXPECT_EQ(config::core.credentials_file, config_dir() + "/state/s.json");
  EXPECT_TRUE(fs::is_directory(config_dir() + "/state"));
}

TEST_F(ConfigTest, WarningsOfTheKeyTable) {
  // Each row pairs the options with a part of the line they must put on standard error.
  const std::pair<config::option_table_t, std::string> cases[] = {
    {{{"nvenc_twopass", "half"}}, "config: unknown nvenc_twopass value: half"},
    {{{"sonobus_output_device", "None"}},
     "config: 'sonobus_output_device' = 'None' is not a valid audio device; treating as unset."},
    {{{"keybindings", "[0x41]"}}, "config: expected keybindings to have a multiple of two elements --> not 1"},
    {{{"vm_proxy_port_start", "50000"}, {"vm_proxy_port_end", "49000"}},
     "vm_proxy_port_start must be less than vm_proxy_port_end, using defaults"},
  };
  for (const auto &[options, line] : cases) {
    config::reset_for_test();
    testing::internal::CaptureStderr();
    apply(options);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(line), std::string::npos) << line;
  }
  // These look at the last case of the loop: with 50000 above 49000 both ends return to their
  // defaults, so the pair is never half replaced. The port case has to stay last for this to hold.
  EXPECT_EQ(config::vm.vm_proxy_port_start, 48100);
  EXPECT_EQ(config::vm.vm_proxy_port_end, 48199);
}

TEST_F(ConfigTest, KeyBindingPairs) {
  using map_t = std::unordered_map<int, int>;
  const map_t defaults{{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
  // Adds pairs to a copy of the defaults. insert does not replace an existing key, so this cannot
  // express a changed default.
  auto with = [&](std::initializer_list<std::pair<const int, int>> extra) {
    map_t m = defaults;
    m.insert(extra);
    return m;
  };
  // Pairs are read as key, replacement, and the first binding of a key stays. That is why 0x10
  // cannot be rebound, and why the second pair for 0x41 is ignored. An odd number of elements
  // discards the whole list. The right Alt option adds its binding only if 0xA5 has none yet, as
  // the last row shows.
  const std::pair<config::option_table_t, map_t> cases[] = {
    {{{"keybindings", "[0x10, 0x20]"}}, defaults},
    {{{"keybindings", "[0x41, 0x42]"}}, with({{0x41, 0x42}})},
    {{{"keybindings", "[0x41, 0x42, 0x41, 0x43]"}}, with({{0x41, 0x42}})},
    {{{"keybindings", "[0x41]"}}, defaults},
    {{{"keybindings", "[\n  65,\n  66\n]"}}, with({{65, 66}})},
    {{{"key_rightalt_to_key_win", "on"}}, with({{0xA5, 0x5B}})},
    {{{"keybindings", "[0xA5, 0x10]"}, {"key_rightalt_to_key_win", "on"}}, with({{0xA5, 0x10}})},
  };
  for (const auto &[options, expected] : cases) {
    config::reset_for_test();
    apply(options);
    // The first option's value labels a failure; no row has an empty table, so begin() can be
    // dereferenced.
    EXPECT_EQ(config::input.keybindings, expected) << options.begin()->second;
  }
}

// --- JSON-valued keys ---------------------------------------------------------

TEST_F(ConfigTest, GlobalPrepCommands) {
  // The adjacent raw strings join into one JSON array. "elevated" counts as set for the boolean
  // true and for the string "1", but not for "yes" or when it is missing.
  apply({{"global_prep_cmd",
          R"([{"do":"echo hi"},{"do":"a","undo":"b","elevated":true},{"do":"c","elevated":"1"},)"
          R"({"do":"d","elevated":"yes"}])"}});
  const auto &cmds = config::core.prep_cmds;
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].do_cmd, "echo hi");
  EXPECT_EQ(cmds[0].undo_cmd, "");
  EXPECT_FALSE(cmds[0].elevated);
  EXPECT_EQ(cmds[1].undo_cmd, "b");
  EXPECT_TRUE(cmds[1].elevated);
  EXPECT_TRUE(cmds[2].elevated);
  EXPECT_FALSE(cmds[3].elevated);
}

TEST_F(ConfigTest, ModeRemapping) {
  // The rate is written once as a number and once as a string, and both end up as text: 60 becomes
  // "60". A member left out of an entry becomes an empty string.
  apply({{"dd_mode_remapping",
          R"({"mixed":[{"requested_resolution":"1920x1080","requested_fps":60,)"
          R"("final_resolution":"2560x1440","final_refresh_rate":"120"}],"resolution_only":[],)"
          R"("refresh_rate_only":[{"requested_fps":"30"}]})"}});
  const auto &r = config::video.dd_mode_remapping;
  ASSERT_EQ(r.mixed.size(), 1u);
  EXPECT_EQ(r.mixed[0].requested_resolution, "1920x1080");
  EXPECT_EQ(r.mixed[0].requested_fps, "60");
  EXPECT_EQ(r.mixed[0].final_resolution, "2560x1440");
  EXPECT_EQ(r.mixed[0].final_refresh_rate, "120");
  EXPECT_TRUE(r.resolution_only.empty());
  ASSERT_EQ(r.refresh_rate_only.size(), 1u);
  EXPECT_EQ(r.refresh_rate_only[0].final_resolution, "");
}

TEST_F(ConfigTest, MalformedJsonValueEndsStartUpNamingTheKey) {
  // The second row never closes its bracket, so the value runs to the end of the file and is
  // refused as JSON, not by the grammar. The last row is well-formed JSON that lacks one of the
  // lists, so an empty list has to be written out.
  const std::pair<const char *, const char *> cases[] = {
    {"global_prep_cmd = [{\"do\": }]\n", "'global_prep_cmd' is not valid JSON"},
    {"global_prep_cmd = [{\"do\": \"x\"}\n", "'global_prep_cmd' is not valid JSON"},
    {"dd_mode_remapping = {\"mixed\": [}\n", "'dd_mode_remapping' is not valid JSON"},
    {"dd_mode_remapping = {\"mixed\": [], \"refresh_rate_only\": []}\n",
     "'dd_mode_remapping' lacks the member 'resolution_only'"},
  };
  for (const auto &[file, message] : cases) {
    config::reset_for_test();
    // Opening the stream truncates the file, so each case replaces the one before it.
    std::ofstream(config_dir() + "/vantorel.conf") << file;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({}), -1) << file;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Failed to apply config: ") + message), std::string::npos) << err;
  }
}

// --- Derived paths ------------------------------------------------------------

TEST_F(ConfigTest, DefaultUsersDatabasePath) {
  {
    // The environment is read on each call, so no reset is needed between these checks. They
    // follow the order of preference: XDG_CONFIG_HOME, then HOME, then the working directory.
    scoped_env_t xdg("XDG_CONFIG_HOME", home() + "/x");
    EXPECT_EQ(config::default_auth_db_path(), fs::path(home() + "/x/vantorel/vantorel_users.db"));
  }
  {
    scoped_env_t xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config::default_auth_db_path(), fs::path(home() + "/.config/vantorel/vantorel_users.db"));
    // The empty XDG_CONFIG_HOME is still in force here, so neither variable gives a directory.
    scoped_env_t no_home("HOME", std::nullopt);
    EXPECT_EQ(config::default_auth_db_path(), fs::path("./vantorel_users.db"));
  }
}

TEST_F(ConfigTest, UsersDatabaseDefaultIgnoresTheConfigDirectory) {
  scoped_env_t dir("CONFIGURATION_DIRECTORY", home() + "/elsewhere");
  config::reset_for_test();
  fs::create_directories(home() + "/elsewhere/vantorel");
  // Both paths are left to their defaults: the log follows CONFIGURATION_DIRECTORY, while the
  // users database stays below the home.
  apply({});
  EXPECT_EQ(config::core.auth_db_path, home() + "/.config/vantorel/vantorel_users.db");
  EXPECT_EQ(config::core.log_path, home() + "/elsewhere/vantorel/vantorel.log");
}

// One desktop setup and the directory it must lead to. The two directory members are joined to the
// home path, expected with its own leading slash.
struct download_case_t {
  const char *user_dirs;  // nullptr: no user-dirs.dirs
  const char *existing;   // a directory made below HOME first, or nullptr
  const char *expected;   // below HOME
};

TEST_F(ConfigTest, DesktopDownloadDirectory) {
  // $HOME, ${HOME}, a tilde and a relative path all lead below the home directory; quotes are
  // removed and a backslash escape is resolved. An empty assignment counts like a missing file,
  // and then an existing Download is taken before the default Downloads.
  const download_case_t cases[] = {
    {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", nullptr, "/Downloads"},
    {"# comment\n  XDG_DOWNLOAD_DIR=\"${HOME}/dl\"  \n", nullptr, "/dl"},
    {"XDG_DOWNLOAD_DIR=\"~/tilde\"\n", nullptr, "/tilde"},
    {"XDG_DOWNLOAD_DIR=rel/dir\n", nullptr, "/rel/dir"},
    {"XDG_DOWNLOAD_DIR=\"$HOME/with\\ space\"\n", nullptr, "/with space"},
    {"XDG_DOWNLOAD_DIR=\n", "Download", "/Download"},
    {nullptr, "Download", "/Download"},
    {nullptr, nullptr, "/Downloads"},
  };
  for (const auto &c : cases) {
    // Clears what the previous row left, since an old file or a Download directory would decide
    // the rows that expect neither. Removing something absent is not an error.
    fs::remove(home() + "/.config/user-dirs.dirs");
    fs::remove_all(home() + "/Download");
    if (c.user_dirs) {
      std::ofstream(home() + "/.config/user-dirs.dirs") << c.user_dirs;
    }
    if (c.existing) {
      fs::create_directories(home() + "/" + c.existing);
    }
    // A null pointer must not be streamed as text, hence the "none".
    EXPECT_EQ(config::xdg_download_dir(), fs::path(home() + c.expected)) << (c.user_dirs ? c.user_dirs : "none");
  }
}

TEST_F(ConfigTest, TransferDirectoryWithoutHome) {
  scoped_env_t no_home("HOME", std::nullopt);
  // An empty path means that no download directory could be worked out, and apply then falls back
  // to one below the configuration directory.
  EXPECT_TRUE(config::xdg_download_dir().empty());
  apply({});
  EXPECT_EQ(config::core.file_transfer_dir, config_dir() + "/transfers");
  EXPECT_TRUE(fs::is_directory(config_dir() + "/transfers"));
}

TEST_F(ConfigTest, UncreatableTransferDirectoryOnlyWarns) {
  std::ofstream(home() + "/blocker") << "x";
  testing::internal::CaptureStderr();
  // Unlike an unusable key path, an unusable transfer directory is reported but does not end
  // start-up, and the configured value is kept.
  apply({{"file_transfer_dir", home() + "/blocker/sub"}});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create file_transfer_dir '" + home() +
                                                        "/blocker/sub': "),
            std::string::npos);
  EXPECT_EQ(config::core.file_transfer_dir, home() + "/blocker/sub");
}

// --- VM directories -------------------------------------------------------------

TEST_F(ConfigTest, VmDirectoriesAreMadeOnlyWhenEnabled) {
  // vm_enabled is not given, so its default lets the directories be made. A tilde leads to the
  // home directory, a relative name to the configuration directory.
  apply({{"vm_image_dir", "~/vms"}, {"vm_iso_dir", "isos"}});
  EXPECT_TRUE(fs::is_directory(home() + "/vms"));
  EXPECT_TRUE(fs::is_directory(config_dir() + "/isos"));

  config::reset_for_test();
  // Uses a name of its own because the first half has already created "vms".
  apply({{"vm_enabled", "off"}, {"vm_image_dir", "~/off-vms"}});
  EXPECT_FALSE(fs::exists(home() + "/off-vms"));
}

TEST_F(ConfigTest, UncreatableVmDirectoryDoesNotStopStartUp) {
  std::ofstream(home() + "/blocker") << "x";
  // The path goes through a regular file, so creating it must fail.
  const std::string dir = home() + "/blocker/a/images";
  testing::internal::CaptureStderr();
  // Goes through parse and not apply because the point is the start-up result: 0 in spite of the
  // error.
  EXPECT_EQ(parse({"vm_image_dir=" + dir}), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create VM directory '" + dir + "': "),
            std::string::npos);
  EXPECT_EQ(config::vm.vm_image_dir, dir);
}

} // namespace
