/*
 * Takes encoded frames off a queue and sends them as paced UDP datagrams. The thread function owns
 * one broadcaster, and each frame passes through send_frame, which splits it and then protects,
 * seals and sends one block before starting the next. Sequence and IV counters live in the
 * session's channel and carry on from frame to frame. The pacing end lives in the broadcaster, so
 * a burst for one session also delays the next frame of another.
 */
#include "src/streaming/video_sender.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/core/periodic_logger.h"
#include "src/streaming/replace_nal.h"
#include "src/streaming/session_media.h"
#include "src/streaming/video_packetizer.h"
#include "src/video/packet.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace stream {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class video_broadcaster_t {
public:
  video_broadcaster_t(broadcast_io_t &io, int socket, platf::high_precision_timer &timer)
      : io_(io), socket_(socket), timer_(timer) {}

  void send_frame(video::packet_raw_t &frame);

private:
  // Read once per frame, so all blocks of a frame go to the same peer even if the channel's
  // addresses change meanwhile.
  struct route_t {
    boost::asio::ip::udp::endpoint peer;
    boost::asio::ip::address source;
  };

  void send_block(const video_block_t &block, const route_t &route);
  void pace();

  broadcast_io_t &io_;
  const int socket_;
  platf::high_precision_timer &timer_;
  const steady::time_point thread_start_ = steady::now();
  // Carried over from frame to frame: no frame starts sending before this time.
  steady::time_point pacing_end_ = thread_start_;
  video_packetizer_t packetizer_;

  // Pacing of the frame being sent.
  steady::time_point sending_start_;
  std::int64_t packets_per_ms_ = 1;
  int max_batch_ = 1;
  // Runs over all blocks of the frame and gives the pacing target, while since_pause_ restarts at
  // each pacing point.
  std::int64_t sent_in_frame_ = 0;
  std::int64_t since_pause_ = 0;

  logging::min_max_avg_periodic_logger<double> frame_latency_{logging::debug, "Frame processing latency", "ms", 20s};
  logging::min_max_avg_periodic_logger<double> batch_latency_{logging::debug, "Network: each send_batch() latency",
                                                              "ms", 20s};
  logging::min_max_avg_periodic_logger<double> fec_latency_{logging::debug, "Network: each FEC block latency", "ms",
                                                            20s};
  logging::min_max_avg_periodic_logger<double> network_latency_{logging::debug,
                                                                "Network: frame's overall network latency", "ms", 20s};
};

// Runs on the broadcast thread. The channel's sequence is copied, advanced block by block and
// stored back after the last block.
void video_broadcaster_t::send_frame(video::packet_raw_t &frame) {
  const auto popped = steady::now();
  // The lock keeps the session's media alive until the function returns; media and channel below
  // are references into it.
  const std::shared_ptr<void> owner = frame.channel_data.lock();
  if (!owner) {
    return;  // the session ended while the frame was queued
  }
  auto &media = *static_cast<session_media_t *>(owner.get());
  video_channel_t &channel = media.video;
  std::uint32_t sequence = channel.sequence;

  std::span<const std::uint8_t> payload(frame.data(), static_cast<std::size_t>(std::max<std::int64_t>(0, frame.data_size())));
  // Declared outside the branch because payload may view it until split() has read the bytes.
  std::vector<std::uint8_t> replaced;
  const bool key_frame = frame.is_idr();
  if (key_frame && frame.replacements) {
    for (const auto &replacement : *frame.replacements) {
      // From the second replacement on, payload views the very buffer this assignment replaces, so
      // it has to be pointed at the new contents straight away.
      replaced = replace_nal(payload, crypto::bytes_of(replacement.old_bytes), crypto::bytes_of(replacement.new_bytes));
      payload = replaced;
    }
  }

  video_frame_t header;
  header.frame_index = static_cast<std::uint32_t>(frame.frame_index());
  header.frame_type = key_frame ? 2 : frame.after_ref_frame_invalidation ? 5 : 1;
  if (frame.frame_timestamp) {
    header.latency = frame_latency_field(steady::now() - *frame.frame_timestamp);
    // The field counts tenths of a millisecond, so a value of 25 is logged as 2.5 ms.
    frame_latency_.collect_and_log(header.latency / 10.0);
  }
  if (!packetizer_.split(header, payload, channel.packet_size, config::stream.fec_percentage)) {
    return;
  }

  const std::size_t block_size = static_cast<std::size_t>(channel.packet_size) + 16;
  // 800000 bits per millisecond, in packets. With packet size 1024 a block is 1040 bytes: 800000 /
  // 1040 = 769, and 769 / 8 = 96 packets.
  packets_per_ms_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(800000 / block_size) / 8);
  // A batch holds at most 64 packets and about 64 KiB: 63 packets of 1040 bytes. A block larger
  // than 65536 bytes divides to 0 and is raised to 1, since a batch of 0 would never advance the
  // send loop.
  max_batch_ = static_cast<int>(std::clamp<std::size_t>(65536 / block_size, 1, 64));
  sending_start_ = std::max(steady::now(), pacing_end_);
  sent_in_frame_ = 0;
  since_pause_ = 0;
  const route_t route{channel.peer.load(), media.host_address.load()};

  for (int b = 0; b < packetizer_.block_count(); ++b) {
    const auto fec_start = steady::now();
    const video_block_t &block = packetizer_.protect(b, sequence, channel.min_required_fec_packets,
                                                     channel.cipher.has_value());
    fec_latency_.collect_and_log(ms_between(fec_start, steady::now()));

    // A frame without a capture time (a repeated frame) is stamped with the
    // pacing end once, so all its blocks carry the same time.
    const bool duplicate = !frame.frame_timestamp;
    if (duplicate) {
      frame.frame_timestamp = pacing_end_;
    }
    const std::uint32_t timestamp = video_rtp_timestamp(*frame.frame_timestamp - thread_start_);
    // The IV counter is passed by reference and moves on with each packet, across blocks and
    // frames; AES-GCM needs a fresh IV for every packet under one key.
    packetizer_.seal(timestamp, channel.cipher ? &*channel.cipher : nullptr, channel.iv_counter);

    send_block(block, route);

    // 192 packets at 96 per millisecond put the end 2 ms after the frame's start, however quickly
    // the socket took them.
    pacing_end_ = sending_start_ + std::chrono::nanoseconds(sent_in_frame_ * 1'000'000 / packets_per_ms_);
    network_latency_.collect_and_log(ms_between(popped, steady::now()));
    BOOST_LOG(logging::verbose) << "Sent Frame seq [" << header.frame_index << "] pts [" << timestamp << "] shards ["
                                << block.packets() << '/' << block.percentage << "%]" << (duplicate ? " Dupe" : "")
                                << (key_frame ? " Key" : "") << (frame.after_ref_frame_invalidation ? " RFI" : "");
    // Parity packets use up sequence numbers too.
    sequence += static_cast<std::uint32_t>(block.packets());
  }
  channel.sequence = sequence;
}

// Whole milliseconds of packets_per_ms_ packets, the next frame starting only
// when this one's pacing has ended.
void video_broadcaster_t::pace() {
  // The first batch of a frame always checks the clock, which is what holds it back until the
  // previous frame's pacing ends. With 96 packets per millisecond and batches of 63, the second
  // batch goes straight out and the third, after 126 packets, waits until 1.3125 ms after the
  // start.
  if (since_pause_ < packets_per_ms_ && sent_in_frame_ != 0) {
    return;
  }
  // Measured from the frame's start and not from the last pause, so a sleep that runs long is made
  // up for later.
  const auto target = sending_start_ + std::chrono::nanoseconds(sent_in_frame_ * 1'000'000 / packets_per_ms_);
  const auto now = steady::now();
  if (now < target) {
    timer_.sleep_for(target - now);
  }
  since_pause_ = 0;
}

// The batch describes the whole block once; in the loop its offset, count and sent counter are set
// for each slice.
void video_broadcaster_t::send_block(const video_block_t &block, const route_t &route) {
  const std::span<const std::uint8_t> pieces[] = {block.data, block.parity};
  platf::batched_send_info_t batch;
  batch.prefixes = block.prefixes.empty() ? nullptr : block.prefixes.data();
  batch.prefix_size = block.prefixes.empty() ? 0 : video_prefix_size;
  batch.payload_buffers = pieces;
  batch.block_size = block.block_size;
  batch.native_socket = socket_;
  batch.target_address = route.peer.address();
  batch.target_port = route.peer.port();
  batch.source_address = route.source;

  for (int first = 0; first < block.packets(); first += max_batch_) {
    const int count = std::min(max_batch_, block.packets() - first);
    pace();
    const auto start = steady::now();
    batch.block_offset = static_cast<std::size_t>(first);
    batch.block_count = static_cast<std::size_t>(count);
    std::size_t went_out = 0;
    batch.blocks_sent = &went_out;
    if (!io_.send_batch(batch)) {
      BOOST_LOG(logging::verbose) << "Falling back to unbatched send";
      // What the batch got out already is not sent twice.
      for (int k = first + static_cast<int>(std::min<std::size_t>(went_out, count)); k < first + count; ++k) {
        platf::send_info_t one;
        one.header = batch.prefixes ? batch.prefixes + static_cast<std::size_t>(k) * video_prefix_size : nullptr;
        one.header_size = batch.prefix_size;
        one.payload = block.packet(k);
        one.payload_size = block.block_size;
        one.native_socket = socket_;
        one.target_address = batch.target_address;
        one.target_port = batch.target_port;
        one.source_address = batch.source_address;
        io_.send(one);
      }
    }
    batch_latency_.collect_and_log(ms_between(start, steady::now()));
    // Counted whether or not the sends succeeded, so failures do not speed up the pacing.
    sent_in_frame_ += count;
    since_pause_ += count;
  }
}

} // namespace

void videoBroadcastThread(broadcast_io_t &io, int video_socket, safe::mail_t hub) {
  pthread_setname_np(pthread_self(), "vt-vbcast");
  auto shutdown = hub->event(mail::broadcast_shutdown);
  auto packets = hub->queue(mail::video_packets);

  const auto timer = io.create_high_precision_timer();
  if (!timer || !timer->is_valid()) {
    BOOST_LOG(logging::error) << "Failed to create timer, aborting video broadcast thread";
    return;
  }
  video_broadcaster_t broadcaster(io, video_socket, *timer);

  // An empty result from pop() ends the loop.
  while (auto frame = packets->pop()) {
    if (shutdown->peek()) {
      break;
    }
    // A failing frame is logged and dropped without ending the thread, which serves the other
    // sessions as well. The sleep limits how fast repeated failures can fill the log.
    try {
      broadcaster.send_frame(*frame);
    } catch (const std::exception &e) {
      BOOST_LOG(logging::error) << "Broadcast video failed " << e.what();
      std::this_thread::sleep_for(100ms);
    }
  }
  shutdown->raise(true);
}

} // namespace stream
