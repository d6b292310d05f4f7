// The video and audio broadcast threads sending real UDP datagrams on
// loopback; the reference receiver (tests/refclient, its own code) checks
// every header, drops packets up to each block's parity count, rebuilds them
// and decrypts, and the recovered frames and Opus packets are compared with
// what was posted.
#include "src/core/mail.h"
#include "src/crypto/crypto.h"
#include "src/streaming/audio_sender.h"
#include "src/streaming/fec.h"
#include "src/streaming/session_media.h"
#include "src/streaming/testing/loopback_io.h"
#include "src/streaming/video_sender.h"
#include "src/testing/log_capture.h"
#include "src/video/packet.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;
using json = nlohmann::json;

// The single key of these tests: run() gives it to the session and, in hex, to the checker for
// each stream whose encryption flag is set.
constexpr std::uint8_t aes_key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                      0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Two lowercase digits per byte, high half first, so 0xA9 becomes "a9". Digests and audio payloads
// are compared with the checker's report in this form.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A fixed seed gives the same bytes in each run, since the sequence of std::mt19937 is set by the
// standard; a failing size or loss pattern can thus be repeated.
bytes_t random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  bytes_t out(n);
  for (auto &b : out) {
    b = static_cast<std::uint8_t>(random());
  }
  return out;
}

bytes_t cat(std::initializer_list<bytes_t> parts) {
  bytes_t out;
  for (const auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Port and address go in as network byte order. Port 0 asks the kernel for a free port at bind,
// which udp_socket_t::port() then reads back.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Owns one IPv4 datagram socket bound to a free loopback port. It can't be copied, because two
// owners would close the same descriptor twice.
class udp_socket_t {
public:
  udp_socket_t() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("loopback UDP socket");
    }
    // A whole large frame may queue up before the reader runs (the forced form
    // needs root; without it the system's limit applies).
    int size = 32 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
  }
  ~udp_socket_t() { ::close(fd_); }
  udp_socket_t(const udp_socket_t &) = delete;
  udp_socket_t &operator=(const udp_socket_t &) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
  }

private:
  int fd_;
};

using vt::test::loopback_io_t;

// Counts frames the sender has finished with (it deletes each after sending).
struct frames_done_t {
  // Guards count: frames are destroyed on the sender's thread while the test waits on its own.
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;

  // Waits for a running total since construction, not for n further frames. The predicate is
  // checked under the lock, so a frame finished before the call still counts; false means the time
  // ran out first.
  bool wait_for(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return count >= n; });
  }
};

struct replacement_store_t {
  std::vector<bytes_t> bytes;
  video::packet_raw_t::replacements_t list;
};

// Builds a list together with the byte strings it was made from, as one shared object. Pairs keep
// their order, which matters where one replacement works on the result of another.
std::shared_ptr<const video::packet_raw_t::replacements_t>
replacements(std::initializer_list<std::pair<bytes_t, bytes_t>> pairs) {
  auto store = std::make_shared<replacement_store_t>();
  // Room for both halves of each pair is needed up front: `o` refers to an element of this vector,
  // and a reallocation in the second push_back would leave it dangling.
  store->bytes.reserve(pairs.size() * 2);
  for (const auto &[old_bytes, new_bytes] : pairs) {
    store->bytes.push_back(old_bytes);
    const auto &o = store->bytes.back();
    store->bytes.push_back(new_bytes);
    const auto &n = store->bytes.back();
    store->list.push_back({{reinterpret_cast<const char *>(o.data()), o.size()},
                           {reinterpret_cast<const char *>(n.data()), n.size()}});
  }
  // The aliasing constructor: the pointer leads to the list but owns the whole store, so the bytes
  // live as long as anyone holds the list.
  return {store, &store->list};
}

// A frame that reports its own destruction, which is how run() learns that the sender is finished
// with it. It keeps a reference to the counter, so the counter must outlive each frame.
class test_frame_t : public video::packet_raw_t {
public:
  test_frame_t(bytes_t bytes, std::int64_t index, bool idr, frames_done_t &done)
      : bytes_(std::move(bytes)), index_(index), idr_(idr), done_(done) {}
  // Runs for a frame of an expired session too, so the count follows frames handled, not frames
  // transmitted. Notifying under the lock keeps the waiter from moving on before this block is
  // done with the counter.
  ~test_frame_t() override {
    std::lock_guard lock(done_.mutex);
    ++done_.count;
    done_.cv.notify_all();
  }
  bool is_idr() override { return idr_; }
  std::int64_t frame_index() override { return index_; }
  std::uint8_t *data() override { return bytes_.data(); }
  std::int64_t data_size() override { return static_cast<std::int64_t>(bytes_.size()); }

private:
  bytes_t bytes_;
  std::int64_t index_;
  bool idr_;
  frames_done_t &done_;
};

struct frame_spec_t {
  bytes_t bytes;
  bool idr = false;
  bool rfi = false;
  // False leaves frame_timestamp unset; the client must then see a latency of 0, and the sender
  // logs the frame as "Dupe".
  bool timestamped = true;
  std::shared_ptr<const video::packet_raw_t::replacements_t> replacements;
  bytes_t expected;  // what the client must get; empty: the bytes themselves
  bool expired_session = false;  // posted for a session that is gone: never sent
};

struct audio_spec_t {
  bytes_t bytes;
  bool expired_session = false;
};

struct scenario_t {
  stream::session_config_t config;
  // The video sequence number the session starts from; a value near 65535 makes the stream cross
  // the wrap.
  std::uint32_t first_sequence = 0;
  bytes_t launch_iv = bytes_t(16, 0);
  std::vector<frame_spec_t> frames;
  std::vector<audio_spec_t> audio;
  // Data and parity datagrams together. The capture waits for this number, so a figure set too
  // high keeps run() going until its 60-second deadline and then fails the count.
  int audio_datagrams = 0;  // what the audio packets must come to
  int failing_batches = 0;
};

// The report is a discarded JSON value when the checker's output could not be parsed, so each test
// asserts on that before it reads a field.
struct result_t {
  json report;
  std::vector<vt::test::log_entry_t> log;
};

class BroadcastLoopback : public testing::Test {
protected:
  // FAIL() and GTEST_SKIP() both return from here, and the test body does not run after either.
  // REQUIRE_SERVICES turns a missing Python package from a skip into a failure, for machines where
  // the test has to run.
  void SetUp() override {
    if (::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
      if (std::getenv("REQUIRE_SERVICES")) {
        FAIL() << "python3 with the cryptography package is required";
      }
      GTEST_SKIP() << "no python3 with the cryptography package";
    }
    fec_init();
  }

  // Runs both broadcast threads over one session until everything posted has
  // been sent, then the reference receiver over the capture.
  result_t run(const scenario_t &s, const std::vector<std::string> &checker_args) {
    // Capturing starts before the broadcast threads do, and the entries are read after both are
    // joined, so the result holds their messages up to the last.
    vt::test::log_capture_t log;
    auto hub = mail::make_hub();
    auto shutdown = hub->event(mail::broadcast_shutdown);  // held: the hub keeps no post alive
    udp_socket_t video_tx, audio_tx, video_rx, audio_rx;
    loopback_io_t io;
    io.failing_batches = s.failing_batches;

    auto media = std::make_shared<stream::session_media_t>(s.config, aes_key, s.launch_iv);
    media->video.sequence = s.first_sequence;
    // The peers are stored directly, in place of the ping exchange that tells a live session where
    // its client is.
    media->video.peer.store(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), video_rx.port()));
    media->audio.peer.store(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), audio_rx.port()));
    media->host_address.store(boost::asio::ip::address_v4::loopback());
    // The only shared_ptr is a temporary that dies at the end of this statement, so locking the
    // weak pointer fails from here on, as for a session that has ended.
    std::weak_ptr<void> expired = std::make_shared<int>(0);

    // The capture: everything both receiving sockets get, in order, until
    // the video sentinel and the expected count of audio datagrams.
    std::vector<std::pair<int, bytes_t>> datagrams;
    std::atomic<bool> video_ended{false};
    // A plain int, like the datagrams vector: the reader alone touches them while it runs, and
    // this thread reads them after reader.join().
    int audio_count = 0;
    std::thread reader([&] {
      pollfd fds[2] = {{video_rx.fd(), POLLIN, 0}, {audio_rx.fd(), POLLIN, 0}};
      // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so recv can't cut a datagram
      // short.
      bytes_t buffer(70000);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      // Both conditions are needed, since the two sockets are independent and audio may still be
      // under way when the video marker arrives. The 100 ms poll below lets the deadline be
      // checked even when nothing comes in.
      while (!(video_ended && audio_count >= s.audio_datagrams) && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) {
          continue;
        }
        for (int kind = 0; kind < 2; ++kind) {
          if (!(fds[kind].revents & POLLIN)) {
            continue;
          }
          // Takes one datagram per ready socket and round; poll reports the socket again while
          // more are queued. MSG_DONTWAIT keeps a false readiness report from blocking the loop.
          const auto n = ::recv(fds[kind].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n < 0) {
            continue;
          }
          if (kind == 0 && n == 3 && std::equal(buffer.begin(), buffer.begin() + 3, "END")) {
            video_ended = true;
            continue;
          }
          // Adds 1 for audio and 0 for video.
          audio_count += kind;
          datagrams.emplace_back(kind, bytes_t(buffer.begin(), buffer.begin() + n));
        }
      }
    });

    std::thread video_thread(stream::videoBroadcastThread, std::ref(io), video_tx.fd(), hub);
    std::thread audio_thread(stream::audioBroadcastThread, std::ref(io), audio_tx.fd(), hub);

    frames_done_t done;
    // Holding both queues here keeps their posts alive: a thread that asks the hub later still
    // gets the same queue, and the stop() calls below reach it.
    auto frames = hub->queue(mail::video_packets);
    auto audio = hub->queue(mail::audio_packets);
    // Counts each posted frame, expired sessions included; expect_frames numbers its expectations
    // the same way. In the first test the third frame is never sent, so the client sees 1, 2, 4, 5
    // and 6.
    std::int64_t index = 1;
    for (const auto &spec : s.frames) {
      // After the increment, index - 1 is the number of frames posted so far, which is the total
      // that done must reach below.
      auto frame = std::make_unique<test_frame_t>(spec.bytes, index++, spec.idr, done);
      frame->channel_data = spec.expired_session ? expired : std::weak_ptr<void>(media);
      frame->after_ref_frame_invalidation = spec.rfi;
      frame->replacements = spec.replacements;
      if (spec.timestamped) {
        frame->frame_timestamp = std::chrono::steady_clock::now();
      }
      frames->raise(std::move(frame));
      // One at a time: the queue drops what it holds when it overflows.
      EXPECT_TRUE(done.wait_for(static_cast<int>(index - 1), 30s)) << "frame " << index - 1 << " was not sent";
    }
    // Audio packets give no sign when they are finished with, so they are posted without waiting;
    // the reader's datagram count shows when they are through.
    for (const auto &spec : s.audio) {
      util::buffer_t<std::uint8_t> payload(spec.bytes.size());
      std::copy(spec.bytes.begin(), spec.bytes.end(), payload.begin());
      audio->raise(spec.expired_session ? expired : std::weak_ptr<void>(media), std::move(payload));
    }
    // Sent from the video socket after each frame has been waited for, so it queues behind their
    // datagrams. The length of 3 leaves out the terminating zero, as the reader compares exactly
    // three bytes.
    const char end_marker[] = "END";
    auto target = loopback(video_rx.port());
    ::sendto(video_tx.fd(), end_marker, 3, 0, reinterpret_cast<sockaddr *>(&target), sizeof(target));
    // Joined before the queues are stopped: the reader returns once the expected audio has
    // arrived, so stopping can't cut off packets still waiting to be sent.
    reader.join();

    frames->stop();
    audio->stop();
    video_thread.join();
    audio_thread.join();
    EXPECT_TRUE(shutdown->peek()) << "the threads raise broadcast_shutdown as they end";
    EXPECT_EQ(audio_count, s.audio_datagrams);

    vt::test::temp_dir_t dir;
    const auto capture = dir / "capture.bin";
    {
      std::ofstream out(capture, std::ios::binary);
      for (const auto &[kind, bytes] : datagrams) {
        // Each capture record is the stream (0 video, 1 audio), the length as four big-endian
        // bytes, then the datagram. An audio datagram of 1000 bytes starts 01 00 00 03 E8.
        const std::uint8_t header[5] = {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(bytes.size() >> 24),
                                        static_cast<std::uint8_t>(bytes.size() >> 16),
                                        static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
        out.write(reinterpret_cast<const char *>(header), 5);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
    }
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VT_TEST_SOURCE_DIR) + "/tests/refclient/media_check.py",
                                     capture.string(), "--packet-size", std::to_string(s.config.packet_size),
                                     "--packet-duration", std::to_string(s.config.audio.packet_duration)};
    // The checker gets a key just for the streams the session encrypts; the audio one also needs
    // the key id the session holds.
    if (s.config.encryption_flags & stream::ENCRYPTION_VIDEO) {
      argv.insert(argv.end(), {"--video-key", hex(aes_key)});
    }
    if (s.config.encryption_flags & stream::ENCRYPTION_AUDIO) {
      argv.insert(argv.end(), {"--audio-key", hex(aes_key), "--audio-key-id", std::to_string(media->audio.key_id)});
    }
    argv.insert(argv.end(), checker_args.begin(), checker_args.end());
    vt::test::child_process_t checker(argv);
    const auto exit = checker.wait(120s);
    EXPECT_TRUE(exit && exit->code == 0) << checker.err();
    // With exceptions turned off, output that is not JSON gives a discarded value instead of
    // throwing, so the failure below can print what the checker wrote.
    result_t result{json::parse(checker.out(), nullptr, false), log.entries()};
    EXPECT_FALSE(result.report.is_discarded()) << checker.out() << checker.err();
    if (!result.report.is_discarded()) {
      EXPECT_EQ(result.report["errors"], json::array()) << result.report["errors"].dump(1);
    }
    return result;
  }

  // Every frame that was sent, byte for byte.
  static void expect_frames(const scenario_t &s, const json &frames) {
    std::vector<const frame_spec_t *> sent;
    std::vector<std::uint32_t> indices;
    std::uint32_t index = 1;
    for (const auto &f : s.frames) {
      if (!f.expired_session) {
        sent.push_back(&f);
        indices.push_back(index);
      }
      ++index;
    }
    ASSERT_EQ(frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto &expected = sent[i]->expected.empty() ? sent[i]->bytes : sent[i]->expected;
      const auto digest = crypto::sha256(expected);
      EXPECT_EQ(frames[i]["index"], indices[i]);
      EXPECT_EQ(frames[i]["size"], expected.size()) << "frame " << indices[i];
      EXPECT_EQ(frames[i]["sha256"], hex(digest)) << "frame " << indices[i];
      // The expected frame type: 2 for a key frame, 5 for the first frame after a reference
      // invalidation, 1 for the rest. A key frame takes precedence if both are set.
      EXPECT_EQ(frames[i]["type"], sent[i]->idr ? 2 : sent[i]->rfi ? 5 : 1);
      if (!sent[i]->timestamped) {
        EXPECT_EQ(frames[i]["latency"], 0);
      }
    }
  }

  // The number of packets the checker dropped and rebuilt. Tests require it to be above 0, as
  // otherwise they would pass without parity having been used at all.
  static int lost_and_rebuilt(const json &frames) {
    int rebuilt = 0;
    for (const auto &f : frames) {
      for (const auto &b : f["blocks"]) {
        rebuilt += b["recovered"].get<int>();
      }
    }
    return rebuilt;
  }

  static bool logged(const result_t &r, const std::string &text) {
    return std::any_of(r.log.begin(), r.log.end(), [&](const auto &e) { return e.message == text; });
  }
  static bool logged(const result_t &r, const std::string &head, const std::string &tail) {
    return std::any_of(r.log.begin(), r.log.end(), [&](const auto &e) {
      // For messages with a changing middle, such as a timestamp. The length check stops head and
      // tail from sharing characters: "ab" and "bc" must not match "abc".
      return e.message.size() >= head.size() + tail.size() && e.message.starts_with(head) && e.message.ends_with(tail);
    });
  }
};

stream::session_config_t config_of(int packet_size, int min_parity, int encryption) {
  stream::session_config_t c;
  c.packet_size = packet_size;
  c.min_required_fec_packets = min_parity;
  c.encryption_flags = encryption;
  c.audio.packet_duration = 5;
  return c;
}

TEST_F(BroadcastLoopback, PlainVideoAndAudioRecoverFromLosses) {
  scenario_t s;
  s.config = config_of(1024, 0, 0);
  s.frames = {
    {.bytes = random_bytes(2000, 1), .idr = true},
    {.bytes = random_bytes(1000, 2), .rfi = true},  // exactly one packet
    {.bytes = random_bytes(500, 3), .expired_session = true},
    {.bytes = random_bytes(430000, 4)},
    {.bytes = random_bytes(3000, 5), .timestamped = false},
    {.bytes = random_bytes(3000, 6), .timestamped = false},
  };
  for (int i = 0; i < 12; ++i) {
    s.audio.push_back({random_bytes(100, 100 + i)});
  }
  s.audio.push_back({random_bytes(100, 200), true});  // its session is gone
  s.audio.push_back({random_bytes(2049, 201)});       // does not fit its shard
  // The 90-byte packet makes the sizes within this block of four unequal, which is what rules out
  // parity for it.
  for (int size : {100, 90, 100, 100}) {              // no parity for this block
    s.audio.push_back({random_bytes(size, 300 + size)});
  }
  // 16 packets are sent, in four blocks of four; the first three blocks add 2 parity datagrams
  // each, which makes 22.
  s.audio_datagrams = 16 + 3 * 2;

  const auto r = run(s, {"--seed", "7"});
  ASSERT_FALSE(r.report.is_discarded());
  const auto &frames = r.report["video"]["frames"];
  expect_frames(s, frames);
  // The ASSERT inside expect_frames leaves only that function, so the count is checked again
  // before frames are indexed here.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(r.report["video"]["first_sequence"], 0);

  // 2000 bytes: 1008 + 1000 payload bytes, one block of 2 data and 1 parity packet.
  const auto &first = frames[0]["blocks"];
  ASSERT_EQ(first.size(), 1u);
  // An 8-byte frame header goes before the data, and each 1024-byte packet carries 1008 bytes of
  // payload: 2000 + 8 = 1008 + 1000. The next frame, 1000 + 8, fills one packet exactly.
  EXPECT_EQ(frames[0]["last_payload_length"], 1000);
  EXPECT_EQ(first[0]["data"], 2);
  EXPECT_EQ(first[0]["parity"], 1);
  // The third packet of the block, its parity packet: 2 data packets from bit 22, packet index 2
  // from bit 12, and 20 percent from bit 4.
  EXPECT_EQ(first[0]["info"][2], 2 << 22 | 2 << 12 | 20 << 4);
  EXPECT_EQ(frames[1]["last_payload_length"], 1008);
  EXPECT_EQ(frames[1]["blocks"][0]["base"], 3);  // sequence numbers go on across frames, parity included
  // 430,000 bytes: 427 packets in three blocks with 20 % parity each.
  std::vector<std::pair<int, int>> shape;
  for (const auto &b : frames[2]["blocks"]) {
    shape.emplace_back(b["data"].get<int>(), b["parity"].get<int>());
  }
  // 427 packets over three blocks round up to 143 each, leaving 141 for the last. 20 % of 143 is
  // 28.6 and of 141 is 28.2, both rounded up to 29.
  EXPECT_EQ(shape, (std::vector<std::pair<int, int>>{{143, 29}, {143, 29}, {141, 29}}));
  // Repeated frames are stamped with the pacing end: later and later.
  EXPECT_GT(frames[3]["timestamp"].get<std::uint32_t>(), frames[2]["timestamp"].get<std::uint32_t>());
  EXPECT_GT(frames[4]["timestamp"].get<std::uint32_t>(), frames[3]["timestamp"].get<std::uint32_t>());
  EXPECT_GT(lost_and_rebuilt(frames), 0);

  const auto &packets = r.report["audio"]["packets"];
  ASSERT_EQ(packets.size(), 16u);
  std::vector<audio_spec_t> sent;
  // Leaves out what the sender drops, so that sent[i] lines up with the i-th packet received.
  for (const auto &a : s.audio) {
    if (!a.expired_session && a.bytes.size() <= 2048) {
      sent.push_back(a);
    }
  }
  int rebuilt = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Sequence numbers and timestamps run on without a gap, so the two dropped packets must not
    // have used up any.
    EXPECT_EQ(packets[i]["sequence"], i);
    EXPECT_EQ(packets[i]["timestamp"], 5 * i);
    EXPECT_EQ(packets[i]["data"], hex(sent[i].bytes)) << "audio packet " << i;
    rebuilt += packets[i]["recovered"].get<bool>();
  }
  EXPECT_GT(rebuilt, 0);
  const auto &blocks = r.report["audio"]["blocks"];
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_TRUE(blocks[0]["parity"]);
  EXPECT_TRUE(blocks[2]["parity"]);
  EXPECT_FALSE(blocks[3]["parity"]);
  EXPECT_TRUE(logged(r, "Dropping audio packet of 2049 bytes: larger than its 2048-byte FEC shard"));
  // The shard total counts parity: 2 data packets and 1 parity packet give 3.
  EXPECT_TRUE(logged(r, "Sent Frame seq [1] pts [", "] shards [3/20%] Key"));
  EXPECT_TRUE(logged(r, "Sent Frame seq [2] pts [", "] shards [2/20%] RFI"));
  EXPECT_TRUE(logged(r, "Sent Frame seq [5] pts [", "%] Dupe"));
  EXPECT_TRUE(logged(r, "Audio [seq 1, pts 5] ::  send..."));
  EXPECT_TRUE(logged(r, "Audio FEC [0 1] ::  send..."));
}

TEST_F(BroadcastLoopback, EncryptedStreamsAcrossTheSequenceWrapWithMostLoss) {
  const bytes_t sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
  const bytes_t sps = {0x67, 0x42, 0xC0, 0x1F, 0xAA}, pps = {0x68, 0xCE, 0x38, 0x80};
  const bytes_t sps2 = {0x67, 0x42, 0xC0, 0x1F, 0xBB, 0xCC}, sps3 = {0x67, 0x64, 0x00, 0x28, 0xDD};
  const bytes_t slice = cat({{0x65}, random_bytes(2400, 11)});
  const bytes_t key_frame = cat({sc4, sps, sc4, pps, sc3, slice});

  scenario_t s;
  s.config = config_of(1024, 2, stream::ENCRYPTION_VIDEO | stream::ENCRYPTION_AUDIO);
  s.config.audio.packet_duration = 10;
  // The first frame's 3 data and 2 parity packets take 65530 to 65534. The second starts at 65535,
  // so the 16-bit sequence number wraps inside it.
  s.first_sequence = 65530;
  s.launch_iv = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // In the first frame sps becomes sps2 and then sps3. Were both pairs matched against the
  // original bytes, sps2 would not be found and the client would get the wrong one.
  s.frames = {
    // The second replacement applies to the result of the first.
    {.bytes = key_frame, .idr = true,
     .replacements = replacements({{cat({sc4, sps}), cat({sc4, sps2})}, {sps2, sps3}}),
     .expected = cat({sc4, sps3, sc4, pps, sc3, slice})},
    // Not a key frame: its list is not applied.
    {.bytes = key_frame, .replacements = replacements({{cat({sc4, sps}), cat({sc4, sps2})}})},
    // A replacement that does not apply leaves the frame unchanged.
    {.bytes = key_frame, .idr = true,
     .replacements = replacements({{{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02}, cat({sc4, slice})}})},
    {.bytes = random_bytes(2500, 12)},  // 3 packets: the minimum of 2 raises 20 % to 66 %
    {.bytes = random_bytes(300000, 13)},
  };
  for (int i = 0; i < 8; ++i) {
    s.audio.push_back({random_bytes(1400, 400 + i)});
  }
  s.audio.push_back({random_bytes(2048, 600)});  // 2064 once padded: dropped
  for (int i = 0; i < 4; ++i) {
    s.audio.push_back({random_bytes(2047, 500 + i)});  // 2048 bytes once padded: the largest that fits
  }
  // 12 packets go out, as the padded 2048-byte one is dropped: three blocks of four, each with 2
  // parity datagrams, 18 in all.
  s.audio_datagrams = 12 + 3 * 2;

  const auto r = run(s, {"--seed", "3", "--max-loss"});
  ASSERT_FALSE(r.report.is_discarded());
  const auto &frames = r.report["video"]["frames"];
  expect_frames(s, frames);
  EXPECT_EQ(r.report["video"]["first_sequence"], 65530);
  // The counter in the video IVs starts at 0 whatever the first sequence number is.
  EXPECT_EQ(r.report["video"]["first_iv_counter"], 0);
  const auto &raised = frames[3]["blocks"][0];
  EXPECT_EQ(raised["data"], 3);
  EXPECT_EQ(raised["parity"], 2);
  // 2 of 3 packets is 66.7 %, cut to 66; applied to 3 packets that gives 1.98, rounded up to the 2
  // the client asked for.
  EXPECT_EQ(raised["percentage"], 66);
  // The line break is part of the logged message, and this form of logged() compares the whole
  // text.
  EXPECT_TRUE(logged(r, "Increasing FEC percentage to 66 to meet parity shard minimum\n"));
  EXPECT_GT(lost_and_rebuilt(frames), 0);

  const auto &packets = r.report["audio"]["packets"];
  ASSERT_EQ(packets.size(), 12u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Steps over the dropped packet at position 8, so that received packet 8 is compared with
    // posted packet 9.
    const auto &sent = s.audio[i < 8 ? i : i + 1].bytes;
    EXPECT_EQ(packets[i]["timestamp"], 10 * i);
    EXPECT_EQ(packets[i]["data"], hex(sent)) << "audio packet " << i;
    // Padding fills up to a multiple of 16 bytes: 1400 becomes 1408 and 2047 becomes 2048.
    EXPECT_EQ(packets[i]["size"], crypto::padded_size(sent.size()));
  }
  EXPECT_TRUE(logged(r, "Dropping audio packet of 2048 bytes: larger than its 2048-byte FEC shard"));
}

TEST_F(BroadcastLoopback, LimitsOfBlocksParityAndPacketSize) {
  // Five blocks' worth is sent in four without parity; failing batches fall
  // back to single datagrams.
  scenario_t big;
  big.config = config_of(1024, 0, 0);
  // With the header this is 862,008 bytes, or 856 packets. At 20 % parity a block of 255 shards
  // holds 212 data packets (212 + 43), so four hold 848 and a fifth would be needed; without
  // parity 856 fit in four.
  big.frames = {{.bytes = random_bytes(862000, 21)}};
  big.failing_batches = 3;
  const auto r = run(big, {});
  ASSERT_FALSE(r.report.is_discarded());
  expect_frames(big, r.report["video"]["frames"]);
  const auto &blocks = r.report["video"]["frames"][0]["blocks"];
  ASSERT_EQ(blocks.size(), 4u);
  for (const auto &b : blocks) {
    EXPECT_EQ(b["parity"], 0);
    EXPECT_EQ(b["percentage"], 0);
  }
  EXPECT_TRUE(logged(r, "Skipping FEC for abnormally large encoded frame (needed 5 FEC blocks)"));
  EXPECT_TRUE(logged(r, "Generating 4 FEC blocks"));
  EXPECT_TRUE(logged(r, "Falling back to unbatched send"));

  // Packet size 20: the frame header spans packets; a client minimum of 250
  // parity packets is held to what 255 shards and an 8-bit percentage allow.
  scenario_t small;
  small.config = config_of(20, 250, 0);
  // Packets of 20 bytes carry 4 bytes of payload. With the 8-byte header the frames are 38 and 800
  // bytes long, which makes 10 and 200 packets.
  small.frames = {{.bytes = random_bytes(30, 22)}, {.bytes = random_bytes(792, 23)}};
  const auto r2 = run(small, {"--max-loss"});
  ASSERT_FALSE(r2.report.is_discarded());
  const auto &frames = r2.report["video"]["frames"];
  expect_frames(small, frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["blocks"][0]["data"], 10);
  // 250 parity packets for 10 data packets would be 2500 %. The percentage stops at 255, and 255 %
  // of 10 is 25.5, rounded up to 26.
  EXPECT_EQ(frames[0]["blocks"][0]["parity"], 26);
  EXPECT_EQ(frames[0]["blocks"][0]["percentage"], 255);
  EXPECT_EQ(frames[1]["blocks"][0]["data"], 200);
  EXPECT_EQ(frames[1]["blocks"][0]["parity"], 54);
  // 200 data packets leave room for 55 of 255 shards. That is 27.5 %, cut to 27, and 27 % of 200
  // gives 54 parity packets.
  EXPECT_EQ(frames[1]["blocks"][0]["percentage"], 27);
}

TEST_F(BroadcastLoopback, UnusablePacketSizeOrNoTimer) {
  scenario_t s;
  // The 16 bytes of headers would fill the packet and leave no room for payload. The dropped frame
  // is still destroyed, so run() does not wait for it in vain.
  s.config = config_of(16, 0, 0);
  s.frames = {{.bytes = random_bytes(100, 31)}};
  const auto r = run(s, {});
  ASSERT_FALSE(r.report.is_discarded());
  EXPECT_EQ(r.report["datagrams"]["video"], 0);
  EXPECT_TRUE(logged(r, "Dropping video frame: packet size 16 is outside 17..65536"));

  vt::test::log_capture_t log;
  loopback_io_t io;
  io.with_timer = false;
  auto hub = mail::make_hub();
  auto shutdown = hub->event(mail::broadcast_shutdown);
  // Called on the test's own thread, since without a timer it returns before its loop; the socket
  // of -1 is never used.
  stream::videoBroadcastThread(io, -1, hub);
  // On this early exit the event stays unraised, unlike the normal end that run() checks.
  EXPECT_FALSE(shutdown->peek());
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto &e) {
    return e.message == "Failed to create timer, aborting video broadcast thread";
  }));
}

} // namespace
