#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace std::chrono_literals;

namespace vt::test {
namespace {

TEST(test_kit, temp_dir_is_removed_with_its_content) {
  std::filesystem::path where;
  {
    temp_dir_t dir;
    where = dir.path();
    dir.write("a/b.txt", "x");
    EXPECT_EQ(dir.read("a/b.txt"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(test_kit, config_home_points_home_and_xdg_into_it_and_restores_them) {
  const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    config_home_t home;
    EXPECT_EQ(std::string(std::getenv("HOME")), home.home().string());
    EXPECT_EQ(std::string(std::getenv("XDG_CONFIG_HOME")), (home.home() / ".config").string());
  }
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), before);
}

TEST(test_kit, base_port_leaves_every_offset_free) {
  const auto base = free_base_port();
  EXPECT_GE(base, 10005);
  EXPECT_LE(base + 21, 32767);
}

TEST(test_kit, child_output_input_and_exit_code) {
  child_process_t child({"/bin/sh", "-c", "read x; echo got $x; echo oops >&2; exit 3"});
  child.write_stdin("hello\n");
  ASSERT_TRUE(child.wait_for_output("got hello", 5s));
  const auto e = child.wait(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 3);
  EXPECT_TRUE(child.wait_for_output("oops", 1s));
}

TEST(test_kit, stop_ends_a_program_that_ignores_sigterm) {
  child_process_t child({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child.wait_for_output("ready", 5s));
  const auto e = child.stop(200ms);
  EXPECT_EQ(e.signal, SIGKILL);
}

} // namespace
} // namespace vt::test
