// A datagram sender for the broadcast threads in tests: sendmmsg for batches
// and sendmsg for single datagrams, to IPv4 targets (the source address is
// left to the kernel), with a nanosleep pacing timer. The first
// `failing_batches` batches report failure so the fallback runs.
#pragma once

#include "src/streaming/broadcast_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

namespace vt::test {

// Takes the port in host order and stores it, like the address, in network order. to_sockaddr
// starts from this result and replaces the address part.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class nanosleep_timer_t : public platf::high_precision_timer {
public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    timespec ts{static_cast<time_t>(duration.count() / 1'000'000'000), static_cast<long>(duration.count() % 1'000'000'000)};
    // nanosleep writes the unslept time back into ts when a signal interrupts it, so a retry
    // sleeps just the rest. Other errors, such as EINVAL for a negative duration, end the loop at
    // once.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  bool is_valid() const override { return true; }
};

class loopback_io_t : public stream::broadcast_io_t {
public:
  std::atomic<int> failing_batches{0};
  std::atomic<int> batch_calls{0};
  std::atomic<int> single_calls{0};
  bool with_timer = true;

  bool send_batch(const platf::batched_send_info_t &info) override {
    ++batch_calls;
    // A forced failure still counts in batch_calls and uses up one of failing_batches, and nothing
    // reaches the socket.
    if (failing_batches > 0) {
      --failing_batches;
      return false;
    }
    // The messages hold raw pointers into iovs and to target, so both must stay alive and in place
    // until the last sendmmsg returns.
    std::vector<std::vector<iovec>> iovs(info.block_count);
    std::vector<mmsghdr> messages(info.block_count);
    auto target = to_sockaddr(info.target_address, info.target_port);
    for (std::size_t i = 0; i < info.block_count; ++i) {
      const std::size_t index = info.block_offset + i;
      if (info.prefixes) {
        iovs[i].push_back({const_cast<std::uint8_t *>(info.prefixes + index * info.prefix_size), info.prefix_size});
      }
      // Bytes [index * size, (index + 1) * size) of the pieces read as one sequence.
      std::size_t begin = index * info.block_size, end = begin + info.block_size, at = 0;
      // With 1000-byte blocks over two 1500-byte pieces, block 1 spans 1000 to 2000: it takes the
      // last 500 bytes of the first piece and the first 500 of the second, without copying. A
      // block that runs past the end of the pieces becomes a shorter datagram.
      for (auto piece : info.payload_buffers) {
        const std::size_t lo = std::max(begin, at), hi = std::min(end, at + piece.size());
        if (lo < hi) {
          iovs[i].push_back({const_cast<std::uint8_t *>(piece.data() + (lo - at)), hi - lo});
        }
        at += piece.size();
      }
      messages[i].msg_hdr.msg_name = &target;
      messages[i].msg_hdr.msg_namelen = sizeof(target);
      messages[i].msg_hdr.msg_iov = iovs[i].data();
      messages[i].msg_hdr.msg_iovlen = iovs[i].size();
    }
    // sendmmsg may take fewer messages than offered, so the loop resumes at the first unsent one.
    // An empty batch makes no call and succeeds.
    for (std::size_t sent = 0; sent < messages.size();) {
      const int n = ::sendmmsg(info.native_socket, messages.data() + sent, messages.size() - sent, 0);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool send(const platf::send_info_t &info) override {
    ++single_calls;
    auto target = to_sockaddr(info.target_address, info.target_port);
    iovec iov[2] = {{const_cast<std::uint8_t *>(info.header), info.header_size},
                    {const_cast<std::uint8_t *>(info.payload), info.payload_size}};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof(target);
    // Without a header the list starts at the second entry, so the datagram is the payload alone.
    message.msg_iov = info.header ? iov : iov + 1;
    message.msg_iovlen = info.header ? 2 : 1;
    return ::sendmsg(info.native_socket, &message, 0) >= 0;
  }

  std::unique_ptr<platf::high_precision_timer> create_high_precision_timer() override {
    return with_timer ? std::make_unique<nanosleep_timer_t>() : nullptr;
  }

private:
  static sockaddr_in to_sockaddr(const boost::asio::ip::address &address, std::uint16_t port) {
    auto a = loopback_address(port);
    // The address comes in host order. One that is not IPv4 leaves the loopback address in place.
    if (address.is_v4()) {
      a.sin_addr.s_addr = htonl(address.to_v4().to_uint());
    }
    return a;
  }
};

} // namespace vt::test
