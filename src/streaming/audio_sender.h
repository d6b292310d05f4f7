// The audio broadcast thread: one for every session of the process. It takes
// Opus packets from the hub's "audio_packets" queue, encrypts them with
// AES-128-CBC for sessions that asked for it, sends each behind a 12-byte RTP
// header to the session's audio peer, and after every fourth packet of a
// session sends two Reed-Solomon parity packets over the block.
#pragma once

#include "src/core/safe.h"
#include "src/streaming/broadcast_io.h"

#include <array>
#include <cstdint>

namespace stream {

// The parity matrix clients expect for audio blocks (2 rows of 4).
inline constexpr std::array<std::uint8_t, 8> audio_fec_matrix = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};

// The thread body. Each item's channel data names the stream::session_media_t
// of its session; items of a session that is gone are dropped. Returns when
// the queue is stopped, "broadcast_shutdown" is raised, or an encryption fails,
// and then raises "broadcast_shutdown". audio_socket is the descriptor the
// datagrams leave through.
void audioBroadcastThread(broadcast_io_t &io, int audio_socket, safe::mail_t hub);

} // namespace stream
