/*
 * Turns raw datagram bytes into header and command records and back again. Decoding checks lengths
 * before it touches a field: a command needs its four header bytes, then the full size its number
 * has in the table, and only then does the shared field walk run with a reader. Encoding runs the
 * same walk with a writer, so each offset is stated once for both directions. The table and the
 * walk must agree, because the table's size is the only bound on what the walk touches. The
 * encoders receive no buffer length; the caller must provide the room.
 */
#include "src/net/enet_wire.h"

#include <array>

namespace net::enet::wire {

namespace {

// Sizes of the fixed records, by command number.
constexpr std::array<std::uint8_t, cmd_count> sizes = {
  0,   // none
  8,   // acknowledge
  48,  // connect
  44,  // verify connect
  8,   // disconnect
  4,   // ping
  6,   // send reliable
  8,   // send unreliable
  24,  // send fragment
  8,   // send unsequenced
  12,  // bandwidth limit
  16,  // throttle configure
  24,  // send unreliable fragment
};

std::uint16_t get16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const std::uint8_t *p) {
  // Each byte is widened before its shift: promoted to plain int, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The connection parameters that connect and verify connect share (offsets 4 to 43).
template <typename Io, typename Command>
void connection_fields(Io io, Command &c, auto *p) {
  io.u16(p + 4, c.outgoing_peer_id);
  io.u8(p + 6, c.incoming_session);
  io.u8(p + 7, c.outgoing_session);
  io.u32(p + 8, c.mtu);
  io.u32(p + 12, c.window_size);
  io.u32(p + 16, c.channel_count);
  io.u32(p + 20, c.incoming_bandwidth);
  io.u32(p + 24, c.outgoing_bandwidth);
  io.u32(p + 28, c.throttle_interval);
  io.u32(p + 32, c.throttle_acceleration);
  io.u32(p + 36, c.throttle_deceleration);
  io.u32(p + 40, c.connect_id);
}

// Covers offsets 4 to 23, which with the command header makes the 24 bytes listed for both
// fragment commands. A new field here must also change those two sizes.
template <typename Io, typename Command>
void fragment_fields(Io io, Command &c, auto *p) {
  io.u16(p + 4, c.sequence);
  io.u16(p + 6, c.data_length);
  io.u32(p + 8, c.fragment_count);
  io.u32(p + 12, c.fragment_number);
  io.u32(p + 16, c.total_length);
  io.u32(p + 20, c.fragment_offset);
}

// One walk over a command's fields serves both directions.
template <typename Io, typename Command>
void fields(Io io, Command &c, auto *p) {
  // The flag bits are masked off first, so 0x86 (reliable send with the acknowledge flag) selects
  // case 6.
  switch (c.command & command_mask) {
    case cmd_acknowledge:
      io.u16(p + 4, c.received_reliable_sequence);
      io.u16(p + 6, c.received_sent_time);
      break;
    case cmd_connect:
      connection_fields(io, c, p);
      io.u32(p + 44, c.data);
      break;
    case cmd_verify_connect:
      connection_fields(io, c, p);
      break;
    case cmd_disconnect:
      io.u32(p + 4, c.data);
      break;
    case cmd_send_reliable:
      io.u16(p + 4, c.data_length);
      break;
    case cmd_send_unreliable:
    case cmd_send_unsequenced:
      io.u16(p + 4, c.sequence);
      io.u16(p + 6, c.data_length);
      break;
    case cmd_send_fragment:
    case cmd_send_unreliable_fragment:
      fragment_fields(io, c, p);
      break;
    case cmd_bandwidth_limit:
      io.u32(p + 4, c.incoming_bandwidth);
      io.u32(p + 8, c.outgoing_bandwidth);
      break;
    case cmd_throttle_configure:
      io.u32(p + 4, c.throttle_interval);
      io.u32(p + 8, c.throttle_acceleration);
      io.u32(p + 12, c.throttle_deceleration);
      break;
    default:  // ping: the command header alone
      break;
  }
}

// Takes the field by reference and fills it. The writer below has the same method names but takes
// values, which lets the same walk run over a const command.
struct reader_t {
  void u8(const std::uint8_t *p, std::uint8_t &v) const { v = *p; }
  void u16(const std::uint8_t *p, std::uint16_t &v) const { v = get16(p); }
  void u32(const std::uint8_t *p, std::uint32_t &v) const { v = get32(p); }
};

struct writer_t {
  void u8(std::uint8_t *p, std::uint8_t v) const { *p = v; }
  void u16(std::uint8_t *p, std::uint16_t v) const { put16(p, v); }
  void u32(std::uint8_t *p, std::uint32_t v) const { put32(p, v); }
};

} // namespace

std::size_t command_size(std::uint8_t number) {
  // The mask lets 0 to 15 through but the table ends at 12, so 13 to 15 need the bounds check.
  // They give 0, as number 0 does.
  return number < sizes.size() ? sizes[number] : 0;
}

std::optional<command_t> decode_command(std::span<const std::uint8_t> in) {
  if (in.size() < command_header_size) {
    return std::nullopt;
  }
  const std::size_t size = command_size(in[0] & command_mask);
  // Extra bytes are accepted, since further commands or a payload may follow the record.
  if (size == 0 || in.size() < size) {
    return std::nullopt;
  }
  command_t c;
  c.command = in[0];
  c.channel = in[1];
  c.reliable_sequence = get16(in.data() + 2);
  fields(reader_t{}, c, in.data());
  return c;
}

std::size_t encode_command(const command_t &command, std::uint8_t *out) {
  const std::size_t size = command_size(command.number());
  if (size == 0) {
    return 0;
  }
  out[0] = command.command;
  out[1] = command.channel;
  put16(out + 2, command.reliable_sequence);
  fields(writer_t{}, command, out);
  return size;
}

std::optional<header_t> decode_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < short_header_size) {
    return std::nullopt;
  }
  const std::uint16_t word = get16(datagram.data());
  header_t h;
  h.peer_id = word & maximum_peer_id;
  // For example 0x9005 gives peer id 5, session 1, not compressed, and a sent time that follows,
  // so the header takes 4 bytes.
  h.session = static_cast<std::uint8_t>((word & header_session_mask) >> header_session_shift);
  h.compressed = (word & header_flag_compressed) != 0;
  h.has_sent_time = (word & header_flag_sent_time) != 0;
  h.size = h.has_sent_time ? header_size : short_header_size;
  // The first check covered only the flag word; this one covers the sent time that the word
  // announces.
  if (datagram.size() < h.size) {
    return std::nullopt;
  }
  if (h.has_sent_time) {
    h.sent_time = get16(datagram.data() + 2);
  }
  return h;
}

std::size_t encode_header(const header_t &header, std::uint8_t *out) {
  std::uint16_t word = header.peer_id & maximum_peer_id;
  // Masking after the shift keeps a session above 3 out of the flag bits: 5 becomes 0x5000, then
  // 0x1000, and is sent as session 1.
  word |= static_cast<std::uint16_t>((header.session << header_session_shift) & header_session_mask);
  if (header.compressed) {
    word |= header_flag_compressed;
  }
  if (header.has_sent_time) {
    word |= header_flag_sent_time;
  }
  put16(out, word);
  if (!header.has_sent_time) {
    return short_header_size;
  }
  put16(out + 2, header.sent_time);
  return header_size;
}

} // namespace net::enet::wire
