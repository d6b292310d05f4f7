#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

// Base ports are handed out in blocks of 32 (base - 5 .. base + 21 fits in one),
// and a test process holds an exclusive lock on its block's file until it
// exits. So two test programs, of this run or of another run on the same
// machine, never get overlapping ranges, even when both checked the ports
// before either bound them.
constexpr int block_size = 32;
constexpr int first_block = 10016 / block_size;
constexpr int last_block = 32736 / block_size - 1;  // below the ephemeral ports

bool claim_block(int block) {
  const char *dir = "/tmp/vantorel-test-ports";
  mkdir(dir, 01777);
  chmod(dir, 01777);
  const std::string path = std::string(dir) + "/block-" + std::to_string(block);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long as the process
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
  std::uniform_int_distribution<int> dist(first_block, last_block);
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int block = dist(rd);
    const int base = block * block_size + 5;
    bool ok = true;
    for (int port = base - 5; ok && port <= base + 21; ++port) {
      ok = free_for_both(static_cast<std::uint16_t>(port));
    }
    if (ok && claim_block(block)) {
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
