// UDP datagrams as the streaming broadcast threads hand them to the platform:
// one datagram, or a run of equal-size blocks sent as a batch. The records
// name the socket by its descriptor and the source address to send from, so
// packets leave from the address the client's control connection reached.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace platf {

// One datagram: the header bytes (none when header is null) followed by the payload.
struct send_info_t {
  const std::uint8_t *header = nullptr;
  std::size_t header_size = 0;
  const std::uint8_t *payload = nullptr;
  std::size_t payload_size = 0;
  int native_socket = -1;
  boost::asio::ip::address target_address;
  std::uint16_t target_port = 0;  // host byte order
  boost::asio::ip::address source_address;
};

// block_count datagrams; datagram i is prefix (block_offset + i), when there
// are prefixes, followed by bytes (block_offset + i) * block_size up to
// (block_offset + i + 1) * block_size of the payload buffers read as one byte
// sequence.
struct batched_send_info_t {
  const std::uint8_t *prefixes = nullptr;
  std::size_t prefix_size = 0;  // 0: no prefix
  std::span<const std::span<const std::uint8_t>> payload_buffers;
  std::size_t block_size = 0;
  std::size_t block_offset = 0;
  std::size_t block_count = 0;
  int native_socket = -1;
  boost::asio::ip::address target_address;
  std::uint16_t target_port = 0;  // host byte order
  boost::asio::ip::address source_address;
  // Where the sender writes how many datagrams of the run went out (null: not
  // asked). After a failed batch they are out already: the caller goes on
  // with datagram block_offset + that count.
  std::size_t *blocks_sent = nullptr;
};

} // namespace platf
