#include "src/platform/linux/datagram.h"

#include "src/core/logging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace platf {

namespace {

std::atomic<int> live_qos_handles{0};

socket_calls_t calls = system_socket_calls();

// Most segments per UDP_SEGMENT send.
constexpr std::size_t max_segments = 43;
// Messages per sendmmsg call and scatter entries per call, both on the stack.
constexpr std::size_t max_messages = 64;
constexpr std::size_t max_entries = 256;

// The peer's address as a message name.
struct peer_name_t {
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr{};
  socklen_t size = 0;

  peer_name_t(const boost::asio::ip::address &address, std::uint16_t port) {
    if (address.is_v6()) {
      const auto v6 = address.to_v6();
      const auto bytes = v6.to_bytes();
      addr.v6.sin6_family = AF_INET6;
      addr.v6.sin6_port = htons(port);
      std::memcpy(&addr.v6.sin6_addr, bytes.data(), bytes.size());
      addr.v6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
      size = sizeof(sockaddr_in6);
    } else {
      const auto bytes = address.to_v4().to_bytes();
      addr.v4.sin_family = AF_INET;
      addr.v4.sin_port = htons(port);
      std::memcpy(&addr.v4.sin_addr, bytes.data(), bytes.size());
      size = sizeof(sockaddr_in);
    }
  }
};

// Ancillary data: the source address, and the segment size for offloaded runs.
struct control_t {
  alignas(cmsghdr) unsigned char data[64]{};
  std::size_t size = 0;

  explicit control_t(const boost::asio::ip::address &source) {
    msghdr msg{};
    msg.msg_control = data;
    msg.msg_controllen = sizeof(data);
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    if (source.is_v6()) {
      in6_pktinfo info{};
      const auto bytes = source.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
      size = CMSG_SPACE(sizeof(info));
    } else {
      in_pktinfo info{};
      const auto bytes = source.to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
      size = CMSG_SPACE(sizeof(info));
    }
  }

  // The control length with a UDP_SEGMENT message after the source.
  std::size_t with_segment_size(std::uint16_t segment_size) {
    auto *cm = reinterpret_cast<cmsghdr *>(data + size);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(segment_size));
    std::memcpy(CMSG_DATA(cm), &segment_size, sizeof(segment_size));
    return size + CMSG_SPACE(sizeof(segment_size));
  }
};

// Waits until the socket takes data again; false when the wait fails.
bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return calls.poll(&p, 1, -1) == 1;
}

// Scatter entries of one call, on the stack.
class entries_t {
public:
  std::size_t size() const { return count_; }
  iovec *at(std::size_t i) { return &iov_[i]; }
  // A point to go back to: the count and the length of the last entry, which
  // later bytes may have extended.
  struct mark_t {
    std::size_t count, last_len;
  };
  mark_t mark() const { return {count_, count_ ? iov_[count_ - 1].iov_len : 0}; }
  void restore(const mark_t &m) {
    count_ = m.count;
    sealed_ = std::min(sealed_, m.count);
    if (count_) {
      iov_[count_ - 1].iov_len = m.last_len;
    }
  }
  // What comes next starts an entry of its own (a message's list must not run
  // into the next message's).
  void seal() { sealed_ = count_; }

  // False when the bytes need a new entry and there is no room for it.
  bool add(const std::uint8_t *data, std::size_t len) {
    if (count_ > sealed_ && static_cast<const std::uint8_t *>(iov_[count_ - 1].iov_base) + iov_[count_ - 1].iov_len == data) {
      iov_[count_ - 1].iov_len += len;  // continues the previous entry
      return true;
    }
    if (count_ == max_entries) {
      return false;
    }
    iov_[count_++] = {const_cast<std::uint8_t *>(data), len};
    return true;
  }

private:
  iovec iov_[max_entries];
  std::size_t count_ = 0;
  std::size_t sealed_ = 0;
};

// Adds datagram `block` of the run (its header and its payload bytes, cut at
// buffer ends) to the entries; with `separate`, in entries of its own. False
// when it does not fit or the payload lies beyond the buffers; the entries are
// then as before.
bool add_datagram(const batched_send_info_t &info, std::size_t block, entries_t &entries, bool separate) {
  if (separate) {
    entries.seal();
  }
  const auto before = entries.mark();
  if (info.prefixes && info.prefix_size && !entries.add(info.prefixes + info.prefix_size * block, info.prefix_size)) {
    entries.restore(before);
    return false;
  }
  std::size_t skip = block * info.block_size, left = info.block_size;
  for (auto buf = info.payload_buffers.begin(); left > 0 && buf != info.payload_buffers.end(); ++buf) {
    if (skip >= buf->size()) {
      skip -= buf->size();
      continue;
    }
    const std::size_t len = std::min(left, buf->size() - skip);
    if (!entries.add(buf->data() + skip, len)) {
      entries.restore(before);
      return false;
    }
    left -= len;
    skip = 0;
  }
  if (left > 0) {
    BOOST_LOG(logging::error) << "Datagram " << block << " lies beyond its payload buffers";
    entries.restore(before);
    return false;
  }
  return true;
}

enum class phase_end_e { done, refused, failed };

// Sends the run in offloaded chunks, counting into sent. refused: the kernel
// would not take a chunk (no offload here); failed: it would not after some went out.
phase_end_e send_segmented(const batched_send_info_t &info, const peer_name_t &peer, control_t &control,
                           std::size_t &sent) {
  const std::size_t segment_size = (info.prefixes ? info.prefix_size : 0) + info.block_size;
  if (segment_size == 0 || segment_size > 0xFFFF) {
    return phase_end_e::refused;
  }
  const int fd = info.native_socket;
  while (sent < info.block_count) {
    entries_t entries;
    std::size_t chunk = 0;
    while (chunk < std::min(info.block_count - sent, max_segments) &&
           add_datagram(info, info.block_offset + sent + chunk, entries, false)) {
      ++chunk;
    }
    if (chunk == 0) {
      return sent ? phase_end_e::failed : phase_end_e::refused;
    }
    msghdr msg{};
    msg.msg_name = const_cast<void *>(static_cast<const void *>(&peer.addr));
    msg.msg_namelen = peer.size;
    msg.msg_iov = entries.at(0);
    msg.msg_iovlen = entries.size();
    msg.msg_control = control.data;
    msg.msg_controllen =
      info.block_count - sent == 1 ? control.size : control.with_segment_size(static_cast<std::uint16_t>(segment_size));
    const ssize_t bytes = calls.sendmsg(fd, &msg, 0);
    if (bytes >= 0) {
      sent += static_cast<std::size_t>(bytes) / segment_size;
      continue;
    }
    if (errno == EAGAIN) {
      if (wait_writable(fd)) {
        continue;
      }
      BOOST_LOG(logging::warning) << "poll() failed: " << errno;
    } else {
      BOOST_LOG(logging::verbose) << "sendmsg() failed: " << errno;
    }
    return sent ? phase_end_e::failed : phase_end_e::refused;
  }
  return phase_end_e::done;
}

// Sends the rest of the run one message per datagram, several per sendmmsg call.
bool send_per_datagram(const batched_send_info_t &info, const peer_name_t &peer, control_t &control, std::size_t &sent) {
  const int fd = info.native_socket;
  while (sent < info.block_count) {
    entries_t entries;
    mmsghdr msgs[max_messages];
    std::size_t offsets[max_messages + 1];
    std::size_t count = 0;
    offsets[0] = 0;
    while (count < std::min(info.block_count - sent, max_messages) &&
           add_datagram(info, info.block_offset + sent + count, entries, true)) {
      offsets[++count] = entries.size();
    }
    if (count == 0) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<void *>(static_cast<const void *>(&peer.addr));
      msgs[i].msg_hdr.msg_namelen = peer.size;
      msgs[i].msg_hdr.msg_iov = entries.at(offsets[i]);
      msgs[i].msg_hdr.msg_iovlen = offsets[i + 1] - offsets[i];
      msgs[i].msg_hdr.msg_control = control.data;
      msgs[i].msg_hdr.msg_controllen = control.size;
    }
    const int done = calls.sendmmsg(fd, msgs, static_cast<unsigned int>(count), 0);
    if (done >= 0) {
      sent += static_cast<std::size_t>(done);
      continue;
    }
    if (errno == EAGAIN) {
      if (wait_writable(fd)) {
        continue;
      }
      BOOST_LOG(logging::warning) << "poll() failed: " << errno;
      return false;
    }
    BOOST_LOG(logging::warning) << "sendmmsg() failed: " << errno;
    return false;
  }
  return true;
}

} // namespace

socket_calls_t system_socket_calls() {
  return {::sendmsg, ::sendmmsg, ::poll};
}

void set_socket_calls_for_test(const socket_calls_t &replacement) {
  calls = replacement;
}

qos_t::qos_t(int sockfd, std::vector<option_t> options) : sockfd_(sockfd), options_(std::move(options)) {
  ++live_qos_handles;
}

qos_t::~qos_t() {
  if (--live_qos_handles != 0) {
    return;  // another session still streams with its marking
  }
  for (const auto &[level, option, value] : options_) {
    if (setsockopt(sockfd_, level, option, &value, sizeof(value)) < 0) {
      BOOST_LOG(logging::warning) << "Failed to reset option: " << errno;
    }
  }
}

std::unique_ptr<deinit_t> enable_socket_qos(int native_socket, const boost::asio::ip::address &address,
                                            std::uint16_t, qos_data_type_e data_type, bool dscp_tagging) {
  const int fd = native_socket;
  std::vector<qos_t::option_t> reset;
  if (dscp_tagging) {
    const bool ipv6 = address.is_v6() && !address.to_v6().is_v4_mapped();
    const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = ipv6 ? IPV6_TCLASS : IP_TOS;
    // -1 is IPV6_TCLASS's own "kernel default"; IP_TOS would take it as 0xFC.
    const int default_value = ipv6 ? -1 : 0;
    std::optional<int> tos;
    switch (data_type) {
      case qos_data_type_e::audio: tos = 48 << 2; break;  // DSCP class selector 6
      case qos_data_type_e::video: tos = 40 << 2; break;  // DSCP class selector 5
      default: BOOST_LOG(logging::error) << "Unknown traffic type: " << static_cast<int>(data_type);
    }
    if (tos) {
      if (setsockopt(fd, level, option, &*tos, sizeof(int)) == 0) {
        reset.emplace_back(level, option, default_value);
      } else {
        BOOST_LOG(logging::error) << "Failed to set TOS/TCLASS: " << errno;
      }
    }
  }
  const int priority = data_type == qos_data_type_e::audio ? 6 : 5;
  if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) == 0) {
    reset.emplace_back(SOL_SOCKET, SO_PRIORITY, 0);
  } else {
    BOOST_LOG(logging::error) << "Failed to set SO_PRIORITY: " << errno;
  }
  return std::make_unique<qos_t>(fd, std::move(reset));
}

bool send(const send_info_t &info) {
  const peer_name_t peer(info.target_address, info.target_port);
  control_t control(info.source_address);
  iovec iov[2];
  std::size_t n = 0;
  if (info.header) {
    iov[n++] = {const_cast<std::uint8_t *>(info.header), info.header_size};
  }
  iov[n++] = {const_cast<std::uint8_t *>(info.payload), info.payload_size};
  msghdr msg{};
  msg.msg_name = const_cast<void *>(static_cast<const void *>(&peer.addr));
  msg.msg_namelen = peer.size;
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  msg.msg_control = control.data;
  msg.msg_controllen = control.size;
  const int fd = info.native_socket;
  for (;;) {
    if (calls.sendmsg(fd, &msg, 0) >= 0) {
      return true;
    }
    if (errno == EAGAIN) {
      if (wait_writable(fd)) {
        continue;
      }
      BOOST_LOG(logging::warning) << "poll() failed: " << errno;
    }
    BOOST_LOG(logging::warning) << "sendmsg() failed: " << errno;
    return false;
  }
}

bool send_batch(const batched_send_info_t &info) {
  const peer_name_t peer(info.target_address, info.target_port);
  control_t control(info.source_address);
  std::size_t sent = 0;
  const auto end = send_segmented(info, peer, control, sent);
  bool ok = end == phase_end_e::done;
  if (end == phase_end_e::refused) {
    ok = send_per_datagram(info, peer, control, sent);
  }
  if (info.blocks_sent) {
    *info.blocks_sent = sent;
  }
  return ok;
}

std::string sockaddr_to_string(const sockaddr *addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, text, INET6_ADDRSTRLEN);
  } else if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text, INET_ADDRSTRLEN);
  }
  return text;
}

std::pair<std::uint16_t, std::string> sockaddr_to_address_port(const sockaddr *addr) {
  if (addr->sa_family == AF_INET6) {
    return {ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port), sockaddr_to_string(addr)};
  }
  if (addr->sa_family == AF_INET) {
    return {ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port), sockaddr_to_string(addr)};
  }
  return {0, {}};
}

} // namespace platf
