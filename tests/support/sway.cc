/*
 * Starts a headless sway in a temporary directory and waits for its Wayland socket to appear
 * there. start() prepares the directory and configuration, builds one command line, with a switch
 * of user in front under root, and polls until the socket exists, sway ends or time runs out. Each
 * null return sets the reason, and the half-built object then cleans up after itself.
 */
#include "support/sway.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vt::test {

namespace {

// The first Wayland socket in the directory, empty while there is none.
std::string find_socket(const std::filesystem::path &dir) {
  // With the error code, a directory that cannot be opened gives an empty result instead of an
  // exception.
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The type check skips the regular lock file, such as wayland-1.lock, that lies beside the
    // socket.
    if (name.rfind("wayland-", 0) == 0 && entry.is_socket(ec)) {
      return entry.path().string();
    }
  }
  return {};
}

} // namespace

std::unique_ptr<sway_t> sway_t::start(int outputs, const std::string &config, std::string &why) {
  const std::string sway = find_program("sway");
  if (sway.empty()) {
    why = "sway is not installed";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<sway_t> server(new sway_t);
  const auto runtime = server->dir_ / "run";
  std::filesystem::create_directories(runtime);
  const auto conf = server->dir_.write("sway.conf", "xwayland disable\n" + config);

  std::vector<std::string> argv;
  if (geteuid() == 0) {
    const passwd *nobody = getpwnam("nobody");
    const std::string setpriv = find_program("setpriv");
    if (!nobody || setpriv.empty()) {
      why = "sway refuses root, and there is no user nobody or no setpriv";
      return nullptr;
    }
    // nobody must reach the configuration and own its runtime directory.
    chmod(server->dir_.path().c_str(), 0755);
    chmod(conf.c_str(), 0644);
    if (chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      why = "cannot hand the runtime directory to nobody";
      return nullptr;
    }
    argv = {setpriv, "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
            "--clear-groups"};
  }
  // Comes after the change of owner; root may still set the mode of a directory it no longer owns.
  chmod(runtime.c_str(), 0700);
  // A clean environment: nothing of the test's session leaks into sway.
  const std::vector<std::string> env_run{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + runtime.string(),
                                         "XDG_RUNTIME_DIR=" + runtime.string(), "WLR_BACKENDS=headless",
                                         "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                                         "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs), sway, "-c",
                                         conf.string()};
  // Under root this gives setpriv, its options, env, its variables, then sway; otherwise it begins
  // at env. Both wrappers exec the next program, so the child's PID becomes sway's.
  argv.insert(argv.end(), env_run.begin(), env_run.end());
  server->child_ = std::make_unique<child_process_t>(argv);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    server->socket_ = find_socket(runtime);
    if (!server->socket_.empty()) {
      return server;
    }
    // Serves as the 20 ms pause between looks and ends the loop early when sway has exited.
    if (server->child_->wait(std::chrono::milliseconds(20))) {
      break;
    }
  }
  why = "sway did not come up: " + server->output();
  return nullptr;
}

sway_t::~sway_t() {
  // Null when start() gave up before launching sway.
  if (child_) {
    child_->stop();
  }
}

} // namespace vt::test
