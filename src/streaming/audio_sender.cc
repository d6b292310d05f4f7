/*
 * Turns queued Opus packets into datagrams, with one broadcaster serving all sessions on a single
 * thread. The thread function locks each packet's owner and passes its audio channel to send,
 * which puts the payload into one of the channel's shards, sends it from there and leaves it in
 * place. Once the fourth shard of a block is filled, send_parity computes parity over the block.
 * Counters, shards and the parity header belong to the channel, since packets of different
 * sessions interleave; the data header and IV are scratch space rewritten per packet, which works
 * because no second thread uses them.
 */
#include "src/streaming/audio_sender.h"

#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/streaming/fec.h"
#include "src/streaming/session_media.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

namespace stream {

namespace {

using namespace std::chrono_literals;

// Bytes 0 and 1 are set once by the constructor, the sequence goes to offset 2 and the timestamp
// to offset 4. The last four bytes stay zero.
constexpr std::size_t data_header_size = 12;
constexpr std::uint8_t audio_payload_type = 0x61;

void put_be16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// High byte first: 0x12345678 is stored as 12 34 56 78.
void put_be32(std::uint8_t *p, std::uint32_t v) {
  put_be16(p, static_cast<std::uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<std::uint16_t>(v));
}

struct coder_deleter_t {
  void operator()(rs_t *rs) const { rs_release(rs); }
};

// Only cipher_failed ends the broadcast thread; after the other two it goes on with the next
// packet.
enum class outcome_e { sent, dropped, cipher_failed };

class audio_broadcaster_t {
public:
  audio_broadcaster_t(broadcast_io_t &io, int socket) : io_(io), socket_(socket), coder_(rs_new(4, 2)) {
    if (coder_) {
      // Replaces the coder's own coefficients with those the clients decode with; parity made from
      // others would rebuild wrong data. Without a coder, data packets still go out and
      // send_parity skips its work.
      std::copy(audio_fec_matrix.begin(), audio_fec_matrix.end(), coder_->matrix());
    }
    data_header_[0] = 0x80;
    data_header_[1] = audio_payload_type;
  }

  outcome_e send(audio_channel_t &channel, const boost::asio::ip::address &source, std::span<const std::uint8_t> opus);

private:
  void send_parity(audio_channel_t &channel, const platf::send_info_t &route, std::uint16_t sequence, std::size_t n);

  broadcast_io_t &io_;
  const int socket_;
  std::unique_ptr<rs_t, coder_deleter_t> coder_;
  std::uint8_t data_header_[data_header_size] = {};
  std::uint8_t iv_[16] = {};
};

outcome_e audio_broadcaster_t::send(audio_channel_t &channel, const boost::asio::ip::address &source,
                                    std::span<const std::uint8_t> opus) {
  const std::uint16_t sequence = channel.sequence;
  const std::uint32_t timestamp = channel.timestamp;
  // The packet's place in its block: sequence 6 gives 6 % 4 = 2. The 16-bit wrap keeps blocks
  // aligned, as 65535 gives 3 and the following 0 gives 0.
  const int j = sequence % audio_channel_t::data_shards;

  // Nothing is copied that does not fit its shard.
  const std::size_t needed = channel.encrypted ? crypto::padded_size(opus.size()) : opus.size();
  // Returns before the counters move, so a dropped packet uses up no sequence number and the next
  // one takes the same shard.
  if (needed > audio_channel_t::shard_size) {
    BOOST_LOG(logging::error) << "Dropping audio packet of " << opus.size() << " bytes: larger than its "
                              << audio_channel_t::shard_size << "-byte FEC shard";
    return outcome_e::dropped;
  }
  std::uint8_t *shard = channel.shard(j);
  int n;
  if (channel.encrypted) {
    // The IV differs per packet only in its first four bytes: key_id 5 and sequence 3 give 00 00
    // 00 08. The sum wraps at 32 bits.
    put_be32(iv_, channel.key_id + sequence);
    // An encrypted channel without a cipher yields -1 and takes the failure path below, so its
    // payload is not sent unencrypted.
    n = channel.cipher ? channel.cipher->encrypt(opus, {shard, audio_channel_t::shard_size}, iv_) : -1;
  } else {
    std::memcpy(shard, opus.data(), opus.size());
    n = static_cast<int>(opus.size());
  }
  if (n < 0) {
    BOOST_LOG(logging::error) << "Couldn't encode audio packet";
    return outcome_e::cipher_failed;
  }
  BOOST_LOG(logging::verbose) << "Audio [seq " << sequence << ", pts " << timestamp << "] ::  send...";

  put_be16(data_header_ + 2, sequence);
  put_be32(data_header_ + 4, timestamp);
  // The counters advance before the send, so a send that throws still uses up its number. The
  // length must be stored before send_parity compares the block's four.
  channel.sequence = static_cast<std::uint16_t>(sequence + 1);
  channel.timestamp = timestamp + static_cast<std::uint32_t>(channel.packet_duration);
  channel.lengths[j] = static_cast<std::uint16_t>(n);

  // Read once, so that a data packet and the parity sent with it go to the same peer even if the
  // peer changes meanwhile.
  const auto peer = channel.peer.load();
  platf::send_info_t route;
  route.native_socket = socket_;
  route.target_address = peer.address();
  route.target_port = peer.port();
  route.source_address = source;

  try {
    platf::send_info_t data = route;
    data.header = data_header_;
    data.header_size = data_header_size;
    data.payload = shard;
    data.payload_size = static_cast<std::size_t>(n);
    io_.send(data);

    // The parity header names the block by its first packet. It is kept in the channel until the
    // fourth packet, with other sessions' packets possibly sent in between.
    if (j == 0) {
      put_be16(channel.fec_header.data() + 14, sequence);
      put_be32(channel.fec_header.data() + 16, timestamp);
    }
    if (j == audio_channel_t::data_shards - 1) {
      send_parity(channel, route, sequence, static_cast<std::size_t>(n));
    }
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "Broadcast audio failed " << e.what();
    // A failed send does not end the thread; the pause keeps a lasting failure from filling the
    // log at full speed.
    std::this_thread::sleep_for(100ms);
  }
  return outcome_e::sent;
}

// Clients rebuild a lost packet from parity as long as the block's fourth
// payload, so a block whose payloads differ in length gets no parity packets
// rather than ones that would rebuild wrong bytes.
void audio_broadcaster_t::send_parity(audio_channel_t &channel, const platf::send_info_t &route,
                                      std::uint16_t sequence, std::size_t n) {
  if (!coder_ || !std::all_of(channel.lengths.begin(), channel.lengths.end(), [n](auto l) { return l == n; })) {
    BOOST_LOG(logging::debug) << "Audio FEC [" << sequence - 3 << "] skipped: payloads of different lengths";
    return;
  }
  std::uint8_t *shards[audio_channel_t::data_shards + audio_channel_t::parity_shards];
  for (int i = 0; i < audio_channel_t::data_shards + audio_channel_t::parity_shards; ++i) {
    shards[i] = channel.shard(i);
  }
  // Reads the first n bytes of the four data shards and writes the two parity shards behind them.
  // In an encrypted session the data shards hold ciphertext, so parity covers what was really
  // sent.
  rs_encode(coder_.get(), shards, audio_channel_t::data_shards + audio_channel_t::parity_shards, static_cast<int>(n));
  for (int i = 0; i < audio_channel_t::parity_shards; ++i) {
    channel.fec_header[12] = static_cast<std::uint8_t>(i);
    // Parity numbers follow the block but do not advance channel.sequence: after data packets 8 to
    // 11 the parity packets carry 12 and 13, and the next data packet is 12 as well.
    put_be16(channel.fec_header.data() + 2, static_cast<std::uint16_t>(sequence + 1 + i));
    platf::send_info_t parity = route;
    parity.header = channel.fec_header.data();
    parity.header_size = channel.fec_header.size();
    parity.payload = channel.shard(audio_channel_t::data_shards + i);
    parity.payload_size = n;
    io_.send(parity);
    BOOST_LOG(logging::verbose) << "Audio FEC [" << sequence - 3 << ' ' << i << "] ::  send...";
  }
}

} // namespace

void audioBroadcastThread(broadcast_io_t &io, int audio_socket, safe::mail_t hub) {
  pthread_setname_np(pthread_self(), "vt-abcast");
  auto shutdown = hub->event(mail::broadcast_shutdown);
  auto packets = hub->queue(mail::audio_packets);
  audio_broadcaster_t broadcaster(io, audio_socket);

  while (auto item = packets->pop()) {
    // Checked after each pop, because the queue can still hand out packets once shutdown has been
    // raised.
    if (shutdown->peek()) {
      break;
    }
    // Holding the owner for the rest of this pass keeps the session's media alive while its
    // channel is in use.
    const std::shared_ptr<void> owner = item->first.lock();
    if (!owner) {
      continue;  // the session ended while the packet was queued
    }
    // The pointer has lost its type, so whoever posts audio packets must have made the channel
    // data from a session_media_t pointer; nothing here can check it.
    auto &media = *static_cast<session_media_t *>(owner.get());
    const auto outcome = broadcaster.send(media.audio, media.host_address.load(),
                                          {item->second.data(), item->second.size()});
    if (outcome == outcome_e::cipher_failed) {
      break;
    }
  }
  shutdown->raise(true);
}

} // namespace stream
