// The relay thread of a guest proxy session: one poll set over the session's
// six host sockets and every relayed TCP connection, one cycle at most 50 ms
// long, so that a raised stop flag ends it within about that time.
#include "src/vm/guest_session.h"
#include "src/vm/rtsp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vm {

namespace {

using namespace std::chrono_literals;
using time_point = std::chrono::steady_clock::time_point;

constexpr std::size_t chunk_bytes = 65536;      // one TCP chunk, one datagram
constexpr std::size_t max_connections = 256;    // relayed TCP connections per session
constexpr auto connect_time = 5s;               // to reach the guest's port
constexpr auto send_time = 15s;                 // to deliver one chunk
constexpr int cycle_ms = 50;
// Datagrams one UDP socket relays per cycle: a burst of a video frame moves
// with two system calls per batch instead of a poll per datagram, and no
// socket can hold the others up for longer than one batch.
constexpr unsigned udp_batch = 32;
// The stream sockets' buffers, as the host's own video socket has: room for
// a large frame's burst on its way in and out (the system's limits may cap it).
constexpr int udp_buffer_bytes = 1024 * 1024;

bool is_tcp(int index) {
  return index == relay_rtsp || index == relay_https || index == relay_http;
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

class unique_fd {
public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_;
};

sockaddr_in ipv4_address(std::uint32_t address, std::int32_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Bytes read from one side and not yet all sent to the other.
struct relay_buffer {
  std::string bytes;
  std::size_t sent = 0;
  time_point deadline{};
  bool pending() const { return sent < bytes.size(); }
};

struct relay_connection {
  unique_fd client_socket;
  unique_fd guest_socket;
  bool connecting = true;
  bool is_rtsp = false;
  time_point connect_deadline{};
  relay_buffer to_client;
  relay_buffer to_guest;
  rtsp_message_reader_t rtsp;  // the guest's replies, held until each is whole
};

// Sends what is left of a pending buffer; false when the connection must close.
bool send_pending(int fd, relay_buffer &buffer, time_point now) {
  if (!buffer.pending()) {
    return true;
  }
  if (now >= buffer.deadline) {
    return false;
  }
  const auto n = ::send(fd, buffer.bytes.data() + buffer.sent, buffer.bytes.size() - buffer.sent,
                        MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    buffer.sent += static_cast<std::size_t>(n);
    return true;
  }
  return n < 0 && would_block(errno);
}

// One chunk from `fd` into an empty buffer. False when the peer shut its
// sending side or the read failed; the chunk is kept until all of it is sent.
bool read_chunk(int fd, relay_buffer &buffer, time_point now) {
  if (buffer.pending()) {
    return true;
  }
  buffer.bytes.resize(chunk_bytes);
  const auto n = ::recv(fd, buffer.bytes.data(), chunk_bytes, MSG_DONTWAIT);
  if (n <= 0) {
    buffer.bytes.clear();
    buffer.sent = 0;
    return n < 0 && would_block(errno);
  }
  buffer.bytes.resize(static_cast<std::size_t>(n));
  buffer.sent = 0;
  buffer.deadline = now + send_time;
  return true;
}

// The guest's RTSP bytes: read into the message reader, and what forms whole
// messages goes out rewritten.
bool read_rtsp(relay_connection &conn, const rtsp_port_map_t &ports, time_point now) {
  if (conn.to_client.pending()) {
    return true;
  }
  char bytes[chunk_bytes];
  const auto n = ::recv(conn.guest_socket.get(), bytes, conn.rtsp.room(), MSG_DONTWAIT);
  if (n <= 0) {
    return n < 0 && would_block(errno);
  }
  if (conn.rtsp.feed(std::string_view(bytes, static_cast<std::size_t>(n))) != rtsp_message_reader_t::status_e::ok) {
    return false;
  }
  if (conn.rtsp.has_complete()) {
    conn.to_client.bytes = conn.rtsp.take_complete(ports);
    conn.to_client.sent = 0;
    conn.to_client.deadline = now + send_time;
  }
  return true;
}

// One cycle's work on one connection; false when it must close.
bool serve(relay_connection &conn, short client_events, short guest_events, const rtsp_port_map_t &ports,
           time_point now) {
  if ((client_events | guest_events) & (POLLERR | POLLNVAL)) {
    return false;
  }
  if (conn.connecting) {
    if (now >= conn.connect_deadline) {
      return false;
    }
    if (!(guest_events & (POLLOUT | POLLHUP))) {
      return true;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(conn.guest_socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return false;
    }
    conn.connecting = false;
  }
  if (!send_pending(conn.client_socket.get(), conn.to_client, now) ||
      !send_pending(conn.guest_socket.get(), conn.to_guest, now)) {
    return false;
  }
  if ((client_events & (POLLIN | POLLHUP)) && !read_chunk(conn.client_socket.get(), conn.to_guest, now)) {
    return false;
  }
  if (guest_events & (POLLIN | POLLHUP)) {
    const bool ok = conn.is_rtsp ? read_rtsp(conn, ports, now) : read_chunk(conn.guest_socket.get(), conn.to_client, now);
    if (!ok) {
      return false;
    }
  }
  return true;
}

class relay_t {
public:
  relay_t(const GuestEndpoint &endpoint, std::int32_t base, const relay_sockets_t &sockets)
      : sockets_(sockets) {
    if (!parse_ipv4(endpoint.address, &guest_ip_)) {
      throw std::runtime_error("proxy listener failed");  // create_session checked it already
    }
    const std::int32_t guest_ports[relay_socket_count] = {endpoint.rtsp_port,    endpoint.video_port,
                                                          endpoint.audio_port,   endpoint.control_port,
                                                          endpoint.https_port,   endpoint.http_port};
    for (int i = 0; i < relay_socket_count; ++i) {
      guest_[i] = ipv4_address(guest_ip_, guest_ports[i]);
    }
    ports_.guest_to_host = {{{endpoint.video_port, base + relay_video},
                             {endpoint.audio_port, base + relay_audio},
                             {endpoint.control_port, base + relay_control}}};
  }

  void run(const std::atomic<bool> &stop, const GuestProxyManager::clock_fn &clock) {
    std::vector<pollfd> fds;
    while (!stop) {
      fill_poll_set(fds);
      const int ready = ::poll(fds.data(), fds.size(), cycle_ms);
      if (stop) {
        break;
      }
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::runtime_error("proxy poll failed");
      }
      const auto now = clock();
      // Newest first, so that erasing one leaves the indexes still to come in place.
      for (std::size_t k = connections_.size(); k-- > 0 && !stop;) {
        if (!serve(connections_[k], fds[relay_socket_count + 2 * k].revents,
                   fds[relay_socket_count + 2 * k + 1].revents, ports_, now)) {
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
      for (int i = 0; i < relay_socket_count && !stop; ++i) {
        const auto events = fds[i].revents;
        if (events & (POLLERR | POLLHUP | POLLNVAL)) {
          throw std::runtime_error("proxy listener failed");
        }
        if (events & POLLIN) {
          if (is_tcp(i)) {
            accept_one(i, now);
          } else {
            relay_datagrams(i);
          }
        }
      }
    }
  }

private:
  void fill_poll_set(std::vector<pollfd> &fds) const {
    fds.clear();
    for (const int fd : sockets_) {
      fds.push_back({fd, POLLIN, 0});
    }
    for (const auto &conn : connections_) {
      short client = 0;
      short guest = 0;
      if (!conn.connecting && !conn.to_guest.pending()) {
        client |= POLLIN;
      }
      if (conn.to_client.pending()) {
        client |= POLLOUT;
      }
      if (conn.connecting) {
        guest = POLLOUT;
      } else {
        if (!conn.to_client.pending()) {
          guest |= POLLIN;
        }
        if (conn.to_guest.pending()) {
          guest |= POLLOUT;
        }
      }
      fds.push_back({conn.client_socket.get(), client, 0});
      fds.push_back({conn.guest_socket.get(), guest, 0});
    }
  }

  void accept_one(int index, time_point now) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    unique_fd client(
      ::accept4(sockets_[index], reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.get() < 0 || connections_.size() >= max_connections) {
      return;  // a connection beyond the limit is closed at once
    }
    unique_fd guest(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (guest.get() < 0) {
      return;
    }
    const int on = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(guest.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int connected = ::connect(guest.get(), reinterpret_cast<const sockaddr *>(&guest_[index]), sizeof guest_[index]);
    if (connected != 0 && errno != EINPROGRESS) {
      return;
    }
    if (index == relay_rtsp && peer.sin_family == AF_INET) {
      rtsp_client_ip_ = peer.sin_addr.s_addr;
    }
    relay_connection conn;
    conn.client_socket = std::move(client);
    conn.guest_socket = std::move(guest);
    conn.connecting = connected != 0;
    conn.is_rtsp = index == relay_rtsp;
    conn.connect_deadline = now + connect_time;
    connections_.push_back(std::move(conn));
  }

  // Guest datagrams go to the port's client; the client's go to the guest. The
  // client is the latest sender from the address of the latest RTSP client;
  // anybody else is ignored.
  void relay_datagrams(int index) {
    if (!udp_buffers_) {
      udp_buffers_ = std::unique_ptr<char[]>(new char[udp_batch * chunk_bytes]);
    }
    std::array<mmsghdr, udp_batch> in{};
    std::array<iovec, udp_batch> in_iov{};
    std::array<sockaddr_in, udp_batch> sources{};
    for (unsigned k = 0; k < udp_batch; ++k) {
      in_iov[k] = {udp_buffers_.get() + k * chunk_bytes, chunk_bytes};
      in[k].msg_hdr.msg_iov = &in_iov[k];
      in[k].msg_hdr.msg_iovlen = 1;
      in[k].msg_hdr.msg_name = &sources[k];
      in[k].msg_hdr.msg_namelen = sizeof sources[k];
    }
    const int received = ::recvmmsg(sockets_[index], in.data(), udp_batch, MSG_DONTWAIT, nullptr);
    if (received <= 0) {
      return;
    }
    std::array<mmsghdr, udp_batch> out{};
    std::array<iovec, udp_batch> out_iov{};
    std::array<sockaddr_in, udp_batch> targets{};
    unsigned count = 0;
    for (int k = 0; k < received; ++k) {
      const auto &source = sources[k];
      if (in[k].msg_hdr.msg_namelen < sizeof(sockaddr_in) || source.sin_family != AF_INET) {
        continue;
      }
      if (source.sin_addr.s_addr == guest_ip_) {
        if (!client_[index]) {
          continue;  // no client yet: nobody to give it to
        }
        targets[count] = *client_[index];
      } else if (rtsp_client_ip_ && source.sin_addr.s_addr == *rtsp_client_ip_) {
        client_[index] = source;
        targets[count] = guest_[index];
      } else {
        continue;
      }
      out_iov[count] = {in_iov[k].iov_base, in[k].msg_len};
      out[count].msg_hdr.msg_iov = &out_iov[count];
      out[count].msg_hdr.msg_iovlen = 1;
      out[count].msg_hdr.msg_name = &targets[count];
      out[count].msg_hdr.msg_namelen = sizeof targets[count];
      ++count;
    }
    // Send failures are ignored, as a lost datagram would be.
    for (unsigned sent = 0; sent < count;) {
      const int n = ::sendmmsg(sockets_[index], out.data() + sent, count - sent, MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      sent += static_cast<unsigned>(n);
    }
  }

  const relay_sockets_t &sockets_;
  std::uint32_t guest_ip_ = 0;
  sockaddr_in guest_[relay_socket_count]{};
  rtsp_port_map_t ports_;
  std::optional<std::uint32_t> rtsp_client_ip_;
  std::array<std::optional<sockaddr_in>, relay_socket_count> client_{};
  std::vector<relay_connection> connections_;
  std::unique_ptr<char[]> udp_buffers_;
};

} // namespace

std::string bind_relay_sockets(std::int32_t base, relay_sockets_t &sockets) {
  close_relay_sockets(sockets);
  for (int i = 0; i < relay_socket_count; ++i) {
    const bool tcp = is_tcp(i);
    unique_fd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const char *error = nullptr;
    if (fd.get() < 0) {
      error = "socket failed";
    } else if (const int on = 1; tcp && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      error = "setsockopt failed";
    } else {
      if (!tcp) {
        // Best effort: a smaller buffer than asked for is no reason to refuse the session.
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &udp_buffer_bytes, sizeof udp_buffer_bytes);
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &udp_buffer_bytes, sizeof udp_buffer_bytes);
      }
      const auto addr = ipv4_address(htonl(INADDR_ANY), base + i);
      if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
          (tcp && ::listen(fd.get(), 32) != 0)) {
        error = "bind/listen failed";
      }
    }
    if (error) {
      close_relay_sockets(sockets);
      return error;
    }
    sockets[i] = fd.release();
  }
  return {};
}

void close_relay_sockets(relay_sockets_t &sockets) {
  for (int &fd : sockets) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

void relay_loop(const GuestEndpoint &endpoint, std::int32_t base, const relay_sockets_t &sockets,
                const std::atomic<bool> &stop, const GuestProxyManager::clock_fn &clock) {
  relay_t relay(endpoint, base, sockets);
  relay.run(stop, clock);
}

} // namespace vm
