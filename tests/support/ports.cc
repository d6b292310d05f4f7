#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <stdexcept>

namespace vt::test {

namespace {

bool can_bind(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

bool free_for_both(std::uint16_t port) {
  return can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

} // namespace

std::uint16_t free_port() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    if (port && can_bind(SOCK_DGRAM, port)) {
      return port;
    }
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

std::uint16_t free_base_port() {
  // Random starting points spread parallel test programs over the range. It
  // stays below the kernel's ephemeral ports (32768 and up): an outgoing
  // connection of another test could otherwise take a port between the check
  // and the host's bind.
  std::random_device rd;
  std::uniform_int_distribution<int> dist(10005, 32700);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = dist(rd);
    bool ok = true;
    for (int port = base - 5; ok && port <= base + 21; ++port) {
      ok = free_for_both(static_cast<std::uint16_t>(port));
    }
    if (ok) {
      return static_cast<std::uint16_t>(base);
    }
  }
  throw std::runtime_error("no free base port range on 127.0.0.1");
}

bool accepts_connections(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!accepts_connections(port)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace vt::test
