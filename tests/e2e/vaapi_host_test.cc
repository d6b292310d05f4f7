// The built host asked for the VA-API encoders on a machine whose render node
// cannot be opened: it names the node, and streams with the software encoder.
#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::test::child_process_t;

TEST(vaapi_host, a_render_node_that_cannot_be_opened_is_named_and_the_software_encoder_takes_over) {
  std::string why;
  auto x = vt::test::x_server_t::xvfb("1280x720", {}, why);
  if (!x) {
    if (vt::test::services_required()) {
      FAIL() << why;
    }
    GTEST_SKIP() << why;
  }
  vt::test::temp_dir_t dir;
  const auto home = dir / "home";
  fs::create_directories(home / ".config/vantorel");
  std::ofstream(home / ".config/vantorel/apps.json") << R"({"apps":[]})";
  // A node of its own that does not exist, so the answer is the same on a machine with a GPU.
  const auto node = (dir / "renderD128").string();
  const child_process_t::env_t env{{"HOME", home.string()},
                                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                                   {"TMPDIR", dir.path().string()},
                                   {"QUELLARIS_SUPERVISOR_FD", std::nullopt},
                                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                                   {"DISPLAY", x->display()},
                                   {"WAYLAND_DISPLAY", std::nullopt}};
  child_process_t host({vt::test::built_program("src/vantorel"), "port=" + std::to_string(vt::test::free_base_port()),
                        "min_log_level=info", "system_tray=disabled", "vm_enabled=disabled", "encoder=vaapi",
                        "adapter_name=" + node},
                       env);
  ASSERT_TRUE(host.wait_for_output("Found H.264 encoder: libx264 [software]", 120s)) << host.out() << host.err();
  ASSERT_TRUE(host.wait_for_output("Starting main loop", 60s)) << host.out() << host.err();

  // In this order: VA-API is tried on the node, fails, and the probe goes on.
  const std::string out = host.out();
  std::size_t at = 0;
  for (const std::string &line : std::initializer_list<std::string>{
         "Trying encoder [vaapi]", "Couldn't open " + node + ": No such file or directory", "Encoder [vaapi] failed",
        "Couldn't find any working encoder matching [vaapi]", "Trying encoder [software]",
         "Found H.264 encoder: libx264 [software]"}) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << out;
    at = found + line.size();
  }

  host.send_signal(SIGTERM);
  const auto end = host.wait(60s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << host.out() << host.err();
}

} // namespace
