// The clipboard against programs it starts:
//  - keys and both frame kinds against the independent Python implementation
//    of the reference client (tests/refclient/refclient/clipboard.py);
//  - the Linux backend against helper scripts that misbehave on purpose, with a
//    simulated clock wherever a time bound is asserted;
//  - the real helper program on an Xvfb clipboard, read back with xclip.
#include "src/transfer/clipboard_backend.h"
#include "src/transfer/clipboard_frames.h"
#include "src/transfer/testing/clipboard_bytes.h"

#include "support/child_process.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace clipboard {
namespace {

using namespace std::chrono_literals;
using testing::from_hex;
using testing::sequence_bytes;

// Hex words for the Python reference, "-" for no bytes.
std::string hex(std::string_view bytes) { return testing::hex(bytes, "-"); }
std::string hex(const session::key_t &key) { return testing::hex(key); }

// Runs the Python implementation over one batch of commands: one answer line each.
std::vector<std::string> python_reference(const std::string &commands) {
  vt::test::child_process_t python(
    {"/usr/bin/python3", std::string(VT_TEST_SOURCE_DIR) + "/tests/refclient/refclient/clipboard.py"});
  python.write_stdin(commands);
  python.close_stdin();
  // A timeout leaves `ended` empty and fails like a nonzero exit. The expectation does not end the
  // call, so the lines printed so far still go back, and the caller's check of the line count
  // stops the test.
  const auto ended = python.wait(120s);
  EXPECT_TRUE(ended && ended->code == 0) << python.err();
  std::vector<std::string> lines;
  std::istringstream in(python.out());
  // An empty answer still makes a line of its own, so the answers keep their positions and the
  // caller can find them by index.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(clipboard_known_answers, keys_and_frames_agree_with_the_python_implementation) {
  // The fixed seed gives the same keys, ids, nonces and sequences on each run, so a mismatch can
  // be repeated. The nonces that seal() picks itself are outside its control.
  std::mt19937 random(20261219);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (auto &c : out) {
      c = static_cast<char>(random());
    }
    return out;
  };
  struct case_t {
    std::string key, id, nonce, text;
    std::uint64_t sequence;
  };
  std::vector<case_t> cases;
  // 15, 16 and 17 lie around the 16-byte AES block, 0 is the empty text and 70000 needs more than
  // 16 bits of length. The fill letter follows the size: 1000 % 26 = 12 gives 'm'.
  for (const std::size_t text_size : {0, 1, 15, 16, 17, 1000, 70000}) {
    cases.push_back({bytes(16), bytes(16), bytes(12), std::string(text_size, 'a' + text_size % 26), random()});
  }
  // A draw from mt19937 has 32 bits, so the upper four bytes of the other sequences are zero. This
  // one fills all eight, which shows a truncated or sign-confused counter on either side.
  cases.back().sequence = UINT64_MAX;

  std::ostringstream commands;
  std::vector<std::string> host_request_frames;  // sealed here with a random nonce, opened in Python
  for (const auto &c : cases) {
    const session s(c.key.data(), 16, c.id.data(), 16);
    const auto plain = sequence_bytes(c.sequence) + c.text;
    const auto reply = reply_plaintext(c.sequence, reply_status::applied, 3);
    host_request_frames.push_back(s.seal(false, plain));
    // Five commands for each case, in the order in which the loop below reads the answers: derive
    // the keys, seal the request, seal the reply, open the request, open the reply.
    commands << "keys " << hex(c.key) << " " << hex(c.id) << "\n"
             << "seal " << hex("KCB1") << " " << hex(c.key) << " " << hex(c.id) << " " << hex(c.nonce) << " "
             << hex(plain) << "\n"
             << "seal " << hex("KCA1") << " " << hex(c.key) << " " << hex(c.id) << " " << hex(c.nonce) << " "
             << hex(reply) << "\n"
             << "open " << hex("KCB1") << " " << hex(c.key) << " " << hex(c.id) << " " << hex(host_request_frames.back())
             << "\n"
             << "open " << hex("KCA1") << " " << hex(c.key) << " " << hex(c.id) << " " << hex(s.seal(true, reply))
             << "\n";
  }
  const auto answers = python_reference(commands.str());
  ASSERT_EQ(answers.size(), cases.size() * 5);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    // Built anew from the same key and id, this session must derive the same keys as the one that
    // sealed the frames above.
    const session s(c.key.data(), 16, c.id.data(), 16);
    const auto plain = sequence_bytes(c.sequence) + c.text;
    const auto reply = reply_plaintext(c.sequence, reply_status::applied, 3);
    // Five answers belong to a case, so case 2 has answers 10 to 14. The count asserted above
    // keeps this pointer inside the vector.
    const auto *a = &answers[i * 5];
    EXPECT_EQ(a[0], hex(s.request_key()) + " " + hex(s.reply_key())) << i;
    // With the nonce given, sealing has one possible result, so both implementations can be
    // compared byte for byte. Frames with a random nonce can be checked only by opening them, as
    // a[3] and a[4] do.
    EXPECT_EQ(a[1], hex(s.seal_with_nonce_for_test(false, plain, c.nonce))) << i;
    EXPECT_EQ(a[2], hex(s.seal_with_nonce_for_test(true, reply, c.nonce))) << i;
    // The other direction: a frame sealed in Python must open here.
    const auto python_frame = from_hex(a[1]);
    const auto opened = s.open_request(python_frame);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(opened->view(), plain) << i;
    EXPECT_EQ(a[3], hex(plain)) << i;
    EXPECT_EQ(a[4], hex(reply)) << i;
  }
}

// ---- the backend against helper scripts ------------------------------------------------

// A helper directory laid out as an installed host: bin/vantorel (never run)
// and the helper script beside it or in libexec/vantorel/.
class scripted_backend : public ::testing::Test {
protected:
  // Members are destroyed in reverse order, so the backend goes first, while the clock that its
  // `now` callback reads and the directory its helpers write to still exist.
  vt::test::temp_dir_t dir;
  vt::test::sim_clock_t clock;
  std::unique_ptr<backend> b;

  void SetUp() override {
    linux_backend_options_t options;
    options.executable = dir / "bin/vantorel";
    options.now = [this] { return clock.now(); };
    b = make_linux_backend(options);
  }

  // The script's body runs after it appended its pid to "pids" and copied its
  // argument and $HELPER_MARK into "args".
  void helper(const std::string &body, const std::string &where = "bin/vantorel-clipboard", mode_t mode = 0755) {
    // `$$` keeps its value across `exec`, so the recorded pid is also that of the `sleep` which
    // replaces the shell, and a check on it covers the process that stays. "pids" grows with each
    // start, while "args" holds the latest start only.
    const auto path = dir.write(where, "#!/bin/sh\nD='" + dir.path().string() + "'\necho $$ >> \"$D/pids\"\n" +
                                         "echo \"$# $1 $HELPER_MARK\" > \"$D/args\"\n" + body + "\n");
    ::chmod(path.c_str(), mode);
  }

  // The pids come in the order of the starts, so back() is the newest helper. The list is empty as
  // long as no script has run.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(dir.read("pids"));
    for (pid_t pid; in >> pid;) {
      out.push_back(pid);
    }
    return out;
  }

  // Whether the process still exists (a collected child no longer does).
  static bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

  int set(std::string_view text, const std::function<bool()> &cancelled = [] { return false; }) {
    return b->set_text(text.data(), text.size(), cancelled);
  }
};

// `cat` returns at end of input, so READY is printed only after the whole text has arrived. The
// text goes to a file named after the pid, so several helpers do not overwrite each other's.
constexpr const char *serve_forever = "cat > \"$D/text.$$\"\nprintf 'READY 2\\n'\nexec sleep 1000";

TEST_F(scripted_backend, a_ready_helper_gets_the_text_and_its_arguments_and_keeps_running) {
  ::setenv("HELPER_MARK", "inherited", 1);
  helper(serve_forever);
  const std::string text = "h\xc3\xa9llo\nworld";
  // The result carries a status in its low byte and a detail above it: READY 2 gives status 0 and
  // detail 2, so 2 * 256 = 512.
  EXPECT_EQ(set(text), 512);
  ::unsetenv("HELPER_MARK");
  ASSERT_EQ(pids().size(), 1u);
  const auto pid = pids()[0];
  EXPECT_TRUE(exists(pid));
  EXPECT_EQ(dir.read("text." + std::to_string(pid)), text);
  // `$#` is 1, so the pid of the process running the backend is the sole argument. The mark shows
  // that the helper inherits the environment.
  EXPECT_EQ(dir.read("args"), "1 " + std::to_string(::getpid()) + " inherited\n");
  b->reap();
  EXPECT_TRUE(exists(pid));  // current is never killed for its age
  clock.advance(1h);
  b->reap();
  EXPECT_TRUE(exists(pid));
  b->stop();
  EXPECT_FALSE(exists(pid));
}

TEST_F(scripted_backend, answers_that_are_not_accepted_fail_and_the_helper_is_killed) {
  struct case_t {
    const char *what;
    const char *body;
    int result;
  };
  // READY 1 to READY 3 are accepted and give 256, 512 and 768. UNSUPPORTED gives 258, which is 256
  // + 2, and the other answers give 257, which is 256 + 1. The match is exact: case, newline and
  // trailing bytes count. `%065d` prints 65 zeros.
  const case_t cases[] = {
    {"READY 1", "cat >/dev/null\nprintf 'READY 1\\n'\nexec sleep 1000", 256},
    {"READY 3", "cat >/dev/null\nprintf 'READY 3\\n'\nexec sleep 1000", 768},
    {"READY 4", "cat >/dev/null\nprintf 'READY 4\\n'\nexec sleep 1000", 257},
    {"READY 2 without newline, then the end", "cat >/dev/null\nprintf 'READY 2'\nexit 0", 257},
    {"READY 2 and one more byte", "cat >/dev/null\nprintf 'READY 2\\nx'\nexec sleep 1000", 257},
    {"65 bytes without newline", "cat >/dev/null\nprintf '%065d' 0\nexec sleep 1000", 257},
    {"ends without answer", "cat >/dev/null\nexit 0", 257},
    {"closes its output", "cat >/dev/null\nexec sleep 1000 >&-", 257},
    {"UNSUPPORTED", "cat >/dev/null\nprintf 'UNSUPPORTED\\n'\nexec sleep 1000", 258},
    {"lower case", "cat >/dev/null\nprintf 'ready 1\\n'\nexec sleep 1000", 257},
  };
  for (const auto &c : cases) {
    helper(c.body);
    const auto before = pids().size();
    EXPECT_EQ(set("text"), c.result) << c.what;
    // Exactly one new pid means that pids().back() below is this case's helper and not one left
    // from an earlier case.
    ASSERT_EQ(pids().size(), before + 1) << c.what;
    if (c.result == 257 || c.result == 258) {
      EXPECT_FALSE(exists(pids().back())) << c.what << ": still running";
    }
    // Accepted helpers go on running, so they are ended here and do not count among the live
    // helpers of the next case. The backend must accept a new text after stop().
    b->stop();
  }
}

TEST_F(scripted_backend, an_answer_before_the_whole_text_was_read_fails) {
  // This script never reads its input. A pipe takes a short text whole even when nobody reads it,
  // so the largest text is used to have bytes left over when the answer comes.
  helper("printf 'READY 1\\n'\nexec sleep 1000");
  EXPECT_EQ(set(std::string(max_text_size, 'a')), 257);
  EXPECT_FALSE(exists(pids().back()));
}

TEST_F(scripted_backend, an_empty_text_reaches_end_of_input_at_once) {
  helper(serve_forever);
  // READY comes only after `cat` has ended, so the backend has to close the helper's input even
  // when there was nothing to write.
  EXPECT_EQ(set(""), 512);
  EXPECT_EQ(dir.read("text." + std::to_string(pids().back())), "");
}

TEST_F(scripted_backend, a_silent_helper_is_given_up_after_its_answer_time_and_killed) {
  helper("cat >/dev/null\nexec sleep 1000");
  // Simulated time moves only inside the callback, so the limit is reached after a number of
  // rounds and not after a real wait. 2500 / 500 = 5 steps and the first check make 6, which
  // leaves one round to spare below.
  int asked = 0;
  // Each round of the backend asks cancelled once; let simulated time pass there.
  const auto result = set("text", [&] {
    ++asked;
    clock.advance(500ms);
    return false;
  });
  EXPECT_EQ(result, 257);
  EXPECT_LE(asked, 7);  // 2.5 s of 500 ms steps, plus the first check
  EXPECT_FALSE(exists(pids().back()));
}

TEST_F(scripted_backend, cancellation_is_noticed_within_one_poll_and_kills_the_helper) {
  EXPECT_EQ(helper_poll_interval, 20ms);
  helper("cat >/dev/null\ntouch \"$D/started\"\nexec sleep 1000");
  int asked_after = 0;
  bool cancelled = false;
  const auto result = set("text", [&] {
    // The script creates "started" after `cat` has ended, so the cancellation falls in the phase
    // where the text is delivered and the answer is awaited.
    if (!cancelled && std::filesystem::exists(dir / "started")) {
      cancelled = true;
    }
    asked_after += cancelled;
    return cancelled;
  });
  EXPECT_EQ(result, 257);
  // The first question after the cancellation ended the exchange: no poll
  // (at most 20 ms each) ran after it.
  EXPECT_EQ(asked_after, 1);
  EXPECT_FALSE(exists(pids().back()));
  EXPECT_EQ(set("x", [] { return true; }), 257);  // cancelled before anything started
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(scripted_backend, five_helpers_may_live_and_the_oldest_goes_after_twelve_seconds) {
  helper(serve_forever);
  // Helpers start at 0, 1, 2, 3 and 4 s, and each start retires the helper before it: the first at
  // 1 s, the second at 2 s. The loop leaves the clock at 5 s, with four retired helpers and a
  // current one.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(set("text " + std::to_string(i)), 512) << i;
    clock.advance(1s);
  }
  EXPECT_EQ(set("sixth"), 259);
  const auto started = pids();
  ASSERT_EQ(started.size(), 5u);  // the sixth started nothing
  for (const auto pid : started) {
    EXPECT_TRUE(exists(pid));
  }
  // The clock goes from 5 s to 13 s. The first helper was retired at 1 s and has reached 12 s, the
  // second at 2 s and has reached 11 s, so exactly one place becomes free.
  clock.advance(12s - 4s);  // the first retired helper is 12 s past its retirement
  // No reap() comes in between, so set_text must itself remove the expired helper before it counts
  // the live ones.
  EXPECT_EQ(set("again"), 512);
  EXPECT_FALSE(exists(started[0]));
  for (std::size_t i = 1; i < started.size(); ++i) {
    EXPECT_TRUE(exists(started[i])) << i;
  }
  b->stop();
  for (const auto pid : pids()) {
    EXPECT_FALSE(exists(pid));
  }
}

TEST_F(scripted_backend, a_retired_helper_that_ends_by_itself_is_collected) {
  helper("cat >/dev/null\nprintf 'READY 1\\n'\nexec sleep 1000");
  EXPECT_EQ(set("first"), 256);
  EXPECT_EQ(set("second"), 256);
  const auto first = pids()[0];
  ::kill(first, SIGTERM);
  // Until reap collects it, the ended helper stays a zombie child of ours.
  siginfo_t info{};
  // kill() returns before the process has ended, so wait for the end. WNOWAIT leaves the zombie
  // for the backend to collect, and with WNOHANG an si_pid of 0 means that it is still running.
  while (::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
    std::this_thread::yield();
  }
  // The clock has not moved, so the first helper is collected because it ended and not because of
  // its age.
  b->reap();
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(exists(pids()[1]));
}

TEST_F(scripted_backend, the_helper_is_looked_for_beside_the_program_then_in_libexec) {
  EXPECT_EQ(set("nothing there"), 258);
  EXPECT_TRUE(pids().empty());

  helper("exit 0", "bin/vantorel-clipboard", 0644);  // not executable: does not hide the next
  helper(serve_forever, "libexec/vantorel/vantorel-clipboard");
  EXPECT_EQ(set("found"), 512);
  ASSERT_EQ(pids().size(), 1u);

  // This overwrites the script that could not be executed. Its READY 3 gives 768 where the one in
  // libexec gives 512, so the result tells which of the two ran.
  helper("cat >/dev/null\nprintf 'READY 3\\n'\nexec sleep 1000", "bin/vantorel-clipboard");
  EXPECT_EQ(set("beside wins"), 768);
}

TEST_F(scripted_backend, destroying_the_backend_kills_every_helper) {
  helper(serve_forever);
  EXPECT_EQ(set("a"), 512);
  EXPECT_EQ(set("b"), 512);
  EXPECT_EQ(set("c"), 512);
  // "a" and "b" are retired and "c" is current. The destructor must end both kinds without a call
  // to stop().
  b.reset();
  for (const auto pid : pids()) {
    EXPECT_FALSE(exists(pid));
  }
}

// ---- the real helper on an X server ----------------------------------------------------

std::string read_clipboard(const std::string &display, bool &ok) {
  vt::test::child_process_t xclip({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"},
                                  {{"DISPLAY", display}});
  const auto ended = xclip.wait(30s);
  // `ok` separates a failed read from an empty text: xclip exits with an error when nobody owns
  // the selection.
  ok = ended && ended->code == 0;
  return xclip.out();
}

TEST(clipboard_helper, puts_utf8_text_on_the_x11_clipboard) {
  std::string why;
  const auto x = vt::test::x_server_t::xvfb("640x480", {}, why);
  if (!x || vt::test::find_program("xclip").empty()) {
    if (vt::test::services_required()) {
      FAIL() << (x ? "xclip is not installed" : why);
    }
    GTEST_SKIP() << (x ? "xclip is not installed" : why);
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // The helper finds its display through the inherited environment, so the variables are set
  // before the first text. Without WAYLAND_DISPLAY it can see just the X server started here.
  linux_backend_options_t options;
  options.executable = std::string(VT_TEST_BINARY_DIR) + "/src/vantorel";  // the helper is in ../libexec/vantorel
  auto b = make_linux_backend(options);
  const auto never = [] { return false; };

  // Characters of two, three and four bytes and a line break. The literal is split after \x9f
  // because the letter 'e' would otherwise be read as another hex digit.
  const std::string first = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80\nzweite Zeile";
  EXPECT_EQ(b->set_text(first.data(), first.size(), never), 256);
  bool ok = false;
  EXPECT_EQ(read_clipboard(x->display(), ok), first);
  EXPECT_TRUE(ok);

  // More than the 65536 bytes that a Linux pipe holds by default, so the text cannot wait in the
  // pipe whole. It also has to replace the first text.
  const std::string second(100000, 'z');
  EXPECT_EQ(b->set_text(second.data(), second.size(), never), 256);
  EXPECT_EQ(read_clipboard(x->display(), ok), second);

  // Once stopped, nothing serves the clipboard any more.
  b->stop();
  read_clipboard(x->display(), ok);
  EXPECT_FALSE(ok);
  ::unsetenv("DISPLAY");
}

TEST(clipboard_helper, answers_unsupported_without_a_display) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  linux_backend_options_t options;
  options.executable = std::string(VT_TEST_BINARY_DIR) + "/src/vantorel";
  auto b = make_linux_backend(options);
  EXPECT_EQ(b->set_text("x", 1, [] { return false; }), 258);
}

} // namespace
} // namespace clipboard
