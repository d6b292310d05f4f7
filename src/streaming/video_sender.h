// The video broadcast thread: one for every session of the process. It takes
// encoded frames from the hub's "video_packets" queue, applies a key frame's
// parameter-set replacements, packetises each frame with FEC and, for sessions
// that asked for it, AES-GCM (video_packetizer_t), and sends each block in
// batches paced to about 800 Mbit/s to the session's video peer from its host
// address.
#pragma once

#include "src/core/safe.h"
#include "src/streaming/broadcast_io.h"

namespace stream {

// The thread body. Each frame's channel data names the stream::session_media_t
// of its session (see session_media.h); frames of a session that is gone are
// dropped. Returns when the queue is stopped or "broadcast_shutdown" is raised
// (then raises "broadcast_shutdown" itself, ending the other broadcast
// threads), or at once, without raising it, when io has no timer.
// video_socket is the descriptor the datagrams leave through.
void videoBroadcastThread(broadcast_io_t &io, int video_socket, safe::mail_t hub);

} // namespace stream
