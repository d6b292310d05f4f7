// The configuration directory, host name and MAC address services.
#include "src/config/config_test_support.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

namespace {

using config_test::scoped_env_t;
namespace fs = std::filesystem;

// Checks which configuration directory platf picks from the environment, how an old directory
// moves to a new place, and what is reported as host name and MAC address. The directory tests go
// through dir_of, which sets three variables, drops the remembered directory and asks for it
// afresh. That directory is process-wide state, so TearDown drops it again and one test's
// temporary home cannot reach the next. Migration tests lay out directories below the temporary
// home first, then compare the returned path, the captured output and what is left on disk.
class PlatfHostTest : public ::testing::Test {
protected:
  void TearDown() override { platf::reset_config_directory_for_test(); }

  fs::path dir_of(std::optional<std::string> configuration, std::optional<std::string> xdg,
                  std::optional<std::string> migrate = std::nullopt) {
    scoped_env_t a("CONFIGURATION_DIRECTORY", std::move(configuration));
    scoped_env_t b("XDG_CONFIG_HOME", std::move(xdg));
    scoped_env_t c("VANTOREL_MIGRATE_CONFIG", std::move(migrate));
    // Must stand between setting the variables and asking: the directory is computed once, so
    // without the reset a second call in the same test would get the first call's answer.
    platf::reset_config_directory_for_test();
    return platf::config_directory();
  }

  fs::path home() const { return home_.home(); }

  vt::test::config_home_t home_;
};

TEST_F(PlatfHostTest, DirectoryFromTheEnvironment) {
  const std::string t = home_.dir().path().string();
  // CONFIGURATION_DIRECTORY beats XDG_CONFIG_HOME, and the program's own subdirectory is appended
  // to whichever one is used.
  EXPECT_EQ(dir_of(t + "/sys", t + "/xdg"), fs::path(t + "/sys/vantorel"));
  EXPECT_EQ(dir_of(std::nullopt, t + "/xdg"), fs::path(t + "/xdg/vantorel"));
  // An empty variable counts as unset, so this row and the next give the same path.
  EXPECT_EQ(dir_of("", ""), home() / ".config/vantorel");
  EXPECT_EQ(dir_of(std::nullopt, std::nullopt), home() / ".config/vantorel");
}

TEST_F(PlatfHostTest, EmptyHomeFallsBackToThePasswordDatabase) {
  scoped_env_t no_home("HOME", "");
  const passwd *pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(dir_of(std::nullopt, std::nullopt), fs::path(pw->pw_dir) / ".config/vantorel");
}

TEST_F(PlatfHostTest, DirectoryIsComputedOnce) {
  const auto first = dir_of(std::nullopt, std::nullopt);
  scoped_env_t xdg("XDG_CONFIG_HOME", "/elsewhere");
  // Asks platf directly, because dir_of would reset the remembered directory and hide what is
  // being tested.
  EXPECT_EQ(platf::config_directory(), first);
}

TEST_F(PlatfHostTest, MigrationMovesTheOldDirectory) {
  const fs::path old_dir = home() / ".config/vantorel";
  fs::create_directories(old_dir);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // migration runs.
  std::ofstream(old_dir / "vantorel.conf") << "port = 48000\n";
  const std::string target = home_.dir().path().string() + "/new";
  testing::internal::CaptureStdout();
  EXPECT_EQ(dir_of(std::nullopt, target, "1"), fs::path(target) / "vantorel");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Migrating config from \"" + old_dir.string() + "\" to \""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(target) / "vantorel/vantorel.conf"));
  EXPECT_FALSE(fs::exists(old_dir));
}

TEST_F(PlatfHostTest, MigrationKeepsTheNewDirectoryWhenBothExist) {
  fs::create_directories(home() / ".config/vantorel");
  const std::string target = home_.dir().path().string() + "/new";
  // With a directory in both places nothing is moved or merged: the new one is used, the old one
  // stays, and the user is warned.
  fs::create_directories(target + "/vantorel");
  testing::internal::CaptureStderr();
  EXPECT_EQ(dir_of(std::nullopt, target, "1"), fs::path(target) / "vantorel");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Config exists in both "), std::string::npos);
  EXPECT_NE(err.find("It is recommended to remove "), std::string::npos);
  EXPECT_TRUE(fs::exists(home() / ".config/vantorel"));
}

TEST_F(PlatfHostTest, MigrationOnlyForTheExactValueOne) {
  fs::create_directories(home() / ".config/vantorel");
  const std::string target = home_.dir().path().string() + "/new";
  for (const char *value : {"true", "01", ""}) {
    EXPECT_EQ(dir_of(std::nullopt, target, value), fs::path(target) / "vantorel") << value;
    EXPECT_TRUE(fs::exists(home() / ".config/vantorel")) << value;
  }
  // XDG_CONFIG_HOME naming the home's .config: nothing to move.
  testing::internal::CaptureStdout();
  EXPECT_EQ(dir_of(std::nullopt, (home() / ".config").string(), "1"), home() / ".config/vantorel");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PlatfHostTest, FailedMigrationUsesTheOldDirectory) {
  const fs::path old_dir = home() / ".config/vantorel";
  fs::create_directories(old_dir);
  const std::string blocker = home_.dir().path().string() + "/blocker";
  // A regular file cannot hold a subdirectory, so the new location below it cannot be made and the
  // old directory stays in use.
  std::ofstream(blocker) << "x";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dir_of(std::nullopt, blocker, "1"), old_dir);
  // The text is not needed, but the capture has to be ended, since only one capture of standard
  // output may be active at a time.
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Migration failed: "), std::string::npos);
  EXPECT_TRUE(fs::exists(old_dir));
}

TEST(PlatfHost, HostName) {
  char name[1024] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut short.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(platf::get_host_name(), name);
}

TEST(PlatfHost, MacAddress) {
  struct case_t {
    const char *address;
    bool found;
  };
  // The loopback interface reports all zeros through sysfs, so "found" is told
  // apart by the warning.
  const case_t cases[] = {{"127.0.0.1", true}, {"203.0.113.77", false}, {"0:0:0:0:0:0:0:1", false}, {"", false}};
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(platf::get_mac_address(c.address), "00:00:00:00:00:00") << c.address;
    // For the empty address the searched text is just the fixed part of the message.
    const bool warned = testing::internal::GetCapturedStderr().find(std::string("Unable to find MAC address for ") +
                                                                    c.address) != std::string::npos;
    EXPECT_EQ(warned, !c.found) << c.address;
  }
}

} // namespace
