// The built host on a free base port with a temporary configuration
// directory, driven from outside by curl and the openssl program.
#include "src/core/host_threads.h"

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::test::child_process_t;

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int run(std::vector<std::string> argv, std::string *out = nullptr, child_process_t::env_t env = {}) {
  env.emplace("http_proxy", std::nullopt);
  env.emplace("https_proxy", std::nullopt);
  child_process_t child(std::move(argv), env);
  child.close_stdin();
  const auto end = child.wait(60s);
  if (out) {
    *out = child.out() + child.err();
  }
  return end ? end->code : -1;
}

class host_test : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = dir_ / "home";
    config_ = home_ / ".config/vantorel";
    fs::create_directories(config_);
    // Present, so that start-up needs no installed default list.
    std::ofstream(config_ / "apps.json") << R"({"apps":[]})";
    base_ = vt::test::free_base_port();
  }

  child_process_t::env_t env() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"TMPDIR", dir_.path().string()},
            {"QUELLARIS_SUPERVISOR_FD", std::nullopt},
            // No Avahi daemon to publish through, whatever the machine runs.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
            {"DISPLAY", x_ ? std::optional<std::string>(x_->display()) : std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  std::vector<std::string> host_argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{vt::test::built_program("src/vantorel"), "port=" + std::to_string(base_),
                                  "min_log_level=debug", "system_tray=disabled", "vm_enabled=disabled"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::unique_ptr<child_process_t> start_host() {
    auto host = std::make_unique<child_process_t>(host_argv(), env());
    EXPECT_TRUE(host->wait_for_output("Starting main loop", 60s)) << host->out() << host->err();
    return host;
  }

  std::string curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "20", "--noproxy", "*"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run(argv, &out);
    return out;
  }

  std::string url(bool https, const std::string &path) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(https ? base_ - 5 : base_) + path;
  }

  vt::test::temp_dir_t dir_;
  std::unique_ptr<vt::test::x_server_t> x_;  // the desktop the host captures, when a test gives it one
  fs::path home_, config_;
  std::uint16_t base_ = 0;
};

std::string masked(std::string body) {
  for (const char *element : {"hostname", "uniqueid", "HostShutdownSupported", "HostDistribution", "mac"}) {
    body = std::regex_replace(body, std::regex(std::string("<") + element + ">[^<]*</"),
                              std::string("<") + element + ">*</");
  }
  return body;
}

TEST_F(host_test, serves_gamestream_over_http_and_https_and_shuts_down_in_order) {
  // On a desktop the encoder probe succeeds, and /serverinfo advertises what it found.
  std::string why;
  x_ = vt::test::x_server_t::xvfb("1280x720", {}, why);
  if (!x_) {
    if (vt::test::services_required()) {
      FAIL() << why;
    }
    GTEST_SKIP() << why;
  }
  auto host = start_host();
  const auto golden =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><hostname>*</hostname>"
    "<appversion>7.1.431.-1</appversion><GfeVersion>3.23.0.74</GfeVersion><uniqueid>*</uniqueid><HttpsPort>" +
    std::to_string(base_ - 5) + "</HttpsPort><ExternalPort>" + std::to_string(base_) +
    "</ExternalPort><MaxLumaPixelsHEVC>0</MaxLumaPixelsHEVC><HostShutdownSupported>*</HostShutdownSupported>"
    "<HostDistribution>*</HostDistribution><mac>*</mac><LocalIP>127.0.0.1</LocalIP>"
    "<ServerCodecModeSupport>262145</ServerCodecModeSupport><PairStatus>0</PairStatus><currentgame>0</currentgame>"
    "<state>VANTOREL_SERVER_FREE</state></root>";
  EXPECT_EQ(masked(curl({url(false, "/serverinfo?uniqueid=0123456789ABCDEF")})), golden);
  EXPECT_EQ(masked(curl({"-k", url(true, "/serverinfo?uniqueid=0123456789ABCDEF")})), golden);

  // TLS 1.1 is refused, TLS 1.2 accepted.
  const auto connect = "127.0.0.1:" + std::to_string(base_ - 5);
  EXPECT_NE(run({"/usr/bin/openssl", "s_client", "-connect", connect, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}), 0);
  EXPECT_EQ(run({"/usr/bin/openssl", "s_client", "-connect", connect, "-tls1_2"}), 0);

  // The host's key and certificate, made on this first start.
  struct stat key{}, cert{};
  ASSERT_EQ(stat((config_ / "credentials/cakey.pem").c_str(), &key), 0);
  ASSERT_EQ(stat((config_ / "credentials/cacert.pem").c_str(), &cert), 0);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(cert.st_mode & 07777, 0644u);

  // An unpaired client certificate does not pass the identity gate.
  const auto client_cert = (dir_ / "client.pem").string(), client_key = (dir_ / "client-key.pem").string();
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=stranger", "-keyout", client_key, "-out", client_cert}),
            0);
  EXPECT_EQ(curl({"-k", "--cert", client_cert, "--key", client_key, url(true, "/applist?uniqueid=0123456789ABCDEF")}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"401\" "
            "status_message=\"Client certificate required\"/>");

  // A second host on the same base port stops at start-up; the first runs on.
  {
    child_process_t second(host_argv(), env());
    const auto end = second.wait(60s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 255);  // exit status -1
    EXPECT_NE((second.out() + second.err()).find("Cannot acquire host singleton for base port " + std::to_string(base_)),
              std::string::npos)
      << second.out() << second.err();
  }
  EXPECT_NE(curl({url(false, "/serverinfo")}).find("status_code=\"200\""), std::string::npos);

  host->send_signal(SIGTERM);
  const auto end = host->wait(60s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << host->out() << host->err();
  const auto out = host->out();
  const auto terminate = out.find("Terminate handler called");
  const auto loop_end = out.find("Shutdown event detected, breaking main loop");
  EXPECT_NE(terminate, std::string::npos);
  EXPECT_NE(loop_end, std::string::npos);
  EXPECT_LT(terminate, loop_end);
  EXPECT_EQ(out.find("Forcing shutdown"), std::string::npos);

  // The next start reuses the key and the certificate.
  const auto key_pem = slurp(config_ / "credentials/cakey.pem");
  const auto cert_pem = slurp(config_ / "credentials/cacert.pem");
  auto again = start_host();
  EXPECT_EQ(slurp(config_ / "credentials/cakey.pem"), key_pem);
  EXPECT_EQ(slurp(config_ / "credentials/cacert.pem"), cert_pem);
  again->send_signal(SIGTERM);
  const auto again_end = again->wait(60s);
  ASSERT_TRUE(again_end);
  EXPECT_EQ(again_end->code, 0);
}

// The start-up check of the base port reads the value as the configuration
// does: the blanks a trailing comment leaves are no part of it.
TEST_F(host_test, a_port_line_with_a_trailing_comment_starts_the_host) {
  std::ofstream(config_ / "vantorel.conf") << "port = " << base_ << "  # the base port\n";
  auto argv = host_argv();
  argv.erase(argv.begin() + 1);  // no port= on the command line
  child_process_t host(argv, env());
  ASSERT_TRUE(host.wait_for_output("Starting main loop", 60s)) << host.out() << host.err();
  EXPECT_NE(curl({url(false, "/serverinfo")}).find("<ExternalPort>" + std::to_string(base_)), std::string::npos);
  EXPECT_EQ(host.stop().code, 0);
}

// Asked for NVENC on a desktop without an NVIDIA driver, the host finds no
// CUDA and no NvFBC output, and probes on to the software encoder.
TEST_F(host_test, nvenc_without_a_driver_falls_back_to_the_software_encoder) {
  if (void *lib = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(lib);
    GTEST_SKIP() << "an NVIDIA driver is installed here";
  }
  std::string why;
  x_ = vt::test::x_server_t::xvfb("1280x720", {}, why);
  if (!x_) {
    if (vt::test::services_required()) {
      FAIL() << why;
    }
    GTEST_SKIP() << why;
  }
  child_process_t host(host_argv({"encoder=nvenc"}), env());
  ASSERT_TRUE(host.wait_for_output("Starting main loop", 60s)) << host.out() << host.err();
  const auto out = host.out();
#if VT_HAVE_CUDA
  const std::string no_cuda = "Error: Couldn't load cuda: -1";
#else
  const std::string no_cuda = "Info: Built without the CUDA toolkit: no NvFBC capture and no CUDA encode devices";
#endif
  const auto first = out.find(no_cuda);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_LT(first, out.find("Info: Detecting displays")) << "NvFBC is asked first, and lists nothing";
  EXPECT_EQ(out.find("Screencasting with NvFBC"), std::string::npos);
  EXPECT_NE(out.find("Encoder [nvenc] failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Found H.264 encoder: libx264 [software]"), std::string::npos) << out;
  EXPECT_EQ(host.stop().code, 0);
}

// A hang-up ends the host in order, like SIGTERM; SIGPIPE is ignored (a
// reader or peer that goes away must not end it).
TEST_F(host_test, hangup_ends_the_host_in_order_and_sigpipe_is_ignored) {
  // The host must ignore SIGPIPE itself, not inherit that from its starter.
  const auto inherited = std::signal(SIGPIPE, SIG_DFL);
  child_process_t host(host_argv(), env());
  std::signal(SIGPIPE, inherited);
  ASSERT_TRUE(host.wait_for_output("Starting main loop", 60s)) << host.out() << host.err();

  host.send_signal(SIGPIPE);
  EXPECT_NE(curl({url(false, "/serverinfo")}).find("status_code=\"200\""), std::string::npos);

  host.send_signal(SIGHUP);
  const auto end = host.wait(60s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << host.out() << host.err();
  const auto out = host.out();
  const auto hangup = out.find("Hangup handler called");
  EXPECT_NE(hangup, std::string::npos) << out;
  EXPECT_LT(hangup, out.find("Shutdown event detected, breaking main loop"));
}

// With the flag 1 the key pair lies in a directory only this user may enter,
// made anew at start and removed at exit.
TEST_F(host_test, fresh_state_keeps_its_key_pair_in_a_private_directory_removed_at_exit) {
  const auto tmp = dir_.path();
  const auto fresh_dirs = [&] {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("Quellaris Host")) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  child_process_t host(host_argv({"-1"}), env());
  ASSERT_TRUE(host.wait_for_output("Starting main loop", 60s)) << host.out() << host.err();
  const auto dirs = fresh_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(fs::status(dirs[0]).permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(dirs[0]), fs::directory_iterator()), 2);

  host.send_signal(SIGTERM);
  const auto end = host.wait(60s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(fresh_dirs().empty());
}

// What holds secrets is its user's alone: the configuration directory the
// host makes, the log and the users database (password and token hashes).
TEST_F(host_test, the_files_it_makes_are_private_to_its_user) {
  fs::remove_all(home_ / ".config");
  std::vector<std::string> argv{"/bin/sh", "-c", "umask 022; exec \"$0\" \"$@\"",
                                vt::test::built_program("src/vantorel"), "auth_method=both", "--version"};
  std::string out;
  ASSERT_EQ(run(argv, &out, env()), 0) << out;
  const auto mode = [](const fs::path &p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(config_), 0700u);
  EXPECT_EQ(mode(config_ / "vantorel.log"), 0600u);
  EXPECT_EQ(mode(config_ / "vantorel_users.db"), 0600u);
}

TEST_F(host_test, creds_command_writes_the_credentials_file) {
  std::string out;
  ASSERT_EQ(run({vt::test::built_program("src/vantorel"), "--creds", "u", "p"}, &out, env()), 0) << out;
  auto file = slurp(config_ / "vantorel_state.json");
  // The JSON writer escapes '/', which bcrypt's alphabet holds.
  for (auto at = file.find("\\/"); at != std::string::npos; at = file.find("\\/", at)) {
    file.erase(at, 1);
  }
  std::smatch salt, hash;
  EXPECT_NE(file.find("\"username\": \"u\""), std::string::npos) << file;
  // bcrypt, the salt beside it being the one inside the hash.
  EXPECT_TRUE(std::regex_search(file, salt, std::regex("\"salt\": \"([./A-Za-z0-9]{22})\""))) << file;
  EXPECT_TRUE(std::regex_search(file, hash, std::regex("\"password\": \"\\$2b\\$12\\$([./A-Za-z0-9]{53})\""))) << file;
  EXPECT_EQ(hash[1].str().substr(0, 22), salt[1].str());
  struct stat st{};
  ASSERT_EQ(stat((config_ / "vantorel_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(host_test, unknown_command_ends_with_7) {
  child_process_t host({vt::test::built_program("src/vantorel"), "--no-such-command"}, env());
  const auto end = host.wait(60s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 7);
  EXPECT_NE(host.out().find("Unknown command: no-such-command"), std::string::npos) << host.out() << host.err();
}

TEST_F(host_test, a_listener_that_cannot_bind_ends_the_host_with_1) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(base_);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  child_process_t host(host_argv(), env());
  const auto end = host.wait(60s);
  close(blocker);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1) << host.out() << host.err();
  EXPECT_NE(host.out().find("HTTP listener failed on port [" + std::to_string(base_) + "]"), std::string::npos)
    << host.out();
}

// The names the kernel shows for the threads of a process.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto &task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) {
      names.insert(name);
    }
  }
  return names;
}

// What src/core/host_threads.h lists for a host that has finished starting.
std::multiset<std::string> listed_threads(bool supervised) {
  std::multiset<std::string> names;
  for (const auto &thread : host_threads::threads) {
    if (thread.presence == host_threads::presence_e::always ||
        (supervised && thread.presence == host_threads::presence_e::supervised)) {
      for (int i = 0; i < thread.count; ++i) {
        names.emplace(thread.name);
      }
    }
  }
  return names;
}

// A thread inherits the name of the thread that made it, so one that names
// itself nowhere shows up as a second thread of its maker's name.
TEST_F(host_test, every_thread_carries_the_name_its_line_in_host_threads_gives) {
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "unsupervised");
    base_ = vt::test::free_base_port();  // ports of the host before may still be held
    int channel[2] = {-1, -1};
    auto environment = env();
    if (supervised) {
      // The host's end is inherited across exec; ours is not.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, channel), 0);
      ASSERT_EQ(fcntl(channel[0], F_SETFD, FD_CLOEXEC), 0);
      environment["QUELLARIS_SUPERVISOR_FD"] = std::to_string(channel[1]);
    }
    child_process_t host(host_argv(), environment);
    if (supervised) {
      close(channel[1]);
      pollfd p{channel[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 60000), 1) << "no configuration message";
      char message[16384];
      ASSERT_GT(recv(channel[0], message, sizeof message, 0), 0);
      const std::string start = R"({"command":"start"})";
      ASSERT_EQ(send(channel[0], start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    ASSERT_TRUE(host.wait_for_output("Starting main loop", 60s)) << host.out() << host.err();
    // The threads that start mDNS and UPnP end right after their start.
    const auto expected = listed_threads(supervised);
    auto names = thread_names(host.pid());
    for (const auto end = std::chrono::steady_clock::now() + 60s; names != expected && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      names = thread_names(host.pid());
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(host.stop().code, 0) << host.out() << host.err();
    if (supervised) {
      close(channel[0]);
    }
  }
}

} // namespace
