// What the video and audio broadcast threads need of the platform: sending
// datagrams and a pacing timer. The host's implementation forwards to the
// platform's batched send (UDP segmentation offload, sendmmsg), its single
// send with the source address, and its high-precision timer; tests send on a
// loopback socket. Called only from the broadcast threads, one io object per
// thread or one that is safe for both.
#pragma once

#include "src/platform/deinit.h"
#include "src/platform/send.h"
#include "src/platform/timer.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>

namespace stream {

class broadcast_io_t {
public:
  virtual ~broadcast_io_t() = default;

  // True when every requested datagram was handed to the kernel; false sends
  // them again one by one with send().
  virtual bool send_batch(const platf::batched_send_info_t &info) = 0;
  // True when the datagram was handed to the kernel (the platform logs failures).
  virtual bool send(const platf::send_info_t &info) = 0;
  // Null when the platform has no timer.
  virtual std::unique_ptr<platf::high_precision_timer> create_high_precision_timer() = 0;
  // Marks the socket's traffic to that peer as video or audio (with the DSCP
  // type of service when asked); the handle undoes it. Null: no marking.
  virtual std::unique_ptr<platf::deinit_t> enable_qos(int native_socket, const boost::asio::ip::address &address,
                                                      std::uint16_t port, bool video, bool dscp) {
    (void)native_socket, (void)address, (void)port, (void)video, (void)dscp;
    return nullptr;
  }
};

} // namespace stream
