// Layout selection, the Opus encode thread, and the capture's control flow
// around a scripted audio control. No sound server runs here.

#include "src/audio/audio.h"
#include "src/audio/layout.h"
#include "src/audio/testing/session.h"
#include "src/audio/testing/signal.h"
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/testing/log_capture.h"

#include "support/pulse.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vt::test::log_capture_t;
using vt::test::opus_layout_t;

// Checks audio from the requested configuration to the finished packet in three stages. Layout
// tests call select_layout directly. Encoder tests run encodeThread on a thread of their own, feed
// it PCM frames through a sample queue and decode what arrives in the packet queue. Capture tests
// start whole sessions, where a script shared under a mutex decides how recorders open and what
// they return. Mail hub, audio configuration and control factory are process-wide, so the tests
// that use them set them up before a session or encoder starts.
constexpr int error_level = 4, warning_level = 3, info_level = 2;

// The default of 5 ms gives 48000 * 5 / 1000 = 240 samples per channel. The flags are assigned as
// a whole, so further flags have to be added to the result afterwards.
audio::config_t make_config(int channels, bool high, int duration = 5) {
  audio::config_t config;
  config.packet_duration = duration;
  config.channels = channels;
  config.flags = high ? std::uint64_t(audio::high_quality) : 0;
  return config;
}

// Works on its own copy of the configuration and adds its flag to those already set, so high
// quality survives. The channel count given here may differ from config.channels and is the one
// that counts: 9 on top of an 8 channel request is refused as 9 channels.
audio::config_t with_custom(audio::config_t config, int channels, int streams, int coupled,
                            std::array<std::uint8_t, 8> mapping) {
  config.custom_stream = {channels, streams, coupled, mapping};
  config.flags |= audio::custom_surround_params;
  return config;
}

// Channel i is fed from decoded channel i. There are eight entries for the largest layout; a
// smaller one uses the leading entries, two for stereo.
constexpr std::array<std::uint8_t, 8> identity{0, 1, 2, 3, 4, 5, 6, 7};

// ---- layout selection --------------------------------------------------------

struct layout_case_t {
  const char *name;
  audio::config_t config;
  // The expected bit rate is in bits per second for all channels together, the frame size in
  // samples per channel.
  int channels, streams, coupled, bitrate, frame_size;
  // Compared up to the channel count; entries beyond it do not matter.
  std::array<std::uint8_t, 8> mapping;
};

TEST(audio_layout, follows_the_requested_channels_quality_and_custom_layout) {
  // A packet may hold 1400 bytes, or 11200 bits, and that caps the bit rate: 11200 / 0.020 s =
  // 560000, 11200 / 0.010 s = 1120000, and 11200 / 0.120 s = 93333 after rounding down. At 5 ms,
  // 2048000 bit/s needs 1280 bytes and stays as it is.
  const layout_case_t cases[] = {
    {"stereo", make_config(2, false), 2, 1, 1, 96000, 240, identity},
    {"stereo high quality", make_config(2, true), 2, 1, 1, 512000, 240, identity},
    {"four channels give plain stereo", make_config(4, false), 2, 1, 1, 96000, 240, identity},
    {"unlisted count ignores high quality", make_config(4, true, 10), 2, 1, 1, 96000, 480, identity},
    {"5.1", make_config(6, false), 6, 4, 2, 256000, 240, identity},
    {"5.1 high quality", make_config(6, true), 6, 6, 0, 1536000, 240, identity},
    {"7.1", make_config(8, false, 10), 8, 5, 3, 450000, 480, identity},
    {"7.1 high quality", make_config(8, true), 8, 8, 0, 2048000, 240, identity},
    {"7.1 high quality at 20 ms fits 1400 bytes", make_config(8, true, 20), 8, 8, 0, 560000, 960, identity},
    {"5.1 high quality at 10 ms fits 1400 bytes", make_config(6, true, 10), 6, 6, 0, 1120000, 480, identity},
    {"custom 5.1 keeps the 5.1 bit rate", with_custom(make_config(6, false), 6, 6, 0, identity), 6, 6, 0, 256000, 240,
     identity},
    {"custom 5.1 high quality", with_custom(make_config(6, true), 6, 6, 0, {0, 1, 4, 5, 2, 3}), 6, 6, 0, 1536000, 240,
     {0, 1, 4, 5, 2, 3}},
    {"longest packet", make_config(2, false, 120), 2, 1, 1, 93333, 5760, identity},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = audio::select_layout(c.config);
    // Stops the test on a refused layout, because the checks below read through the result.
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->sample_rate, 48000);
    EXPECT_EQ(layout->channel_count, c.channels);
    EXPECT_EQ(layout->streams, c.streams);
    EXPECT_EQ(layout->coupled_streams, c.coupled);
    EXPECT_EQ(layout->bitrate, c.bitrate);
    EXPECT_EQ(layout->frame_size, c.frame_size);
    EXPECT_TRUE(std::equal(c.mapping.begin(), c.mapping.begin() + c.channels, layout->mapping.begin()));
  }
}

TEST(audio_layout, refuses_what_cannot_be_recorded) {
  // The durations sit on both sides of the accepted range, whose upper end of 120 ms passes in the
  // test above. INT_MAX milliseconds times 48 samples does not fit an int, so it too must end in a
  // refusal. The last mapping names channel 8, while 4 streams with 2 coupled decode to six
  // channels, 0 to 5; its message still reports the channel count.
  const std::pair<audio::config_t, const char *> cases[] = {
    {make_config(2, false, 0), "Unsupported audio packet duration: 0 ms"},
    {make_config(2, false, -5), "Unsupported audio packet duration: -5 ms"},
    {make_config(2, false, 121), "Unsupported audio packet duration: 121 ms"},
    {make_config(8, true, INT_MAX), "Unsupported audio packet duration: 2147483647 ms"},
    {with_custom(make_config(8, false), 9, 5, 3, identity), "Unsupported audio channel layout: 9 channels"},
    {with_custom(make_config(6, false), 0, 0, 0, identity), "Unsupported audio channel layout: 0 channels"},
    {with_custom(make_config(6, false), 6, 4, 2, {0, 1, 2, 3, 4, 8}), "Unsupported audio channel layout: 6 channels"},
  };
  for (const auto &[config, error] : cases) {
    SCOPED_TRACE(error);
    auto layout = audio::select_layout(config);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), error);
  }
}

// ---- the encode thread ---------------------------------------------------------

class audio_encode : public ::testing::Test {
protected:
  // A new hub for each test keeps packets of an earlier test out of this one's queue.
  void SetUp() override {
    mail::hub = mail::make_hub();
    packets_ = mail::hub->queue(mail::audio_packets);
  }

  // Runs encodeThread on its own thread for the life of the returned future.
  std::future<void> start(const audio::config_t &config) {
    // The configuration is copied because the caller's reference may be gone before the thread
    // reads it. samples_ is read on the new thread, so a test may not replace the queue until the
    // future is ready. The destructor of a future from std::async waits for the thread, which
    // therefore cannot outlive the fixture it uses.
    return std::async(std::launch::async, [this, config] {
      audio::encodeThread(samples_, config, std::weak_ptr<void>(token_));
    });
  }

  audio::sample_queue_t samples_ = std::make_shared<safe::queue_t<std::vector<float>>>(audio::sample_queue_frames);
  // Stands for the session. The encoder gets a weak reference, and the packets carry it back so
  // that their owner can be told.
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  safe::mail_raw_t::queue_t<mail::audio_packet_t> packets_;
  log_capture_t log_;
};

struct encode_case_t {
  const char *name;
  audio::config_t config;
  opus_layout_t expected;  // as the client decodes it
  // The message the encoder must log, which shows the bit rate actually chosen.
  const char *opened;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const encode_case_t &c, std::ostream *os) {
  *os << c.name;
}

class encode_layouts : public audio_encode, public ::testing::WithParamInterface<encode_case_t> {};

// Every frame becomes one packet of the frame's length in samples, of one size
// for silence and tone alike, that a client's decoder for the layout's stream
// count and mapping plays back channel for channel.
TEST_P(encode_layouts, packets_decode_with_the_layouts_streams_and_mapping) {
  const auto &c = GetParam();
  const auto layout = audio::select_layout(c.config);
  ASSERT_TRUE(layout);
  const int channels = c.expected.channels;
  std::vector<double> frequencies;
  for (int ch = 0; ch < channels; ++ch) {
    // Tones 250 Hz apart, 1000 to 2750 Hz over eight channels, so that swapped channels show up as
    // a wrong frequency.
    frequencies.push_back(1000 + 250 * ch);
  }
  // 100 frames at 5 ms, 50 at 10 ms and 25 at 20 ms.
  const int frames = 48000 / 2 / layout->frame_size;  // half a second
  const auto tone = vt::test::tones(frequencies, 0.5);

  vt::test::opus_decoder_t decoder(c.expected);
  ASSERT_TRUE(decoder.ok());

  auto done = start(c.config);
  std::vector<float> decoded;
  std::set<std::size_t> sizes;
  for (int f = 0; f < frames; ++f) {
    // Samples are interleaved, so a frame of 240 samples in 6 channels is 1440 values.
    const auto values = std::size_t(layout->frame_size * channels);
    std::vector<float> frame(values);
    // Ten frames are 50 ms at 5 ms and 200 ms at 20 ms, so the silence is over before the measured
    // part begins at 250 ms. Frame f is taken from its own place in the tone, which keeps the
    // phase continuous from frame to frame.
    if (f >= 10) {  // the first frames are silence
      std::copy_n(tone.begin() + std::ptrdiff_t(std::size_t(f) * values), values, frame.begin());
    }
    samples_->raise(std::move(frame));
    // Each packet is taken before the next frame is raised, so neither queue builds up and packet
    // and frame can be matched one to one. The time limit turns a stuck encoder into a failure.
    auto packet = packets_->pop(30s);
    ASSERT_TRUE(packet) << "no packet for frame " << f;
    EXPECT_EQ(packet->first.lock(), token_);
    const auto &bytes = packet->second;
    // A set keeps distinct sizes, so one element at the end means a constant packet size: 60 bytes
    // for 96 kbit/s at 5 ms.
    sizes.insert(bytes.size());
    EXPECT_EQ(decoder.decode(bytes.data(), bytes.size(), decoded), layout->frame_size);
  }
  // The encode thread waits on this queue for more frames; stopping it is what lets the thread
  // return.
  samples_->stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  ASSERT_EQ(sizes.size(), 1u) << "payload sizes vary";
  EXPECT_LE(*sizes.begin(), 1400u);
  EXPECT_TRUE(vt::test::logged(log_, info_level, c.opened));
  // The last quarter second carries the tone.
  const auto begin = decoded.size() / std::size_t(channels) - 12000;
  for (int ch = 0; ch < channels; ++ch) {
    const auto x = vt::test::channel(decoded, channels, ch, begin, 12000);
    // Two percent is at most 55 Hz here, well below the 250 Hz between neighbouring channels.
    EXPECT_NEAR(vt::test::frequency(x), frequencies[ch], frequencies[ch] * 0.02) << "channel " << ch;
    // 0.354 is the RMS of a sine of amplitude 0.5. The tolerance accepts 0.274 to 0.434, so a
    // silent channel fails, and so does one at half level, 0.177.
    EXPECT_NEAR(vt::test::rms(x), 0.354, 0.08) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(
  audio, encode_layouts,
  ::testing::Values(
    encode_case_t{"stereo", make_config(2, false), {2, 1, 1, identity},
                  "Opus initialized: 48 kHz, 2 channels, 96 kbps (total), LOWDELAY"},
    encode_case_t{"stereo_high_quality_10ms", make_config(2, true, 10), {2, 1, 1, identity},
                  "Opus initialized: 48 kHz, 2 channels, 512 kbps (total), LOWDELAY"},
    encode_case_t{"surround51", make_config(6, false), {6, 4, 2, identity},
                  "Opus initialized: 48 kHz, 6 channels, 256 kbps (total), LOWDELAY"},
    encode_case_t{"surround51_high_quality", make_config(6, true), {6, 6, 0, identity},
                  "Opus initialized: 48 kHz, 6 channels, 1536 kbps (total), LOWDELAY"},
    encode_case_t{"surround71_10ms", make_config(8, false, 10), {8, 5, 3, identity},
                  "Opus initialized: 48 kHz, 8 channels, 450 kbps (total), LOWDELAY"},
    encode_case_t{"surround71_high_quality", make_config(8, true), {8, 8, 0, identity},
                  "Opus initialized: 48 kHz, 8 channels, 2048 kbps (total), LOWDELAY"},
    // 2048 kbit/s over 20 ms would be 5120 bytes: lowered to fill 1400.
    encode_case_t{"surround71_high_quality_20ms", make_config(8, true, 20), {8, 8, 0, identity},
                  "Opus initialized: 48 kHz, 8 channels, 560 kbps (total), LOWDELAY"},
    encode_case_t{"custom51", with_custom(make_config(6, false), 6, 6, 0, {0, 1, 4, 5, 2, 3}),
                  {6, 6, 0, {0, 1, 4, 5, 2, 3}}, "Opus initialized: 48 kHz, 6 channels, 256 kbps (total), LOWDELAY"}),
  [](const auto &info) { return std::string(info.param.name); });

// A session's encoder that cannot go on ends that session's audio: it stops its
// own sample queue and leaves the queue shared by all sessions running.
TEST_F(audio_encode, a_failing_encoder_ends_only_its_sessions_audio) {
  // The encoder fails at three different points. 3 ms gives 144 samples, which the layout accepts
  // but which is no Opus frame length, so encoding fails. No streams at all, or more coupled
  // streams than streams, fail when the encoder is created. 0 ms is refused with the layout.
  const std::pair<audio::config_t, const char *> cases[] = {
    {make_config(2, false, 3), "Couldn't encode audio: invalid argument"},
    {with_custom(make_config(6, false), 6, 0, 0, identity), "Couldn't create Opus encoder: invalid argument"},
    {with_custom(make_config(6, false), 6, 2, 3, identity), "Couldn't create Opus encoder: invalid argument"},
    {make_config(2, false, 0), "Unsupported audio packet duration: 0 ms"},
  };
  for (const auto &[config, error] : cases) {
    SCOPED_TRACE(error);
    // The case before has stopped its queue, so each one needs a new queue.
    samples_ = std::make_shared<safe::queue_t<std::vector<float>>>(audio::sample_queue_frames);
    const auto layout = audio::select_layout(config);
    // The frame is queued before the thread starts, so there is something to encode at once: 288
    // zeros for 3 ms of stereo. Without a layout there is no frame size, and two values stand in.
    samples_->raise(std::vector<float>(layout ? std::size_t(layout->frame_size * layout->channel_count) : 2));
    auto done = start(config);
    // The test never stops the queue itself, so the thread can become ready here by its own
    // failure alone.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(samples_->running());
    EXPECT_TRUE(vt::test::logged(log_, error_level, error));
    EXPECT_TRUE(packets_->running());
    EXPECT_FALSE(packets_->peek());
  }
}

// ---- the capture around a scripted control --------------------------------------

struct script_t {
  // Guards the fields below, which the test and the session's threads both use.
  std::mutex mutex;
  std::deque<bool> opens;                 // each microphone call's success; empty: success
  std::deque<platf::capture_e> statuses;  // what sample returns, then `otherwise`
  // Once the statuses run out, the default of error ends the capture, so a finite script ends by
  // itself.
  platf::capture_e otherwise = platf::capture_e::error;
  int microphone_calls = 0;
  int live_mics = 0;
  int controls_made = 0;
  std::vector<std::string> set_sinks;
};

class scripted_mic_t : public platf::mic_t {
public:
  // Made under the script's lock.
  explicit scripted_mic_t(script_t &script) : script_(script) { ++script_.live_mics; }
  // Takes the lock itself, unlike the constructor, because a recorder is closed outside
  // microphone(). A thread already holding the mutex must not destroy one: std::mutex is not
  // recursive.
  ~scripted_mic_t() override {
    std::lock_guard lock(script_.mutex);
    --script_.live_mics;
  }
  // Leaves the caller's frame as it is; the script decides the status alone.
  platf::capture_e sample(std::vector<float> &) override {
    std::unique_lock lock(script_.mutex);
    if (script_.statuses.empty()) {
      // Unlocked before sleeping, so that the test can read the counters meanwhile. `otherwise` is
      // then read without the lock, so it has to be set before a session starts.
      lock.unlock();
      std::this_thread::sleep_for(1ms);  // a frame's worth of waiting, roughly
      return script_.otherwise;
    }
    auto status = script_.statuses.front();
    script_.statuses.pop_front();
    return status;
  }

private:
  script_t &script_;
};

class scripted_control_t : public platf::audio_control_t {
public:
  explicit scripted_control_t(script_t &script) : script_(script) {}
  int set_sink(const std::string &sink) override {
    std::lock_guard lock(script_.mutex);
    script_.set_sinks.push_back(sink);
    return 0;
  }
  std::unique_ptr<platf::mic_t> microphone(const std::uint8_t *, int, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(script_.mutex);
    ++script_.microphone_calls;
    // The result is read before its entry is removed. With opens {true, false}, the first call
    // succeeds, the second returns null, and later ones succeed again because the list is empty.
    const bool ok = script_.opens.empty() || script_.opens.front();
    if (!script_.opens.empty()) {
      script_.opens.pop_front();
    }
    return ok ? std::make_unique<scripted_mic_t>(script_) : nullptr;
  }
  bool is_sink_available(const std::string &) override { return true; }
  std::optional<platf::sink_t> sink_info() override {
    // The virtual names end in their channel count, so the recorded set_sink calls show which
    // layout was chosen.
    return platf::sink_t{"host-sink", platf::sink_t::null_t{"virtual-2", "virtual-6", "virtual-8"}};
  }

private:
  script_t &script_;
};

class audio_capture : public ::testing::Test {
protected:
  void SetUp() override {
    mail::hub = mail::make_hub();
    packets_ = mail::hub->queue(mail::audio_packets);
    config::audio = {};
    // Has to be in place before a session starts. The factory holds a pointer to this fixture,
    // which is why TearDown clears it while the fixture still exists.
    audio::set_control_factory_for_test([this] {
      std::lock_guard lock(script_.mutex);
      ++script_.controls_made;
      return std::make_unique<scripted_control_t>(script_);
    });
  }
  void TearDown() override {
    audio::set_control_factory_for_test({});
    config::audio = {};
  }

  script_t script_;
  safe::mail_raw_t::queue_t<mail::audio_packet_t> packets_;
  log_capture_t log_;
};

const std::string no_audio = "Unable to initialize audio capture. The stream will not have audio.";

// Sessions that record nothing keep running silently until their shutdown.
TEST_F(audio_capture, without_audio_the_capture_waits_for_shutdown) {
  struct case_t {
    const char *name;
    bool stream_audio;
    audio::config_t config;
    const char *error;  // logged before the init message; null: nothing logged
  };
  const case_t cases[] = {
    {"stream_audio off", false, make_config(2, false), nullptr},
    {"bad packet duration", true, make_config(2, false, -1), "Unsupported audio packet duration: -1 ms"},
    {"too many channels", true, with_custom(make_config(8, false), 9, 5, 4, identity),
     "Unsupported audio channel layout: 9 channels"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config::audio.stream_audio = c.stream_audio;
    // A log of its own for each case, so that messages of an earlier case cannot satisfy or spoil
    // the checks.
    log_capture_t log;
    vt::test::audio_session_t session(c.config);
    if (c.error) {
      // Waits for the later of the two messages; the specific error is then already logged and can
      // be checked without waiting.
      EXPECT_TRUE(vt::test::wait_for_log(log, error_level, no_audio));
      EXPECT_TRUE(vt::test::logged(log, error_level, c.error));
    }
    EXPECT_FALSE(session.finished(200ms));
    EXPECT_TRUE(session.end());
    if (!c.error) {
      EXPECT_TRUE(log.entries().empty());
    }
  }
  // A refused layout, like audio switched off, is settled before a control is made.
  EXPECT_EQ(script_.controls_made, 0);
}

// A recorder that asks to be made anew is reopened with the same layout; while
// reopening fails, the capture retries until its session shuts down.
TEST_F(audio_capture, a_recorder_asking_for_reinit_is_reopened) {
  using platf::capture_e;
  struct case_t {
    const char *name;
    std::deque<bool> opens;
    std::deque<capture_e> statuses;
    bool ends_by_itself;
    int microphone_calls;
  };
  // In the first case ok and reinit come from the first recorder, timeout and ok from the second;
  // a timeout does not end the capture, the error after the last status does. In the second,
  // interrupted ends it with one recorder made. In the third the second opening fails and the
  // session is ended during the wait before another try, hence two calls and one entry of opens
  // left over.
  const case_t cases[] = {
    {"reopened, then failing", {true, true}, {capture_e::ok, capture_e::reinit, capture_e::timeout, capture_e::ok},
     true, 2},
    {"interrupted", {true}, {capture_e::ok, capture_e::interrupted}, true, 1},
    {"reopening fails", {true, false, false}, {capture_e::ok, capture_e::reinit}, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The script is shared by all cases, so what they consume or count is reset before the next
      // session starts.
      std::lock_guard lock(script_.mutex);
      script_.opens = c.opens;
      script_.statuses = c.statuses;
      script_.microphone_calls = 0;
      script_.set_sinks.clear();
    }
    log_capture_t log;
    vt::test::audio_session_t session(make_config(2, false));
    if (c.ends_by_itself) {
      EXPECT_TRUE(session.finished(10s));
    } else {
      EXPECT_TRUE(vt::test::wait_for_log(log, warning_level, "Couldn't re-initialize audio input"));
      EXPECT_FALSE(session.finished(0ms));
      // The short limit checks that shutdown wakes the capture from its wait between tries.
      EXPECT_TRUE(session.end(3s)) << "the retry wait did not end at shutdown";
    }
    EXPECT_EQ(vt::test::logged(log, info_level, "Reinitializing audio capture"), c.microphone_calls == 2);
    // Declared after the session, so it is released first; the session's destructor then runs
    // without this thread holding the script's mutex.
    std::lock_guard lock(script_.mutex);
    EXPECT_EQ(script_.microphone_calls, c.microphone_calls);
    // The virtual stereo sink was made the default and the host's set back.
    EXPECT_EQ(script_.set_sinks, (std::vector<std::string>{"virtual-2", "host-sink"}));
  }
}

// An encoder that cannot encode the session's frames ends its audio: the
// recorder is closed and the session runs on silently until its shutdown.
TEST_F(audio_capture, a_failing_encoder_closes_the_recorder) {
  // The recorder delivers frames without end, so nothing but the failing encoder can cause it to
  // be closed.
  script_.otherwise = platf::capture_e::ok;
  log_capture_t log;
  vt::test::audio_session_t session(make_config(2, false, 3));
  EXPECT_TRUE(vt::test::wait_for_log(log, error_level, "Couldn't encode audio: invalid argument"));
  auto live_mics = [&] {
    std::lock_guard lock(script_.mutex);
    return script_.live_mics;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The message comes from the encoder, and the recorder is closed some time after it, so the
  // count is polled rather than read once.
  while (live_mics() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(live_mics(), 0) << "the recorder stayed open";
  EXPECT_FALSE(session.finished(0ms));
  EXPECT_TRUE(packets_->running());
  EXPECT_TRUE(session.end());
}

// With no sound server the context starts without a control, and every session
// on it goes on without audio.
TEST(audio_capture_without_server, logs_and_waits_for_shutdown) {
  vt::test::config_home_t home;
  vt::test::temp_dir_t dir;
  // Points the client at a socket that does not exist. Declared before the session, so the setting
  // holds until the session is gone.
  vt::test::pulse_env_t env("unix:" + (dir / "no-such-socket").string());
  mail::hub = mail::make_hub();
  config::audio = {};
  log_capture_t log;
  vt::test::audio_session_t session(make_config(2, false));
  // No control factory is set here, so the real control is tried and fails to connect. This
  // message follows the warning about the missing server, which can then be checked at once.
  EXPECT_TRUE(vt::test::wait_for_log(log, error_level, no_audio));
  EXPECT_TRUE(vt::test::logged(log, warning_level, "There will be no audio"));
  EXPECT_FALSE(session.finished(0ms));
  EXPECT_TRUE(session.end(30s));
}

} // namespace
