// A datagram proxy on loopback between one client and one host that loses a
// share of the datagrams in each direction, drawn from a seeded generator so
// that a run can be repeated. The test pumps it between its own service
// calls; nothing runs on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace vt::test {

class udp_proxy_t {
public:
  // `loopback` is "127.0.0.1" or "::1"; the host listens on that address at `host_port`.
  udp_proxy_t(const std::string &loopback, std::uint16_t host_port, double loss, std::uint32_t seed)
      : family_(loopback.find(':') == std::string::npos ? AF_INET : AF_INET6), loss_(loss), random_(seed) {
    host_size_ = fill(loopback, host_port, host_);
    front_ = open(loopback);
    back_ = open(loopback);
  }
  ~udp_proxy_t() {
    ::close(front_);
    ::close(back_);
  }
  udp_proxy_t(const udp_proxy_t &) = delete;
  udp_proxy_t &operator=(const udp_proxy_t &) = delete;

  // Where the client sends to.
  std::uint16_t port() const { return port_of(front_); }

  // Forwards (or drops) every datagram waiting on either side.
  void pump() {
    char buffer[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t size = sizeof(from);
      const auto n = ::recvfrom(front_, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &size);
      if (n < 0) {
        break;
      }
      client_ = from;
      client_size_ = size;
      forward(back_, buffer, n, reinterpret_cast<const sockaddr *>(&host_), host_size_);
    }
    for (;;) {
      const auto n = ::recv(back_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0) {
        break;
      }
      if (client_size_ != 0) {
        forward(front_, buffer, n, reinterpret_cast<const sockaddr *>(&client_), client_size_);
      }
    }
  }

  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t dropped() const { return dropped_; }

private:
  socklen_t fill(const std::string &ip, std::uint16_t port, sockaddr_storage &out) const {
    std::memset(&out, 0, sizeof(out));
    if (family_ == AF_INET) {
      auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
      return sizeof(*v4);
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
    return sizeof(*v6);
  }

  int open(const std::string &ip) const {
    const int fd = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at;
    const auto size = fill(ip, 0, at);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&at), size) != 0) {
      throw std::runtime_error("udp_proxy_t: no socket on " + ip);
    }
    const int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    return fd;
  }

  static std::uint16_t port_of(int fd) {
    sockaddr_storage at{};
    socklen_t size = sizeof(at);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
    return ntohs(at.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&at)->sin_port
                                         : reinterpret_cast<const sockaddr_in6 *>(&at)->sin6_port);
  }

  void forward(int fd, const char *data, ssize_t n, const sockaddr *to, socklen_t size) {
    if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) {
      ++dropped_;
      return;
    }
    ++forwarded_;
    ::sendto(fd, data, static_cast<std::size_t>(n), 0, to, size);
  }

  int family_;
  double loss_;
  std::mt19937 random_;
  sockaddr_storage host_{};
  socklen_t host_size_ = 0;
  sockaddr_storage client_{};
  socklen_t client_size_ = 0;
  int front_ = -1;
  int back_ = -1;
  std::uint64_t forwarded_ = 0;
  std::uint64_t dropped_ = 0;
};

} // namespace vt::test
