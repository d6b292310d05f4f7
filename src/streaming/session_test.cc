// The streaming session's life with the real broadcast context on loopback:
// a client that pings from the sockets it receives on and connects the ENet
// control stream, captures swapped for ones that post packets (or hang), and
// the first-session and last-session hooks recorded.
#include "src/streaming/session.h"

#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/core/task_pool.h"
#include "src/streaming/broadcast.h"
#include "src/streaming/fec.h"
#include "src/streaming/testing/control_envelope.h"
#include "src/streaming/testing/loopback_io.h"
#include "src/testing/host_config.h"
#include "src/testing/log_capture.h"
#include "src/transfer/clipboard.h"
#include "src/video/packet.h"
#include "tests/support/ports.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using stream::session::state_e;
namespace session = stream::session;

constexpr const char *ping_payload = "00112233AABBCCDD";
// The failure bound of every wait below, never a measure: a loaded machine is slow.
constexpr auto test_deadline = 60s;
constexpr std::uint32_t feature_connect_data = 0x2;

// ---- the client's side ---------------------------------------------------------------

// A UDP socket on loopback that pings one host port and receives what the
// host sends back to it.
class pinger_t {
public:
  explicit pinger_t(std::uint16_t host_port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(host_port) {
    auto local = vt::test::loopback_address(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  }
  ~pinger_t() { ::close(fd_); }
  pinger_t(const pinger_t &) = delete;
  pinger_t &operator=(const pinger_t &) = delete;

  // A version 2 ping: the 16-character payload and a 32-bit counter.
  void ping(const std::string &payload) {
    std::string bytes = payload;
    for (int i = 0; i < 4; ++i) {
      bytes += static_cast<char>(counter_ >> (8 * i));
    }
    ++counter_;
    auto target = vt::test::loopback_address(port_);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&target), sizeof(target));
  }

  // Pings until a datagram comes back; false when none has within the deadline.
  bool ping_until_answered(const std::string &payload) {
    const auto deadline = std::chrono::steady_clock::now() + test_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
      ping(payload);
      if (answered(50)) {
        return true;
      }
    }
    return false;
  }

  // Whether a datagram has come back, waiting up to `ms`.
  bool answered(int ms) const {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, ms) > 0;
  }

private:
  int fd_;
  std::uint16_t port_;
  std::uint32_t counter_ = 0;
};

// The ENet control connection of a client.
class control_client_t {
public:
  control_client_t() : host_(enet_host_create(nullptr, 1, 48, 0, 0)) {}
  ~control_client_t() {
    if (host_ != nullptr) {
      enet_host_destroy(host_);
    }
  }
  control_client_t(const control_client_t &) = delete;
  control_client_t &operator=(const control_client_t &) = delete;

  bool connect(std::uint16_t port, std::uint32_t connect_data) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    peer_ = enet_host_connect(host_, &address, 48, connect_data);
    return service_until([&] { return connected_ || disconnected_; }) && connected_;
  }

  void disconnect() {
    enet_peer_disconnect(peer_, 0);
    service_until([&] { return disconnected_; });
  }

  // Services the connection until `done` holds; false when it does not within the deadline.
  bool service_until(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + test_deadline;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ENetEvent event{};
      while (enet_host_service(host_, &event, 10) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
          connected_ = true;
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
          disconnected_ = true;
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          received_.emplace_back(reinterpret_cast<const char *>(event.packet->data), event.packet->dataLength);
          enet_packet_destroy(event.packet);
        }
      }
    }
    return done();
  }

  bool disconnected() const { return disconnected_; }
  const std::vector<std::string> &received() const { return received_; }

private:
  ENetHost *host_;
  ENetPeer *peer_ = nullptr;
  bool connected_ = false;
  bool disconnected_ = false;
  std::vector<std::string> received_;
};

// ---- captures that stand in for the encoder and the recorder ---------------------------------

class test_frame_t : public video::packet_raw_t {
public:
  explicit test_frame_t(std::int64_t index) : bytes_(3000, static_cast<std::uint8_t>(index)), index_(index) {}
  bool is_idr() override { return index_ == 1; }
  std::int64_t frame_index() override { return index_; }
  std::uint8_t *data() override { return bytes_.data(); }
  std::int64_t data_size() override { return static_cast<std::int64_t>(bytes_.size()); }

private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t index_;
};

void post_video(const std::weak_ptr<void> &channel_data, int frames) {
  auto queue = mail::hub->queue(mail::video_packets);
  for (int i = 1; i <= frames; ++i) {
    auto frame = std::make_unique<test_frame_t>(i);
    frame->channel_data = channel_data;
    queue->raise(std::move(frame));
  }
}

void post_audio(const std::weak_ptr<void> &channel_data, int packets) {
  auto queue = mail::hub->queue(mail::audio_packets);
  for (int i = 0; i < packets; ++i) {
    util::buffer_t<std::uint8_t> payload(200);
    std::fill(payload.begin(), payload.end(), static_cast<std::uint8_t>(i));
    queue->raise(channel_data, std::move(payload));
  }
}

// How a fake capture behaves once its client has pinged.
enum class capture_e {
  until_shutdown,  // posts a few packets, then waits for the session's shutdown
  flood,           // posts a queue's worth, then waits for the session's shutdown
  hang,            // ignores shutdown until the test lets it go
  throws,          // fails at once with an exception (a thread it could not start)
};

// Lets hanging captures go.
struct hang_release_t {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
  }
};

// Counts the captures that have done their part, for a test to wait on.
struct arrivals_t {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void arrive() {
    std::lock_guard lock(mutex);
    ++count;
    cv.notify_all();
  }
  int wait_for(int n, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, deadline, [&] { return count >= n; });
    return count;
  }
};

// What the hooks saw, in order.
struct hook_record_t {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// ---- the fixture ----------------------------------------------------------------------

class StreamSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!task_pool.running()) {
      task_pool.start(1);
    }
    if (!watchdog_pool.running()) {
      watchdog_pool.start(1, "vt-watchdog");
    }
  }
  static void TearDownTestSuite() {
    task_pool.stop();
    task_pool.join();
    watchdog_pool.stop();
    watchdog_pool.join();
  }

  void SetUp() override {
    shutdown_ = vt::test::fresh_mail_hub();
    config::core.address_family = "ipv4";
    config::core.port = vt::test::free_base_port();
    config::stream.ping_timeout = 10s;
    config::video.dd_config_revert_on_disconnect = false;
    fec_init();
    stream::set_broadcast_io_factory([] { return std::make_unique<vt::test::loopback_io_t>(); });
    stream::set_broadcast_bind_address_for_test("127.0.0.1");
    stream::set_app_running_probe([] { return 1; });
    set_hooks(1);
    stream::set_capture_calls_for_test({
      .video = [this](safe::mail_t mail, const stream::session_config_t &, std::weak_ptr<void> data) {
        run_capture(mail, [&] { post_video(data, 3); }, [&] { post_video(data, 32); });
      },
      .audio = [this](safe::mail_t mail, const stream::session_config_t &, std::weak_ptr<void> data) {
        run_capture(mail, [&] { post_audio(data, 4); }, [&] { post_audio(data, 32); });
      },
    });
  }

  void TearDown() override {
    release_.release();
    stream::set_capture_calls_for_test({});
    stream::set_session_hooks({});
    stream::set_join_watchdog_for_test(10s, {});
    stream::set_app_running_probe([] { return 0; });
    EXPECT_EQ(stream::broadcast().count_for_test(), 0) << "a session kept its broadcast reference";
  }

  void set_hooks(int app_running) {
    stream::set_session_hooks({
      .app_running = [app_running] { return app_running; },
      .app_name = [] { return std::string("Desktop"); },
      .revert_display = [this] { hooks_.add("revert display"); },
      .streaming_started = [this] { hooks_.add("streaming started"); },
      .streaming_stopped = [this] { hooks_.add("streaming stopped"); },
      .notify_stream_started = [this](const std::string &name) { hooks_.add("started notice for " + name); },
      .notify_stream_paused = [this](const std::string &name) { hooks_.add("paused notice for " + name); },
    });
  }

  void run_capture(const safe::mail_t &mail, const std::function<void()> &post,
                   const std::function<void()> &flood) {
    switch (capture_) {
      case capture_e::until_shutdown:
        post();
        mail->event(mail::shutdown)->view();
        return;
      case capture_e::flood:
        flood();
        floods_.arrive();
        mail->event(mail::shutdown)->view();
        return;
      case capture_e::hang:
        release_.wait();
        return;
      case capture_e::throws:
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    }
  }

  static std::uint16_t port(int offset) { return static_cast<std::uint16_t>(config::core.port + offset); }

  std::shared_ptr<stream::session_t> make_session(std::uint32_t connect_data, const std::string &clipboard_secret = {}) {
    rtsp_stream::launch_session_t launch;
    launch.id = ++last_id_;
    launch.unique_id = "client-" + std::to_string(launch.id);
    launch.aes_key.assign(16, static_cast<std::uint8_t>(0x40 + launch.id));
    last_key_ = launch.aes_key;
    launch.iv.assign(16, 0);
    launch.ping_payload = ping_payload;
    launch.ping_payload.back() = static_cast<char>('0' + launch.id % 10);
    launch.control_connect_data = connect_data;
    launch.clipboard_secret = clipboard_secret;
    stream::session_config_t config;
    config.ml_feature_flags = feature_connect_data;
    config.control_protocol_type = stream::control_protocol_encrypted;
    config.encryption_flags = stream::ENCRYPTION_CONTROL;
    config.packet_size = 1024;
    config.audio.packet_duration = 5;
    return session::alloc(config, launch, false);
  }

  static std::vector<std::string> session_stop_lines(const vt::test::log_capture_t &log) {
    std::vector<std::string> lines;
    for (const auto &entry : log.entries()) {
      if (entry.message.starts_with("Session stop:") || entry.message == "Session ended") {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  static bool logged(const vt::test::log_capture_t &log, const std::string &text) {
    const auto entries = log.entries();
    return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.message == text; });
  }

  safe::mail_raw_t::event_t<bool> shutdown_;
  capture_e capture_ = capture_e::until_shutdown;
  hang_release_t release_;
  arrivals_t floods_;
  hook_record_t hooks_;
  std::uint32_t last_id_ = 0;
  std::vector<std::uint8_t> last_key_;  // the stream key of the last session made
};

const std::vector<std::string> join_lines = {
  "Session stop: waiting for video thread to end...", "Session stop: video thread ended.",
  "Session stop: waiting for audio thread to end...", "Session stop: audio thread ended.",
  "Session stop: waiting for control to end...",      "Session stop: control ended.",
  "Session ended",
};

std::vector<std::string> last_join_lines() {
  auto lines = join_lines;
  lines.insert(lines.begin(), "Session stop: stopping Sonobus before join (last session).");
  return lines;
}

// ---- tests ----------------------------------------------------------------------------------

TEST_F(StreamSession, StopBeforeStartOrTwiceChangesNothingAfterTheFirst) {
  auto idle = make_session(1);
  session::stop(*idle);
  EXPECT_EQ(session::state(*idle), state_e::STOPPED);
  EXPECT_FALSE(idle->shutdown->peek());

  auto running = make_session(2);
  ASSERT_EQ(session::start(*running, "127.0.0.1"), 0);
  EXPECT_EQ(session::state(*running), state_e::RUNNING);
  std::thread([&] { session::stop(*running); }).join();  // from any thread
  EXPECT_EQ(session::state(*running), state_e::STOPPING);
  EXPECT_TRUE(running->shutdown->peek());
  running->shutdown->pop();
  session::stop(*running);
  EXPECT_FALSE(running->shutdown->peek()) << "a second stop raises nothing";
  session::join(*running);
}

TEST_F(StreamSession, TwoSessionsStartOnceAndTheLastJoinEndsStreaming) {
  struct case_t {
    const char *what;
    int app_running;
    bool revert_on_disconnect;
    bool reverted;
  } cases[] = {
    {"an application runs", 1, false, false},
    {"an application runs, revert on disconnect", 1, true, true},
    {"no application", 0, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_hooks(c.app_running);
    config::video.dd_config_revert_on_disconnect = c.revert_on_disconnect;
    auto first = make_session(10);
    auto second = make_session(20);
    ASSERT_EQ(session::start(*first, "127.0.0.1"), 0);
    ASSERT_EQ(session::start(*second, "127.0.0.1"), 0);
    EXPECT_EQ(stream::active_sessions.load(), 2);
    EXPECT_EQ(hooks_.take(), (std::vector<std::string>{"streaming started", "started notice for Desktop"}));

    {
      vt::test::log_capture_t log;
      session::stop(*first);
      session::join(*first);
      EXPECT_EQ(session_stop_lines(log), join_lines) << "the bridge stays for the other session";
      EXPECT_TRUE(hooks_.take().empty());
      first.reset();
      EXPECT_GE(stream::broadcast().count_for_test(), 1) << "the second session holds the context";
    }
    {
      vt::test::log_capture_t log;
      session::stop(*second);
      session::join(*second);
      EXPECT_EQ(session_stop_lines(log), last_join_lines());
      std::vector<std::string> expected;
      if (c.app_running != 0) {
        expected.push_back("paused notice for Desktop");  // the application still runs
      }
      if (c.reverted) {
        expected.push_back("revert display");
      }
      expected.push_back("streaming stopped");
      EXPECT_EQ(hooks_.take(), expected);
      EXPECT_EQ(stream::active_sessions.load(), 0);
      second.reset();
      EXPECT_EQ(stream::broadcast().count_for_test(), 0) << "the last session's release ended the context";
    }
  }
}

TEST_F(StreamSession, PingsStartTheCapturesAndTheControlStreamIsMatchedByItsConnectData) {
  // No application runs: the waiting session alone keeps the control stream up.
  stream::set_app_running_probe([] { return 0; });
  const auto service = clipboard::service::ensure_started();
  const std::string secret(16, 's');
  auto s = make_session(0xC0FFEE, secret);
  ASSERT_TRUE(s->clipboard);
  ASSERT_EQ(session::start(*s, "127.0.0.1"), 0);

  // The packets the captures post come back to the sockets that pinged.
  pinger_t video(port(9)), audio(port(11));
  EXPECT_TRUE(video.ping_until_answered(s->video_ping_payload));
  EXPECT_TRUE(audio.ping_until_answered(s->audio_ping_payload));
  EXPECT_NE(s->media->video.peer.load().port(), 0);
  EXPECT_NE(s->media->audio.peer.load().port(), 0);
  EXPECT_EQ(s->clipboard->state.load(), clipboard::state_opened) << "live only once the control stream connects";

  control_client_t stranger;
  stranger.connect(port(10), 0xBAD);
  EXPECT_TRUE(stranger.service_until([&] { return stranger.disconnected(); })) << "other connect data is refused";
  EXPECT_EQ(s->clipboard->state.load(), clipboard::state_opened);

  control_client_t client;
  ASSERT_TRUE(client.connect(port(10), 0xC0FFEE));
  ASSERT_TRUE(client.service_until([&] { return s->clipboard->state.load() == clipboard::state_active; }));
  EXPECT_EQ(s->media->host_address.load().to_string(), "127.0.0.1");

  // The client leaving ends the session; its join then completes.
  client.disconnect();
  ASSERT_TRUE(client.service_until([&] { return session::state(*s) == state_e::STOPPING; }));
  EXPECT_EQ(s->clipboard->state.load(), clipboard::state_closed);
  session::join(*s);
  EXPECT_TRUE(client.received().empty()) << "a client that left is not told the stream ended";
  s.reset();
  clipboard::service::shutdown();
}

TEST_F(StreamSession, AStreamTheHostEndsIsTerminatedOnceOnItsControlStream) {
  auto s = make_session(0xD00D);
  ASSERT_EQ(session::start(*s, "127.0.0.1"), 0);
  control_client_t client;
  ASSERT_TRUE(client.connect(port(10), 0xD00D));
  ASSERT_TRUE(client.service_until([&] { return s->control_peer != nullptr; }));
  std::thread([&] { session::stop(*s); }).join();
  ASSERT_TRUE(client.service_until([&] { return client.disconnected(); }));
  ASSERT_EQ(client.received().size(), 1u);
  EXPECT_EQ(vt::test::open_host_envelope(client.received()[0], true, last_key_),
            std::string("\x09\x01\x04\x00\x80\x03\x00\x23", 8));
  session::join(*s);
}

TEST_F(StreamSession, AClientThatNeverPingsStopsItsSessionAtThePingTimeout) {
  config::stream.ping_timeout = 300ms;
  vt::test::log_capture_t log;
  auto s = make_session(5);
  ASSERT_EQ(session::start(*s, "127.0.0.1"), 0);
  s->video_thread.join();
  s->audio_thread.join();
  EXPECT_EQ(session::state(*s), state_e::STOPPING);
  // Whichever time-out comes first: a ping wait's or the control stream's.
  EXPECT_TRUE(logged(log, "Initial Ping Timeout") || logged(log, "127.0.0.1: Ping Timeout"));
  session::join(*s);
  EXPECT_FALSE(logged(log, "Hang detected! Session failed to terminate in 10 seconds."));
}

TEST_F(StreamSession, AnExceptionOnASessionThreadEndsThatSessionWithAnErrorLine) {
  capture_ = capture_e::throws;
  vt::test::log_capture_t log;
  auto s = make_session(10);
  ASSERT_EQ(session::start(*s, "127.0.0.1"), 0);
  pinger_t video(port(9));
  for (int i = 0; i < 500 && session::state(*s) == state_e::RUNNING; ++i) {
    video.ping(s->video_ping_payload);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(session::state(*s), state_e::STOPPING);
  session::join(*s);
  EXPECT_TRUE(logged(log, "The session's video ended on an error: no thread: Resource temporarily unavailable"));
  EXPECT_FALSE(logged(log, "Hang detected! Session failed to terminate in 10 seconds."));

  // The host goes on: the next session streams.
  capture_ = capture_e::until_shutdown;
  auto next = make_session(11);
  ASSERT_EQ(session::start(*next, "127.0.0.1"), 0);
  pinger_t again(port(9));
  EXPECT_TRUE(again.ping_until_answered(next->video_ping_payload));
  session::stop(*next);
  session::join(*next);
}

TEST_F(StreamSession, TheWatchdogFiresWhenACaptureHangs) {
  capture_ = capture_e::hang;
  std::promise<void> fired;
  stream::set_join_watchdog_for_test(100ms, [&] {
    fired.set_value();
    release_.release();  // lets the join finish after the watchdog has spoken
  });
  vt::test::log_capture_t log;
  auto s = make_session(6);
  ASSERT_EQ(session::start(*s, "127.0.0.1"), 0);
  pinger_t video(port(9));
  const auto deadline = std::chrono::steady_clock::now() + test_deadline;
  while (!logged(log, "Start capturing Video") && std::chrono::steady_clock::now() < deadline) {
    video.ping(s->video_ping_payload);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logged(log, "Start capturing Video"));
  session::stop(*s);
  session::join(*s);
  EXPECT_EQ(fired.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(logged(log, "Hang detected! Session failed to terminate in 10 seconds."));
}

// The task pool's worker replays input (and once refreshed X displays): a
// task that holds it must not hold back the watchdog of a hanging session.
TEST_F(StreamSession, TheWatchdogFiresWhileTheTaskPoolIsHeld) {
  capture_ = capture_e::hang;
  std::promise<void> pool_free, test_done;
  std::atomic<bool> pool_held{true};
  auto held = task_pool.push([released = pool_free.get_future().share(), &pool_held] {
    released.wait();
    pool_held = false;
  });
  // Lets the pool go once the test is done, or at last, so that a watchdog
  // stuck behind it fires late instead of never.
  std::thread letting_go([&, done = test_done.get_future()] {
    done.wait_for(20s);
    pool_free.set_value();
  });
  std::atomic<bool> fired_while_held{false};
  stream::set_join_watchdog_for_test(100ms, [&] {
    fired_while_held = pool_held.load();
    release_.release();
  });
  vt::test::log_capture_t log;
  auto s = make_session(12);
  ASSERT_EQ(session::start(*s, "127.0.0.1"), 0);
  pinger_t video(port(9));
  for (int i = 0; i < 500 && !logged(log, "Start capturing Video"); ++i) {
    video.ping(s->video_ping_payload);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logged(log, "Start capturing Video"));
  session::stop(*s);
  session::join(*s);
  EXPECT_TRUE(fired_while_held.load());
  test_done.set_value();
  letting_go.join();
  held.wait();
}

TEST_F(StreamSession, SessionsEndWhileTheirPacketsAreStillQueued) {
  capture_ = capture_e::flood;
  config::stream.ping_timeout = 120s;  // no client connects a control stream here
  auto first = make_session(7);
  auto second = make_session(8);
  ASSERT_EQ(session::start(*first, "127.0.0.1"), 0);
  ASSERT_EQ(session::start(*second, "127.0.0.1"), 0);
  pinger_t v1(port(9)), a1(port(11)), v2(port(9)), a2(port(11));
  // All four ping side by side, as clients do, until each capture has posted
  // its flood. Not until something comes back: a flood raised onto a full
  // queue discards what is queued, the other session's packets too.
  const std::vector<std::pair<pinger_t *, std::string>> pingers = {{&v1, first->video_ping_payload},
                                                                   {&a1, first->audio_ping_payload},
                                                                   {&v2, second->video_ping_payload},
                                                                   {&a2, second->audio_ping_payload}};
  std::atomic<bool> flooded{false};
  std::thread pinging([&] {
    while (!flooded) {
      for (const auto &[pinger, payload] : pingers) {
        pinger->ping(payload);
      }
      std::this_thread::sleep_for(10ms);  // a client's ping interval, shortened
    }
  });
  EXPECT_EQ(floods_.wait_for(4, 60s), 4);
  flooded = true;
  pinging.join();
  // Each capture has posted a queue's worth; most of it is still queued when
  // the sessions go: the first while the second streams on, then the last,
  // whose release ends the context with whatever is left.
  for (auto *s : {&first, &second}) {
    session::stop(**s);
    session::join(**s);
    s->reset();
  }
}

TEST_F(StreamSession, AStartWhoseBroadcastContextCannotStartLeavesNothingRunning) {
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto address = vt::test::loopback_address(port(9));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  auto s = make_session(9);
  EXPECT_EQ(session::start(*s, "127.0.0.1"), -1);
  ::close(blocker);
  EXPECT_EQ(session::state(*s), state_e::STOPPED);
  EXPECT_FALSE(s->video_thread.joinable());
  EXPECT_FALSE(s->audio_thread.joinable());
  EXPECT_EQ(stream::active_sessions.load(), 0);
  EXPECT_TRUE(hooks_.take().empty());
}

} // namespace
