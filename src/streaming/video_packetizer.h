// One encoded frame turned into video packets: the 8-byte frame header ahead
// of the encoded bytes, cut into packets of the session's packet size, grouped
// into one to four FEC blocks with Reed-Solomon parity, the RTP-style and video
// headers filled in, and each packet sealed with AES-GCM when the session
// encrypts video. The video broadcast thread sends each block as it is sealed.
//
// Packet (B = packet size + 16 bytes): RTP header (16), video packet header
// (16), then packet size - 16 payload bytes. The parity covers each data packet
// with its video header filled in and its RTP header and FEC info word still
// zero; afterwards every packet of the block gets its RTP header, frame index,
// FEC block byte and FEC info word.
//
// One object per thread; its buffers are reused from frame to frame.
#pragma once

#include "src/crypto/crypto.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace stream {

inline constexpr std::uint8_t PACKET_FLAG_PICTURE = 0x01;
inline constexpr std::uint8_t PACKET_FLAG_BLOCK_END = 0x02;
inline constexpr std::uint8_t PACKET_FLAG_BLOCK_START = 0x04;

inline constexpr std::size_t video_prefix_size = 32;  // IV, frame index, tag ahead of an encrypted packet
inline constexpr int max_fec_blocks = 4;

// The frame header's values for one frame.
struct video_frame_t {
  std::uint32_t frame_index = 0;  // low 32 bits of the encoder's frame index
  std::uint8_t frame_type = 1;    // 2 key frame, 5 right after a reference-frame invalidation, else 1
  std::uint16_t latency = 0;      // capture to send, in 0.1 ms
};

// The frame header's latency field for `elapsed` between capture and now.
std::uint16_t frame_latency_field(std::chrono::nanoseconds elapsed);
// The 90 kHz RTP timestamp of a frame captured `since_start` after the
// thread's start, rounded to the nearest tick (ties to even), modulo 2^32.
std::uint32_t video_rtp_timestamp(std::chrono::nanoseconds since_start);

// The parity count and the percentage the FEC info word carries for a block
// of data_packets: the configured share, raised to the client's minimum, kept
// within 255 packets and an 8-bit percentage, and always such that the client's
// ceil(data_packets * percentage / 100) is the parity count.
struct parity_plan_t {
  int parity_packets = 0;
  int percentage = 0;
  bool raised = false;  // the minimum raised the configured share
};
parity_plan_t plan_parity(int data_packets, int percentage, int min_parity);

// One sealed block, ready to send: packet k (0 .. D + P - 1) is prefix k
// (when encrypted) followed by block_size bytes at packet(k).
struct video_block_t {
  int index = 0;
  int data_packets = 0;
  int parity_packets = 0;
  int percentage = 0;
  bool percentage_raised = false;
  std::uint32_t first_sequence = 0;  // the sequence counter at the block's start
  std::size_t block_size = 0;
  std::span<std::uint8_t> data;      // data_packets whole packets
  std::span<std::uint8_t> parity;    // parity_packets packets
  std::span<std::uint8_t> prefixes;  // video_prefix_size per packet; empty when not encrypted

  int packets() const { return data_packets + parity_packets; }
  std::uint8_t *packet(int k) const {
    return k < data_packets ? data.data() + k * block_size : parity.data() + (k - data_packets) * block_size;
  }
};

class video_packetizer_t {
public:
  // Splits the frame header and payload into packets and plans the FEC blocks
  // for the configured percentage. False, with an error logged, for a packet
  // size the sender cannot use (16 or less, or above 65536).
  bool split(const video_frame_t &frame, std::span<const std::uint8_t> payload, int packet_size, int fec_percentage);

  int block_count() const { return block_count_; }
  int packet_count() const { return packet_count_; }
  std::uint16_t last_payload_length() const { return last_payload_length_; }

  // Block b's video headers and parity; sequence is the counter at its start.
  video_block_t &protect(int b, std::uint32_t sequence, int min_parity, bool encrypted);
  // The RTP header and FEC fields of every packet of the block last protected,
  // and with a cipher its encryption in place (advancing iv_counter per packet).
  // Throws std::runtime_error when encryption fails.
  void seal(std::uint32_t rtp_timestamp, crypto::aes_gcm_t *cipher, std::uint64_t &iv_counter);

private:
  struct planned_t {
    int first_packet = 0;
    int data_packets = 0;
  };

  video_frame_t frame_;
  std::size_t block_size_ = 0;
  int percentage_ = 0;  // for this frame: the configured one, or 0 without parity
  int packet_count_ = 0;
  int block_count_ = 0;
  std::uint16_t last_payload_length_ = 0;
  std::array<planned_t, max_fec_blocks> plan_{};
  video_block_t block_;

  std::vector<std::uint8_t> packets_;
  std::vector<std::uint8_t> parity_;
  std::vector<std::uint8_t> prefixes_;
  std::vector<std::uint8_t *> shards_;
};

} // namespace stream
