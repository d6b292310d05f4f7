// URL opening with stand-in openers on a private PATH that write down how they
// were started.
#include "src/platform/linux/desktop.h"
#include "src/testing/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Restores an environment variable at the end of the test.
class env_guard_t {
public:
  explicit env_guard_t(const char *name) : name_(name) {
    if (const char *v = std::getenv(name)) {
      // Copied at once, because a later setenv may overwrite or free the text getenv returned.
      old_ = v;
    }
  }
  ~env_guard_t() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char *name_;
  // Empty means the variable was unset, which differs from set but empty, so the destructor
  // removes it instead of writing "".
  std::optional<std::string> old_;
};

// An opener that records its working directory and arguments, one per line.
void write_opener(const vt::test::temp_dir_t &dir, const std::string &name, const std::filesystem::path &record) {
  // The script sets its own PATH first, because the test's PATH holds just the bin directory and
  // mv would not be found there. It writes to a .tmp name and renames that at the end, so the
  // record appears complete or not at all.
  const auto path = dir.write("bin/" + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } >" +
                                               record.string() + ".tmp && mv " + record.string() + ".tmp " +
                                               record.string() + "\n");
  chmod(path.c_str(), 0755);
}

// Polls every 10 ms for at most 10 s, as the detached opener may still be running when open_url
// returns. After a timeout the stream fails to open and the result is empty, so the caller's
// comparison fails instead of the test hanging.
std::string wait_for_file(const std::filesystem::path &path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(open_url, starts_xdg_open_else_gio_with_the_address_as_one_argument) {
  env_guard_t path_guard("PATH"), home_guard("HOME");
  // No shell sees the address: its quotes, spaces and $(...) reach the opener as they are.
  const std::string url = "https://localhost:47990/pin?a=1&b='x y'$(id)";
  // With both openers present xdg-open wins and gets the address alone; with gio alone the word
  // "open" comes before it.
  const struct {
    std::vector<std::string> openers;
    std::string args;  // after the working directory
  } cases[] = {
    {{"xdg-open", "gio"}, url + "\n"},
    {{"gio"}, "open\n" + url + "\n"},
  };
  for (const auto &c : cases) {
    // A new directory for each case keeps the previous opener and record from satisfying this one.
    vt::test::temp_dir_t dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    for (const auto &name : c.openers) {
      write_opener(dir, name, dir / "record");
    }
    setenv("PATH", (dir / "bin").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    vt::test::log_capture_t log;
    platf::open_url(url);
    EXPECT_EQ(wait_for_file(dir / "record"), home.string() + "\n" + c.args);
    ASSERT_FALSE(log.entries().empty());
    EXPECT_EQ(log.entries().back().message, "Opened url [" + url + "]");
  }
}

TEST(open_url, reports_a_missing_or_broken_opener) {
  env_guard_t path_guard("PATH");
  vt::test::temp_dir_t dir;
  std::filesystem::create_directories(dir / "bin");
  setenv("PATH", (dir / "bin").c_str(), 1);
  {
    vt::test::log_capture_t log;
    platf::open_url("https://localhost:47990");
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].severity, 3);
    EXPECT_EQ(log.entries()[0].message,
              "Couldn't open url [https://localhost:47990]: System: no opener found (xdg-open/gio).");
  }
  {
    // Executable but no program: the start fails.
    const auto broken = dir.write("bin/xdg-open", std::string("\x7f" "ELF garbage", 12));
    chmod(broken.c_str(), 0755);
    vt::test::log_capture_t log;
    platf::open_url("https://localhost:47990");
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].severity, 3);
    // Compares just the start, since the system's own error text follows it.
    EXPECT_EQ(log.entries()[0].message.rfind("Couldn't open url [https://localhost:47990]: System: ", 0), 0u)
      << log.entries()[0].message;
  }
}

} // namespace
