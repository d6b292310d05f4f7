// Sockets on loopback addresses for the guest proxy's tests and benchmark:
// the fake guest on 127.0.0.2, the client on 127.0.0.1, a stranger on 127.0.0.3.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vm::testing {

inline constexpr const char *client_ip = "127.0.0.1";
inline constexpr const char *guest_ip = "127.0.0.2";
inline constexpr const char *stranger_ip = "127.0.0.3";

// The sole owner of one descriptor: it can be moved but not copied, and -1 stands for empty, so a
// descriptor is closed once, by whichever object holds it last.
class fd_t {
public:
  explicit fd_t(int fd = -1) : fd_(fd) {}
  fd_t(fd_t &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fd_t &operator=(fd_t &&other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~fd_t() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the held descriptor before storing the new one, so the argument must not be the
  // descriptor already held.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_;
};

inline sockaddr_in address(const char *ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  return addr;
}

// With port 0 the kernel picks a free port at bind; this reads it back in host byte order, so a
// caller can tell the other side where to connect.
inline std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  return ntohs(addr.sin_port);
}

inline fd_t bound_socket(int type, const char *ip, std::uint16_t port) {
  fd_t fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const auto addr = address(ip, port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return fd_t();
  }
  return fd;
}

inline fd_t udp_socket(const char *ip, std::uint16_t port = 0) {
  return bound_socket(SOCK_DGRAM, ip, port);
}

inline fd_t tcp_listener(const char *ip, std::uint16_t port = 0, int backlog = 512) {
  auto fd = bound_socket(SOCK_STREAM, ip, port);
  if (fd && ::listen(fd.get(), backlog) != 0) {
    return fd_t();
  }
  return fd;
}

// A connected TCP socket from `from` (any port) to ip:port; empty when refused.
inline fd_t tcp_connect(const char *ip, std::uint16_t port, const char *from = client_ip) {
  // Binding before connecting fixes the source address the listener sees, which lets a test play
  // the client or the stranger.
  auto fd = bound_socket(SOCK_STREAM, from, 0);
  const auto addr = address(ip, port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return fd_t();
  }
  // Without this, a small write could wait for the peer to acknowledge the previous one, which
  // would distort timings.
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Also true on a hang-up or socket error, so the read that follows may still return end of stream
// or fail.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop; the flag turns a closed peer into an
    // error return instead of a SIGPIPE that would end the process.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool send_to(int fd, std::string_view bytes, const char *ip, std::uint16_t port) {
  const auto addr = address(ip, port);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) ==
         static_cast<ssize_t>(bytes.size());
}

// One datagram, or nothing within the time-out.
struct datagram_t {
  bool received = false;
  std::string bytes;
  sockaddr_in from{};
};

inline datagram_t receive(int fd, std::chrono::milliseconds timeout) {
  datagram_t d;
  if (!wait_readable(fd, timeout)) {
    return d;
  }
  // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut.
  d.bytes.resize(65536);
  socklen_t length = sizeof d.from;
  // Does not block even if the datagram poll announced is gone by now.
  const auto n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&d.from),
                            &length);
  // Zero is not a failure: an empty datagram sets `received` and leaves `bytes` empty.
  if (n < 0) {
    d.bytes.clear();
    return d;
  }
  d.bytes.resize(static_cast<std::size_t>(n));
  d.received = true;
  return d;
}

} // namespace vm::testing
