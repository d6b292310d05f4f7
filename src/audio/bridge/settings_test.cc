// The bridge program's settings file, edited in the forms the program writes
// it: what the edit sets, what it keeps, the recent-connections list, the
// audio set-up in its three forms, files it must leave alone, and the file's
// mode and place.
#include "src/audio/bridge/settings.h"
#include "src/audio/bridge/testing/kit.h"
#include "src/config/config.h"

#include "support/temp_dir.h"

#include <sys/stat.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;

// Checks the settings edit at two levels. The settings_edit tests pass text to edit_settings
// through edited(), parse the result again with parse() and look into it with state_of(),
// audio_setup_of() and param(), so they compare content and not formatting. The settings_file_test
// cases run write_settings on a real file in a temporary directory and look at bytes, mode, links
// and log. This one record is the input to every edit, so the literals expected below ("Living
// room", "pw-1", "10999", "0" for a group that is not public) have to change with it.
const sonobus::settings_record_t record{"Living room", "zvq-0123456789ab", "pw-1", "h.example", 10999, false};

// The state element of a typical file and an "audioSetup" VALUE (or none).
std::string settings_file(const std::string &connections, const std::string &audio_setup) {
  // The starting values matter: reconnectlast and mastsendmute hold the opposite of what the edit
  // sets, while mastinmute and mastrecvmute are absent, so both replacing and appending a PARAM
  // are exercised. The second ExtraState has no attributes at all.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="lastVersion" val="1.7.2"/>
  <VALUE name="filterStateXML">
    <SonoBusAoO>
      <PARAM id="reconnectlast" value="0.0"/>
      <PARAM id="mastsendmute" value="1.0"/>
      <PARAM id="mastergain" value="0.7"/>
      <!-- written by the program -->
      )" + connections + R"(
      <ExtraState lastUsername="someone" other="kept"/>
      <ExtraState/>
    </SonoBusAoO>
  </VALUE>
  )" + audio_setup + R"(
</PROPERTIES>
)";
}

// Comments stay in the tree as "<xmlcomment>" children, which one test counts. Text that is not
// XML throws, which fails the calling test.
ptree parse(const std::string &text) {
  std::istringstream in(text);
  ptree tree;
  boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  return tree;
}

// The result points into `tree`, so callers keep the parsed tree in a local variable; passing
// parse(...) directly would leave the reference dangling.
const ptree &state_of(const ptree &tree) {
  for (const auto &[key, value] : tree.get_child("PROPERTIES")) {
    // The default "" lets children without a name attribute be passed over instead of throwing.
    if (key == "VALUE" && value.get<std::string>("<xmlattr>.name", "") == "filterStateXML") {
      return value.get_child("SonoBusAoO");
    }
  }
  throw std::runtime_error("no state");
}

// Absence is reported as null rather than by a throw, so the caller has to check before using it.
// The pointer lives only as long as `tree`.
const ptree *audio_setup_of(const ptree &tree) {
  for (const auto &[key, value] : tree.get_child("PROPERTIES")) {
    if (key == "VALUE" && value.get<std::string>("<xmlattr>.name", "") == "audioSetup") {
      return &value;
    }
  }
  return nullptr;
}

// Gives the first match only, the same one set_param changes. "(none)" equals no expected value,
// so a missing parameter shows up as a readable mismatch.
std::string param(const ptree &state, const std::string &id) {
  for (const auto &[key, value] : state) {
    // The key is tested first because get() without a default throws, and the state's comment
    // child has no id.
    if (key == "PARAM" && value.get<std::string>("<xmlattr>.id") == id) {
      return value.get<std::string>("<xmlattr>.value");
    }
  }
  return "(none)";
}

std::string edited(const std::string &text) {
  const auto out = sonobus::edit_settings(text, record);
  // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(out) << text;
  return out.value_or("");
}

TEST(settings_edit, sets_reconnection_and_the_master_mutes_and_keeps_everything_else) {
  const auto tree = parse(edited(settings_file("", "")));
  const auto &state = state_of(tree);
  EXPECT_EQ(param(state, "reconnectlast"), "1.0");
  for (const char *mute : {"mastinmute", "mastrecvmute", "mastsendmute"}) {
    EXPECT_EQ(param(state, mute), "0.0") << mute;
  }
  EXPECT_EQ(param(state, "mastergain"), "0.7");
  // PROPERTIES has no attributes of its own, so its front child is the lastVersion element, which
  // must still come first.
  EXPECT_EQ(tree.get_child("PROPERTIES").front().second.get<std::string>("<xmlattr>.val"), "1.7.2");
  EXPECT_EQ(state.count("<xmlcomment>"), 1u);
  int extra = 0;
  for (const auto &[key, value] : state) {
    if (key == "ExtraState") {
      ++extra;
      // Both ExtraState elements must carry the name, including the one that started empty; there
      // get() would throw if the edit had skipped it.
      EXPECT_EQ(value.get<std::string>("<xmlattr>.lastUsername"), "Living room");
    }
  }
  EXPECT_EQ(extra, 2);
  // A dotted path follows the first child of that name, here the ExtraState that had the extra
  // attribute.
  EXPECT_EQ(state.get<std::string>("ExtraState.<xmlattr>.other"), "kept");
}

TEST(settings_edit, the_new_connection_comes_first_and_replaces_its_older_entries) {
  const std::string connections = R"(<RecentConnections kind="list">
        <ServerConnectionInfo groupName="zvq-0123456789ab" serverHost="h.example" serverPort="10999" groupPassword="old"/>
        <ServerConnectionInfo groupName="zvq-0123456789ab" serverHost="h.example" serverPort="11000" groupPassword="kept"/>
        <ServerConnectionInfo groupName="zvq-0123456789ab" serverHost="h.example" serverPort="1x" groupPassword="dropped"/>
        <ServerConnectionInfo groupName="zvq-0123456789ab" serverHost="h.example" serverPort=" 10999 " groupPassword="dropped"/>
        <ServerConnectionInfo groupName="other" serverHost="h.example" serverPort="10999" groupPassword="other"/>
        <ServerConnectionInfo groupName="zvq-0123456789ab" serverHost="elsewhere" serverPort="10999" groupPassword="elsewhere"/>
        <Note text="kept"/>
      </RecentConnections>)";
  // An entry is replaced when group, host and port all match. " 10999 " counts as the same port
  // and the unreadable "1x" is dropped too, while port 11000, another group or another host keeps
  // an entry.
  const auto tree = parse(edited(settings_file(connections, "")));
  const auto &recent = state_of(tree).get_child("RecentConnections");
  std::vector<std::string> order;
  for (const auto &[key, value] : recent) {
    order.push_back(key == "ServerConnectionInfo" ? value.get<std::string>("<xmlattr>.groupPassword") : key);
  }
  // The passwords serve as labels for the entries. Attributes are the first child of a ptree
  // element, so the new entry stands second, right behind "<xmlattr>", and the kept ones follow in
  // their old order.
  EXPECT_EQ(order, (std::vector<std::string>{"<xmlattr>", "pw-1", "kept", "other", "elsewhere", "Note"}));
  const auto &entry = std::next(recent.begin())->second.get_child("<xmlattr>");
  std::vector<std::pair<std::string, std::string>> attributes;
  for (const auto &[key, value] : entry) {
    attributes.emplace_back(key, value.data());
  }
  // Fatal, because the checks below index up to 7. The tree keeps document order, so the names are
  // compared by position.
  ASSERT_EQ(attributes.size(), 8u);
  const std::vector<std::string> names = {"userName",   "userPassword", "groupName", "groupPassword",
                                          "serverHost", "serverPort",   "timestamp", "groupIsPublic"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(attributes[i].first, names[i]);
  }
  EXPECT_EQ(attributes[0].second, "Living room");
  EXPECT_EQ(attributes[1].second, "");
  EXPECT_EQ(attributes[5].second, "10999");
  // A stamp in seconds, some 1.7 billion, would stay far below this bound.
  EXPECT_GT(std::stoll(attributes[6].second), 1'600'000'000'000LL);  // milliseconds since 1970
  EXPECT_EQ(attributes[7].second, "0");
  EXPECT_EQ(recent.get<std::string>("<xmlattr>.kind"), "list");
}

TEST(settings_edit, a_file_without_recent_connections_gains_them) {
  const auto tree = parse(edited(settings_file("", "")));
  const auto &recent = state_of(tree).get_child("RecentConnections");
  // This new list has no attributes, so its one child is the entry itself and front() is enough.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.front().second.get<std::string>("<xmlattr>.groupName"), "zvq-0123456789ab");
}

TEST(settings_edit, the_audio_set_up_in_each_form_plays_to_the_sound_server) {
  struct case_t {
    const char *name;
    std::string audio_setup;
    std::string device_type;
  };
  // An existing device type survives, even JACK; a blank one counts as none and becomes ALSA. The
  // set-up may be a child element or escaped XML in `val`; a `val` that is blank or does not parse
  // gives a fresh set-up.
  const std::vector<case_t> cases = {
    {"missing", "", "ALSA"},
    {"child_with_another_type", R"(<VALUE name="audioSetup"><DEVICESETUP deviceType="JACK" audioOutputDeviceName="none" audioInputDeviceName="in"/></VALUE>)", "JACK"},
    {"child_without_type", R"(<VALUE name="audioSetup"><DEVICESETUP deviceType=" " audioOutputDeviceName="auto_null"/></VALUE>)", "ALSA"},
    {"in_the_val_attribute", R"(<VALUE name="audioSetup" val="&lt;?xml version=&quot;1.0&quot;?&gt;&lt;DEVICESETUP deviceType=&quot;PulseAudio&quot; audioOutputDeviceName=&quot;&quot; bufferSize=&quot;256&quot;/&gt;"/>)", "PulseAudio"},
    {"val_that_is_not_xml", R"(<VALUE name="audioSetup" val="&lt;DEVICESETUP"/>)", "ALSA"},
    {"empty_val", R"(<VALUE name="audioSetup" val="  "/>)", "ALSA"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = parse(edited(settings_file("", c.audio_setup)));
    const auto *setup = audio_setup_of(tree);
    ASSERT_TRUE(setup);
    // Whichever form came in, the result is a single child element and no `val`, so two set-ups
    // can never contradict each other.
    EXPECT_FALSE(setup->get_child_optional("<xmlattr>.val"));
    ASSERT_EQ(setup->count("DEVICESETUP"), 1u);
    const auto &device = setup->get_child("DEVICESETUP");
    EXPECT_EQ(device.get<std::string>("<xmlattr>.audioOutputDeviceName"), "PulseAudio Sound Server");
    EXPECT_EQ(device.get<std::string>("<xmlattr>.deviceType"), c.device_type);
    // Converted to std::string because == on two char pointers would compare addresses, not text.
    if (std::string(c.name) == "in_the_val_attribute") {
      EXPECT_EQ(device.get<std::string>("<xmlattr>.bufferSize"), "256");
    }
    if (std::string(c.name) == "child_with_another_type") {
      EXPECT_EQ(device.get<std::string>("<xmlattr>.audioInputDeviceName"), "in");
    }
  }
}

TEST(settings_edit, documents_of_another_shape_are_not_edited) {
  // Two texts that are not XML, a wrong root, a document without the state VALUE, and a state
  // VALUE without its SonoBusAoO element.
  const std::vector<std::string> texts = {
    "not xml at all <",
    "",
    "<OTHER/>",
    R"(<PROPERTIES><VALUE name="audioSetup"/></PROPERTIES>)",
    R"(<PROPERTIES><VALUE name="filterStateXML"/></PROPERTIES>)",
  };
  for (const auto &text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sonobus::edit_settings(text, record));
  }
}

class settings_file_test : public ::testing::Test {
protected:
  // The configuration is global to the process; without the reset, an output device set by one
  // test would carry over into the next.
  void SetUp() override { config::sonobus = {}; }
  fs::path write(const std::string &text, unsigned mode) {
    const auto path = dir_.write("sonobus/SonoBus.settings", text);
    // Set after writing, so the mode is exact whatever the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  static unsigned mode_of(const fs::path &path) {
    // Zeroed first, so a failed stat yields mode 0, which matches no expected mode.
    struct stat st {};
    stat(path.c_str(), &st);
    // Drops the file type bits and keeps the permission and special bits.
    return st.st_mode & 07777;
  }

  // Each test gets its own fixture object, and with it its own directory.
  vt::test::temp_dir_t dir_;
};

TEST_F(settings_file_test, written_in_place_with_the_mode_kept_within_the_owners) {
  for (const unsigned mode : {0644u, 0600u, 0400u}) {
    SCOPED_TRACE(mode);
    const auto path = write(settings_file("", ""), mode);
    ASSERT_TRUE(sonobus::write_settings(path.string(), record));
    // 0644 & 0700 gives 0600: group and others lose access. 0600 and 0400 stay as they are, so a
    // file its owner may only read is still replaced and stays read-only.
    EXPECT_EQ(mode_of(path), mode & 0700);
    const auto text = dir_.read("sonobus/SonoBus.settings");
    // rfind with position 0 tests for a prefix. The input declares "UTF-8" in capitals, so this
    // also shows that the declaration is written anew.
    EXPECT_EQ(text.rfind(R"(<?xml version="1.0" encoding="utf-8"?>)", 0), 0u) << text;
    EXPECT_NE(text.find("\n  <VALUE"), std::string::npos) << "two blanks per level";
    EXPECT_NE(text.find(R"(groupPassword="pw-1")"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sonobus"), fs::directory_iterator()), 1)
      << "no temporary file left";
  }
}

TEST_F(settings_file_test, a_link_leads_to_the_file_that_is_edited) {
  const auto target = write(settings_file("", ""), 0600);
  const auto link = dir_ / "link.settings";
  fs::create_symlink(target, link);
  ASSERT_TRUE(sonobus::write_settings(link.string(), record));
  // Renaming a new file over the given path would turn the link into a plain file; the next check
  // makes sure the target got the edit.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(dir_.read("sonobus/SonoBus.settings").find("zvq-0123456789ab"), std::string::npos);
}

TEST_F(settings_file_test, a_missing_file_is_neither_made_nor_reported) {
  vt::test::log_capture_t log;
  EXPECT_FALSE(sonobus::write_settings((dir_ / "sonobus/SonoBus.settings").string(), record));
  // Not even the parent directory may appear.
  EXPECT_FALSE(fs::exists(dir_ / "sonobus"));
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(settings_file_test, text_that_is_not_xml_is_reported_and_left) {
  const std::string text = "<PROPERTIES><VALUE name=";
  const auto path = write(text, 0644);
  vt::test::log_capture_t log;
  EXPECT_FALSE(sonobus::write_settings(path.string(), record));
  EXPECT_EQ(dir_.read("sonobus/SonoBus.settings"), text);
  // The mode is narrowed only by a successful write, so a refused file keeps 0644.
  EXPECT_EQ(mode_of(path), 0644u);
  bool warned = false;
  for (const auto &entry : log.entries()) {
    // Only the start is compared, since the parser's own reason follows the bracket.
    warned = warned || (entry.severity == 3 && entry.message.rfind("Sonobus: failed to read settings XML (", 0) == 0);
  }
  EXPECT_TRUE(warned);
}

TEST_F(settings_file_test, a_configured_output_device_is_overridden_with_a_note) {
  config::sonobus.sonobus_output_device = "alsa_output.pci";
  const auto path = write(settings_file("", ""), 0600);
  vt::test::log_capture_t log;
  ASSERT_TRUE(sonobus::write_settings(path.string(), record));
  EXPECT_TRUE(vt::test::has_line(
    log, 2, "Sonobus: virtual audio active; overriding output device to 'PulseAudio Sound Server'."));
}

TEST(settings_path, follows_the_configuration_directory_then_the_home) {
  // Copies the value, as the pointer from getenv may not outlive the setenv calls below, and keeps
  // unset apart from empty.
  const auto saved = [](const char *name) {
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto xdg = saved("XDG_CONFIG_HOME"), home = saved("HOME");
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(sonobus::settings_path(), "/x/conf/sonobus/SonoBus.settings");
  // An empty variable counts as unset, so the path falls back to the home directory.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(sonobus::settings_path(), "/home/u/.config/sonobus/SonoBus.settings");
  unsetenv("HOME");
  const auto from_passwd = sonobus::settings_path();  // the user's entry in the password database
  // A user without an entry there, as in some containers, has no path, and that is a valid result.
  if (from_passwd) {
    EXPECT_TRUE(from_passwd->ends_with("/.config/sonobus/SonoBus.settings"));
  }
  // The environment belongs to the whole process, so both variables are put back, or unset if they
  // were unset before. The checks above are all EXPECT, so a failed one still reaches this loop.
  for (const auto &[name, value] : {std::pair{"XDG_CONFIG_HOME", xdg}, std::pair{"HOME", home}}) {
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
}

} // namespace
