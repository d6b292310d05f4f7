// The session bridge with the stand-in program on a real PulseAudio daemon and
// a real PipeWire: the route, the default source, the instance's command line
// and environment, the settings file, the stand-in's tone heard through the
// microphone test, the stop; every way a start can fail; the connection
// server; and the derivation of the group.
#include "src/audio/bridge/bridge.h"
#include "src/audio/bridge/test_mic.h"
#include "src/audio/bridge/testing/kit.h"
#include "src/audio/bridge/tools.h"
#include "src/config/config.h"

#include "support/certs.h"
#include "support/child_process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"

#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// POSIX leaves this declaration to the program. The session test walks the array to work out which
// variables the instance must have inherited.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::test::eventually;
using vt::test::has_line;
using vt::test::sound_server_e;

// The severity number that has_line is given for warnings; the informational lines below are
// looked up with 2.
constexpr int warning = 3;
// The one id that the certificate lookup installed in SetUp answers; every other id gets no
// certificate.
constexpr const char *client_id = "0123456789ABCDEF";
// Expected both when isolated routing is switched off and when a foreign loopback already feeds
// the microphone sink.
const std::string isolation_warning =
  "Sonobus: isolated microphone routing is unavailable; microphone disabled to prevent speaker feedback.";

// Two digits for each byte, leading zero kept: the byte 10 becomes "0a". The buffer's third char
// takes snprintf's terminator.
std::string hex(const unsigned char *bytes, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Calls OpenSSL directly instead of sonobus::sha256_lower_hex, so that the expected group names
// and passwords do not rest on the code under test.
std::string sha256(const std::string &text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

// What the openssl program says the certificate's SHA-256 fingerprint is.
std::string openssl_fingerprint(const std::string &cert_path) {
  vt::test::child_process_t openssl({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_path});
  openssl.wait(30s);
  std::string text = openssl.out();
  // The label before the '=' contains letters that would pass for hex digits, so it is cut off
  // first. The loop then drops the colons and lowers the case: "AB:CD" becomes "abcd". Without a
  // '=' the sum npos + 1 wraps to 0 and the whole text is filtered.
  text = text.substr(text.find('=') + 1);
  std::string out;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      out += char(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value 0.0 and the empty RecentConnections are the starting point: after a start the tests
// look for reconnectlast at 1.0 and for the connection's attributes in the same file.
const std::string settings_fixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="filterStateXML">
    <SonoBusAoO>
      <PARAM id="reconnectlast" value="0.0"/>
      <RecentConnections/>
    </SonoBusAoO>
  </VALUE>
</PROPERTIES>
)";

// How one stand-in instance was started.
struct start_record_t {
  // The pid comes from the record's file name, the rest from its lines; pgid stays -1 if the
  // record has no such line.
  pid_t pid = -1;
  pid_t pgid = -1;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// Runs each test once per sound server. Every test has its own daemon, configuration directory and
// record directory, but the bridge, its configuration and the environment are global to the
// process, so SetUp and TearDown must both put them back.
class bridge_test : public ::testing::TestWithParam<sound_server_e> {
protected:
  static void SetUpTestSuite() {
    // OpenSSL sets itself up on its first call, as the host's main thread does
    // at start-up: here, not on the bridge's thread, whose error state that
    // set-up would leave behind.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // One pair of certificates serves the whole suite. The directory is held by a plain pointer so
    // that TearDownTestSuite decides when it is removed.
    certs_ = new vt::test::temp_dir_t;
    host_ = vt::test::key_pair_paths(certs_->path(), "host");
    client_ = vt::test::key_pair_paths(certs_->path(), "client");
    ASSERT_EQ(vt::test::make_self_signed(host_, "host"), "");
    ASSERT_EQ(vt::test::make_self_signed(client_, "client"), "");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // A missing server skips the test, or fails it where REQUIRE_SERVICES is set, so that a run
    // meant to cover both servers cannot pass without them. TearDown still runs after this, with
    // no daemon and no saved variables.
    if (!vt::test::pulse_daemon_t::installed(GetParam())) {
      if (std::getenv("REQUIRE_SERVICES")) {
        FAIL() << vt::test::name_of(GetParam()) << " is not installed";
      }
      GTEST_SKIP() << vt::test::name_of(GetParam()) << " is not installed";
    }
    config::sonobus = {};
    config::sonobus.sonobus_enable = true;
    config::sonobus.sonobus_path = VT_SONOBUS_STANDIN;
    config::sonobus.sonobus_connection_mode = "local";
    config::nvhttp = {};
    config::nvhttp.cert = host_.cert;
    config::nvhttp.vantorel_name = "Living room";
    fs::create_directories(records());
    // Only the directory is made. A test that wants a settings file writes it itself, and one test
    // depends on there being none.
    fs::create_directories(dir_ / "config/sonobus");
    // Must lead to the same place as settings(), since the tests read there what the bridge wrote.
    // It also keeps the bridge away from the user's own configuration.
    set_env("XDG_CONFIG_HOME", (dir_ / "config").string());
    set_env("VT_STANDIN_DIR", records().string());
    const auto client_pem = read_file(client_.cert);
    // The certificate's text is captured by value, because the lookup is called long after this
    // function has returned.
    sonobus::set_client_cert_lookup([client_pem](const std::string &id) -> std::optional<std::string> {
      return id == client_id ? std::optional<std::string>(client_pem) : std::nullopt;
    });
    server_ = std::make_unique<vt::test::pulse_daemon_t>(true, GetParam());
  }

  // The session and the microphone test end while the daemon still runs, since taking the route
  // down needs a server to talk to. Only then does the daemon go, and the environment and the
  // configuration follow.
  void TearDown() override {
    sonobus::stop();
    sonobus::test_mic_stop();
    sonobus::end_movers();
    server_.reset();
    // Backwards, so that a variable set twice ends at its first value. Setting an unset X to "a"
    // and then "b" saves "nothing" and "a"; undoing restores "a" first and then removes X.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
    sonobus::set_client_cert_lookup({});
    config::sonobus = {};
    config::nvhttp = {};
  }

  // Saves the old value on each call, even for a name already saved; an unset variable is saved as
  // nullopt so that it can be removed again instead of being left empty.
  void set_env(const std::string &name, const std::string &value) {
    const char *old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path records() const { return dir_ / "records"; }
  fs::path settings() const { return dir_ / "config/sonobus/SonoBus.settings"; }

  // Waits for the asynchronous start. Running past 60 s is recorded as a failure, but get() then
  // still blocks until the start has an answer.
  bool start(const std::string &id = client_id) {
    auto result = sonobus::start_session(id);
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.get();
  }

  // Reads every record left in the directory, including those of instances that have ended. The
  // order is that of the directory, which is unspecified, so the tests use an index only after
  // checking that there is exactly one.
  std::vector<start_record_t> starts() const {
    std::vector<start_record_t> out;
    for (const auto &entry : fs::directory_iterator(records())) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with("start-") || !name.ends_with(".txt")) {
        continue;
      }
      start_record_t r;
      // The conversion stops at the dot: "start-4321.txt" gives 4321.
      r.pid = std::stoi(name.substr(6));
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("arg ")) {
          r.argv.push_back(line.substr(4));
        } else if (line.starts_with("env ")) {
          // The first '=' ends the name and later ones belong to the value: "env A=b=c" gives the
          // name "A" and the value "b=c".
          const auto eq = line.find('=');
          r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        } else if (line.starts_with("pgid ")) {
          r.pgid = std::stoi(line.substr(5));
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  std::string events(pid_t pid) const { return read_file(records() / ("events-" + std::to_string(pid) + ".txt")); }

  // Counts only loopbacks from the bridge's own output sink to the microphone sink; one with
  // another source is not counted even if it feeds the same sink. A failed pactl call counts as 0.
  int route_loopbacks() const {
    int n = 0;
    std::istringstream lines(server_->pactl({"list", "short", "modules"}).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      n += line.find("module-loopback") != std::string::npos &&
           line.find("source=zvq-sonobus-out.monitor sink=zvq-vantorel-mic") != std::string::npos;
    }
    return n;
  }

  // Works the group out again from the openssl program's fingerprints. The host's comes first and
  // the client's second, and swapping them would give another group. The name takes the first 12
  // hex digits of one hash, 16 characters with its prefix, and the password all 64 digits of
  // another.
  sonobus::group_t expected_group() const {
    const auto host = openssl_fingerprint(host_.cert);
    const auto client = openssl_fingerprint(client_.cert);
    const std::string material = "zvq-sonobus-v1|" + host + "|" + client;
    return {"zvq-" + sha256("group|" + material).substr(0, 12), sha256("pass|" + material)};
  }

  static inline vt::test::temp_dir_t *certs_ = nullptr;
  static inline vt::test::key_pair_t host_, client_;
  vt::test::temp_dir_t dir_;
  std::unique_ptr<vt::test::pulse_daemon_t> server_;
  // In the order of the set_env calls, which TearDown needs in order to undo them backwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Becomes the last part of each test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string server_name(const ::testing::TestParamInfo<sound_server_e> &info) {
  return info.param == sound_server_e::pipewire ? "pipewire" : "pulseaudio";
}

// The state letter stands two characters after the last ')', as in "12 (a) b) S". The search runs
// from the end because a program's name may itself contain brackets or spaces. A zombie counts as
// dead, and so does a pid with no entry, whose text is empty.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Looks at every numeric entry of /proc. A process that ends during the walk does no harm: alive()
// returns false or getpgid returns -1, which matches no group. Zombies are left out.
int group_members(pid_t group) {
  int members = 0;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos && alive(std::stoi(name)) &&
        getpgid(std::stoi(name)) == group) {
      ++members;
    }
  }
  return members;
}

// One session is followed from start to stop, and the steps build on each other: the tone needs
// the route, and the later signal and child checks need the instance that was recorded first.
TEST_P(bridge_test, a_session_carries_the_stand_in_s_sound_into_the_host_microphone) {
  {
    std::ofstream(settings()) << settings_fixture;
  }
  // Wider than the bridge should leave it, so that the check for 0600 below proves a change.
  chmod(settings().c_str(), 0644);
  set_env("VT_STANDIN_CHILD", "1");
  // Asked before the start, which switches the default source; the log line has to name this
  // earlier one.
  const auto source_before = server_->pactl({"get-default-source"}).value_or("");
  vt::test::log_capture_t log;
  ASSERT_TRUE(start()) << server_->log();

  // The route and the default source.
  EXPECT_EQ(route_loopbacks(), 1);
  EXPECT_EQ(server_->pactl({"get-default-source"}), "zvq-vantorel-mic.monitor\n");
  EXPECT_TRUE(has_line(log, 2, "Sonobus: switched default source to 'zvq-vantorel-mic.monitor' (was '" +
                                 sonobus::trim(source_before) + "')."));
  EXPECT_TRUE(has_line(log, 2, "Sonobus: connected persistent microphone route (source: 'zvq-vantorel-mic.monitor')."));
  EXPECT_EQ(sonobus::connected_mic_source(), "zvq-vantorel-mic.monitor");

  // Its command line and environment, exactly; the password only in the
  // environment.
  const auto group = expected_group();
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const auto &instance = started[0];
  EXPECT_EQ(instance.argv, (std::vector<std::string>{VT_SONOBUS_STANDIN, "--start-server", "--server-port=10999",
                                                     "--connectionserver=127.0.0.1:10999", "--group=" + group.name,
                                                     "--username=Living room",
                                                     "--output=PulseAudio Sound Server"}));
  for (const auto &arg : instance.argv) {
    EXPECT_EQ(arg.find(group.password), std::string::npos) << arg;
    EXPECT_FALSE(arg.starts_with("--group-password")) << arg;
  }
  // Starts from this process's own variables, including those set for the test, and adds or
  // replaces the bridge's. Because whole maps are compared, a variable too many fails the test
  // just as a missing one does.
  std::map<std::string, std::string> expected_env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    expected_env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  }
  expected_env["ZVQ_SONOBUS_MIC_ROLE_V1"] = "receiver";
  expected_env["SONOBUS_START_MINIMIZED"] = "1";
  expected_env["SONOBUS_START_TRAY"] = "1";
  expected_env["SONOBUS_GROUP_PASSWORD"] = group.password;
  expected_env["PULSE_SINK"] = "zvq-sonobus-out";
  expected_env["PIPEWIRE_NODE"] = "zvq-sonobus-out";
  EXPECT_EQ(instance.env, expected_env);
  EXPECT_EQ(instance.pgid, instance.pid) << "in a process group of its own";
  EXPECT_TRUE(has_line(log, 2, "Sonobus: started session UI for group '" + group.name + "'."));

  // The settings file: the group's connection, the file narrowed to its owner.
  const auto text = read_file(settings());
  EXPECT_NE(text.find(R"(groupName="zvq-)" + group.name.substr(4) + R"(")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(groupPassword=")" + group.password + R"(")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(serverHost="127.0.0.1" serverPort="10999")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(<PARAM id="reconnectlast" value="1.0"/>)"), std::string::npos) << text;
  // The file now holds the group's password in plain text, so the 0644 from above must have become
  // 0600.
  struct stat st {};
  ASSERT_EQ(stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The tone it plays into its sink comes out of the host's microphone.
  ASSERT_TRUE(sonobus::test_mic_start());
  EXPECT_TRUE(has_line(log, 2, "Sonobus test mic: recording 'zvq-vantorel-mic.monitor'."));
  EXPECT_TRUE(eventually([] { return sonobus::test_mic_level() > 0.1F; }))
    << "level " << sonobus::test_mic_level() << "; " << events(instance.pid);
  // A 0.5 sine: about 0.35 through PulseAudio's mono downmix, about 0.5
  // through PipeWire's, which keeps the stereo signal's power.
  EXPECT_LT(sonobus::test_mic_level(), 0.75F);
  EXPECT_TRUE(sonobus::test_mic_active());
  sonobus::test_mic_stop();
  EXPECT_FALSE(sonobus::test_mic_active());
  EXPECT_EQ(sonobus::test_mic_level(), 0.0F);

  // The window of the running instance is shown; nothing else starts.
  EXPECT_TRUE(sonobus::open_ui());
  EXPECT_TRUE(eventually([&] { return events(instance.pid).find("sigusr1") != std::string::npos; }));
  // Starts while it runs change nothing; another client's is refused.
  EXPECT_TRUE(start());
  // The refused request still returns true, as a session is running. The refusal shows only in the
  // warning and in the number of starts staying at 1.
  EXPECT_TRUE(start("FEDCBA9876543210"));
  EXPECT_TRUE(has_line(log, warning, "Sonobus: already active; ignoring request for different client."));
  EXPECT_EQ(starts().size(), 1u);

  // The stop: the link, the instance and what it started in its group go.
  const auto child = std::stoi(events(instance.pid).substr(events(instance.pid).find("child ") + 6));
  sonobus::stop();
  EXPECT_EQ(route_loopbacks(), 0);
  EXPECT_FALSE(alive(instance.pid));
  // The stop waits for the instance itself but not for the rest of its group, which only gets a
  // final SIGKILL. So the child may take a moment longer to go.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_EQ(group_members(instance.pgid), 0);
  EXPECT_NE(events(instance.pid).find("sigterm"), std::string::npos);
  for (const char *sink : {"zvq-sonobus-out", "zvq-vantorel-mic"}) {
    EXPECT_NE(server_->pactl({"list", "short", "sinks"}).value_or("").find(sink), std::string::npos)
      << "the null sinks stay";
  }
  // The instance must have left on SIGTERM; needing SIGKILL would have logged this text.
  for (const auto &entry : log.entries()) {
    EXPECT_EQ(entry.message.find("forcing exit"), std::string::npos);
  }
}

// The bridge is not told of the death: the next start has to notice it, clear the old route away
// and begin a new session.
TEST_P(bridge_test, a_start_after_the_instance_died_cleans_up_and_starts_again) {
  ASSERT_TRUE(start());
  const auto first = starts();
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0].pid, SIGKILL);
  // Dead for its parent too: a killed leader waits for its other threads
  // (libpulse's) before waitpid reports it.
  const auto threads = fs::path("/proc") / std::to_string(first[0].pid) / "task";
  // A collected process has no task directory. The iterator is then the end iterator and the
  // distance 0; a leader left alone gives 1. Anything higher means that other threads are still
  // ending and waitpid would not report the process yet.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return !alive(first[0].pid) &&
           std::distance(fs::directory_iterator(threads, ec), fs::directory_iterator()) <= 1;
  }));
  ASSERT_TRUE(start());
  const auto both = starts();
  ASSERT_EQ(both.size(), 2u);
  // One and not two: the dead session's loopback must not remain beside the new one.
  EXPECT_EQ(route_loopbacks(), 1);
}

// The stop has to sit out the full grace period of three seconds before it turns to SIGKILL, so
// this test is slow by nature.
TEST_P(bridge_test, an_instance_that_ignores_sigterm_is_killed_on_stop) {
  set_env("VT_STANDIN_IGNORE_TERM", "1");
  ASSERT_TRUE(start());
  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  // Captured only from here, so that the warning can come from nothing but the stop.
  vt::test::log_capture_t log;
  sonobus::stop();
  EXPECT_TRUE(has_line(log, warning, "Sonobus: session instance still running after timeout; forcing exit."));
  EXPECT_FALSE(alive(started[0].pid));
  EXPECT_EQ(route_loopbacks(), 0);
}

// Runs through the ways a start can fail, on one daemon. Each case changes one thing, and after
// each there must be no route and no living instance.
TEST_P(bridge_test, a_failed_start_leaves_nothing_behind) {
  struct case_t {
    const char *name;
    std::function<void()> arrange;
    std::vector<std::string> warnings;
    // Last and with a default, so that only the case about an unknown client has to name one.
    const char *id = client_id;
  };
  // Executable but without the marker, which makes it the wrong program; as it is not a PEM file
  // either, it also serves as the host certificate that cannot be read as one.
  const auto script = (dir_ / "no-marker.sh").string();
  {
    std::ofstream(script) << "#!/bin/sh\nsleep 30\n";
  }
  chmod(script.c_str(), 0755);
  // A configured path is handed on by find_executable without a look at the disk. A path to
  // nothing therefore fails only at the marker check, and gives the same warning as a program
  // without the marker.
  const std::vector<case_t> cases = {
    {"program_nowhere", [&] { config::sonobus.sonobus_path = (dir_ / "nowhere").string(); },
     {"Sonobus: bundled helper lacks one-way microphone support; install the complete matching Quellaris Host "
      "package."}},
    {"program_without_the_marker", [&] { config::sonobus.sonobus_path = script; },
     {"Sonobus: bundled helper lacks one-way microphone support; install the complete matching Quellaris Host "
      "package."}},
    {"client_without_a_certificate", [] {}, {"Sonobus: missing client cert for unique_id 'NOBODY'."}, "NOBODY"},
    {"host_certificate_missing", [&] { config::nvhttp.cert = (dir_ / "missing.pem").string(); },
     {"Sonobus: failed to read host certificate at '" + (dir_ / "missing.pem").string() + "'."}},
    {"host_certificate_not_one", [&] { config::nvhttp.cert = script; },
     {"Sonobus: unable to derive certificate fingerprints."}},
    {"isolated_routing_off", [] { config::sonobus.sonobus_virtual_audio = false; }, {isolation_warning}},
    {"instance_exits_at_once", [&] { set_env("VT_STANDIN_EXIT", "1"); },
     {"Sonobus: failed to start process (exited immediately)."}},
    // Last: the loopback it leaves blocks every later start.
    {"foreign_loopback",
     [&] {
       // This loopback ends in the reserved sink but starts at vsink, so route_loopbacks does not
       // count it and the check for 0 still holds. ASSERT_TRUE leaves only this lambda, not the
       // test.
       ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=zvq-vantorel-mic"}));
       ASSERT_TRUE(server_->pactl({"load-module", "module-loopback", "source=vsink.monitor", "sink=zvq-vantorel-mic"}));
     },
     {"Sonobus: An unexpected loopback feeds the reserved microphone sink.", isolation_warning}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case changed before the next one makes its own change; otherwise an
    // earlier fault could be the reason for a later failure.
    config::sonobus.sonobus_path = VT_SONOBUS_STANDIN;
    config::sonobus.sonobus_virtual_audio = true;
    config::nvhttp.cert = host_.cert;
    c.arrange();
    vt::test::log_capture_t log;
    EXPECT_FALSE(start(c.id));
    for (const auto &w : c.warnings) {
      EXPECT_TRUE(has_line(log, warning, w)) << w;
    }
    EXPECT_EQ(route_loopbacks(), 0);
    for (const auto &r : starts()) {
      EXPECT_FALSE(alive(r.pid));
    }
    // Takes the variable away for the next case. The entry made by set_env stays, and TearDown
    // restores the value from before the test.
    unsetenv("VT_STANDIN_EXIT");
  }
}

// Checks each address in its two forms: on the command line a host with a colon in it is put in
// brackets, in the settings file host and port stand apart and the host is bare.
TEST_P(bridge_test, the_connection_server_follows_the_mode) {
  struct case_t {
    const char *name;
    std::string mode;
    std::string public_server;
    bool portmap;
    std::vector<std::string> server_args;  // the arguments before --group=
    std::string settings_host;
    std::string settings_port;
  };
  // The mode is read without regard to case or outer blanks, and an empty one acts as "auto". In
  // "host:abc" the part after the colon is no port, so the whole text is the host: it gets port
  // 10998, and brackets because of its colon.
  const std::vector<case_t> cases = {
    {"local_in_capitals", "LOCAL ", "", true,
     {"--start-server", "--server-port=10999", "--connectionserver=127.0.0.1:10999"}, "127.0.0.1", "10999"},
    {"public_bracketed_v6", "public", "[::1]:5000", true, {"--connectionserver=[::1]:5000"}, "::1", "5000"},
    {"public_bare_v6", "Public", "::1:5000", true, {"--connectionserver=[::1]:5000"}, "::1", "5000"},
    {"public_host_and_letters", "public", "host:abc", true, {"--connectionserver=[host:abc]:10998"}, "host:abc",
     "10998"},
    {"auto_without_port_mapping", "auto", "relay.example:7000", false, {"--connectionserver=relay.example:7000"},
     "relay.example", "7000"},
    // No mapping state ever arrives: after 15 reads the public server.
    {"auto_with_an_unanswered_mapping", "", "relay.example", true, {"--connectionserver=relay.example:10998"},
     "relay.example", "10998"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Written anew each time, because the previous start put its own connection into it.
      std::ofstream(settings()) << settings_fixture;
    }
    config::sonobus.sonobus_connection_mode = c.mode;
    config::sonobus.sonobus_public_server = c.public_server;
    config::sonobus.sonobus_portmap = c.portmap;
    // The old records have to go, or starts() would also return the earlier cases' instances.
    fs::remove_all(records());
    fs::create_directories(records());
    ASSERT_TRUE(start());
    const auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    // Leaves out the program's name in front and the group, user name and output at the end. In
    // local mode 7 arguments shrink to 3, with a public server 5 shrink to 1.
    std::vector<std::string> args(started[0].argv.begin() + 1, started[0].argv.end() - 3);
    EXPECT_EQ(args, c.server_args);
    const auto text = read_file(settings());
    EXPECT_NE(text.find(R"(serverHost=")" + c.settings_host + R"(" serverPort=")" + c.settings_port + R"(")"),
              std::string::npos)
      << text;
    // Without this the next start would find a session already active and return true without
    // starting anything.
    sonobus::stop();
  }
}

// A missing settings file is no reason to fail. The bridge warns, does not create the file, and
// the instance learns everything from its arguments.
TEST_P(bridge_test, without_a_settings_file_the_command_line_carries_the_connection) {
  vt::test::log_capture_t log;
  ASSERT_TRUE(start());
  EXPECT_TRUE(has_line(log, warning, "Sonobus: unable to update settings; continuing with CLI connection args."));
  EXPECT_FALSE(fs::exists(settings()));
  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  // The same seven as with a settings file: the program, three for the local server, then group,
  // user name and output.
  EXPECT_EQ(started[0].argv.size(), 7u);
}

TEST_P(bridge_test, the_microphone_test_measures_the_default_source_and_survives_racing_starts) {
  // No route on this server and nothing configured: the server's default
  // source, vsink's monitor, which square waves are played into.
  const auto square = [](float amplitude) {
    // Two channels of 48000 frames a second for 30 seconds, longer than the checks on the level
    // should need.
    std::vector<float> samples(48000 * 2 * 30);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // i / 2 is the frame, so both channels are equal, and the sign changes every 24 frames:
      // samples 0 to 47 are negative, 48 to 95 positive. That is 1 kHz at 48000 frames a second. A
      // square wave's RMS equals its amplitude, which makes the expected levels easy to state.
      samples[i] = (i / 2 / 24) % 2 ? amplitude : -amplitude;
    }
    return samples;
  };
  auto player = server_->play("vsink", 2, "front-left,front-right", square(0.25F));
  // Four starts at once. Whichever wins, the test must be active afterwards, and one stop must end
  // it.
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([] { sonobus::test_mic_start(); });
  }
  for (auto &t : starters) {
    t.join();
  }
  EXPECT_TRUE(sonobus::test_mic_active());
  // 0.25 through PulseAudio's mono downmix, about 0.35 through PipeWire's.
  EXPECT_TRUE(eventually([] { return sonobus::test_mic_level() > 0.2F && sonobus::test_mic_level() < 0.4F; }))
    << sonobus::test_mic_level();
  // Above full scale the level stays at 1 (PulseAudio's 16-bit vsink clips
  // the samples to just below it first; PipeWire keeps them as floats).
  player->stop();
  player = server_->play("vsink", 2, "front-left,front-right", square(2.0F));
  EXPECT_TRUE(eventually([] { return sonobus::test_mic_level() >= 0.99F; })) << sonobus::test_mic_level();
  EXPECT_LE(sonobus::test_mic_level(), 1.0F);
  // Silence is 0.
  player->stop();
  player = server_->play("vsink", 2, "front-left,front-right", square(0.0F));
  // Polled, because sound from the louder wave may still be in the measurement when the silence
  // begins.
  EXPECT_TRUE(eventually([] { return sonobus::test_mic_level() == 0.0F; })) << sonobus::test_mic_level();
  // A level of 0 means silence here, not that the test has ended.
  EXPECT_TRUE(sonobus::test_mic_active());
  player->stop();
  sonobus::test_mic_stop();
  sonobus::test_mic_stop();  // harmless twice
  EXPECT_FALSE(sonobus::test_mic_active());
  EXPECT_EQ(sonobus::test_mic_level(), 0.0F);
}

TEST_P(bridge_test, the_microphone_test_without_any_source_reports_it) {
  // Sends PulseAudio clients to a socket that does not exist, while this test's own daemon keeps
  // running. No default source can then be asked for.
  set_env("PULSE_SERVER", (dir_ / "no-server").string());
  vt::test::log_capture_t log;
  EXPECT_FALSE(sonobus::test_mic_start());
  EXPECT_TRUE(has_line(log, warning, "Sonobus test mic: no source configured; unable to start."));
  EXPECT_FALSE(sonobus::test_mic_active());
  // A configured source that the server cannot be reached for.
  config::sonobus.sonobus_default_source = "vsink.monitor";
  EXPECT_FALSE(sonobus::test_mic_start());
  EXPECT_FALSE(sonobus::test_mic_active());
}

INSTANTIATE_TEST_SUITE_P(servers, bridge_test, ::testing::Values(sound_server_e::pulseaudio, sound_server_e::pipewire),
                         server_name);

// Needs no sound server, so it stands outside the fixture.
TEST(bridge, a_bridge_that_is_off_answers_at_once_without_a_word) {
  config::sonobus = {};
  vt::test::log_capture_t log;
  auto result = sonobus::start_session(client_id);
  // A wait of zero succeeds only if the future already has its answer on return, which shows that
  // nothing was left to a thread.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(log.entries().empty());
}

TEST(bridge, connection_server_addresses) {
  struct case_t {
    std::string text;
    std::string host;
    int port;
  };
  // The port is what follows the last colon, if it is a number: "::1:5000" gives "::1" and 5000.
  // Where no digits follow, the colon stays in the host. A number too large for a port falls back
  // to 10998, yet is still cut from the host. Brackets fix the end of the host, but only as a
  // pair: "[::1" is split at its last colon into "[:" and 1.
  const std::vector<case_t> cases = {
    {"", "aoo.sonobus.net", 10998},
    {"  \t", "aoo.sonobus.net", 10998},
    {"relay.example", "relay.example", 10998},
    {" relay.example:7000\n", "relay.example", 7000},
    {"[fe80::1]:10999", "fe80::1", 10999},
    {"[::1]:x", "::1", 10998},
    {"[::1]", "::1", 10998},
    {"::1:5000", "::1", 5000},
    {"host:abc", "host:abc", 10998},
    {"host:", "host:", 10998},
    {"99999999999", "99999999999", 10998},
    {"h:99999999999", "h", 10998},
    {"[::1", "[:", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = sonobus::parse_server_address(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(bridge, the_group_follows_from_the_two_certificates) {
  vt::test::temp_dir_t dir;
  const auto a = vt::test::key_pair_paths(dir.path(), "a");
  const auto b = vt::test::key_pair_paths(dir.path(), "b");
  ASSERT_EQ(vt::test::make_self_signed(a, "a"), "");
  ASSERT_EQ(vt::test::make_self_signed(b, "b"), "");
  const auto fa = sonobus::cert_fingerprint(read_file(a.cert));
  const auto fb = sonobus::cert_fingerprint(read_file(b.cert));
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(*fa, openssl_fingerprint(a.cert));
  EXPECT_EQ(sonobus::cert_fingerprint("not a certificate"), std::nullopt);
  // A private key is valid PEM too, but it holds no certificate and so has no fingerprint.
  EXPECT_EQ(sonobus::cert_fingerprint(read_file(a.key)), std::nullopt);
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(sonobus::sha256_lower_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const auto group = sonobus::derive_group(*fa, *fb);
  EXPECT_EQ(group.name.size(), 16u);
  EXPECT_TRUE(group.name.starts_with("zvq-"));
  // Starts at 4, behind the prefix, whose letters are not hex digits.
  EXPECT_EQ(group.name.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(group.password.size(), 64u);
  EXPECT_EQ(group.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string material = "zvq-sonobus-v1|" + *fa + "|" + *fb;
  EXPECT_EQ(group.name, "zvq-" + sha256("group|" + material).substr(0, 12));
  EXPECT_EQ(group.password, sha256("pass|" + material));
  // The fingerprints have roles, host and client, so exchanging them must lead to another group.
  const auto swapped = sonobus::derive_group(*fb, *fa);
  EXPECT_NE(swapped.name, group.name);
  // The same two certificates must give the same password each time, since nothing random goes
  // into it.
  EXPECT_EQ(sonobus::derive_group(*fa, *fb).password, group.password);
}

} // namespace
