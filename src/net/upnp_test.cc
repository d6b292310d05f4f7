// UPnP port mapping: the mapping list the settings ask for, and the mapping
// thread against a real gateway (miniupnpd) or none, run in network
// namespaces the test makes (tests/support/lan/lan.sh). The test thread
// enters the namespace before the guard starts its thread, which inherits it;
// nothing of this reaches the machine's own interfaces.
#include "src/net/upnp.h"

#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/testing/log_capture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vt::test::child_process_t;

// A comparable copy of mapping_t, which has no equality of its own. internal_port is left out
// because rows() checks it separately.
struct row_t {
  std::string port, protocol, description;
  bool audio_bridge;
  // Lets EXPECT_EQ compare whole vectors, so a wrong order of forwardings fails as surely as a
  // wrong port.
  bool operator==(const row_t &) const = default;
};

std::vector<row_t> rows(const std::vector<upnp::mapping_t> &list) {
  std::vector<row_t> out;
  for (const auto &m : list) {
    EXPECT_EQ(m.internal_port, m.external_port);
    out.push_back({m.external_port, m.protocol, m.description, m.audio_bridge});
  }
  return out;
}

// The settings and the timing are process-wide, so both are put back after the test body;
// otherwise one test's flags or shortened passes would leak into the next.
class upnp_settings_t : public ::testing::Test {
protected:
  void SetUp() override { config::reset_for_test(); }
  void TearDown() override {
    config::reset_for_test();
    // An empty timing_t carries the defaults: 120 s between passes and a 2000 ms discovery.
    upnp::set_timing({});
  }
};

// In request order, which the comparison checks. Relative to the client HTTP port 47989 the
// offsets are +21, +9, +11, +10, 0 and -5, and the web UI's 47990 is +1.
const std::vector<row_t> streaming_rows = {
  {"48010", "TCP", "Vantorel - RTSP", false},        {"47998", "UDP", "Vantorel - Video", false},
  {"48000", "UDP", "Vantorel - Audio", false},       {"47999", "UDP", "Vantorel - Control", false},
  {"47989", "TCP", "Vantorel - Client HTTP", false}, {"47984", "TCP", "Vantorel - Client HTTPS", false},
};
const row_t web_ui_row = {"47990", "TCP", "Vantorel - Web UI", false};
// The bridge uses one port number for two forwardings; they differ in protocol and description.
const std::vector<row_t> bridge_rows = {{"10999", "TCP", "Vantorel - Sonobus TCP", true},
                                        {"10999", "UDP", "Vantorel - Sonobus UDP", true}};

std::vector<row_t> joined(std::vector<std::vector<row_t>> parts) {
  std::vector<row_t> out;
  for (auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST_F(upnp_settings_t, the_settings_choose_the_forwardings) {
  struct case_t {
    const char *name;
    bool upnp, bridge_enable, bridge_portmap;
    const char *origin;
    std::vector<row_t> expected;
  };
  const std::vector<case_t> cases = {
    {"nothing asked", false, false, true, "wan", {}},
    {"bridge without its port mapping", false, true, false, "wan", {}},
    {"upnp, web UI from the LAN only", true, false, true, "lan", streaming_rows},
    {"upnp, web UI from this PC only", true, false, true, "pc", streaming_rows},
    {"upnp, web UI from anywhere", true, false, true, "wan", joined({streaming_rows, {web_ui_row}})},
    {"only the audio bridge", false, true, true, "wan", bridge_rows},
    {"both", true, true, true, "lan", joined({streaming_rows, bridge_rows})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Needed inside the loop as well: the flag below is only ever OR-ed in, so the "upnp" cases
    // would otherwise leave it set for "only the audio bridge".
    config::reset_for_test();
    if (c.upnp) {
      config::core.flags |= config::upnp;
    }
    config::sonobus.sonobus_enable = c.bridge_enable;
    config::sonobus.sonobus_portmap = c.bridge_portmap;
    config::nvhttp.origin_web_ui_allowed = c.origin;
    EXPECT_EQ(rows(upnp::mapping_list()), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(upnp::start(), nullptr);  // and so no thread
    }
  }
}

TEST_F(upnp_settings_t, ports_follow_the_base_port_in_sixteen_bits) {
  config::core.flags |= config::upnp;
  // Close enough to 65535 that positive offsets overflow: 65530 + 21 = 65551, and less 65536 that
  // is 15. The -5 and +1 offsets still fit, giving 65525 and 65531.
  config::core.port = 65530;
  config::nvhttp.origin_web_ui_allowed = "wan";
  std::vector<std::string> ports;
  for (const auto &m : upnp::mapping_list()) {
    ports.push_back(m.external_port);
  }
  // 65530 + 21 and + 9 .. + 11 wrap around past 65535.
  EXPECT_EQ(ports, (std::vector<std::string>{"15", "3", "5", "4", "65530", "65525", "65531"}));
}

TEST(upnp_entry_action, the_gateway_reply_chooses_the_step) {
  using a = upnp::entry_action_e;
  struct case_t {
    int result;
    const char *client, *lease;
    a expected;
  };
  const case_t cases[] = {
    {714, "", "", a::add_leased},                   // not there
    {606, "", "", a::add_leased},                   // lookup not authorised
    {501, "", "", a::add_static},                   // any other error
    {-3, "", "", a::add_static},                    // the library's own failure
    {0, "10.0.0.9", "600", a::take_over},           // another address
    {0, "", "0", a::take_over},                     // no address at all is not this host
    {0, "10.0.0.2", "0", a::keep},                  // static
    {0, "10.0.0.2", "", a::keep},                   // no lease text reads as 0
    {0, "10.0.0.2", "abc", a::keep},                // nor does text without a leading digit
    {0, "10.0.0.2", "000", a::keep},
    {0, "10.0.0.2", "600", a::renew},
    {0, "10.0.0.2", "12x", a::renew},               // the leading digits count
    {0, "10.0.0.2", "99999999999999999999999", a::renew},  // too long to hold: a lease all the same
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + c.client + " " + c.lease);
    EXPECT_EQ(upnp::entry_action(c.result, c.client, c.lease, "10.0.0.2"), c.expected);
  }
}

// Runs tests/support/lan/lan.sh; the test is skipped (failed under
// REQUIRE_SERVICES) where namespaces cannot be made.
class lan_t {
public:
  static std::string script() { return std::string(VT_TEST_SOURCE_DIR) + "/tests/support/lan/lan.sh"; }

  // Runs the script's own check. `why` receives its output whether it passes or not, and a wait
  // that yields no result counts as unavailable.
  static bool available(std::string &why) {
    child_process_t check({"/bin/bash", script(), "check"});
    const auto end = check.wait(60s);
    why = check.out() + check.err();
    return end && end->code == 0;
  }

  // Builds the network called `what`, with the temporary directory as the script's working place,
  // then loads the names the script left there in "env".
  bool start(const std::string &what) {
    child_process_t run({"/bin/bash", script(), what, dir_.path().string()});
    const auto end = run.wait(120s);
    // Stored before the exit code is looked at, so a failed start can still be explained through
    // output().
    output_ = run.out() + run.err();
    if (!end || end->code != 0) {
      return false;
    }
    std::ifstream in(dir_ / "env");
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c"; a line without one is
      // skipped.
      if (const auto eq = line.find('='); eq != std::string::npos) {
        env_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    return true;
  }

  // Runs even after a failed start, so a half-built network is also handed to "stop". Members are
  // destroyed after this body, so dir_ still exists while the script uses it.
  ~lan_t() {
    child_process_t stop({"/bin/bash", script(), "stop", dir_.path().string()});
    stop.wait(60s);
  }

  const std::string &output() const { return output_; }
  // An unknown key reads as an empty string, which netns_guard_t takes as a request for a new,
  // empty namespace.
  std::string ns(const std::string &key) const { return env_.count(key) ? env_.at(key) : std::string(); }

  // upnpc's output, run in the namespace.
  std::string upnpc(const std::string &ns_key, const std::vector<std::string> &args) const {
    // The child enters the namespace through "ip netns exec", so the calling thread can stay
    // outside it.
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns(ns_key), "upnpc"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_process_t run(argv);
    run.wait(60s);
    return run.out() + run.err();
  }

private:
  vt::test::temp_dir_t dir_;
  std::map<std::string, std::string> env_;
  std::string output_;
};

// Moves the calling thread into a network namespace (a named one, or a new
// empty one) and back when it goes out of scope.
class netns_guard_t {
public:
  // Namespaces belong to threads, hence thread-self rather than self. The descriptor is opened
  // before the switch, since it is the way back, and close-on-exec keeps it out of child
  // processes.
  explicit netns_guard_t(const std::string &name) : saved_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (name.empty()) {
      // Moves just the calling thread; a fresh network namespace holds nothing but a loopback
      // interface that is down.
      ok_ = unshare(CLONE_NEWNET) == 0;
    } else {
      const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      // Membership does not depend on the descriptor, so it can be closed whether or not setns
      // succeeded.
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  // Brings back this thread alone. A thread started while the guard was alive stays in the
  // namespace it inherited.
  ~netns_guard_t() {
    if (saved_ >= 0) {
      setns(saved_, CLONE_NEWNET);
      close(saved_);
    }
  }
  bool ok() const { return ok_; }

private:
  int saved_;
  bool ok_ = false;
};

// A macro rather than a function, because FAIL and GTEST_SKIP return from the function they stand
// in: here they must end the test body itself.
#define REQUIRE_LAN()                                                      \
  do {                                                                     \
    std::string why;                                                       \
    if (!lan_t::available(why)) {                                          \
      if (std::getenv("REQUIRE_SERVICES")) {                               \
        FAIL() << "LAN namespaces are not available here: " << why;        \
      }                                                                    \
      GTEST_SKIP() << "LAN namespaces are not available here: " << why;    \
    }                                                                      \
  } while (0)

class upnp_thread_t : public upnp_settings_t {
protected:
  void SetUp() override {
    upnp_settings_t::SetUp();
    // The hub is made once and then shared by the tests that follow; what is renewed per test is
    // the shutdown event.
    if (!mail::hub) {
      mail::hub = mail::make_hub();
    }
    shutdown_ = mail::hub->event(mail::shutdown);
  }
  void TearDown() override {
    shutdown_.reset();  // the next test's shutdown event starts fresh
    upnp_settings_t::TearDown();
  }

  // Counts the captured entries whose message contains the text, so a prefix is enough to match a
  // line with a variable ending.
  int count(const std::string &text) const {
    const auto entries = log_.entries();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const auto &e) {
      return e.message.find(text) != std::string::npos;
    }));
  }

  // Polls (a hang guard, not a measurement) until the condition holds.
  template <class F>
  bool eventually(F f, std::chrono::seconds limit = 60s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (f()) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
  }

  vt::test::log_capture_t log_;
  std::shared_ptr<safe::post_t<safe::event_t<bool>>> shutdown_;
};

// Leaves the `upnp` flag off, so the thread has exactly the two bridge_rows to map.
void bridge_only() {
  config::sonobus.sonobus_enable = true;
  config::sonobus.sonobus_portmap = true;
}

TEST_F(upnp_thread_t, the_bridge_state_goes_from_undecided_to_mapped_and_back_out_at_shutdown) {
  REQUIRE_LAN();
  lan_t lan;
  ASSERT_TRUE(lan.start("igd")) << lan.output();
  bridge_only();
  // Declared after `lan`, so it is destroyed first, and outside the block below, so it outlives
  // the test thread's stay in the namespace.
  std::unique_ptr<upnp::deinit_t> guard;
  {
    netns_guard_t in(lan.ns("LAN_NS"));
    ASSERT_TRUE(in.ok());
    // The mapping thread has to be created here: it takes its namespace from the creating thread
    // at this moment.
    guard = upnp::start();
  }
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(upnp::get_sonobus_mapping_state(), 0);
  ASSERT_TRUE(eventually([] { return upnp::get_sonobus_mapping_state() != 0; }));
  EXPECT_EQ(upnp::get_sonobus_mapping_state(), 1);
  // Polled on its own, since the state may change before this line is logged.
  ASSERT_TRUE(eventually([&] { return count("Completed UPnP port mappings to 10.232.0.2 via ") == 1; }));
  const auto listed = lan.upnpc("LAN_NS", {"-l"});
  EXPECT_NE(listed.find("TCP 10999->10.232.0.2:10999 'Vantorel - Sonobus TCP'"), std::string::npos) << listed;
  EXPECT_NE(listed.find("UDP 10999->10.232.0.2:10999 'Vantorel - Sonobus UDP'"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Vantorel - RTSP"), std::string::npos) << listed;

  // Must come before the reset: the destructor waits for a thread that ends on this event, so the
  // opposite order would hang.
  shutdown_->raise(true);
  guard.reset();
  // The thread has ended by now, so the log is final and needs no polling.
  EXPECT_EQ(count("Unmapping UPNP ports..."), 1);
  EXPECT_EQ(count("Successfully unmapped TCP 10999"), 1);
  EXPECT_EQ(count("Successfully unmapped UDP 10999"), 1);
  EXPECT_EQ(lan.upnpc("LAN_NS", {"-l"}).find("Vantorel"), std::string::npos);
}

TEST_F(upnp_thread_t, without_a_gateway_each_pass_warns_once_and_nothing_is_removed) {
  REQUIRE_LAN();
  bridge_only();
  // Short enough that several failing passes fit well within the polling limit.
  upnp::set_timing({.pass_interval = 30ms, .discovery_delay_ms = 50});
  std::unique_ptr<upnp::deinit_t> guard;
  {
    netns_guard_t in("");  // a new namespace with nothing in it: discovery finds no one
    ASSERT_TRUE(in.ok());
    guard = upnp::start();
  }
  EXPECT_EQ(upnp::get_sonobus_mapping_state(), 0);
  // Three lines rather than one show that a failed discovery does not end the thread: it goes on
  // to further passes.
  ASSERT_TRUE(eventually([&] { return count("Couldn't discover any IPv4 UPNP devices") >= 3; }));
  EXPECT_EQ(upnp::get_sonobus_mapping_state(), 2);
  shutdown_->raise(true);
  guard.reset();
  const auto entries = log_.entries();
  for (const auto &e : entries) {
    if (e.severity >= 3) {  // warning and above: only the discovery line, once a pass
      EXPECT_EQ(e.message, "Couldn't discover any IPv4 UPNP devices");
    }
  }
  EXPECT_EQ(count("Unmapping UPNP ports..."), 0);
  EXPECT_EQ(count("Completed UPnP"), 0);
}

TEST_F(upnp_thread_t, shutdown_during_a_discovery_that_times_out_waits_for_that_discovery_only) {
  REQUIRE_LAN();
  lan_t lan;
  // A namespace whose multicast goes out on loopback, where no one answers.
  ASSERT_TRUE(lan.start("bare")) << lan.output();
  // Gives the multicast search a route, so the discovery sends its request and waits out its delay
  // instead of failing at once for want of a network.
  child_process_t route({"/usr/sbin/ip", "-n", lan.ns("LAN_NS"), "route", "add", "224.0.0.0/4", "dev", "lo"});
  ASSERT_TRUE(route.wait(30s));
  config::core.flags |= config::upnp;
  std::unique_ptr<upnp::deinit_t> guard;
  {
    netns_guard_t in(lan.ns("LAN_NS"));
    ASSERT_TRUE(in.ok());
    guard = upnp::start();
  }
  shutdown_->raise(true);
  // Started after the event is raised, so it measures the destructor's wait and not the setup.
  const auto start = std::chrono::steady_clock::now();
  guard.reset();
  // The discovery's own bound (2 s) with room for a loaded machine; a
  // discovery that blocked shutdown would take the whole pass interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Exactly one line: the discovery under way ran to its end and shutdown kept a second pass from
  // starting.
  EXPECT_EQ(count("Couldn't discover any IPv4 UPNP devices"), 1);
  EXPECT_EQ(count("Unmapping UPNP ports..."), 0);
}

} // namespace
