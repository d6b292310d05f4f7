// The RTSP server in this process on loopback, driven over real TCP
// connections: a client's whole negotiation in plain text and in encrypted
// frames, refused and malformed requests, and the pending launch session.
#include "src/streaming/rtsp.h"
#include "src/streaming/rtsp_frame.h"
#include "src/streaming/rtsp_server.h"

#include "src/crypto/crypto.h"
#include "src/streaming/broadcast.h"
#include "src/streaming/fec.h"
#include "src/streaming/session.h"
#include "src/streaming/testing/loopback_io.h"
#include "src/supervision/host_supervision.h"
#include "src/testing/host_config.h"
#include "src/testing/log_capture.h"
#include "src/transfer/clipboard.h"
#include "src/video/probe.h"

#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What each session that ANNOUNCE started was given.
struct started_t {
  stream::session_config_t config;
  std::string address;
  // Matches the id launch() gave the session, so a test can tell which launch a stream came from.
  // The address beside it is the client address the stream was given.
  std::uint32_t launch_session_id = 0;
};
// Guards started_sessions, because the start observer appends to it on the server thread while
// ANNOUNCE is handled and the test thread reads and clears it.
std::mutex started_mutex;
std::vector<started_t> started_sessions;

// Returns a copy made under the lock, so a test can index into it and compare without holding the
// mutex while the server thread may append.
std::vector<started_t> started() {
  std::lock_guard lock(started_mutex);
  return started_sessions;
}

void clear_started() {
  std::lock_guard lock(started_mutex);
  started_sessions.clear();
}

// The configuration as "width=1920 height=1080 ..." words.
std::string config_text(const stream::session_config_t &config) {
  // The whole configuration goes into one string, so a single comparison covers every printed
  // field and a failure shows them side by side. A new field has to be added here and in the
  // expected text of the negotiation test to be checked.
  const auto &v = config.video;
  const auto &a = config.audio;
  std::ostringstream out;
  out << "width=" << v.width << " height=" << v.height << " framerate=" << v.framerate << " bitrate=" << v.bitrate
      << " slices_per_frame=" << v.slices_per_frame << " num_ref_frames=" << v.num_ref_frames
      << " encoder_csc_mode=" << v.encoder_csc_mode << " video_format=" << v.video_format
      << " dynamic_range=" << v.dynamic_range << " chroma_sampling_type=" << v.chroma_sampling_type
      << " intra_refresh=" << v.intra_refresh << " packet_size=" << config.packet_size
      << " min_required_fec_packets=" << config.min_required_fec_packets
      << " ml_feature_flags=" << config.ml_feature_flags << " control_protocol_type=" << config.control_protocol_type
      << " audio_qos_type=" << config.audio_qos_type << " video_qos_type=" << config.video_qos_type
      << " encryption_flags=" << config.encryption_flags << " packet_duration=" << a.packet_duration
      << " channels=" << a.channels << " mask=" << a.mask << " audio_flags=" << a.flags;
  return out.str();
}

// Holds the video port (base + 9) while set, so that no broadcast context starts.
std::optional<int> video_port_blocker;

// A held socket is closed first, so calling this with true twice rebinds instead of leaking a
// descriptor, and calling it with false when nothing is held does nothing. It runs while the
// server is stopped, inside with_server_stopped.
void block_video_port(bool block) {
  if (video_port_blocker) {
    ::close(*video_port_blocker);
    video_port_blocker.reset();
  }
  if (block) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port follows from the base port of the moment, so SetUp must have chosen that base
    // before the call. The socket is a datagram one: it collides with the video stream's UDP port,
    // not with the RTSP listener.
    auto address = vt::test::loopback_address(static_cast<std::uint16_t>(config::core.port + 9));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    video_port_blocker = fd;
  }
}

// Given to the session by launch() and expected back in the replies to SETUP of audio and video;
// the control stream's reply carries connect_data instead.
constexpr const char *ping_payload = "0123456789ABCDEF";
// Larger than 2147483647, so a reply that printed the number as a signed 32-bit value would come
// out negative and fail the comparison in setup_reply.
constexpr std::uint32_t connect_data = 3735928559u;
// Shared by both ends: launch() puts it into the session and its RTSP cipher, and framer_t builds
// the client's cipher from it. If the two differed, no frame would verify.
const std::vector<std::uint8_t> stream_key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---- a small client ------------------------------------------------------------------

class fd_t {
public:
  // Takes ownership of the descriptor. A failed socket() leaves -1 here, which the destructor
  // skips.
  explicit fd_t(int fd) : fd_(fd) {}
  ~fd_t() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // The moved-from object keeps -1, so the descriptor is closed once even when a vector of
  // connections grows and moves its elements. Declaring this constructor also removes copying,
  // which would close the same descriptor twice.
  fd_t(fd_t &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int get() const { return fd_; }

private:
  int fd_;
};

// A connection to 127.0.0.1:port from the given loopback address.
fd_t connect_from(std::uint16_t port, const char *source) {
  fd_t fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays 0, so the kernel picks a free one and many connections from one address can be
  // open together.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&remote), sizeof(remote)), 0);
  // Without this the kernel may hold back a small piece until the one before is acknowledged, and
  // join it with later ones. The tests that send a request in pieces want them to leave
  // separately.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Returned in place of what was received, so a host that keeps the connection open fails a
// comparison with a readable text. closed_by_host compares with it too.
constexpr const char *timed_out = "<no end within 60 seconds>";

// Everything the host sends until it closes (or resets) the connection.
std::string read_to_end(const fd_t &fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // The time left is worked out again in each round, so the 60 seconds bound the whole answer. A
    // host that sent a byte now and then could not stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd.get(), POLLIN, 0};
    // poll gives 0 when time runs out and -1 on an error; both count as no end. The test on the
    // time left comes first because a negative timeout would make poll wait forever.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      return timed_out;
    }
    char chunk[4096];
    const auto n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    // 0 is an orderly close and -1 covers a reset. Both end the answer, and the bytes read before
    // are kept, so a reply followed by a reset still compares equal.
    if (n <= 0) {
      return received;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

// Sends the pieces one after another (each its own segment) and reads the answer.
std::string exchange(std::uint16_t port, const std::vector<std::string> &pieces, const char *source = "127.0.0.1") {
  // One connection per request: the function returns once the host has closed it, so a reply that
  // left the connection open would surface as the timeout text. An empty list of pieces sends
  // nothing and just listens, which the test of the 503 refusal uses.
  const auto fd = connect_from(port, source);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause gives the host time to read one piece before the next arrives; pieces sent back to
    // back could reach it in a single read and leave its reassembly untested.
    if (i > 0) {
      std::this_thread::sleep_for(20ms);
    }
    // MSG_NOSIGNAL turns a write to a connection the host has closed into an error the expectation
    // reports, instead of a SIGPIPE that would end the whole test program.
    EXPECT_EQ(::send(fd.get(), pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL), ssize_t(pieces[i].size()));
  }
  return read_to_end(fd);
}

std::string request(const std::string &command, const std::string &target, int cseq,
                    const std::vector<std::string> &headers = {}, const std::string &payload = {}) {
  // No length header is added for the payload; a caller that wants one passes it among the
  // headers. request("SETUP", "streamid=audio/0/0", 3) gives the request line, "CSeq: 3" and an
  // empty line.
  std::string text = command + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  for (const auto &header : headers) {
    text += header + "\r\n";
  }
  return text + "\r\n" + payload;
}

std::string ok(int cseq, const std::string &headers = {}, const std::string &payload = {}) {
  // Headers passed in must bring their own line ends, unlike those given to request(), because the
  // empty line is added directly after them.
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n" + payload;
}

std::string status(int code, const std::string &text, int cseq) {
  // Refusals of a message that could be parsed echo its number. Where the host gives up before
  // that, as with an oversized or malformed message, the tests expect number 0.
  return "RTSP/1.0 " + std::to_string(code) + " " + text + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// The client side of encrypted framing.
class framer_t {
public:
  // Built with the same key and flag as the cipher launch() gives an encrypted session. Use one
  // framer per session, since it counts the frames of both directions and the host starts counting
  // anew with a new session.
  framer_t() : cipher_(stream_key, false) {}

  std::string frame(const std::string &text) { return frame_numbered(text, next_sequence_++); }
  // Leaves next_sequence_ alone, so a test can jump ahead or step back at will; frame() is the
  // variant that counts on by itself.
  std::string frame_numbered(const std::string &text, std::uint32_t sequence) {
    // Client and host share one key and both number from 1, so the direction has to enter the
    // sealing as well: without it, frame 1 of each side would use the same IV, which GCM does not
    // tolerate.
    const auto bytes = rtsp_stream::seal_frame(cipher_, sequence, rtsp_stream::client_direction, crypto::bytes_of(text));
    return {bytes.begin(), bytes.end()};
  }

  // The text of the one frame the host sent; the host numbers its frames 1, 2, ...
  std::string open(const std::string &received) {
    // A plain-text or missing reply can be shorter than a header. Returning it inside a marker
    // avoids reading past its end and shows in the failure what came instead.
    if (received.size() < rtsp_stream::frame_header_size) {
      return "<no frame: " + received + ">";
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(received.data());
    const auto header = rtsp_stream::read_frame_header(bytes);
    EXPECT_TRUE(header.encrypted);
    EXPECT_EQ(received.size(), rtsp_stream::frame_header_size + header.length) << "not exactly one frame";
    // The expected number advances with each call that gets this far, so every encrypted reply of
    // a session must pass through the same framer, refusals included. Skipping one would make the
    // next reply look out of order.
    EXPECT_EQ(header.sequence, ++host_sequence_);
    std::vector<std::uint8_t> plain;
    const auto iv = rtsp_stream::frame_iv(header.sequence, rtsp_stream::host_direction);
    // The first 8 bytes, the length word and the sequence number, are not part of the cipher's
    // input; the tag and the ciphertext follow them. The number still counts, since it goes into
    // the IV and a wrong one fails verification.
    if (cipher_.decrypt({bytes + 8, received.size() - 8}, plain, iv) != 0) {
      return "<frame does not verify>";
    }
    return {plain.begin(), plain.end()};
  }

  // Public and starting at 1: the host accepts numbers that rise, so the first frame of a session
  // must be above 0 and later ones above those already accepted.
  std::uint32_t next_sequence_ = 1;

private:
  crypto::aes_gcm_t cipher_;
  std::uint32_t host_sequence_ = 0;
};

std::string announce_payload(const std::vector<std::pair<std::string, std::string>> &changes = {},
                             const std::vector<std::string> &dropped = {}) {
  // A complete stereo 1080p60 request the host accepts with the fixture's settings. Tests vary it
  // by one attribute at a time, so a refusal can be put down to that attribute.
  std::vector<std::pair<std::string, std::string>> attributes{
    {"x-nv-video[0].clientViewportWd", "1920"},     {"x-nv-video[0].clientViewportHt", "1080"},
    {"x-nv-video[0].maxFPS", "60"},                 {"x-nv-video[0].packetSize", "1024"},
    {"x-nv-video[0].videoEncoderSlicesPerFrame", "1"}, {"x-nv-video[0].maxNumReferenceFrames", "1"},
    {"x-nv-vqos[0].bw.maximumBitrateKbps", "20000"}, {"x-ml-video.configuredBitrateKbps", "20000"},
    {"x-nv-vqos[0].bitStreamFormat", "0"},          {"x-nv-audio.surround.numChannels", "2"},
    {"x-nv-audio.surround.channelMask", "3"},       {"x-nv-audio.surround.AudioQuality", "0"},
    {"x-ss-general.encryptionEnabled", "1"},        {"x-nv-general.useReliableUdp", "13"}};
  for (const auto &[key, value] : changes) {
    bool replaced = false;
    for (auto &attribute : attributes) {
      if (attribute.first == key) {
        attribute.second = value;
        replaced = true;
      }
    }
    // A key not in the list is appended rather than ignored, so a test can also send attributes
    // the default request lacks.
    if (!replaced) {
      attributes.emplace_back(key, value);
    }
  }
  std::string payload = "v=0 \r\no=client 0 14 IN IPv4 127.0.0.1 \r\n";
  for (const auto &[key, value] : attributes) {
    // Dropping is applied after the changes, so a key named in both lists is left out.
    if (std::find(dropped.begin(), dropped.end(), key) == dropped.end()) {
      payload += "a=" + key + ":" + value + " \r\n";
    }
  }
  return payload;
}

std::string announce(int cseq, const std::string &payload) {
  // The length header is spelled with a lower-case "l" on purpose. The case with "Content-Length:
  // 3" shows the host counting the expected payload as 0 with the other spelling, so the payload
  // here would not be awaited.
  return request("ANNOUNCE", "streamid=control/13/0", cseq,
                 {"Content-type: application/sdp", "Content-length: " + std::to_string(payload.size())}, payload);
}

// An OPTIONS request padded to exactly `size` bytes with a header the host ignores.
std::string padded_options(std::size_t size) {
  // Head and tail take 55 and 4 bytes, so a size of 2048 gets 1989 letters of padding. A size
  // below 59 would wrap around in the unsigned subtraction and make the string constructor throw.
  const std::string head = "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 9\r\nX-Padding: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

bool logged(const vt::test::log_capture_t &log, const std::string &text) {
  for (const auto &entry : log.entries()) {
    if (entry.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Polls until the condition holds; false after a minute.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A last look after the deadline, so a condition that came true during the final sleep still
      // counts.
      return condition();
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- the fixture: the server runs on its own thread, as in the host ---------------------------

class rtsp_server_test : public ::testing::Test {
protected:
  void SetUp() override {
    // The settings come before start_server because the server thread reads them once it runs. The
    // other ports follow from the base port: video at +9, control at +10, audio at +11 and RTSP at
    // +21.
    config::core.address_family = "ipv4";
    config::core.port = vt::test::free_base_port();
    config::stream.ping_timeout = 10s;
    config::stream.fec_percentage = 20;
    // The tests' loopback client falls under the LAN mode, which is why the encryption cases
    // change this setting and leave the WAN one alone.
    config::stream.lan_encryption_mode = 0;
    config::stream.wan_encryption_mode = 1;
    clear_started();
    fec_init();
    // The sessions ANNOUNCE starts are real: their broadcast context binds
    // loopback, and no client ever pings them.
    stream::set_broadcast_io_factory([] { return std::make_unique<vt::test::loopback_io_t>(); });
    stream::set_broadcast_bind_address_for_test("127.0.0.1");
    stream::set_app_running_probe([] { return 1; });
    // Runs when a session starts, on the server thread during ANNOUNCE, hence the lock. It copies
    // what the test needs, so the records stay valid after the session is stopped.
    stream::set_start_observer_for_test([](const stream::session_t &session) {
      std::lock_guard lock(started_mutex);
      started_sessions.push_back({session.config, session.client_address, session.launch_id});
    });
    // An empty probe result offers neither HEVC nor AV1, which default_offer() and the refused
    // HEVC request rely on.
    video::set_probe_status_for_test({});
    // Must come before start_server: a host that is not ready answers a connection with a 503,
    // while start_server expects its own connection to be closed without a reply.
    host_supervision::set_application_ready(true);
    start_server();
  }

  void TearDown() override {
    // The server goes first, so that no ANNOUNCE can start another session after
    // stop_all_sessions. What follows puts back process-wide state that would otherwise reach into
    // the next test.
    stop_server();
    rtsp_stream::cancel_launch_session();
    rtsp_stream::stop_all_sessions();
    rtsp_stream::set_request_deadline_for_test(10s);
    host_supervision::set_application_ready(false);
    stream::set_start_observer_for_test({});
    stream::set_app_running_probe([] { return 0; });
  }

  void start_server() {
    // Each run needs a fresh hub, made before the thread starts: stop_server raised the shutdown
    // event of the previous one, and a server that saw it would end at once.
    shutdown_ = vt::test::fresh_mail_hub();
    server_ = std::thread([] { rtsp_stream::start(); });
    ASSERT_TRUE(vt::test::wait_for_port(port(), 10s));
    // Connections are served in order: once this one is closed, the probe's
    // connection above has been dealt with before any session is pending.
    ASSERT_EQ(read_to_end(connect_from(port(), "127.0.0.1")), "");
  }

  void stop_server() {
    // The join is what makes changing settings in with_server_stopped sound: once it returns, no
    // server thread is left to read them.
    shutdown_->raise(true);
    server_.join();
  }

  // Settings are read by the server thread: they change only between runs.
  // A pending session waits out the restart, so that no probe connection uses it.
  void with_server_stopped(const std::function<void()> &change) {
    // The same session object is raised again afterwards, so its cipher and reply counter carry
    // on. The table of bad requests depends on this when it undoes a case's setup and then sends
    // one more request to the same session.
    const auto pending = rtsp_stream::pending_launch_session_for_test();
    rtsp_stream::cancel_launch_session();
    stop_server();
    change();
    start_server();
    if (pending) {
      rtsp_stream::raise_launch_session(pending);
    }
  }

  // Worked out on each call because the base port changes with every SetUp.
  static std::uint16_t port() { return static_cast<std::uint16_t>(config::core.port + 21); }

  // Makes the pending session the server pairs with the next connections. A test that launches
  // again must first cancel, clear or let expire the one before, since a launch raised while
  // another is pending is dropped and the expectation below fails.
  std::shared_ptr<rtsp_stream::launch_session_t> launch(bool encrypted, const std::string &surround_params = {}) {
    auto session = std::make_shared<rtsp_stream::launch_session_t>();
    session->id = ++last_id_;
    session->unique_id = "client-" + std::to_string(session->id);
    session->aes_key = stream_key;
    session->ping_payload = ping_payload;
    session->control_connect_data = connect_data;
    session->surround_params = surround_params;
    // Requests from another address are answered 404 in plain text, even when this session is
    // encrypted.
    session->client_address = "127.0.0.1";
    // Whether this cipher is set decides the framing: with it the server demands encrypted frames
    // and replies in kind, without it both sides use plain text.
    if (encrypted) {
      session->rtsp_cipher = std::make_shared<crypto::aes_gcm_t>(stream_key, false);
    }
    EXPECT_TRUE(rtsp_stream::raise_launch_session(session));
    return session;
  }

  std::string send(const std::string &text) { return exchange(port(), {text}); }

  // The next request still gets its answer.
  void expect_serving(framer_t *framer = nullptr) {
    // After an encrypted exchange the caller must pass the framer it used there, since the frame
    // numbers of both sides go on from where they were. A new one would send number 1 again and be
    // refused as a replay.
    const auto options = request("OPTIONS", "rtsp://127.0.0.1", 50);
    if (framer) {
      EXPECT_EQ(framer->open(send(framer->frame(options))), ok(50));
    } else {
      EXPECT_EQ(send(options), ok(50));
    }
  }

  safe::mail_raw_t::event_t<bool> shutdown_;
  std::thread server_;
  std::uint32_t last_id_ = 0;
};

std::string setup_reply(int cseq, int port, const std::string &key_header) {
  // The key header is passed without its line end, which is added here; the empty line that closes
  // the reply comes from ok().
  return ok(cseq, "Session: DEADBEEFCAFE;timeout = 90\r\nTransport: server_port=" + std::to_string(port) + "\r\n" +
                    key_header + "\r\n");
}

// Feature flags: touch and pen; neither the pad touchpad nor generic
// devices, since without a platform input neither can be made.
std::string default_offer() {
  // The offer for LAN mode 0, no probed codec and no layout from the client. Its lines end in a
  // bare line feed, unlike the reply's headers. The DESCRIBE test cuts the layout lines out of
  // this text, from the first "a=fmtp" on.
  return "a=x-ss-general.featureFlags:1\n"
         "a=x-ss-general.encryptionSupported:5\n"
         "a=x-ss-general.encryptionRequested:1\n"
         "a=fmtp:97 surround-params=21101\n"
         "a=fmtp:97 surround-params=21101\n"
         "a=fmtp:97 surround-params=642012453\n"
         "a=fmtp:97 surround-params=660012345\n"
         "a=fmtp:97 surround-params=85301245367\n"
         "a=fmtp:97 surround-params=88001234567\n";
}

// ---- a client's negotiation ------------------------------------------------------------------

TEST_F(rtsp_server_test, a_client_negotiates_its_stream_in_plain_text_and_in_encrypted_frames) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // Needed for the second pass: the record of the plain-text stream would otherwise make the
    // count below 2.
    clear_started();
    const auto session = launch(encrypted);
    framer_t framer;
    // Sends one request over a connection of its own, so the negotiation state has to live in the
    // launch session and not in a connection.
    const auto talk = [&](const std::string &text) {
      return encrypted ? framer.open(send(framer.frame(text))) : send(text);
    };
    const int base = config::core.port;
    EXPECT_EQ(talk(request("OPTIONS", "rtsp://127.0.0.1:" + std::to_string(port()), 1,
                           {"X-GS-ClientVersion: 14", "Host: 127.0.0.1"})),
              ok(1));
    EXPECT_EQ(talk(request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(port()), 2,
                           {"Accept: application/sdp", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"})),
              ok(2, {}, default_offer()));
    EXPECT_EQ(talk(request("SETUP", "streamid=audio/0/0", 3, {"Transport: unicast;X-GS-ClientPort=50000-50001"})),
              setup_reply(3, base + 11, "X-SS-Ping-Payload: " + std::string(ping_payload)));
    EXPECT_EQ(talk(request("SETUP", "streamid=video/0/0", 4, {"Session: DEADBEEFCAFE"})),
              setup_reply(4, base + 9, "X-SS-Ping-Payload: " + std::string(ping_payload)));
    EXPECT_EQ(talk(request("SETUP", "streamid=control/13/0", 5, {"Session: DEADBEEFCAFE"})),
              setup_reply(5, base + 10, "X-SS-Connect-Data: " + std::to_string(connect_data)));
    EXPECT_EQ(talk(announce(6, announce_payload())), ok(6));
    EXPECT_EQ(talk(request("PLAY", "/", 7, {"Session: DEADBEEFCAFE"})), ok(7));
    // The counter moves once per encrypted reply: seven requests, from OPTIONS to PLAY, leave it
    // at 7. Plain-text replies do not touch it.
    EXPECT_EQ(session->rtsp_iv_counter, encrypted ? 7u : 0u);

    const auto sessions = started();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].address, "127.0.0.1");
    EXPECT_EQ(sessions[0].launch_session_id, session->id);
    // The attributes the request leaves out, such as packet duration and the QoS types, must come
    // out as the host's defaults. The bitrate is 15308 and not the 20000 asked for, so the host
    // adjusts that number before the stream gets it.
    EXPECT_EQ(config_text(sessions[0].config),
              "width=1920 height=1080 framerate=60 bitrate=15308 slices_per_frame=1 num_ref_frames=1 "
              "encoder_csc_mode=0 video_format=0 dynamic_range=0 chroma_sampling_type=0 intra_refresh=0 "
              "packet_size=1024 min_required_fec_packets=0 ml_feature_flags=0 control_protocol_type=13 "
              "audio_qos_type=4 video_qos_type=5 encryption_flags=1 packet_duration=5 channels=2 mask=3 "
              "audio_flags=0");
    EXPECT_EQ(rtsp_stream::session_count(), 1);
    rtsp_stream::stop_all_sessions();
    EXPECT_EQ(rtsp_stream::session_count(), 0);
    // ANNOUNCE leaves the launch pending, as PLAY after it still needs it, so it has to be
    // cancelled before the next pass can launch.
    rtsp_stream::cancel_launch_session();
  }
}

TEST_F(rtsp_server_test, the_stream_announce_starts_carries_the_launchs_clipboard_session) {
  const auto service = clipboard::service::ensure_started();
  const auto session = launch(false);
  // Set after the launch was raised, which works because the server holds the same shared object,
  // but it must be in place before ANNOUNCE starts the stream from it.
  session->clipboard_secret = std::string(16, 'c');
  const std::string key(session->aes_key.begin(), session->aes_key.end());
  const clipboard::session client(key.data(), key.size(), session->clipboard_secret.data(), 16);
  const auto post = [&](std::uint64_t sequence) {
    // The callback refers to this local promise. That holds because get() waits for the callback's
    // status before the lambda returns.
    std::promise<int> status;
    // The message is the first 8 bytes of a reply plaintext made with the given sequence number,
    // followed by the text. Successive posts use rising numbers, so a refusal cannot come from a
    // repeated one.
    service->submit(client.seal(false, clipboard::reply_plaintext(sequence, {}, 0).substr(0, 8) + "text"),
                    [&](int s, std::string) { status.set_value(s); });
    return status.get_future().get();
  };
  EXPECT_EQ(post(1), 403);  // no stream yet

  const int base = config::core.port;
  EXPECT_EQ(send(request("SETUP", "streamid=audio/0/0", 3, {"Transport: unicast;X-GS-ClientPort=50000-50001"})),
            setup_reply(3, base + 11, "X-SS-Ping-Payload: " + std::string(ping_payload)));
  EXPECT_EQ(send(request("SETUP", "streamid=video/0/0", 4, {"Session: DEADBEEFCAFE"})),
            setup_reply(4, base + 9, "X-SS-Ping-Payload: " + std::string(ping_payload)));
  EXPECT_EQ(send(request("SETUP", "streamid=control/13/0", 5, {"Session: DEADBEEFCAFE"})),
            setup_reply(5, base + 10, "X-SS-Connect-Data: " + std::to_string(connect_data)));
  EXPECT_EQ(send(announce(6, announce_payload())), ok(6));

  // Opened by the stream (the id is taken), but served only once the client's
  // control stream connects (the session tests cover that).
  EXPECT_FALSE(service->open_session(key, session->clipboard_secret));
  EXPECT_EQ(post(2), 403);
  rtsp_stream::stop_all_sessions();
  EXPECT_EQ(post(3), 403);
  // The service was started by this test and outlives the fixture's server, so it is ended here
  // and not in TearDown.
  clipboard::service::shutdown();
}

TEST_F(rtsp_server_test, describe_offers_the_encryption_of_the_clients_address_and_the_probed_codecs) {
  const std::string encryption_off = "a=x-ss-general.encryptionSupported:5\na=x-ss-general.encryptionRequested:1\n";
  const std::string surround_lines = default_offer().substr(default_offer().find("a=fmtp"));
  struct case_t {
    const char *what;
    int lan_mode;
    // The cases show the order: HEVC, AV1, then reference invalidation. For a codec 1 yields no
    // line while 2 and 3 yield one, so {1, 2, false} offers AV1 alone.
    video::probe_status_t probe;
    std::string surround_params;
    // A client's own layout adds two lines before the standard ones; it does not replace them.
    std::string middle;  // what follows the feature flags, up to the layout lines
  } cases[] = {
    {"defaults", 0, {}, "", encryption_off},
    {"encryption offered", 1, {}, "", "a=x-ss-general.encryptionSupported:7\na=x-ss-general.encryptionRequested:1\n"},
    {"encryption required", 2, {}, "", "a=x-ss-general.encryptionSupported:7\na=x-ss-general.encryptionRequested:7\n"},
    {"HEVC 8-bit, AV1 10-bit, invalidation", 0, {2, 3, true}, "",
     encryption_off + "a=x-nv-video[0].refPicInvalidation:1\nsprop-parameter-sets=AAAAAU\na=rtpmap:98 AV1/90000\n"},
    {"AV1 only", 0, {1, 2, false}, "", encryption_off + "a=rtpmap:98 AV1/90000\n"},
    {"client layout", 0, {}, "660012345",
     encryption_off + "a=fmtp:97 surround-params=660012345\na=fmtp:97 surround-params=660012345\n"},
  };
  for (const auto &c : cases) {
    // A restart happens just when the mode differs from the running one. In the order of the
    // table, modes 0, 1, 2 and then 0 again, that makes three restarts for six cases.
    if (config::stream.lan_encryption_mode != c.lan_mode) {
      with_server_stopped([&] { config::stream.lan_encryption_mode = c.lan_mode; });
    }
    // Set with the server running, unlike the encryption mode: DESCRIBE is expected to reflect the
    // probe status at the time of the request.
    video::set_probe_status_for_test(c.probe);
    launch(false, c.surround_params);
    EXPECT_EQ(send(request("DESCRIBE", "rtsp://127.0.0.1", 2)),
              ok(2, {}, "a=x-ss-general.featureFlags:1\n" + c.middle + surround_lines))
      << c.what;
    rtsp_stream::cancel_launch_session();
  }
}

// ---- refused and malformed requests --------------------------------------------------------------

TEST_F(rtsp_server_test, bad_requests_get_their_answer_and_the_next_request_is_served) {
  const auto frame_of_length = [](std::uint32_t length) {
    // A header claiming `length` bytes; the bytes never need to arrive.
    std::string frame(24, '\0');
    // The length is big-endian and its top bit marks the frame as encrypted. 2024 becomes 80 00 07
    // E8; with the 24 header bytes that makes 2048 in all, which is refused, while a length of
    // 2023 is still served.
    frame[0] = static_cast<char>(0x80 | (length >> 24));
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    return frame;
  };
  const auto valid_announce = announce_payload();
  struct case_t {
    const char *what;
    bool encrypted;
    // Built late, from the case's own framer, because the reply must be opened and the follow-up
    // request numbered by the framer that sealed the frame.
    std::function<std::vector<std::string>(framer_t &)> pieces;
    std::string expected;  // the answer's text (decrypted for an encrypted session)
    std::string log;       // a line the host logs
    // Runs with the server stopped, since it changes settings or takes a port. The loop undoes
    // both kinds of setup in one place, so a new kind needs its undo added there.
    std::function<void()> setup = {};
    const char *source = "127.0.0.1";
  } cases[] = {
    {"2048 bytes", false, [](framer_t &) { return std::vector<std::string>{padded_options(2048)}; }, ok(9)},
    {"2049 bytes of headers", false, [](framer_t &) { return std::vector<std::string>{padded_options(2049)}; },
     status(400, "BAD REQUEST", 0), "RTSP: read(): Exceeded maximum rtsp packet size: 2048"},
    {"payload beyond 2048 bytes", false,
     [](framer_t &) {
       // The headers take 53 bytes, so 2063 are sent: the headers end well inside the limit, and
       // it is the payload, still short of the 2100 announced, that runs over it.
       return std::vector<std::string>{request("OPTIONS", "/", 1, {"Content-length: 2100"}, std::string(2010, 'x'))};
     },
     status(400, "BAD REQUEST", 0), "RTSP: read_plaintext_payload(): Exceeded maximum rtsp packet size: 2048"},
    {"headers in pieces, payload after", false,
     [&](framer_t &) {
       const auto text = announce(3, valid_announce);
       // The cut at 40 falls between the carriage return and the line feed of the 41-byte request
       // line. The headers end at 104, so the piece up to 140 carries their end and the first 36
       // bytes of payload.
       return std::vector<std::string>{text.substr(0, 10), text.substr(10, 30), text.substr(40, 100), text.substr(140)};
     },
     ok(3)},
    {"Content-Length with a capital L", false,
     [](framer_t &) { return std::vector<std::string>{request("OPTIONS", "/", 4, {"Content-Length: 3"}, "abc")}; },
     ok(4), "(end - socket->crlf) > content_length -- 3 > 0"},
    {"no header line", false, [](framer_t &) { return std::vector<std::string>{"OPTIONS / RTSP/1.0\r\n\r\n"}; },
     status(400, "BAD REQUEST", 0), "Malformed RTSP message: [-2]"},
    {"RTSP/1.1", false, [](framer_t &) { return std::vector<std::string>{"OPTIONS / RTSP/1.1\r\nCSeq: 1\r\n\r\n"}; },
     status(400, "BAD REQUEST", 0), "Malformed RTSP message: [-2]"},
    {"unknown command", false, [](framer_t &) { return std::vector<std::string>{request("TEARDOWN", "/", 5)}; },
     status(404, "NOT FOUND", 5)},
    {"lower-case command", false, [](framer_t &) { return std::vector<std::string>{request("options", "/", 6)}; },
     status(404, "NOT FOUND", 6)},
    {"a status line", false,
     [](framer_t &) { return std::vector<std::string>{"RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n"}; },
     status(404, "NOT FOUND", 7)},
    {"a status line naming a command", false,
     [](framer_t &) { return std::vector<std::string>{"RTSP/1.0 200 SETUP\r\nCSeq: 7\r\n\r\n"}; },
     status(404, "NOT FOUND", 7)},
    {"an encrypted status line naming a command", true,
     [](framer_t &f) { return std::vector<std::string>{f.frame("RTSP/1.0 0 ANNOUNCE x\r\nCSeq: 7\r\n\r\n")}; },
     status(404, "NOT FOUND", 7)},
    {"SETUP of an unknown stream", false,
     [](framer_t &) { return std::vector<std::string>{request("SETUP", "streamid=Video/0/0", 8)}; },
     status(404, "NOT FOUND", 8)},
    {"ANNOUNCE without a packet size", false,
     [](framer_t &) {
       return std::vector<std::string>{announce(10, announce_payload({}, {"x-nv-video[0].packetSize"}))};
     },
     status(400, "BAD REQUEST", 10)},
    {"ANNOUNCE of HEVC, not offered", false,
     [](framer_t &) {
       return std::vector<std::string>{announce(11, announce_payload({{"x-nv-vqos[0].bitStreamFormat", "1"}}))};
     },
     status(400, "BAD REQUEST", 11), "HEVC is disabled, yet the client requested HEVC"},
    {"ANNOUNCE without encryption when it is required", false,
     [](framer_t &) { return std::vector<std::string>{announce(12, announce_payload())}; },
     "RTSP/1.0 403 Forbidden\r\nCSeq: 12\r\n\r\n",
     "Rejecting client that cannot comply with mandatory encryption requirement",
     [] { config::stream.lan_encryption_mode = 2; }},
    {"a session that does not start", false,
     [](framer_t &) { return std::vector<std::string>{announce(13, announce_payload())}; },
     "RTSP/1.0 500 Internal Server Error\r\nCSeq: 13\r\n\r\n", "Failed to start a streaming session",
     [] { block_video_port(true); }},
    {"another peer", false, [](framer_t &) { return std::vector<std::string>{request("OPTIONS", "/", 14)}; },
     status(404, "NOT FOUND", 14), "", {}, "127.0.0.2"},
    {"another peer of an encrypted session", true,
     [](framer_t &) { return std::vector<std::string>{request("OPTIONS", "/", 15)}; }, status(404, "NOT FOUND", 15),
     "", {}, "127.0.0.2"},
    {"frame of 2023 bytes", true, [](framer_t &f) { return std::vector<std::string>{f.frame(padded_options(2023))}; },
     ok(9)},
    {"frame of 2024 bytes", true, [&](framer_t &) { return std::vector<std::string>{frame_of_length(2024)}; },
     status(400, "BAD REQUEST", 0),
     "RTSP: handle_read_encrypted_header(): Exceeded maximum rtsp packet size: 2048"},
    {"plain text to an encrypted session", true,
     [](framer_t &) { return std::vector<std::string>{request("OPTIONS", "/", 16)}; }, status(400, "BAD REQUEST", 0),
     "RTSP: handle_read_encrypted_header(): Rejecting unencrypted RTSP message"},
    {"a wrong tag", true,
     [](framer_t &f) {
       auto frame = f.frame(request("OPTIONS", "/", 17));
       // Byte 10 lies in the tag, which follows the 8 bytes of length and sequence number.
       frame[10] ^= 1;
       return std::vector<std::string>{frame};
     },
     status(400, "BAD REQUEST", 0), "Failed to verify RTSP message tag"},
    {"a changed sequence number", true,
     [](framer_t &f) {
       auto frame = f.frame(request("OPTIONS", "/", 18));
       // Byte 7 belongs to the sequence number. It is not encrypted, but the IV is made from it,
       // so the change shows up as a tag that does not verify.
       frame[7] ^= 1;
       return std::vector<std::string>{frame};
     },
     status(400, "BAD REQUEST", 0), "Failed to verify RTSP message tag"},
    {"an empty frame", true, [](framer_t &f) { return std::vector<std::string>{f.frame("")}; },
     status(400, "BAD REQUEST", 0), "Malformed RTSP message: [-2]"},
    {"frame in pieces", true,
     [](framer_t &f) {
       const auto frame = f.frame(request("OPTIONS", "/", 19));
       // The first cut falls inside the 24-byte header and the second, at 35, eleven bytes into
       // the ciphertext, so both reads have to be completed from several arrivals.
       return std::vector<std::string>{frame.substr(0, 5), frame.substr(5, 30), frame.substr(35)};
     },
     ok(19)},
  };
  for (const auto &c : cases) {
    vt::test::log_capture_t log;
    if (c.setup) {
      with_server_stopped(c.setup);
    }
    const auto session = launch(c.encrypted);
    framer_t framer;
    const auto received = exchange(port(), c.pieces(framer), c.source);
    const bool foreign = std::string(c.source) != "127.0.0.1";
    // A stranger's refusal is plain text even when the session is encrypted, so it is compared as
    // received and not passed through the framer.
    EXPECT_EQ(c.encrypted && !foreign ? framer.open(received) : received, c.expected) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(log, c.log)) << c.what << ": no log line " << c.log;
    }
    // A foreign peer's requests never touch the session's cipher.
    EXPECT_EQ(session->rtsp_iv_counter, c.encrypted && !foreign ? 1u : 0u) << c.what;
    // Undone before the follow-up request, while the session is still pending; with_server_stopped
    // carries it over the restart.
    if (c.setup) {
      with_server_stopped([] {
        config::stream.lan_encryption_mode = 0;
        block_video_port(false);
      });
    }
    expect_serving(c.encrypted ? &framer : nullptr);
    // Some cases start a real stream, and the launch stays pending in either event. Both have to
    // go, or the next case's launch would be dropped.
    rtsp_stream::stop_all_sessions();
    rtsp_stream::cancel_launch_session();
  }
}

TEST_F(rtsp_server_test, announce_refuses_numbers_no_stream_can_have) {
  // Most values sit one step outside a limit. Others catch careless parsing: 4294968376 is 2^32 +
  // 1080 and would pass for 1080 if cut to 32 bits, 2147483648 is one above the largest signed
  // 32-bit number, and the longest does not fit 64 bits.
  struct case_t {
    const char *key;
    const char *value;
  } cases[] = {
    {"x-nv-video[0].clientViewportWd", "0"},     {"x-nv-video[0].clientViewportWd", "16385"},
    {"x-nv-video[0].clientViewportHt", "-1080"}, {"x-nv-video[0].clientViewportHt", "4294968376"},
    {"x-nv-video[0].maxFPS", "0"},               {"x-nv-video[0].maxFPS", "1001"},
    {"x-nv-video[0].packetSize", "16"},          {"x-nv-video[0].packetSize", "65537"},
    {"x-nv-vqos[0].bw.maximumBitrateKbps", "2147483648"},
    {"x-ml-video.configuredBitrateKbps", "99999999999999999999999"},
  };
  // One launch serves the whole table: a refused ANNOUNCE must not use it up, or the accepted one
  // at the end would be answered 455.
  launch(false);
  for (const auto &c : cases) {
    vt::test::log_capture_t log;
    EXPECT_EQ(send(announce(20, announce_payload({{c.key, c.value}}))), status(400, "BAD REQUEST", 20))
      << c.key << " " << c.value;
    EXPECT_TRUE(logged(log, std::string("RTSP: ANNOUNCE refused: ") + c.key + " is out of range")) << c.key;
  }
  EXPECT_TRUE(started().empty());
  // The bounds themselves are streams.
  EXPECT_EQ(send(announce(21, announce_payload({{"x-nv-video[0].clientViewportWd", "16384"},
                                                {"x-nv-video[0].maxFPS", "1000"},
                                                {"x-nv-video[0].packetSize", "17"}}))),
            ok(21));
}

TEST_F(rtsp_server_test, a_replayed_frame_is_refused) {
  launch(true);
  framer_t framer;
  const auto first = framer.frame(request("OPTIONS", "/", 1));
  EXPECT_EQ(framer.open(send(first)), ok(1));
  vt::test::log_capture_t log;
  // The refusal is itself an encrypted frame with the host's next number, so it goes through the
  // same framer.
  EXPECT_EQ(framer.open(send(first)), status(400, "BAD REQUEST", 0));
  EXPECT_TRUE(logged(log, "RTSP: Rejecting replayed RTSP message [1]"));
  // Numbers may jump, but never go back.
  EXPECT_EQ(framer.open(send(framer.frame_numbered(request("OPTIONS", "/", 2), 100))), ok(2));
  EXPECT_EQ(framer.open(send(framer.frame_numbered(request("OPTIONS", "/", 3), 99))), status(400, "BAD REQUEST", 0));
  // A refused number must not move the mark either: after 100 was accepted and 99 refused, 101 is
  // the next one up.
  EXPECT_EQ(framer.open(send(framer.frame_numbered(request("OPTIONS", "/", 4), 101))), ok(4));
}

TEST_F(rtsp_server_test, before_the_host_is_ready_a_connection_gets_the_fixed_refusal) {
  launch(true);
  host_supervision::set_application_ready(false);
  // Nothing is read: the refusal is plain text, also for an encrypted session.
  EXPECT_EQ(exchange(port(), {}), "RTSP/1.0 503 Initializing\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
  host_supervision::set_application_ready(true);
  // A new framer expects host frame 1, so this also checks that the refusal did not use up a
  // number of the session.
  framer_t framer;
  expect_serving(&framer);
}

// True when the host has closed the connection (after whatever it sent).
bool closed_by_host(const fd_t &fd) { return read_to_end(fd) != timed_out; }

TEST_F(rtsp_server_test, connections_are_bounded_in_time_and_number) {
  launch(false);
  // Short enough that a request lacking its end is cut off quickly; such a connection is closed
  // without a reply.
  rtsp_stream::set_request_deadline_for_test(300ms);
  vt::test::log_capture_t log;
  EXPECT_EQ(exchange(port(), {"OPTIONS / RTSP/1.0\r\n"}), "");
  EXPECT_TRUE(logged(log, "RTSP: no whole request in time, closing the connection"));

  // Restored before the silent connections are opened, which with 300 ms could expire while the
  // test still counts on them filling the table.
  rtsp_stream::set_request_deadline_for_test(10s);
  std::vector<fd_t> silent;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(connect_from(port(), "127.0.0.2"));
  }
  // Accepted in order: the silent ones are all admitted before these. The
  // first refusal is logged, the next ones within the minute only counted.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(exchange(port(), {request("OPTIONS", "/", 1)}, "127.0.0.2"), "");
  }
  EXPECT_TRUE(logged(log, "RTSP: 32 connections open, closing a new one from 127.0.0.2 (1 since the last line"));
  const auto entries = log.entries();
  // Six connections were refused, yet one line is expected, since the later refusals fall within
  // the same minute.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto &e) { return e.message.find("closing a new one from") != std::string::npos; }),
            1);
  // The launching client is always admitted: the stranger's oldest makes room.
  EXPECT_EQ(send(request("OPTIONS", "/", 2)), ok(2));
  EXPECT_TRUE(closed_by_host(silent.front()));
  silent.clear();

  // Silent connections of the launching client itself: its newest still gets in.
  for (int i = 0; i < 32; ++i) {
    // Now the full table holds no stranger to push out, so the client's own oldest connection has
    // to give way to its newest.
    silent.push_back(connect_from(port(), "127.0.0.1"));
  }
  EXPECT_EQ(send(request("OPTIONS", "/", 5)), ok(5));
  EXPECT_TRUE(closed_by_host(silent.front()));
  silent.clear();
  // Polled because the host needs a moment to notice that the client's side of the silent
  // connections has closed.
  EXPECT_TRUE(eventually([&] { return send(request("OPTIONS", "/", 6)) == ok(6); }));
}

// The launching client's DESCRIBE, timed from connect to the end of the reply.
std::chrono::steady_clock::duration timed_describe(std::uint16_t port, int cseq) {
  const auto started = std::chrono::steady_clock::now();
  const auto reply = exchange(port, {request("DESCRIBE", "rtsp://127.0.0.1", cseq, {"Accept: application/sdp"})});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // prefix without comparing the offer that follows.
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n", 0), 0u) << reply;
  return elapsed;
}

std::chrono::steady_clock::duration median(std::vector<std::chrono::steady_clock::duration> times) {
  std::sort(times.begin(), times.end());
  // Five rounds give index 2, the middle one, so a single slow round does not decide. The list
  // must not be empty.
  return times[times.size() / 2];
}

TEST_F(rtsp_server_test, idle_strangers_do_not_delay_the_launching_clients_describe) {
  launch(false);
  std::vector<std::chrono::steady_clock::duration> alone, beside;
  std::vector<fd_t> idle;
  // Interleaved, so that a slow moment of this machine weighs on both.
  for (int round = 0; round < 5; ++round) {
    alone.push_back(timed_describe(port(), 10 + round));
    for (int i = 0; i < 64; ++i) {
      idle.push_back(connect_from(port(), ("127.0.0." + std::to_string(2 + i % 8)).c_str()));
    }
    beside.push_back(timed_describe(port(), 20 + round));
    idle.clear();
  }
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("DESCRIBE of the launching client: median %.2f ms alone, %.2f ms beside 64 idle connections of 8 "
              "other addresses (5 rounds)\n",
              ms(median(alone)), ms(median(beside)));
  // The difference is bounded and not the time itself, so a slow machine does not fail the test; a
  // negative difference passes as well.
  EXPECT_LT(median(beside) - median(alone), 100ms);
}

TEST_F(rtsp_server_test, a_launch_gives_one_stream) {
  const auto first = launch(false);
  EXPECT_EQ(send(announce(1, announce_payload())), ok(1));
  for (int i = 2; i < 12; ++i) {
    // The launch still answers after its stream has started, but with 455. The counts below
    // confirm that the ten further attempts started nothing.
    EXPECT_EQ(send(announce(i, announce_payload())), status(455, "Method Not Valid in This State", i));
  }
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(rtsp_stream::session_count(), 1);
  // The next launch gives the next stream.
  rtsp_stream::cancel_launch_session();
  launch(false);
  EXPECT_EQ(send(announce(12, announce_payload())), ok(12));
  EXPECT_EQ(started().size(), 2u);
  rtsp_stream::stop_all_sessions();
}

// ---- the pending launch session ------------------------------------------------------------------

TEST_F(rtsp_server_test, the_pending_launch_session_stays_until_taken_cleared_or_expired) {
  const auto first = launch(false);
  // A second launch while one is pending is dropped.
  EXPECT_FALSE(rtsp_stream::raise_launch_session(std::make_shared<rtsp_stream::launch_session_t>()));
  EXPECT_EQ(rtsp_stream::pending_launch_session_for_test(), first);

  vt::test::log_capture_t log;
  // An id that does not match leaves the slot as it is, so a late clear for an old launch cannot
  // remove a newer one.
  rtsp_stream::clear_launch_session(first->id + 5);
  EXPECT_TRUE(logged(log, "Attempted to clear unexpected session: " + std::to_string(first->id + 5) + " vs " +
                            std::to_string(first->id)));
  EXPECT_TRUE(rtsp_stream::launch_session_pending());
  rtsp_stream::clear_launch_session(first->id);
  EXPECT_FALSE(rtsp_stream::launch_session_pending());
  // With no launch pending the connection is closed without a reply, not even a 404. start_server
  // relies on the same behaviour.
  EXPECT_EQ(send(request("OPTIONS", "/", 1)), "");
  EXPECT_TRUE(logged(log, "No pending session for incoming RTSP connection"));

  // Unclaimed, it expires after ping_timeout; then the next launch is taken.
  config::stream.ping_timeout = 200ms;
  const auto expiring = launch(false);
  EXPECT_TRUE(eventually([] { return !rtsp_stream::launch_session_pending(); }));
  EXPECT_TRUE(logged(log, "Event timeout: " + expiring->unique_id));
  // Put back before the next launch, which could otherwise expire before its request is answered.
  config::stream.ping_timeout = 10s;
  launch(false);
  EXPECT_EQ(send(request("OPTIONS", "/", 2)), ok(2));
}

// A launch raised while the one before is being cleared or cancelled keeps
// its own expiry: the cancel of the one before cannot take it.
TEST_F(rtsp_server_test, a_launch_raised_during_a_clear_still_expires) {
  config::stream.ping_timeout = 200ms;
  struct case_t {
    const char *what;
    std::function<void(std::uint32_t id)> empty_slot;
  } cases[] = {
    {"clear", [](std::uint32_t id) { rtsp_stream::clear_launch_session(id); }},
    {"cancel", [](std::uint32_t) { rtsp_stream::cancel_launch_session(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto first = launch(false);
    std::shared_ptr<rtsp_stream::launch_session_t> second;
    rtsp_stream::set_after_slot_emptied_for_test([&] {
      // The hook may run again when the slot is emptied later, for instance by the cancel that
      // ends the pass. Without this check it would raise yet another launch then.
      if (!second) {
        second = launch(false);
      }
    });
    vt::test::log_capture_t log;
    // The second launch is raised from inside this call, between the emptying of the slot and the
    // return. launch() expects the raise to succeed, so it also checks that the slot really is
    // free by then.
    c.empty_slot(first->id);
    ASSERT_TRUE(second);
    EXPECT_TRUE(eventually([] { return !rtsp_stream::launch_session_pending(); })) << "the second launch never expired";
    EXPECT_TRUE(logged(log, "Event timeout: " + second->unique_id));
    rtsp_stream::cancel_launch_session();
  }
  // The hook refers to locals of the loop, so it must be gone before TearDown cancels the launch
  // session and could run it.
  rtsp_stream::set_after_slot_emptied_for_test({});
  config::stream.ping_timeout = 10s;
}

TEST(rtsp_server_start, a_port_in_use_fails_the_listener_and_shuts_the_host_down) {
  const auto shutdown = vt::test::fresh_mail_hub();
  config::core.address_family = "ipv4";
  config::core.port = vt::test::free_base_port();
  const auto port = static_cast<std::uint16_t>(config::core.port + 21);
  fd_t blocker(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in any{};
  // The address stays zero, meaning all interfaces, so the port is taken whichever address the
  // server binds.
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
  // Listening matters on Linux: a socket that is merely bound can share its port with another when
  // both set SO_REUSEADDR, one that listens cannot.
  ASSERT_EQ(::listen(blocker.get(), 1), 0);
  vt::test::log_capture_t log;
  // Called on the test's own thread: the failed bind makes it return, where a working server would
  // stay in it until shutdown. The raised shutdown event tells the rest of the host.
  rtsp_stream::start();  // returns at once
  EXPECT_TRUE(shutdown->peek());
  EXPECT_TRUE(logged(log, "Couldn't bind RTSP server to port [" + std::to_string(port) + "], "));
}

TEST_F(rtsp_server_test, ending_sessions_are_reaped_before_counting) {
  // A table of its own, apart from the server's, so the sessions are made and started by hand
  // without any RTSP exchange.
  rtsp_stream::session_table_t table;
  rtsp_stream::launch_session_t launch;
  launch.aes_key = stream_key;
  launch.iv.assign(16, 0);
  auto running = stream::session::alloc({}, launch, false);
  auto ending = stream::session::alloc({}, launch, false);
  ASSERT_EQ(stream::session::start(*running, "127.0.0.1"), 0);
  ASSERT_EQ(stream::session::start(*ending, "127.0.0.1"), 0);
  EXPECT_EQ(table.insert(running), 1u);
  EXPECT_EQ(table.insert(ending), 2u);
  stream::session::stop(*ending);
  table.reap_stopping();
  EXPECT_EQ(table.size(), 1u);
  // Reaping must pass over sessions that are not ending; joining a running one would hold the
  // table's lock until that stream ended.
  EXPECT_EQ(stream::session::state(*running), stream::session::state_e::RUNNING);
  table.stop_all();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(stream::session::state(*running), stream::session::state_e::STOPPING);
  // The table has dropped its references, but the two local pointers keep the sessions alive.
  // Their hold on the broadcast context ends with the objects, not with the stop, so the count
  // falls to 0 after the resets.
  EXPECT_EQ(stream::broadcast().count_for_test(), 2) << "the two sessions still hold theirs";
  running.reset();
  ending.reset();
  EXPECT_EQ(stream::broadcast().count_for_test(), 0);
}

} // namespace
