/*
 * Launches an X server as a child process and hands it out only once it has reported its display.
 * xvfb() and xorg() each build an argument list that begins with a bare program name, and start()
 * resolves that name, spawns the child and polls what it prints. A failure at any of these checks
 * gives null and leaves the reason in why.
 */
#include "support/x_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vt::test {

bool services_required() {
  return std::getenv("REQUIRE_SERVICES") != nullptr;
}

std::unique_ptr<x_server_t> x_server_t::start(std::vector<std::string> argv, std::string &why) {
  const std::string program = find_program(argv[0]);
  if (program.empty()) {
    why = argv[0] + " is not installed";
    return nullptr;
  }
  argv[0] = program;
  std::unique_ptr<x_server_t> server(new x_server_t);
  server->child_ = std::make_unique<child_process_t>(argv);
  // The server writes its display number and a newline to standard output
  // (-displayfd 1) once it accepts clients.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = server->child_->out();
    // The number counts only once its newline is there: with "1" read so far of "12\n" the loop
    // goes on, and the full line gives ":12".
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      server->display_ = ":" + out.substr(0, nl);
      return server;
    }
    if (server->child_->wait(std::chrono::milliseconds(20))) {
      break;
    }
  }
  why = argv[0] + " did not come up: " + server->output();
  return nullptr;
}

std::unique_ptr<x_server_t> x_server_t::xvfb(const std::string &size, const std::vector<std::string> &extra,
                                             std::string &why, reset_e reset) {
  std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp"};
  if (reset == reset_e::never) {
    argv.push_back("-noreset");
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  return start(std::move(argv), why);
}

std::unique_ptr<x_server_t> x_server_t::xorg(const temp_dir_t &dir, const std::string &config, std::string &why) {
  if (geteuid() != 0) {
    why = "Xorg takes a configuration file of our own only from root";
    return nullptr;
  }
  const auto conf = dir.write("xorg-dummy.conf", config);
  return start({"Xorg", "-displayfd", "1", "-config", conf.string(), "-logfile", (dir / "xorg.log").string(),
                "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"},
               why);
}

// start() creates the object before its child, so child_ is still null here if making the child
// throws.
x_server_t::~x_server_t() {
  if (child_) {
    child_->stop();
  }
}

} // namespace vt::test
