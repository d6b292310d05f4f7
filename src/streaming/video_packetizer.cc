/*
 * Cuts an encoded frame into equal-sized packets, groups them into FEC blocks, and then adds
 * parity, headers and optional encryption one block at a time. split runs first and lays out the
 * packets and the block plan that the other steps read. For each block, protect must come before
 * seal: it computes parity over the plain packets, and seal then finishes, and may encrypt, those
 * same bytes in place. seal works on whichever block protect prepared last. The returned block is
 * a view into buffers that the next protect or split reuses.
 */
#include "src/streaming/video_packetizer.h"

#include "src/core/logging.h"
#include "src/streaming/fec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace stream {

namespace {

constexpr std::size_t frame_header_size = 8;
constexpr std::size_t video_header_size = 32;  // RTP header and video packet header
constexpr int max_shards = 255;
constexpr int max_percentage = 255;  // 8 bits of the FEC info word
constexpr int max_block_packets_logged = 1023;

void put_le32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Rounds up, so a positive share of at least one packet gives at least one parity packet: 11
// packets at 20% give (220 + 99) / 100 = 3.
int ceil_parity(int data_packets, std::int64_t percentage) {
  return static_cast<int>((data_packets * percentage + 99) / 100);
}

} // namespace

// Counts in units of 100 microseconds, rounded to nearest: 12,345,678 ns becomes (12345 + 50) /
// 100 = 123. From -150,000 ns down the quotient would be -1 or less and wrap to a huge value,
// hence the early zero. The upper end saturates at 65535.
std::uint16_t frame_latency_field(std::chrono::nanoseconds elapsed) {
  const std::int64_t d = elapsed.count();
  if (d < -149'999) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::min<std::int64_t>(65535, (d / 1000 + 50) / 100));
}

std::uint32_t video_rtp_timestamp(std::chrono::nanoseconds since_start) {
  // ticks = ns * 90000 / 1e9 = ns * 9 / 100000, rounded half to even.
  const std::int64_t scaled = since_start.count() * 9;
  std::int64_t ticks = scaled / 100'000;
  std::int64_t rest = scaled % 100'000;
  // The remainder takes the sign of the dividend, so a negative one is moved into 0..99,999 and
  // the quotient lowered to match. The rounding below then works the same on both sides of zero.
  if (rest < 0) {
    rest += 100'000;
    --ticks;
  }
  // An exact half goes to the even tick: 50,000 ns is 4.5 ticks and gives 4, while 150,000 ns is
  // 13.5 and gives 14.
  if (rest > 50'000 || (rest == 50'000 && (ticks & 1))) {
    ++ticks;
  }
  return static_cast<std::uint32_t>(ticks);
}

parity_plan_t plan_parity(int data_packets, int percentage, int min_parity) {
  parity_plan_t plan;
  // A percentage of zero turns parity off altogether, even when min_parity asks for some.
  if (data_packets <= 0 || percentage <= 0) {
    return plan;
  }
  std::int64_t pct = percentage;
  int parity = ceil_parity(data_packets, pct);
  if (parity < min_parity) {
    // The client derives the parity count from the percentage, so the raised
    // percentage must give at least its minimum.
    pct = std::min<std::int64_t>(std::int64_t{min_parity} * 100 / data_packets, 100 * max_shards);
    // The division above rounds down, which can fall short for large blocks. With 150 packets at
    // 2% and a minimum of 4, it gives 2%, still 3 parity packets; one step to 3% gives 5. The
    // upper bound ends the search for an unreachable minimum.
    while (ceil_parity(data_packets, pct) < min_parity && pct < 100 * max_shards) {
      ++pct;
    }
    parity = ceil_parity(data_packets, pct);
    plan.raised = true;
  }
  if (pct > max_percentage || data_packets + parity > max_shards) {
    // The largest share that fits both the field and the 255 shards of the code.
    pct = std::min<std::int64_t>(pct, max_percentage);
    // 200 packets at 50% would make 300 shards, so the share drops to 27%: 54 parity packets, 254
    // shards. This limit outranks min_parity, and a block of 255 or more data packets ends with no
    // parity.
    while (pct > 0 && data_packets + ceil_parity(data_packets, pct) > max_shards) {
      --pct;
    }
    parity = pct > 0 ? ceil_parity(data_packets, pct) : 0;
  }
  plan.parity_packets = parity;
  plan.percentage = static_cast<int>(pct);
  return plan;
}

bool video_packetizer_t::split(const video_frame_t &frame, std::span<const std::uint8_t> payload, int packet_size,
                               int fec_percentage) {
  // Each packet carries packet_size - 16 bytes of the frame, so 17 is the smallest size that makes
  // progress. At 65536 that is 65520 bytes, which still fits the 16-bit last-length field.
  if (packet_size <= 16 || packet_size > 65536) {
    BOOST_LOG(logging::error) << "Dropping video frame: packet size " << packet_size << " is outside 17..65536";
    return false;
  }
  frame_ = frame;
  block_size_ = static_cast<std::size_t>(packet_size) + 16;
  const std::size_t per_packet = block_size_ - video_header_size;
  const std::size_t total = payload.size() + frame_header_size;
  const std::size_t packets = (total + per_packet - 1) / per_packet;
  // An exact multiple means a full last packet, not an empty one. With packet_size 1024 a packet
  // carries 1008 bytes, so a 2000-byte payload plus the 8-byte header makes two packets, the last
  // holding 1000.
  const std::size_t last = total % per_packet == 0 ? per_packet : total % per_packet;
  packet_count_ = static_cast<int>(packets);
  last_payload_length_ = static_cast<std::uint16_t>(last);

  const std::uint8_t header[frame_header_size] = {
    1,
    static_cast<std::uint8_t>(frame.latency),
    static_cast<std::uint8_t>(frame.latency >> 8),
    frame.frame_type,
    static_cast<std::uint8_t>(last),
    static_cast<std::uint8_t>(last >> 8),
    0,
    0,
  };

  // Header and payload in slices of per_packet bytes, each behind 32 zero
  // bytes; the last packet is zero-padded to the full size, which is what the
  // parity of its block covers.
  packets_.resize(packets * block_size_);
  std::size_t source = 0;
  for (std::size_t k = 0; k < packets; ++k) {
    std::uint8_t *packet = packets_.data() + k * block_size_;
    // resize keeps bytes of the previous frame, and protect computes parity over the whole packet,
    // so the header area is cleared explicitly.
    std::memset(packet, 0, video_header_size);
    std::uint8_t *out = packet + video_header_size;
    const std::size_t length = std::min(per_packet, total - source);
    std::size_t done = 0;
    // source counts header and payload as one sequence. With very small packets the 8-byte header
    // spreads over several of them, so each copies just its part.
    if (source < frame_header_size) {
      done = std::min(frame_header_size - source, length);
      std::memcpy(out, header + source, done);
    }
    if (done < length) {
      std::memcpy(out + done, payload.data() + (source + done - frame_header_size), length - done);
    }
    std::memset(out + length, 0, per_packet - length);
    source += length;
  }

  // FEC blocks: at most 255 shards each with the configured share of parity.
  const std::uint64_t buffer_bytes = packets * video_header_size + total;
  percentage_ = fec_percentage > 0 ? fec_percentage : 0;
  // The most data packets whose parity still fits in 255 shards: at 20%, 25500 / 120 = 212, and
  // 212 + 43 = 255.
  const std::uint64_t limit = static_cast<std::uint64_t>(25500 / (percentage_ + 100)) * block_size_;
  std::uint64_t blocks = (buffer_bytes + limit - 1) / limit;
  if (blocks > max_fec_blocks) {
    BOOST_LOG(logging::warning) << "Skipping FEC for abnormally large encoded frame (needed " << blocks
                                << " FEC blocks)";
    blocks = max_fec_blocks;
    // Zero makes plan_parity return no parity for every block of this frame, so the clamped blocks
    // are free of the 255-shard limit.
    percentage_ = 0;
  }
  BOOST_LOG(logging::verbose) << "Generating " << blocks << " FEC blocks";
  // An even share rounded up to whole packets, so no packet straddles two blocks: 500 full packets
  // in 3 blocks split as 167, 167 and 166.
  const std::uint64_t per_block = (buffer_bytes / blocks + block_size_ - 1) / block_size_ * block_size_;
  if (per_block / block_size_ > max_block_packets_logged) {
    BOOST_LOG(logging::error) << "Encoder produced a frame too large to send! Is the encoder broken? (needed "
                              << per_block / block_size_ << " packets)";
  }
  block_count_ = 0;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const std::uint64_t start = i * per_block;
    // Rounding up can use up the frame early, so block_count_ counts the blocks that really hold
    // data. protect and seal write that count into the packets.
    if (start >= buffer_bytes) {
      break;
    }
    const std::uint64_t bytes = i + 1 == blocks ? buffer_bytes - start : std::min(per_block, buffer_bytes - start);
    plan_[block_count_++] = {static_cast<int>(start / block_size_),
                             static_cast<int>((bytes + block_size_ - 1) / block_size_)};
  }
  return true;
}

video_block_t &video_packetizer_t::protect(int b, std::uint32_t sequence, int min_parity, bool encrypted) {
  const planned_t &planned = plan_[b];
  const int data_packets = planned.data_packets;
  parity_plan_t parity = plan_parity(data_packets, percentage_, min_parity);
  if (parity.raised) {
    BOOST_LOG(logging::verbose) << "Increasing FEC percentage to " << parity.percentage
                                << " to meet parity shard minimum" << '\n';
  }

  block_.index = b;
  block_.data_packets = data_packets;
  block_.first_sequence = sequence;
  block_.block_size = block_size_;
  block_.data = {packets_.data() + planned.first_packet * block_size_, data_packets * block_size_};

  // The top two bits hold the block count less one, the next two the block index: block 1 of 3
  // gives 0x90.
  const auto fec_block_byte = static_cast<std::uint8_t>((block_count_ - 1) << 6 | b << 4);
  // These fields are written before encoding so that the parity covers them. A block of one packet
  // carries both the start and the end flag.
  for (int j = 0; j < data_packets; ++j) {
    std::uint8_t *packet = block_.data.data() + j * block_size_;
    std::uint8_t flags = PACKET_FLAG_PICTURE;
    if (j == 0) {
      flags |= PACKET_FLAG_BLOCK_START;
    }
    if (j == data_packets - 1) {
      flags |= PACKET_FLAG_BLOCK_END;
    }
    put_le32(packet + 16, (sequence + static_cast<std::uint32_t>(j)) << 8);
    put_le32(packet + 20, frame_.frame_index);
    packet[24] = flags;
    packet[25] = 0;
    packet[26] = 0x10;
    packet[27] = fec_block_byte;
  }

  parity_.resize(static_cast<std::size_t>(parity.parity_packets) * block_size_);
  if (parity.parity_packets > 0) {
    shards_.clear();
    // The coder gets one pointer list, data shards first and parity after them, and fills the
    // parity shards in place.
    for (int k = 0; k < data_packets + parity.parity_packets; ++k) {
      shards_.push_back(k < data_packets ? block_.data.data() + k * block_size_
                                         : parity_.data() + (k - data_packets) * block_size_);
    }
    rs_t *rs = rs_new(data_packets, parity.parity_packets);
    if (rs) {
      rs_encode(rs, shards_.data(), data_packets + parity.parity_packets, static_cast<int>(block_size_));
      rs_release(rs);
    } else {
      BOOST_LOG(logging::error) << "No FEC coder for " << data_packets << '+' << parity.parity_packets
                                << " shards; sending the block without parity";
      // Clears the percentage along with the count, so the headers seal writes don't announce
      // parity that isn't there.
      parity = {};
    }
  }
  block_.parity_packets = parity.parity_packets;
  block_.percentage = parity.percentage;
  block_.percentage_raised = parity.raised;
  block_.parity = {parity_.data(), static_cast<std::size_t>(parity.parity_packets) * block_size_};

  if (encrypted) {
    // Parity packets are encrypted too, so they get a prefix as well.
    prefixes_.assign(static_cast<std::size_t>(block_.packets()) * video_prefix_size, 0);
    block_.prefixes = prefixes_;
  } else {
    block_.prefixes = {};
  }
  return block_;
}

void video_packetizer_t::seal(std::uint32_t rtp_timestamp, crypto::aes_gcm_t *cipher, std::uint64_t &iv_counter) {
  const auto fec_block_byte = static_cast<std::uint8_t>((block_count_ - 1) << 6 | block_.index << 4);
  std::uint8_t iv[12] = {};
  // The IV is the 64-bit counter, three zero bytes and this letter. The caller's counter runs on
  // across blocks and frames; reusing a value under the same key would repeat an IV, which GCM
  // does not tolerate.
  iv[11] = 'V';
  for (int k = 0; k < block_.packets(); ++k) {
    std::uint8_t *packet = block_.packet(k);
    const std::uint32_t sequence = (block_.first_sequence + static_cast<std::uint32_t>(k)) & 0xFFFF;
    packet[0] = 0x90;  // RTP version 2 with the extension bit
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    put_be32(packet + 4, rtp_timestamp);
    // Data packets already hold this value and the block byte, but in parity packets the encoder's
    // output sits here and is overwritten.
    put_le32(packet + 20, frame_.frame_index);
    packet[27] = fec_block_byte;
    // Packet count, index and percentage share one word: 100 data packets, index 101 and 20% give
    // 0x19065140. Indexes from the data count upward are parity.
    put_le32(packet + 28, static_cast<std::uint32_t>(block_.data_packets) << 22 | static_cast<std::uint32_t>(k) << 12 |
                            static_cast<std::uint32_t>(block_.percentage) << 4);
    if (!cipher) {
      continue;
    }
    for (int i = 0; i < 8; ++i) {
      iv[i] = static_cast<std::uint8_t>(iv_counter >> (8 * i));
    }
    ++iv_counter;
    // A prefix holds the 12-byte IV, the frame index in the clear, then the tag. It exists only if
    // protect was called with encrypted set, so a cipher here requires that.
    std::uint8_t *prefix = block_.prefixes.data() + k * video_prefix_size;
    std::memcpy(prefix, iv, sizeof(iv));
    put_le32(prefix + 12, frame_.frame_index);
    const std::span<std::uint8_t> bytes(packet, block_size_);
    // Encrypts the whole packet in place, RTP header included, so every header field must be final
    // by now.
    if (cipher->encrypt(bytes, std::span<std::uint8_t>(prefix + 16, crypto::gcm_tag_size), bytes, iv) < 0) {
      throw std::runtime_error("AES-GCM encryption of a video packet failed");
    }
  }
}

} // namespace stream
