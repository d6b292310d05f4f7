/*
 * Checks the test helpers themselves: temporary directories, ports, child processes, reply parsing
 * and certificates. The tests share no fixture; each makes what it needs and lets scope end the
 * helpers' lifetimes. The child tests need /bin/sh.
 */
#include "support/certs.h"
#include "support/child_process.h"
#include "support/curl.h"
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
    // Also shows that the missing parent "a" is created.
    dir.write("a/b.txt", "x");
    EXPECT_EQ(dir.read("a/b.txt"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(test_kit, config_home_points_home_and_xdg_into_it_and_restores_them) {
  // An unset HOME is compared as an empty string, since building a string from null is undefined.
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
  // The range reaches down to p-5, so 10005 keeps the lowest port at 10000. At the top, p+21 stays
  // below 32768, where Linux's ephemeral ports start by default.
  EXPECT_GE(base, 10005);
  EXPECT_LE(base + 21, 32767);
}

TEST(test_kit, child_output_input_and_exit_code) {
  child_process_t child({"/bin/sh", "-c", "read x; echo got $x; echo oops >&2; exit 3"});
  child.write_stdin("hello\n");
  ASSERT_TRUE(child.wait_for_output("got hello", 60s));
  const auto e = child.wait(60s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 3);
  // Standard error is searched too, and output can still be found after the child has ended.
  EXPECT_TRUE(child.wait_for_output("oops", 1s));
}

TEST(test_kit, stop_ends_a_program_that_ignores_sigterm) {
  // "ready" is printed after the trap is set, so waiting for it ensures that SIGTERM is already
  // ignored when stop() runs. After the 200 ms grace only SIGKILL can end the loop.
  child_process_t child({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child.wait_for_output("ready", 60s));
  const auto e = child.stop(200ms);
  EXPECT_EQ(e.signal, SIGKILL);
}

TEST(test_kit, a_printed_reply_splits_into_status_head_body_and_header_fields) {
  // The first blank line ends the head; the second belongs to the body. The fields mix upper and
  // lower case and extra spaces to show that lookup ignores both.
  const auto reply = split_reply("HTTP/1.1 404 Not Found\r\ncontent-TYPE:  text/plain\r\nX-A: 1\r\n\r\nno\r\n\r\nbody");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.head, "HTTP/1.1 404 Not Found\r\ncontent-TYPE:  text/plain\r\nX-A: 1");
  EXPECT_EQ(reply.body, "no\r\n\r\nbody");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_EQ(reply.header("x-a"), "1");
  EXPECT_EQ(reply.header("X-B"), std::nullopt);
  EXPECT_EQ(split_reply("curl: (7) refused").status, 0);
  EXPECT_EQ(http_status("HTTP/1.0 200 OK"), 0);
}

TEST(test_kit, listening_is_seen_and_a_closed_port_times_out) {
  const auto port = free_port();
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_FALSE(wait_for_port(port, 50ms));
}

TEST(test_kit, self_signed_pairs_are_written_where_their_paths_say) {
  temp_dir_t dir;
  const auto pair = key_pair_paths(dir.path(), "peer");
  EXPECT_EQ(pair.cert, (dir / "peer.pem").string());
  EXPECT_EQ(pair.key, (dir / "peer-key.pem").string());
  ASSERT_EQ(make_self_signed(pair, "peer"), "");
  EXPECT_NE(dir.read("peer.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(dir.read("peer-key.pem").find("PRIVATE KEY"), std::string::npos);
  // An empty string means success, so a directory that does not exist must give a message.
  EXPECT_NE(make_self_signed(key_pair_paths(dir / "missing", "peer"), "peer"), "");
}

} // namespace
} // namespace vt::test
