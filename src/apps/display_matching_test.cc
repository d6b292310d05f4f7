// Display matching on a real X server (Xorg with the dummy driver, xrandr as
// the witness of what it shows), and the layouts no test server shows
// (several monitors, mirrors, rotation) read from a table.

// Google Test first: Xlib defines macros (None, Bool) that its headers use as names.
#include <gtest/gtest.h>

#include "src/apps/display_matching.h"
#include "src/apps/display_matching_x11.h"
#include "src/apps/testing/dummy_xorg.h"
#include "src/config/config.h"
#include "src/video/probe.h"

#include "support/child_process.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using json = nlohmann::json;
using display_matching::display_state_t;
using display_matching::mode_t;
namespace x11 = display_matching::x11;

// The case "another host" further down uses the same text with only its last digit changed.
constexpr const char *host_uuid = "5D0E4C1A-0000-4000-8000-00000000A11C";

// ---- layouts from a table -------------------------------------------------------

struct layout_t {
  // Left empty, it plays a server whose screen resources cannot be read.
  std::optional<x11::rr_screen_t> screen;
  std::map<std::uint64_t, x11::rr_output_t> outputs;  // an id not here has no information
  std::map<std::uint64_t, x11::rr_crtc_t> crtcs;
  // What the reader reports when it is asked whether the connection saw an X error.
  bool error = false;
};

// Answers the back-end's XRandR questions from a layout_t in memory, so query_outputs runs its
// real selection logic without a server.
class table_reader_t final : public x11::randr_reader_t {
public:
  explicit table_reader_t(const layout_t &layout) : layout_(layout) {}
  std::optional<x11::rr_screen_t> screen() override { return layout_.screen; }
  std::optional<x11::rr_output_t> output(std::uint64_t id) override { return find(layout_.outputs, id); }
  std::optional<x11::rr_crtc_t> crtc(std::uint64_t id) override { return find(layout_.crtcs, id); }
  bool sync_and_error_seen() override { return layout_.error; }

private:
  template <class T>
  static std::optional<T> find(const std::map<std::uint64_t, T> &table, std::uint64_t id) {
    // A missing id gives an empty optional, which is how a test plays an output or CRTC that the
    // server gives no information about.
    const auto it = table.find(id);
    return it == table.end() ? std::nullopt : std::optional<T>(it->second);
  }
  // A reference, not a copy: the layout must outlive the reader, and a test may edit it between
  // two queries and have the second one see the change.
  const layout_t &layout_;
};

// HDMI-1 (output 66) on CRTC 70 at 1920x1080 at 60 Hz. Its list has 720p twice
// (60 and 59.94 Hz), an interlaced 1080 and a 75 Hz mode; 1024x768 is a mode
// of the screen that is not listed for it.
layout_t one_monitor() {
  layout_t layout;
  // After the timestamp, the screen size and the output ids come the modes: id, width, height,
  // pixel clock, horizontal and vertical total, interlaced, double scan. Mode 1 gives 148,500,000
  // / (2200 * 1125) = 60 Hz and mode 5 gives 135,000,000 / (1688 * 1066), about 75 Hz.
  layout.screen = x11::rr_screen_t{777, 1920, 1080, {66},
                                   {{1, 1920, 1080, 148'500'000, 2200, 1125, false, false},
                                    {2, 1280, 720, 74'250'000, 1650, 750, false, false},
                                    {3, 1280, 720, 74'176'000, 1650, 750, false, false},
                                    {4, 1920, 1080, 74'250'000, 2200, 562, true, false},
                                    {5, 1280, 1024, 135'000'000, 1688, 1066, false, false},
                                    {6, 1024, 768, 65'000'000, 1344, 806, false, false}}};
  // Name, connected, CRTC id and the ids of the modes listed for this output; mode 6 is left out.
  layout.outputs[66] = {"HDMI-1", true, 70, {1, 2, 3, 4, 5}};
  // Position, size, mode id, number of outputs driven and whether the rotation is normal.
  layout.crtcs[70] = {0, 0, 1920, 1080, 1, 1, true};
  return layout;
}

// A second monitor, DP-2 (output 67) on CRTC 71, right of the first.
void add_second_monitor(layout_t &layout) {
  // Needs a layout whose screen is present. The new output goes to the end of the list, so it has
  // number 1 and HDMI-1 keeps number 0.
  layout.screen->outputs.push_back(67);
  layout.outputs[67] = {"DP-2", true, 71, {2}};
  layout.crtcs[71] = {1920, 0, 1280, 720, 2, 1, true};
}

// Saves the two global settings that pick the display and puts them back when the test ends, also
// when an assertion leaves it early, so one test's choice does not reach the next.
class settings_guard_t {
public:
  settings_guard_t() : capture_(config::video.capture), output_name_(config::video.output_name) {}
  ~settings_guard_t() {
    config::video.capture = capture_;
    config::video.output_name = output_name_;
  }

private:
  std::string capture_, output_name_;
};

TEST(display_matching_layouts, one_independent_output_is_described_and_every_other_layout_is_manual) {
  settings_guard_t settings;
  // Modes 2 and 3 both round to 60 Hz and become one 1280x720. Mode 5 runs at 75 Hz, and mode 6
  // would be 60 Hz but is not in the output's list, so two modes remain.
  const std::vector<mode_t> both{{1280, 720, 60}, {1920, 1080, 60}};
  struct case_t {
    const char *what;
    // An empty function leaves the single monitor as it is.
    std::function<void(layout_t &)> change;
    const char *capture;
    const char *output_name;
    bool available;
    // Set in some unavailable cases too: with two monitors an output is still selected and named,
    // while a mirrored or rotated one is not selected at all.
    const char *device_id;  // of the selected output; empty: none
  } cases[] = {
    {"one monitor", {}, "", "", true, "x11:HDMI-1:66"},
    {"one monitor, its number with X11 capture", {}, "x11", "0", true, "x11:HDMI-1:66"},
    {"two monitors", add_second_monitor, "", "", false, "x11:HDMI-1:66"},
    {"two monitors, one selected by number", add_second_monitor, "x11", "1", false, "x11:DP-2:67"},
    {"mirrored: the CRTC drives two outputs", [](layout_t &l) { l.crtcs[70].output_count = 2; }, "", "", false, ""},
    {"rotated", [](layout_t &l) { l.crtcs[70].normal_rotation = false; }, "", "", false, ""},
    {"a CRTC without a mode", [](layout_t &l) { l.crtcs[70].mode = 0; }, "", "", false, ""},
    {"the CRTC cannot be read", [](layout_t &l) { l.crtcs.clear(); }, "", "", false, ""},
    {"a number without X11 capture selects nothing", {}, "", "1", false, ""},
    {"a number of no output", {}, "x11", "1", false, ""},
    {"disconnected outputs are numbered",
     [](layout_t &l) {
       // Output 65 goes in front and has information, so it takes number 0 although it is
       // disconnected, and HDMI-1 becomes number 1. In the next case output 64 has no entry in the
       // table, and HDMI-1 stays number 0.
       l.screen->outputs.insert(l.screen->outputs.begin(), 65);
       l.outputs[65] = {"VGA-1", false, 0, {}};
     },
     "x11", "1", true, "x11:HDMI-1:66"},
    {"outputs without information are not numbered",
     [](layout_t &l) { l.screen->outputs.insert(l.screen->outputs.begin(), 64); }, "x11", "0", true,
     "x11:HDMI-1:66"},
    {"a connected output without a CRTC is not active",
     [](layout_t &l) {
       // The CRTC id 0 means that no CRTC drives the output, so it does not count as a second
       // active monitor, although it is connected.
       l.screen->outputs.push_back(68);
       l.outputs[68] = {"DP-3", true, 0, {2}};
     },
     "", "", true, "x11:HDMI-1:66"},
    {"no 60 Hz mode", [](layout_t &l) { l.outputs[66].modes = {5}; }, "", "", false, "x11:HDMI-1:66"},
    {"an X error on the connection", [](layout_t &l) { l.error = true; }, "", "", false, "x11:HDMI-1:66"},
    {"no screen resources", [](layout_t &l) { l.screen.reset(); }, "", "", false, ""},
  };
  for (const auto &c : cases) {
    auto layout = one_monitor();
    // Calling an empty std::function throws, hence the test.
    if (c.change) {
      c.change(layout);
    }
    config::video.capture = c.capture;
    config::video.output_name = c.output_name;
    table_reader_t reader(layout);
    x11::selected_ids_t ids;
    const auto state = x11::query_outputs(&reader, &ids);
    EXPECT_EQ(state.available, c.available) << c.what;
    EXPECT_EQ(state.device_id, c.device_id) << c.what;
    // Whatever makes a layout unsuitable, the user reads the same general message; the capture
    // back-end's own message is tested separately.
    EXPECT_EQ(state.message, c.available ? "" : display_matching::initial_message) << c.what;
    if (c.available) {
      EXPECT_EQ(state.name, "HDMI-1") << c.what;
      // The timestamp 777, the CRTC's origin 0:0 and the screen's 1920:1080.
      EXPECT_EQ(state.topology, "777:0:0:1920:1080") << c.what;
      EXPECT_EQ(state.current, (mode_t{1920, 1080, 60})) << c.what;
      EXPECT_EQ(state.modes, both) << c.what;
      EXPECT_EQ(ids.output, 66u) << c.what;
      EXPECT_EQ(ids.crtc, 70u) << c.what;
    }
  }
}

TEST(display_matching_layouts, without_a_connection_or_with_another_capture_back_end_nothing_is_read) {
  settings_guard_t settings;
  config::video.capture = "";
  // A null reader means that there is no connection to a display; the state then keeps its
  // defaults.
  const auto none = x11::query_outputs(nullptr);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.message, display_matching::initial_message);
  for (const char *capture : {"kms", "wlr", "nvfbc"}) {
    config::video.capture = capture;
    // The layout itself would be accepted, so only the capture setting can cause the refusal.
    const auto layout = one_monitor();
    table_reader_t reader(layout);
    const auto state = x11::query_outputs(&reader);
    EXPECT_FALSE(state.available) << capture;
    EXPECT_EQ(state.device_id, "") << capture;
    EXPECT_EQ(state.message, x11::capture_message) << capture;
  }
}

TEST(display_matching_layouts, the_current_refresh_comes_from_the_crtc_mode_and_stays_60_when_it_is_unlisted) {
  settings_guard_t settings;
  config::video.capture.clear();
  config::video.output_name.clear();
  auto layout = one_monitor();
  // The CRTC now runs mode 5. Width and height come from the CRTC's own fields, the rate from the
  // mode's timings, about 75.02 and so 75.
  layout.crtcs[70] = {0, 0, 1280, 1024, 5, 1, true};
  table_reader_t reader(layout);
  EXPECT_EQ(x11::query_outputs(&reader).current, (mode_t{1280, 1024, 75}));
  // No mode has the id 99, so the rate cannot be computed and stays at the default of 60, while
  // the size is still the CRTC's. The reader sees the edit through its reference.
  layout.crtcs[70].mode = 99;
  EXPECT_EQ(x11::query_outputs(&reader).current, (mode_t{1280, 1024, 60}));
}

TEST(display_matching_layouts, a_name_that_is_not_utf8_is_made_valid_and_answers_serialise) {
  settings_guard_t settings;
  config::video.capture.clear();
  config::video.output_name.clear();
  auto layout = one_monitor();
  // The bytes FF and FE do not occur in UTF-8. Each is replaced by its own U+FFFD, which is EF BF
  // BD in UTF-8, so the expected name has two of them.
  layout.outputs[66].name = "HDMI\xff\xfe-1";
  table_reader_t reader(layout);
  const auto state = x11::query_outputs(&reader);
  EXPECT_EQ(state.name, "HDMI\xef\xbf\xbd\xef\xbf\xbd-1");
  // The id is built from the cleaned name. With the raw bytes in it, the id that a client got
  // through JSON and sent back would no longer equal the host's.
  EXPECT_EQ(state.device_id, "x11:" + state.name + ":66");
  const auto text = display_matching::dump(display_matching::build_status(host_uuid, state, false));
  EXPECT_EQ(json::parse(text)["device_id"], state.device_id);
  // A text the host did not clean is written with replacements, not refused.
  EXPECT_EQ(display_matching::dump(json{{"name", "a\xc3"}}), "{\"name\":\"a\xef\xbf\xbd\"}");
}

// ---- mode lists, rates and hashes ---------------------------------------------------

TEST(display_matching_modes, only_distinct_usable_60hz_modes_remain_in_ascending_order) {
  struct case_t {
    const char *what;
    std::vector<mode_t> in, out;
  } cases[] = {
    {"sorted by width, then height", {{1920, 1080, 60}, {1280, 800, 60}, {1280, 720, 60}},
     {{1280, 720, 60}, {1280, 800, 60}, {1920, 1080, 60}}},
    {"duplicates once", {{1920, 1080, 60}, {1280, 720, 60}, {1920, 1080, 60}}, {{1280, 720, 60}, {1920, 1080, 60}}},
    {"other rates dropped", {{1920, 1080, 59}, {1920, 1080, 61}, {1920, 1080, 120}}, {}},
    {"size limits", {{319, 720, 60}, {320, 200, 60}, {1280, 199, 60}, {16384, 16384, 60}, {16385, 1080, 60},
                     {1920, 16385, 60}},
     {{320, 200, 60}, {16384, 16384, 60}}},
  };
  // The limits are inclusive: 320x200 and 16384x16384 stay, while 319, 199 and 16385 are one step
  // outside.
  for (const auto &c : cases) {
    display_state_t state;
    state.modes = c.in;
    display_matching::limit_60hz_modes(state);
    EXPECT_EQ(state.modes, c.out) << c.what;
  }

  display_state_t many;
  // A fresh state is unavailable and has a message, so both are set here to make the later switch
  // visible.
  many.available = true;
  many.message.clear();
  // Widths 1000 to 5095 give 4096 distinct modes, exactly the most that are allowed.
  for (std::uint32_t w = 0; w < 4096; ++w) {
    many.modes.push_back({1000 + w, 1000, 60});
  }
  display_matching::limit_60hz_modes(many);
  EXPECT_EQ(many.modes.size(), 4096u);
  EXPECT_TRUE(many.available);
  // The 4097th distinct mode. The whole list is dropped rather than cut short, and the display
  // becomes unavailable.
  many.modes.push_back({320, 200, 60});
  display_matching::limit_60hz_modes(many);
  EXPECT_TRUE(many.modes.empty());
  EXPECT_FALSE(many.available);
  EXPECT_EQ(many.message, "This display reports too many distinct 60 Hz modes. Configure its resolution manually "
                          "in Display Settings.");
}

// The rate is the pixel clock divided by both totals, rounded to the nearest whole number: 595,000
// / (100 * 100) is 59.5 and gives 60, 594,900 gives 59. With double scan, 25,175,000 / (800 * 262)
// is about 120.1 and is halved to 60.
TEST(display_matching_modes, refresh_rates_round_to_whole_hertz) {
  struct case_t {
    const char *what;
    x11::rr_mode_t mode;
    int refresh;
  } cases[] = {
    {"1080p60", {0, 1920, 1080, 148'500'000, 2200, 1125, false, false}, 60},
    {"720p at 59.94", {0, 1280, 720, 74'176'000, 1650, 750, false, false}, 60},
    {"59.5 rounds up", {0, 100, 100, 595'000, 100, 100, false, false}, 60},
    {"59.49 rounds down", {0, 100, 100, 594'900, 100, 100, false, false}, 59},
    {"double scan halves", {0, 320, 200, 25'175'000, 800, 262, false, true}, 60},
    {"no timings (a virtual framebuffer's mode)", {0, 1920, 1080, 0, 0, 0, false, false}, 0},
    {"no vertical total", {0, 1920, 1080, 148'500'000, 2200, 0, false, false}, 0},
    {"an absurd clock", {0, 1, 1, ~0ull, 1, 1, false, false}, 0},
  };
  // Where no sensible rate can be computed, with a total of zero or a clock beyond any real one,
  // the result is 0, and limit_60hz_modes then drops such a mode.
  for (const auto &c : cases) {
    EXPECT_EQ(x11::mode_refresh_rate(c.mode), c.refresh) << c.what;
  }
}

TEST(display_matching_modes, hashes_cover_their_fields_in_compact_json) {
  settings_guard_t settings;
  config::video.capture.clear();
  config::video.output_name.clear();
  const auto layout = one_monitor();
  table_reader_t reader(layout);
  // Built from the fixed table, so the two hashes below are constants. They change with a field's
  // name, its format or the spacing of the JSON, which would also change what clients receive.
  auto state = x11::query_outputs(&reader);
  // sha256sum of the compact JSON texts, keys in alphabetical order.
  EXPECT_EQ(display_matching::capabilities_hash(state),
            "348cb62a14ffe0c79af801d211f36f365fbf2f65a9f35b4aface2bf4a417b33a");
  EXPECT_EQ(display_matching::revision_hash(state),
            "cb29337083a258cdc7dcfcba1dec1b198997061af1de44c22c284bba66cd13f1");
  EXPECT_EQ(display_matching::mode_to_json({1920, 1080, 60}).dump(), R"({"height":1080,"refresh":60,"width":1920})");

  const auto capabilities = display_matching::capabilities_hash(state);
  const auto revision = display_matching::revision_hash(state);
  // Each copy below changes one field. The topology and the current mode are part of the revision
  // only, the mode list is part of both hashes.
  auto moved = state;
  moved.topology = "777:1:0:1920:1080";
  EXPECT_EQ(display_matching::capabilities_hash(moved), capabilities);
  EXPECT_NE(display_matching::revision_hash(moved), revision);
  auto switched = state;
  switched.current = {1280, 720, 60};
  EXPECT_EQ(display_matching::capabilities_hash(switched), capabilities);
  EXPECT_NE(display_matching::revision_hash(switched), revision);
  auto fewer = state;
  // Takes away 1920x1080, the last in ascending order.
  fewer.modes.pop_back();
  EXPECT_NE(display_matching::capabilities_hash(fewer), capabilities);
}

TEST(display_matching_session, only_a_local_x11_session_is_native) {
  struct case_t {
    // A null pointer means that the variable is unset, which is a different case from an empty
    // DISPLAY.
    const char *display, *wayland_display, *session_type;
    bool native;
  } cases[] = {
    {":0", nullptr, nullptr, true},
    {":0", nullptr, "x11", true},
    {":0", nullptr, "wayland", false},
    {":0", "wayland-0", nullptr, false},
    {"localhost:0", nullptr, nullptr, false},
    {"", nullptr, nullptr, false},
    {nullptr, nullptr, nullptr, false},
  };
  const auto set = [](const char *name, const char *value) {
    // The 1 lets setenv replace a value left by the case before.
    value ? setenv(name, value, 1) : unsetenv(name);
  };
  for (const auto &c : cases) {
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland_display);
    set("XDG_SESSION_TYPE", c.session_type);
    EXPECT_EQ(x11::native_x11_session(), c.native)
      << (c.display ? c.display : "-") << " " << (c.wayland_display ? c.wayland_display : "-") << " "
      << (c.session_type ? c.session_type : "-");
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  // With DISPLAY unset there is no session to read, so the answer is false and not an error.
  EXPECT_FALSE(display_matching::is_current_mode("x11:DUMMY0:1", 1920, 1080, 60));
}

// ---- on Xorg with the dummy driver ------------------------------------------------

// Holds the encoder probe's lock on a thread of its own (the lock is
// recursive, so the test's thread would take it again).
class probe_holder_t {
public:
  // Returns only once the thread has tried to take the lock, so a test can rely on held() straight
  // away.
  probe_holder_t()
      : thread_([this] {
          // The guard lives until the thread's function ends, which keeps the lock taken while the
          // thread waits below.
          video::probe_guard_t guard;
          std::unique_lock lock(mutex_);
          held_ = guard.locked;
          changed_.notify_all();
          // Waiting gives up mutex_ but not the probe's lock, so the constructor and the
          // destructor can go on.
          changed_.wait(lock, [this] { return release_; });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_.has_value(); });
  }
  ~probe_holder_t() {
    {
      // mutex_ must be free again before join(), because the thread needs it to wake up and
      // finish. Once join() returns, the guard is gone and the probe's lock is released.
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool held() const { return held_.value_or(false); }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Empty until the thread has tried the lock, then whether it got it. It is not written again
  // after the constructor returns, so held() reads it without mutex_.
  std::optional<bool> held_;
  bool release_ = false;
  // Declared last, so the mutex, the condition variable and the flags exist before the thread
  // starts to use them.
  std::thread thread_;
};

// Runs its tests against one Xorg that is started once for the whole suite and reset before each
// test. Each test drives the public functions and asks xrandr what the server really shows.
class display_matching_xorg : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string why;
    // The server is kept as a plain pointer in a static member and deleted in TearDownTestSuite.
    // It stays null if the start failed, and why_ then holds the reason.
    xorg_ = vt::test::dummy_xorg_t::start(why).release();
    why_ = why;
  }
  static void TearDownTestSuite() {
    delete xorg_;
    xorg_ = nullptr;
  }

  void SetUp() override {
    if (!xorg_) {
      // Where the services are required, a missing Xorg is a failure; elsewhere the tests are
      // skipped.
      if (vt::test::services_required()) {
        FAIL() << why_;
      }
      GTEST_SKIP() << why_;
    }
    ASSERT_TRUE(xorg_->reset());
    // DISPLAY points the code under test at this server. The other two variables could make the
    // session count as Wayland, so they are removed.
    setenv("DISPLAY", xorg_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    config::video.capture.clear();
    config::video.output_name.clear();
    streaming_ = false;
  }

  void TearDown() override {
    // The hook may refer to local variables of the test that has just ended, so it must not
    // survive into the next one.
    x11::set_apply_hook_for_test({});
    video::set_probe_status_for_test({});
  }

  display_matching::stream_active_t stream_active() {
    // The flag is read at each call, so a test can start or stop its stream between two requests.
    return [this] { return streaming_.load(); };
  }

  json status() { return display_matching::get_status(host_uuid, stream_active()); }

  // A well-formed request for the mode against the display as the status shows it.
  static json request_for(const json &status, std::uint32_t width, std::uint32_t height) {
    // A status without these fields, such as a "busy" error, gives empty texts here.
    return {{"protocol", 1},       {"host_uuid", host_uuid}, {"device_id", status.value("device_id", "")},
            {"revision", status.value("revision", "")}, {"width", width},         {"height", height},
            {"refresh", 60}};
  }

  json post(const json &request) { return display_matching::apply(host_uuid, request, stream_active()); }

  static std::string error_text(const std::string &code, const std::string &message) {
    // Tests compare the complete text, so an extra field in an error answer would fail them as
    // well.
    return display_matching::dump(json{
      {"code", code}, {"host_uuid", host_uuid}, {"message", message}, {"protocol", 1}, {"status", false}});
  }

  // The X server assigns the output's number, so it is asked for instead of being written down.
  std::string device_id() const { return "x11:DUMMY0:" + std::to_string(xorg_->output_id("DUMMY0")); }

  static inline vt::test::dummy_xorg_t *xorg_ = nullptr;
  static inline std::string why_;
  std::atomic<bool> streaming_{false};
};

// sha256sum of a text, as an independent witness of the hashes.
std::string sha256sum(const std::string &text) {
  vt::test::child_process_t child({vt::test::find_program("sha256sum"), "-"});
  child.write_stdin(text);
  // sha256sum reads until the end of its input, so without this it would not finish.
  child.close_stdin();
  child.wait(std::chrono::seconds(20));
  // The digest's 64 hex digits come first; the file name after them is cut off.
  return child.out().substr(0, 64);
}

TEST_F(display_matching_xorg, the_status_describes_the_dummy_output_as_xrandr_lists_it) {
  const auto doc = status();
  std::vector<std::string> keys;
  for (const auto &[key, value] : doc.items()) {
    keys.push_back(key);
  }
  // Iteration gives the keys in sorted order, and the comparison is exact: a field added to the
  // status must be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "busy", "capabilities", "current", "device_id", "host_uuid",
                                            "message", "modes", "name", "protocol", "revision", "status"}));
  EXPECT_EQ(doc["available"], true);
  EXPECT_EQ(doc["busy"], false);
  EXPECT_EQ(doc["current"], json::parse(R"({"height":1080,"refresh":60,"width":1920})"));
  EXPECT_EQ(doc["device_id"], device_id());
  EXPECT_EQ(doc["host_uuid"], host_uuid);
  EXPECT_EQ(doc["message"], "");
  EXPECT_EQ(doc["name"], "DUMMY0");
  EXPECT_EQ(doc["protocol"], 1);
  EXPECT_EQ(doc["status"], true);

  auto expected_modes = json::array();
  for (const auto &m : xorg_->modes_at_60("DUMMY0")) {
    expected_modes.push_back({{"height", m.height}, {"refresh", 60}, {"width", m.width}});
  }
  // Keeps the comparison below from passing on an empty or nearly empty list.
  ASSERT_GE(expected_modes.size(), 3u);
  // JSON arrays are compared in order, so this checks the sorting as well as the contents.
  EXPECT_EQ(doc["modes"], expected_modes);
  for (const char *mode : {R"({"height":720,"refresh":60,"width":1280})", R"({"height":1080,"refresh":60,"width":1920})",
                           R"({"height":1440,"refresh":60,"width":2560})"}) {
    EXPECT_NE(std::find(expected_modes.begin(), expected_modes.end(), json::parse(mode)), expected_modes.end()) << mode;
  }

  // Built from xrandr's list and hashed by another program, so neither the fields nor the digest
  // come from the code under test.
  const auto capabilities = display_matching::dump(
    json{{"available", true}, {"device_id", device_id()}, {"modes", expected_modes}});
  EXPECT_EQ(doc["capabilities"], sha256sum(capabilities));
  const std::string revision = doc["revision"];
  EXPECT_EQ(revision.size(), 64u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(doc["revision"], doc["capabilities"]);
  EXPECT_EQ(status()["revision"], revision) << "nothing changed";

  EXPECT_TRUE(display_matching::is_current_mode(device_id(), 1920, 1080, 60));
  EXPECT_FALSE(display_matching::is_current_mode(device_id(), 1280, 720, 60));
  EXPECT_FALSE(display_matching::is_current_mode(device_id(), 1920, 1080, 59));
  EXPECT_FALSE(display_matching::is_current_mode("x11:DUMMY1:1", 1920, 1080, 60));
  EXPECT_FALSE(display_matching::is_current_mode("", 1920, 1080, 60));
  EXPECT_FALSE(display_matching::is_current_mode(std::string(513, 'x'), 1920, 1080, 60));
}

TEST_F(display_matching_xorg, a_new_mode_is_set_and_a_stale_revision_then_changes_nothing) {
  const auto before = status();
  const auto answer = post(request_for(before, 1280, 720));
  EXPECT_EQ(answer["status"], true) << answer.dump();
  EXPECT_EQ(answer["matched"], true);
  EXPECT_EQ(answer["changed"], true);
  EXPECT_EQ(answer["current"], json::parse(R"({"height":720,"refresh":60,"width":1280})"));
  EXPECT_EQ(answer["device_id"], before["device_id"]);
  // The revision covers the current mode and the capabilities do not, so only the first one
  // changes.
  EXPECT_NE(answer["revision"], before["revision"]);
  EXPECT_EQ(answer["capabilities"], before["capabilities"]);
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "1280x720+0+0");
  EXPECT_EQ(xorg_->screen_size(), "1280 x 720");
  auto plain = answer;
  // Without its two extra fields, the answer must equal what a new GET returns.
  plain.erase("matched");
  plain.erase("changed");
  EXPECT_EQ(plain, status()) << "the answer is the status after the change";
  EXPECT_TRUE(display_matching::is_current_mode(device_id(), 1280, 720, 60));

  // The revision read before the change is stale now.
  EXPECT_EQ(display_matching::dump(post(request_for(before, 1920, 1080))),
            error_text("changed", "The selected display or its modes changed. Check the display again."));
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "1280x720+0+0");

  // The mode it has: matched, nothing changed, also while a stream runs.
  streaming_ = true;
  // Uses the revision from the last answer, so the request passes the change check. It reaches the
  // comparison with the current mode before the stream is looked at.
  const auto again = post(request_for(answer, 1280, 720));
  EXPECT_EQ(again["matched"], true) << again.dump();
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["busy"], true);
  EXPECT_EQ(again["revision"], answer["revision"]);
}

TEST_F(display_matching_xorg, a_larger_mode_grows_the_screen_first) {
  // The screen starts at 1920x1080, and XRandR refuses a CRTC that does not fit inside the screen,
  // so the screen has to grow before the mode is set.
  const auto answer = post(request_for(status(), 2560, 1440));
  EXPECT_EQ(answer["changed"], true) << answer.dump();
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "2560x1440+0+0");
  EXPECT_EQ(xorg_->screen_size(), "2560 x 1440");
}

TEST_F(display_matching_xorg, the_mode_is_set_under_a_server_grab) {
  // Another client's request sent while the mode is being set is served only
  // after the whole change: a third client sees the root window resized
  // before it sees that request's property change.
  Display *other = XOpenDisplay(xorg_->display().c_str());
  Display *observer = XOpenDisplay(xorg_->display().c_str());
  ASSERT_TRUE(other && observer);
  const Window root = DefaultRootWindow(observer);
  // StructureNotifyMask reports the resize of the root window, PropertyChangeMask the witness
  // property.
  XSelectInput(observer, root, StructureNotifyMask | PropertyChangeMask);
  // Makes sure the server has recorded the selection before the mode changes, or the observer
  // could miss the events.
  XSync(observer, False);
  const Atom witness = XInternAtom(other, "VT_GRAB_WITNESS", False);
  XSync(other, False);
  bool hook_ran = false;
  x11::set_apply_hook_for_test([&] {
    hook_ran = true;
    const unsigned char value = 1;
    XChangeProperty(other, DefaultRootWindow(other), witness, XA_INTEGER, 8, PropModeReplace, &value, 1);
    // Only sends the request. Waiting for a reply here, as XSync does, would hang: the server does
    // not serve this client during the grab, and the grab cannot end until the hook returns.
    XFlush(other);
  });
  const auto answer = post(request_for(status(), 1280, 720));
  EXPECT_EQ(answer["changed"], true) << answer.dump();
  EXPECT_TRUE(hook_ran);

  std::vector<std::string> seen;
  // A lost event then ends in a failed check instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    // XNextEvent blocks while its queue is empty, so it is called only when an event is waiting.
    if (!XPending(observer)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XNextEvent(observer, &event);
    if (event.type == ConfigureNotify && event.xconfigure.window == root) {
      seen.push_back("root " + std::to_string(event.xconfigure.width) + "x" + std::to_string(event.xconfigure.height));
    }
    else if (event.type == PropertyNotify && event.xproperty.atom == witness) {
      seen.push_back("witness");
      break;
    }
  }
  std::string order;
  for (const auto &what : seen) {
    order += what + "; ";
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "witness") << "the other client's request never came through: " << order;
  // Events reach the observer in the order the server made them. The resize must be in the list,
  // and the loop stopped at the witness, so it came first.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "root 1280x720"), seen.end())
    << "the other client was served in the middle of the change: " << order;
  XCloseDisplay(other);
  XCloseDisplay(observer);
}

TEST_F(display_matching_xorg, requests_that_cannot_be_served_change_nothing) {
  const auto current = status();
  const auto good = request_for(current, 1280, 720);
  // Both helpers copy the valid request and spoil one field, so the expected error can only come
  // from that field.
  const auto with = [&](const char *key, json value) {
    auto request = good;
    request[key] = std::move(value);
    return request;
  };
  const auto without = [&](const char *key) {
    auto request = good;
    request.erase(key);
    return request;
  };
  const std::string invalid = "Invalid display-matching request. No alternative display will be selected.";
  const std::string identity = "The selected Host identity changed. Reconnect before changing its display.";
  const std::string integers = "Display mode dimensions and refresh rate must be integers.";
  const std::string sixty = "Automatic matching requires a supported display mode at 60 Hz.";
  const std::string changed = "The selected display or its modes changed. Check the display again.";
  // The code shows which step of apply answered. A missing width is "invalid_request", a width of
  // the wrong type or out of range is "invalid_mode", and 1000 passes both checks but is not in
  // the display's list.
  struct case_t {
    const char *what;
    json request;
    std::string code, message;
  } cases[] = {
    {"not JSON", json::parse("{\"protocol\": 1,", nullptr, false), "invalid_request", invalid},
    {"an array", json::array({good}), "invalid_request", invalid},
    {"a number", json(1), "invalid_request", invalid},
    {"width missing", without("width"), "invalid_request", invalid},
    {"refresh missing", without("refresh"), "invalid_request", invalid},
    {"host_uuid a number", with("host_uuid", 5), "invalid_request", invalid},
    {"protocol a text", with("protocol", "1"), "invalid_request", invalid},
    {"device_id a number", with("device_id", 5), "invalid_request", invalid},
    {"protocol 2", with("protocol", 2), "identity", identity},
    {"protocol missing", without("protocol"), "identity", identity},
    {"protocol beyond any integer", with("protocol", 1e300), "identity", identity},
    {"another host", with("host_uuid", "5D0E4C1A-0000-4000-8000-00000000A11D"), "identity", identity},
    {"host_uuid missing", without("host_uuid"), "identity", identity},
    {"width 1920.0", with("width", 1920.0), "invalid_mode", integers},
    {"width a text", with("width", "1280"), "invalid_mode", integers},
    {"refresh 60.0", with("refresh", 60.0), "invalid_mode", integers},
    {"refresh 59", with("refresh", 59), "invalid_mode", sixty},
    {"refresh 120", with("refresh", 120), "invalid_mode", sixty},
    {"width 319", with("width", 319), "invalid_mode", sixty},
    {"height -720", with("height", -720), "invalid_mode", sixty},
    {"width 2^64 - 1", with("width", ~0ull), "invalid_mode", sixty},
    {"width 2^32 + 1280", with("width", (1ull << 32) + 1280), "invalid_mode", sixty},
    {"a device id of 513 characters", with("device_id", std::string(513, 'x')), "changed", changed},
    {"device_id missing", without("device_id"), "changed", changed},
    {"another revision", with("revision", std::string(64, '0')), "changed", changed},
    {"a mode the display does not offer", with("width", 1000), "unsupported",
     "This display does not support the requested resolution at 60 Hz."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(display_matching::dump(post(c.request)), error_text(c.code, c.message)) << c.what;
  }

  // Outside a native X11 session, and with another capture back-end.
  const auto manual = [&](const char *what, const std::string &message) {
    // The request still holds the revision of the available display, but availability is checked
    // before the revision, so the answer is "manual_required" and not "changed".
    EXPECT_EQ(display_matching::dump(post(good)), error_text("manual_required", message)) << what;
    const auto doc = status();
    EXPECT_EQ(doc["available"], false) << what;
    EXPECT_EQ(doc["message"], message) << what;
    EXPECT_FALSE(display_matching::is_current_mode(current["device_id"], 1920, 1080, 60)) << what;
  };
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  manual("a Wayland session", display_matching::initial_message);
  unsetenv("XDG_SESSION_TYPE");
  setenv("DISPLAY", "localhost:0", 1);
  manual("a remote display", display_matching::initial_message);
  setenv("DISPLAY", xorg_->display().c_str(), 1);
  config::video.capture = "kms";
  manual("KMS capture", x11::capture_message);
  config::video.capture = "x11";
  config::video.output_name = "1";
  manual("X11 capture of an output that is not there", display_matching::initial_message);
  config::video.capture.clear();
  config::video.output_name.clear();

  // After all refusals xrandr still shows the starting mode and screen, and the unchanged revision
  // confirms it from the host's side.
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "1920x1080+0+0");
  EXPECT_EQ(xorg_->screen_size(), "1920 x 1080");
  EXPECT_EQ(status()["revision"], current["revision"]);
}

TEST_F(display_matching_xorg, busy_capture_or_a_stream_keeps_the_display) {
  const auto current = status();
  {
    // The block ends the holder's life, so the probe's lock is free again for the stream checks
    // that follow.
    probe_holder_t probe;
    ASSERT_TRUE(probe.held());
    EXPECT_EQ(display_matching::dump(status()),
              error_text("busy", "The Host is preparing capture. Try again shortly."));
    EXPECT_EQ(display_matching::dump(post(request_for(current, 1280, 720))),
              error_text("busy", "Capture or GPU preparation is busy. Try again shortly."));
  }
  const auto stream_busy =
    error_text("busy", "Another stream, pending connection or VM owns capture. Its display will not be changed.");
  streaming_ = true;
  // A stream does not stop the status from being read; it is only reported there.
  EXPECT_EQ(status()["busy"], true);
  EXPECT_EQ(display_matching::dump(post(request_for(current, 1280, 720))), stream_busy);
  streaming_ = false;
  video::probe_status_t paused;
  // A probe paused for a VM is refused with the same text as a stream, although no stream is
  // active.
  paused.state = video::probe_state_e::paused_for_vm;
  video::set_probe_status_for_test(paused);
  EXPECT_EQ(display_matching::dump(post(request_for(current, 1280, 720))), stream_busy);
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "1920x1080+0+0");
  EXPECT_EQ(xorg_->screen_size(), "1920 x 1080");
}

// Moves DUMMY0's CRTC to (x, 0) on a screen wide enough, as a desktop with a
// panel beside the monitor would (xrandr itself moves a lone output back to
// the origin).
void move_crtc(const std::string &display, int x) {
  Display *d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  // The screen must be wide enough before the CRTC moves. Its width in millimetres grows in
  // proportion: for x = 100 it is 508 * 2020 / 1920 = 534.
  XRRSetScreenSize(d, root, 1920 + x, 1080, 508 * (1920 + x) / 1920, 286);
  XRRScreenResources *res = XRRGetScreenResourcesCurrent(d, root);
  ASSERT_NE(res, nullptr);
  bool moved = false;
  for (int i = 0; i < res->noutput && !moved; ++i) {
    XRROutputInfo *output = XRRGetOutputInfo(d, res, res->outputs[i]);
    if (output && output->crtc && std::string(output->name) == "DUMMY0") {
      XRRCrtcInfo *crtc = XRRGetCrtcInfo(d, res, output->crtc);
      // Keeps the mode, the rotation and the one output, and changes only x.
      moved = XRRSetCrtcConfig(d, res, output->crtc, CurrentTime, x, 0, crtc->mode, RR_Rotate_0, &res->outputs[i],
                               1) == RRSetConfigSuccess;
      XRRFreeCrtcInfo(crtc);
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(res);
  XCloseDisplay(d);
  EXPECT_TRUE(moved);
}

TEST_F(display_matching_xorg, a_display_away_from_the_origin_is_left_as_it_is) {
  move_crtc(xorg_->display(), 100);
  ASSERT_EQ(xorg_->geometry("DUMMY0"), "1920x1080+100+0");
  // Read after the move, so the request carries a revision that matches the new place and the
  // refusal is not "changed".
  const auto doc = status();
  EXPECT_EQ(display_matching::dump(post(request_for(doc, 1280, 720))),
            error_text("manual_required", x11::apply_failed_message));
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "1920x1080+100+0");
  // 1920 + 100, the width that move_crtc gave the screen.
  EXPECT_EQ(xorg_->screen_size(), "2020 x 1080");
}

TEST_F(display_matching_xorg, a_second_monitor_makes_the_setup_manual) {
  // The mode must be added to DUMMY1 before it can be switched on with it.
  ASSERT_EQ(xorg_->xrandr({"--addmode", "DUMMY1", "1280x720_60"}).first, 0);
  ASSERT_EQ(xorg_->xrandr({"--output", "DUMMY1", "--mode", "1280x720_60", "--right-of", "DUMMY0"}).first, 0);
  ASSERT_EQ(xorg_->geometry("DUMMY1"), "1280x720+1920+0");
  // Choosing an output by number does not help: as long as two outputs are active, the host
  // changes neither.
  for (const char *output_name : {"", "0"}) {
    config::video.capture = "x11";
    config::video.output_name = output_name;
    const auto doc = status();
    EXPECT_EQ(doc["available"], false) << output_name;
    EXPECT_EQ(doc["message"], display_matching::initial_message) << output_name;
    EXPECT_EQ(display_matching::dump(post(request_for(doc, 1280, 720))),
              error_text("manual_required", display_matching::initial_message))
      << output_name;
  }
  EXPECT_EQ(xorg_->geometry("DUMMY0"), "1920x1080+0+0");
}

} // namespace
