// Capture discovery, the display factory, the render node and cursor wake, over
// back-ends the tests stand in for (the X11 back-end itself is tested against
// real X servers in capture/x11).
#include "src/config/config.h"
#include "src/platform/linux/desktop.h"
#include "src/platform/linux/platform.h"
#include "src/platform/testing/fake_display.h"
#include "src/testing/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

constexpr int info_level = 2, warning_level = 3, error_level = 4;
using platf::source_e;

// Matches severity and the whole text, but in any entry, so other messages around it do not
// matter.
bool logged(const vt::test::log_capture_t &log, int severity, const std::string &text) {
  for (const auto &e : log.entries()) {
    if (e.severity == severity && e.message == text) {
      return true;
    }
  }
  return false;
}

// Builds the mask form held in platf::sources: the order of the list is irrelevant, and an empty
// list gives 0.
std::uint64_t bits(std::initializer_list<source_e> list) {
  std::uint64_t out = 0;
  for (auto s : list) {
    out |= static_cast<std::uint64_t>(s);
  }
  return out;
}

const char *name_of(source_e s) {
  switch (s) {
    case source_e::nvfbc: return "nvfbc";
    case source_e::wayland: return "wayland";
    case source_e::kms: return "kms";
    case source_e::x11: return "x11";
  }
  return "?";
}

// Null removes the variable while "" sets it to an empty value. The tables rely on the difference:
// an empty WAYLAND_DISPLAY still selects Wayland.
void set_env(const char *name, const char *value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Back-ends that list the outputs the test gives them and record what is asked.
class discovery_test : public ::testing::Test {
protected:
  // Resets the settings these tests change, then starts from the default back-end table so that
  // its rows and their order stay the real ones. Just the listing and creating functions are
  // replaced, which leaves the choice between back-ends to the code under test.
  void SetUp() override {
    config::vm.vm_enabled = false;
    config::video.capture.clear();
    config::video.adapter_name.clear();
    config::input.keyboard = config::input.mouse = true;
    unsetenv("VANTOREL_VM_GUEST");
    platf::capture_backends_t table = platf::default_capture_backends();
    for (auto &b : table) {
      // Taken by value, because the lambdas outlive the loop and must not refer to its element.
      const auto source = b.source;
      b.display_names = [this, source](platf::mem_type_e mem) {
        probed_.push_back(name_of(source));
        probe_mem_.push_back(mem);
        // An absent back-end is still recorded as asked, but answers with an empty list. The set
        // is read at call time, so a test can change it without installing the table again.
        return outputs_.count(source) ? std::vector<std::string>{"0", "1"} : std::vector<std::string>{};
      };
      b.make_display = [this, source](platf::mem_type_e mem, const std::string &name, const video::config_t &) {
        made_.push_back({source, mem, name});
        return std::make_shared<vt::test::fake_display_t>();
      };
    }
    platf::set_capture_backends_for_test(table);
  }
  // The table's lambdas point at this fixture and the host calls at locals of a test body, so
  // neither may stay registered after the test.
  void TearDown() override {
    platf::set_capture_backends_for_test(platf::default_capture_backends());
    platf::set_host_calls({});
  }

  struct made_t {
    source_e source;
    platf::mem_type_e mem;
    std::string name;
    // Lets a whole vector of recorded calls be compared at once, covering their number, order and
    // arguments.
    bool operator==(const made_t &) const = default;
  };

  std::set<source_e> outputs_;  // back-ends that list outputs
  std::vector<std::string> probed_;
  // Runs parallel to probed_: the entry at one index belongs to the probe at the same index.
  std::vector<platf::mem_type_e> probe_mem_;
  std::vector<made_t> made_;
};

TEST_F(discovery_test, probes_by_window_system_and_capture_setting) {
  using names = std::vector<std::string>;
  // Each row pairs an environment, a capture setting and the back-ends with outputs with the
  // expected findings. A named setting asks at most that one back-end, and names are matched
  // exactly: "X11" and "screen" ask none. With no setting on X11, outputs from NvFBC, X11 and KMS
  // give the probes nvfbc, x11: KMS is skipped once NvFBC answers, but X11 is still recorded
  // beside it. On Wayland the first back-end that answers ends the search.
  const struct {
    const char *wayland, *display, *capture;
    std::set<source_e> outputs;
    int result;
    std::uint64_t sources;
    platf::window_system_e ws;
    names probed;
  } cases[] = {
    // Both set: Wayland wins, and X11 capture is then never asked.
    {"wayland-0", ":5", "x11", {source_e::x11}, 1, 0, platf::window_system_e::wayland, {}},
    {nullptr, ":5", "wlr", {source_e::wayland}, 1, 0, platf::window_system_e::x11, {}},
    {nullptr, ":5", "X11", {source_e::x11}, 1, 0, platf::window_system_e::x11, {}},
    {nullptr, ":5", "screen", {source_e::x11}, 1, 0, platf::window_system_e::x11, {}},
    {nullptr, ":5", "x11", {source_e::x11}, 0, bits({source_e::x11}), platf::window_system_e::x11, {"x11"}},
    {nullptr, nullptr, "x11", {source_e::x11}, 1, 0, platf::window_system_e::none, {}},
    {nullptr, nullptr, "kms", {source_e::kms}, 0, bits({source_e::kms}), platf::window_system_e::none, {"kms"}},
    {"", nullptr, "wlr", {source_e::wayland}, 0, bits({source_e::wayland}), platf::window_system_e::wayland, {"wayland"}},
    {nullptr, ":5", "nvfbc", {source_e::nvfbc, source_e::x11}, 0, bits({source_e::nvfbc}), platf::window_system_e::x11,
     {"nvfbc"}},
    // Automatic.
    {"wayland-0", nullptr, "", {source_e::nvfbc, source_e::wayland}, 0, bits({source_e::nvfbc}),
     platf::window_system_e::wayland, {"nvfbc"}},
    {nullptr, ":5", "", {source_e::nvfbc, source_e::x11, source_e::kms}, 0, bits({source_e::nvfbc, source_e::x11}),
     platf::window_system_e::x11, {"nvfbc", "x11"}},
    {"wayland-0", nullptr, "", {source_e::wayland, source_e::kms}, 0, bits({source_e::wayland}),
     platf::window_system_e::wayland, {"nvfbc", "wayland"}},
    {"wayland-0", nullptr, "", {source_e::kms}, 0, bits({source_e::kms}), platf::window_system_e::wayland,
     {"nvfbc", "wayland", "kms"}},
    {nullptr, ":5", "", {source_e::kms, source_e::x11}, 0, bits({source_e::kms, source_e::x11}),
     platf::window_system_e::x11, {"nvfbc", "kms", "x11"}},
    {nullptr, ":5", "", {source_e::x11}, 0, bits({source_e::x11}), platf::window_system_e::x11, {"nvfbc", "kms", "x11"}},
    {nullptr, nullptr, "", {source_e::kms, source_e::x11}, 0, bits({source_e::kms}), platf::window_system_e::none,
     {"nvfbc", "kms"}},
    {nullptr, ":5", "", {}, 1, 0, platf::window_system_e::x11, {"nvfbc", "kms", "x11"}},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(c.capture) + " / " + (c.wayland ? "wayland" : "-") + " / " +
                             (c.display ? "x11" : "-");
    set_env("WAYLAND_DISPLAY", c.wayland);
    set_env("DISPLAY", c.display);
    config::video.capture = c.capture;
    outputs_ = c.outputs;
    // The fixture serves every row, so the records of the previous run have to go first.
    probed_.clear();
    probe_mem_.clear();
    vt::test::log_capture_t log;
    EXPECT_EQ(platf::discover_capture_sources(), c.result) << what;
    // A run that finds nothing also stores its result: the mask becomes 0 instead of keeping the
    // sources of the row before.
    EXPECT_EQ(platf::sources.load(), c.sources) << what;
    EXPECT_EQ(platf::window_system.load(), c.ws) << what;
    EXPECT_EQ(probed_, c.probed) << what;
    EXPECT_EQ(logged(log, error_level, "Unable to initialize capture method"), c.result == 1) << what;
    for (auto mem : probe_mem_) {
      EXPECT_NE(mem, platf::mem_type_e::cuda) << what;  // every DRM card counts
    }
  }
}

TEST_F(discovery_test, the_factory_takes_the_first_recorded_source_that_fits) {
  using names = std::vector<std::string>;
  using mem = platf::mem_type_e;
  const video::config_t config{};
  // NvFBC fits cuda here but neither vaapi nor system memory. With NvFBC and X11 recorded and
  // system memory asked for, the factory therefore passes over NvFBC and makes an X11 display. An
  // empty output name is handed on unchanged, while "2" is not among the listed "0" and "1", so no
  // display is made and an error is logged.
  const struct {
    std::uint64_t sources;
    mem type;
    std::string name;
    names listed;
    std::optional<made_t> made;
    const char *line;
  } cases[] = {
    {bits({source_e::kms, source_e::x11}), mem::system, "", {"0", "1"}, made_t{source_e::kms, mem::system, ""},
     "Screencasting with KMS"},
    {bits({source_e::nvfbc}), mem::vaapi, "", {}, std::nullopt, nullptr},
    {bits({source_e::nvfbc}), mem::cuda, "1", {"0", "1"}, made_t{source_e::nvfbc, mem::cuda, "1"},
     "Screencasting with NvFBC"},
    {bits({source_e::nvfbc, source_e::x11}), mem::system, "0", {"0", "1"}, made_t{source_e::x11, mem::system, "0"},
     "Screencasting with X11"},
    {bits({source_e::wayland, source_e::kms}), mem::unknown, "", {"0", "1"},
     made_t{source_e::wayland, mem::unknown, ""}, "Screencasting with Wayland's protocol"},
    {bits({source_e::x11}), mem::system, "2", {"0", "1"}, std::nullopt, "Selected capture output is unavailable: [2]"},
    {0, mem::system, "", {}, std::nullopt, nullptr},
  };
  for (const auto &c : cases) {
    // Written directly, so the factory is tested without a discovery run. All four back-ends list
    // outputs below, which leaves the mask, the memory type and the name to decide.
    platf::sources = c.sources;
    outputs_ = {source_e::nvfbc, source_e::wayland, source_e::kms, source_e::x11};
    made_.clear();
    EXPECT_EQ(platf::display_names(c.type), c.listed) << c.sources;
    vt::test::log_capture_t log;
    auto disp = platf::make_display(c.type, c.name, config);
    EXPECT_EQ(disp != nullptr, c.made.has_value()) << c.sources;
    // Comparing the whole record also shows that no second back-end was tried after the first fit.
    EXPECT_EQ(made_, c.made ? std::vector<made_t>{*c.made} : std::vector<made_t>{}) << c.sources;
    if (c.line) {
      EXPECT_TRUE(logged(log, c.made ? info_level : error_level, c.line)) << c.line;
    } else {
      // A null line demands silence: finding no fitting source is not logged here.
      EXPECT_TRUE(log.entries().empty()) << c.sources;
    }
  }
}

TEST_F(discovery_test, a_gpu_held_by_a_vm_pauses_discovery) {
  setenv("DISPLAY", ":5", 1);
  unsetenv("WAYLAND_DISPLAY");
  outputs_ = {source_e::x11};
  ASSERT_EQ(platf::discover_capture_sources(), 0);  // an earlier run's findings

  int asked = 0;
  // Called through a reference, so each row can swap the answer while the host call stays
  // registered.
  std::function<bool()> answer;
  platf::set_host_calls({.bare_metal_available = [&] {
    ++asked;
    return answer();
  }});
  // A run that goes ahead now finds KMS, which tells it apart from the X11 result recorded above.
  outputs_ = {source_e::kms};
  // Result 2 means the GPU is reserved, 1 that asking threw, and 0 that discovery ran. The count
  // shows whether ownership was asked at all: not with VM use off, nor inside a guest. The line is
  // null just in rows with result 0, whose branch never reads it.
  const struct {
    bool vm_enabled;
    const char *guest;
    std::function<bool()> answer;
    int result, asked;
    int severity;
    const char *line;
  } cases[] = {
    {true, nullptr, [] { return false; }, 2, 1, info_level,
     "Local capture discovery paused while the GPU is reserved for VM use or recovery"},
    {true, nullptr,
     []() -> bool {
       throw std::filesystem::filesystem_error("no driver link", std::make_error_code(std::errc::io_error));
     },
     1, 1, warning_level, "Cannot establish GPU ownership for capture discovery: "},
    {false, nullptr, [] { return false; }, 0, 0, -1, nullptr},
    {true, "", [] { return false; }, 0, 0, -1, nullptr},  // inside a guest: an empty value counts
  };
  for (const auto &c : cases) {
    config::vm.vm_enabled = c.vm_enabled;
    set_env("VANTOREL_VM_GUEST", c.guest);
    answer = c.answer;
    asked = 0;
    vt::test::log_capture_t log;
    EXPECT_EQ(platf::discover_capture_sources(), c.result);
    EXPECT_EQ(asked, c.asked);
    if (c.result == 0) {
      EXPECT_EQ(platf::sources.load(), bits({source_e::kms}));
      // Puts the X11 mask back after a run that replaced it, so that each row starts from the same
      // earlier findings.
      platf::sources = bits({source_e::x11});
    } else {
      // The earlier findings stay in force.
      EXPECT_EQ(platf::sources.load(), bits({source_e::x11}));
      EXPECT_EQ(platf::window_system.load(), platf::window_system_e::x11);
      bool seen = false;
      for (const auto &e : log.entries()) {
        // A prefix is enough, because the warning goes on with the text of the exception.
        seen |= e.severity == c.severity && e.message.rfind(c.line, 0) == 0;
      }
      EXPECT_TRUE(seen) << c.line;
    }
  }

  // Start-up: a handle unless nothing was found; the GPU drivers' variables set.
  setenv("AMD_DEBUG", "old", 1);
  unsetenv("VANTOREL_VM_GUEST");
  config::vm.vm_enabled = true;
  answer = [] { return false; };
  // A paused discovery still yields a handle, so start-up does not fail merely because a VM holds
  // the GPU.
  EXPECT_NE(platf::init(), nullptr);
  // The value "old" set before is replaced, not kept.
  EXPECT_STREQ(std::getenv("AMD_DEBUG"), "lowlatencyenc");
  EXPECT_STREQ(std::getenv("RADV_PERFTEST"), "video_encode");
  // With the GPU available and no back-end listing outputs, discovery returns 1 and init gives no
  // handle.
  answer = [] { return true; };
  outputs_ = {};
  EXPECT_EQ(platf::init(), nullptr);
}

TEST_F(discovery_test, render_node_from_the_setting_or_the_default) {
  vt::test::temp_dir_t dir;
  dir.write("card0", "not a DRM device");
  dir.write("renderD128", "");
  // The second row has a renderD128 in its directory, yet expects the path under /dev/dri: a plain
  // file there does not redirect the result. A missing directory leads to the same default.
  const struct {
    const char *adapter;
    std::string dri_dir;
    std::string path;
  } cases[] = {
    {"/dev/dri/renderD999", dir.path().string(), "/dev/dri/renderD999"},  // not checked
    {"", dir.path().string(), "/dev/dri/renderD128"},
    {"", (dir / "missing").string(), "/dev/dri/renderD128"},
  };
  for (const auto &c : cases) {
    config::video.adapter_name = c.adapter;
    EXPECT_EQ(platf::get_render_device_path(c.dri_dir), c.path);
  }
  EXPECT_TRUE(platf::encoders_need_reprobe());
}

TEST_F(discovery_test, cursor_wake_taps_super_and_escape_on_x11_over_kms_or_nvfbc) {
  std::vector<std::string> calls;
  // The recorders note the delay and return at once, so the list shows the order in which calls
  // were made and nothing waits for the 100 ms.
  platf::set_host_calls({
    .synthesize_keypress = [&](std::uint16_t key) { calls.push_back("tap " + std::to_string(key)); },
    .synthesize_keypress_delayed =
      [&](std::uint16_t key, int ms) { calls.push_back("tap " + std::to_string(key) + " +" + std::to_string(ms)); },
    .synthesize_mouse_move_delayed =
      [&](int dx, int dy, int ms) {
        calls.push_back("move " + std::to_string(dx) + "," + std::to_string(dy) + " +" + std::to_string(ms));
      },
  });
  // The keys appear in decimal: 91 is 0x5B for Super and 27 is 0x1B for Escape. The two moves add
  // up to zero.
  const std::vector<std::string> wake{"tap 91", "move 1,1 +80", "move -1,-1 +90", "tap 27 +100"};
  // The rows that stay quiet break the conditions in turn: X11 as the sole source, KMS under
  // Wayland, Wayland capture under Wayland, and KMS on X11 with the keyboard off. In the first row
  // X11 is recorded beside KMS and does not prevent the wake.
  const struct {
    std::uint64_t sources;
    platf::window_system_e ws;
    bool keyboard;
    bool wakes;
  } cases[] = {
    {bits({source_e::kms, source_e::x11}), platf::window_system_e::x11, true, true},
    {bits({source_e::nvfbc}), platf::window_system_e::x11, true, true},
    {bits({source_e::x11}), platf::window_system_e::x11, true, false},
    {bits({source_e::kms}), platf::window_system_e::wayland, true, false},
    {bits({source_e::wayland}), platf::window_system_e::wayland, true, false},
    {bits({source_e::kms}), platf::window_system_e::x11, false, false},
  };
  for (const auto &c : cases) {
    platf::sources = c.sources;
    platf::window_system = c.ws;
    config::input.keyboard = c.keyboard;
    calls.clear();
    vt::test::log_capture_t log;
    platf::wake_cursor();
    EXPECT_EQ(calls, c.wakes ? wake : std::vector<std::string>{}) << c.sources;
    EXPECT_EQ(logged(log, info_level, "Attempting cursor wake via Super+Escape"), c.wakes);
    // Declining to wake must leave no trace in the log, not even at another severity.
    EXPECT_EQ(log.entries().size(), c.wakes ? 1u : 0u);
  }
}

} // namespace
