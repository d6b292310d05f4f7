#include "fuzz_kit.h"

#include "src/config/config.h"
#include "src/core/logging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <future>

namespace vt::fuzz {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t max_reply_bytes = 64 * 1024 * 1024;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

struct scratch_t {
  scratch_t() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      fail("mkdtemp");
    }
    path = pattern;
    fs::create_directories(path / "home/.config");
    setenv("HOME", (path / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path / "home/.config").c_str(), 1);
    unsetenv("CONFIGURATION_DIRECTORY");
    unsetenv("VANTOREL_MIGRATE_CONFIG");
    // The records' default paths were computed before main, from the real home.
    config::reset_for_test();
  }
  ~scratch_t() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

} // namespace

const fs::path &scratch_dir() {
  static scratch_t scratch;
  return scratch.path;
}

void quiet_logging() {
  static auto guard = logging::init(1, "/dev/null", nullptr);
}

void default_flags(int *argc, char ***argv, std::initializer_list<const char *> flags) {
  static std::vector<char *> args;
  args.assign(*argv, *argv + *argc);
  std::size_t i = args.empty() ? 0 : 1;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), flags.size(), nullptr);
  for (const char *flag : flags) {
    args[i++] = const_cast<char *>(flag);
  }
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  *argv = args.data();
}

std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = input.find(separator);
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    input.remove_prefix(at + 1);
  }
}

void check(bool condition, const char *what) {
  if (!condition) {
    fail(what);
  }
}

bool begins_like_http_reply(std::string_view reply) {
  if (reply.empty()) {
    return true;
  }
  constexpr std::string_view prefix = "HTTP/1.1 ";
  if (reply.size() < prefix.size() + 4 || reply.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < prefix.size() + 3; ++i) {
    if (reply[i] < '0' || reply[i] > '9') {
      return false;
    }
  }
  return reply[prefix.size() + 3] == ' ';
}

std::size_t plain_server_t::open_connections() const {
  vt_sync::lock_t lock(core_->mutex);
  return static_cast<std::size_t>(std::count_if(core_->slots.begin(), core_->slots.end(),
                                                [](const auto &slot) { return !slot.second.expired(); }));
}

loopback_server_t::loopback_server_t(std::unique_ptr<plain_server_t> server) : server_(std::move(server)) {
  server_->config().address = "127.0.0.1";
  server_->config().port = 0;
  std::promise<std::uint16_t> listening;
  auto port = listening.get_future();
  thread_ = std::thread([this, &listening] {
    try {
      server_->start([&listening](std::uint16_t p) { listening.set_value(p); });
    } catch (const std::exception &e) {
      std::fprintf(stderr, "fuzz server failed: %s\n", e.what());
      std::abort();
    }
  });
  if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    fail("the server did not listen within 10 seconds");
  }
  port_ = port.get();
}

loopback_server_t::~loopback_server_t() {
  server_->stop();
  thread_.join();
}

std::string loopback_server_t::exchange(std::string_view bytes, std::chrono::milliseconds deadline) {
  const auto end = steady::now() + deadline;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    fail("connect to the fuzz server");
  }
  std::string reply;
  std::size_t sent = 0;
  bool sending = true;
  if (bytes.empty()) {
    shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    if (left <= 0) {
      fail("the server neither finished nor closed the connection in time");
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const auto n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server closed its side early: read what it said
      } else if (sent == bytes.size()) {
        shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65536];
      const auto n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        break;  // closed, or reset
      }
      if (n > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
        check(reply.size() <= max_reply_bytes, "a reply of more than 64 MiB");
      }
    }
  }
  close(fd);
  while (server_->open_connections() != 0) {
    check(steady::now() < end, "the server kept a connection after its client closed");
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  logging::flush();
  return reply;
}

} // namespace vt::fuzz
