// The ENet 1.3 wire format: the datagram header and the thirteen commands,
// every multi-byte field in network byte order.
//
// A datagram is a header (peer id word, optional sent time) followed by
// commands back to back; each command is a fixed-size record for its number,
// and the four send commands are followed by their payload bytes. The peer id
// word carries the receiver's peer id in its low 12 bits, the session in bits
// 12 and 13, "compressed" in bit 14 and "sent time follows" in bit 15.
//
// Nothing here keeps state or reads beyond the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace net::enet::wire {

inline constexpr std::uint16_t maximum_peer_id = 0xFFF;
inline constexpr std::uint16_t header_flag_compressed = 1 << 14;
inline constexpr std::uint16_t header_flag_sent_time = 1 << 15;
inline constexpr std::uint16_t header_session_mask = 3 << 12;
inline constexpr int header_session_shift = 12;
inline constexpr std::uint8_t session_values = 4;  // two bits

inline constexpr std::uint32_t minimum_mtu = 576;
inline constexpr std::uint32_t maximum_mtu = 4096;
inline constexpr std::uint32_t minimum_window_size = 4096;
inline constexpr std::uint32_t maximum_window_size = 65536;
inline constexpr std::uint32_t minimum_channel_count = 1;
inline constexpr std::uint32_t maximum_channel_count = 255;
inline constexpr std::uint32_t maximum_fragment_count = 1024 * 1024;
inline constexpr std::uint8_t peer_channel = 0xFF;  // commands of the connection itself

enum command_e : std::uint8_t {
  cmd_none = 0,
  cmd_acknowledge = 1,
  cmd_connect = 2,
  cmd_verify_connect = 3,
  cmd_disconnect = 4,
  cmd_ping = 5,
  cmd_send_reliable = 6,
  cmd_send_unreliable = 7,
  cmd_send_fragment = 8,
  cmd_send_unsequenced = 9,
  cmd_bandwidth_limit = 10,
  cmd_throttle_configure = 11,
  cmd_send_unreliable_fragment = 12,
  cmd_count = 13,
};

inline constexpr std::uint8_t flag_acknowledge = 1 << 7;
inline constexpr std::uint8_t flag_unsequenced = 1 << 6;
inline constexpr std::uint8_t command_mask = 0x0F;

inline constexpr std::size_t short_header_size = 2;  // without the sent time
inline constexpr std::size_t header_size = 4;
inline constexpr std::size_t command_header_size = 4;

// The fixed size of a command (its 4-byte command header included); 0 for a
// number that is no command.
std::size_t command_size(std::uint8_t number);

// One command, decoded. Only the fields of its number are meaningful.
struct command_t {
  std::uint8_t command = 0;  // number | flags
  std::uint8_t channel = 0;
  std::uint16_t reliable_sequence = 0;

  // acknowledge
  std::uint16_t received_reliable_sequence = 0;
  std::uint16_t received_sent_time = 0;
  // connect, verify connect
  std::uint16_t outgoing_peer_id = 0;
  std::uint8_t incoming_session = 0;
  std::uint8_t outgoing_session = 0;
  std::uint32_t mtu = 0;
  std::uint32_t window_size = 0;
  std::uint32_t channel_count = 0;
  // connect, verify connect, bandwidth limit
  std::uint32_t incoming_bandwidth = 0;
  std::uint32_t outgoing_bandwidth = 0;
  // connect, verify connect, throttle configure
  std::uint32_t throttle_interval = 0;
  std::uint32_t throttle_acceleration = 0;
  std::uint32_t throttle_deceleration = 0;
  // connect, verify connect
  std::uint32_t connect_id = 0;
  // connect, disconnect
  std::uint32_t data = 0;
  // the send commands: the payload bytes after the record
  std::uint16_t data_length = 0;
  // send unreliable (its unreliable sequence), send unsequenced (its group),
  // the fragments (the first fragment's sequence): one field at one offset
  std::uint16_t sequence = 0;
  // fragments
  std::uint32_t fragment_count = 0;
  std::uint32_t fragment_number = 0;
  std::uint32_t total_length = 0;
  std::uint32_t fragment_offset = 0;

  std::uint8_t number() const { return command & command_mask; }
  bool acknowledged() const { return (command & flag_acknowledge) != 0; }
};

// The command at the start of `in`, when `in` holds its whole fixed record;
// nothing when the number is no command or the bytes end first.
std::optional<command_t> decode_command(std::span<const std::uint8_t> in);
// Writes the command's fixed record; returns its size (0 for no command).
// `out` must hold command_size of its number.
std::size_t encode_command(const command_t &command, std::uint8_t *out);

struct header_t {
  std::uint16_t peer_id = 0;  // the receiver's slot, maximum_peer_id before it has one
  std::uint8_t session = 0;
  bool compressed = false;
  bool has_sent_time = false;
  std::uint16_t sent_time = 0;
  std::size_t size = 0;  // bytes of the header itself
};

// The header at the start of a datagram; nothing when it is shorter.
std::optional<header_t> decode_header(std::span<const std::uint8_t> datagram);
// Writes 2 or 4 bytes (4 with the sent time); returns how many.
std::size_t encode_header(const header_t &header, std::uint8_t *out);

} // namespace net::enet::wire
