// What the video and audio broadcast threads read and advance of one streaming
// session: the video channel (packet size, parity minimum, sequence counter,
// cipher and IV counter), the audio channel (sequence, timestamp, cipher, key
// id, FEC block) and where packets go.
//
// The session owns its session_media_t through a shared pointer and names it
// as the channel data of every packet it posts, held weakly:
//
//   auto media = std::make_shared<stream::session_media_t>(config, aes_key, launch_iv);
//   std::weak_ptr<void> channel_data = media;   // video::packet_raw_t, mail::audio_packet_t
//
// A broadcast thread drops a packet whose session_media_t is gone, and while it
// sends one it keeps the record alive; the record holds nothing whose
// destruction could stop a broadcast thread, so it may end on one.
//
// Threads: the counters, ciphers and FEC state belong to the broadcast thread
// of their channel. The peers and the host address are written by the session's
// threads and its control connection while packets may already flow, so they
// sit behind their own locks.
#pragma once

#include "src/core/safe.h"
#include "src/crypto/crypto.h"
#include "src/streaming/session_config.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace stream {

struct video_channel_t {
  std::int32_t packet_size = 0;               // bytes after the RTP header and its 4 extra bytes
  std::int32_t min_required_fec_packets = 0;  // the client's least parity packets per block
  std::uint32_t sequence = 0;                 // RTP sequence counter (its low 16 bits) and packet index
  std::optional<crypto::aes_gcm_t> cipher;    // set when the client enabled video encryption
  std::uint64_t iv_counter = 0;               // encrypted packets so far; never repeats an IV
  sync_util::sync_t<boost::asio::ip::udp::endpoint> peer;
};

struct audio_channel_t {
  static constexpr std::size_t shard_size = 2048;
  static constexpr int data_shards = 4;
  static constexpr int parity_shards = 2;
  static constexpr std::size_t fec_header_size = 24;

  std::int32_t packet_duration = 0;  // milliseconds of audio per packet
  bool encrypted = false;            // the client enabled audio encryption
  std::optional<crypto::aes_cbc_t> cipher;
  std::uint32_t key_id = 0;      // first four bytes of the launch IV, big-endian
  std::uint16_t sequence = 0;    // RTP sequence number of the next data packet
  std::uint32_t timestamp = 0;   // RTP timestamp of the next data packet, in milliseconds
  sync_util::sync_t<boost::asio::ip::udp::endpoint> peer;

  // The block being filled: four data shards, then two parity shards.
  std::array<std::uint8_t, (data_shards + parity_shards) * shard_size> shards{};
  std::array<std::uint16_t, data_shards> lengths{};  // payload length in each data shard
  std::array<std::uint8_t, fec_header_size> fec_header{};

  std::uint8_t *shard(int i) { return shards.data() + static_cast<std::size_t>(i) * shard_size; }
};

struct session_media_t {
  // From the client's stream configuration and the launch session's AES key
  // (16 bytes) and IV (its first four bytes give the audio key id).
  session_media_t(const session_config_t &config, std::span<const std::uint8_t> aes_key,
                  std::span<const std::uint8_t> launch_iv);

  session_media_t(const session_media_t &) = delete;
  session_media_t &operator=(const session_media_t &) = delete;

  // Host side of the control connection: the source of the session's datagrams.
  sync_util::sync_t<boost::asio::ip::address> host_address;
  video_channel_t video;
  audio_channel_t audio;
};

} // namespace stream
