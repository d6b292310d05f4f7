// Session audio against a PulseAudio daemon of the test's own: the host's
// virtual sinks, the default sink switched for a session and set back after
// it, tones played into a sink coming out of "audio_packets" as Opus that a
// client's decoder plays back channel for channel, and a daemon that dies.

#include "src/audio/audio.h"
#include "src/audio/layout.h"
#include "src/audio/testing/session.h"
#include "src/audio/testing/signal.h"
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/testing/log_capture.h"

#include "support/pulse.h"
#include "support/temp_dir.h"
#include "support/threads.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using vt::test::audio_session_t;
using vt::test::log_capture_t;
using vt::test::opus_layout_t;

constexpr int error_level = 4;
constexpr std::array<std::uint8_t, 8> identity{0, 1, 2, 3, 4, 5, 6, 7};
const std::string stereo_sink = "sink-vantorel-stereo";
const std::string surround51_sink = "sink-vantorel-surround51";
const std::string surround71_sink = "sink-vantorel-surround71";
const std::vector<std::string> speaker_names = {"front-left", "front-right", "front-center", "lfe",
                                                "rear-left",  "rear-right",  "side-left",    "side-right"};

#define REQUIRE_PULSE()                                                         \
  do {                                                                          \
    if (!vt::test::pulse_daemon_t::installed()) {                               \
      if (std::getenv("REQUIRE_SERVICES")) {                                    \
        FAIL() << "PulseAudio (pulseaudio, pactl, paplay) is not installed";    \
      }                                                                         \
      GTEST_SKIP() << "PulseAudio (pulseaudio, pactl, paplay) is not installed"; \
    }                                                                           \
  } while (0)

audio::config_t make_config(int channels, bool high, int duration = 5) {
  audio::config_t config;
  config.packet_duration = duration;
  config.channels = channels;
  config.flags = high ? std::uint64_t(audio::high_quality) : 0;
  return config;
}

std::string channel_map(int channels) {
  std::string map;
  for (int i = 0; i < channels; ++i) {
    map += (i ? "," : "") + speaker_names[std::size_t(i)];
  }
  return map;
}

// The tone of speaker s.
double speaker_frequency(int s) {
  return 1000 + 250 * s;
}

class audio_pulse : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PULSE();
    home_ = std::make_unique<vt::test::config_home_t>();
    daemon_ = std::make_unique<vt::test::pulse_daemon_t>();
    mail::hub = mail::make_hub();
    packets_ = mail::hub->queue(mail::audio_packets);
    config::audio = {};
  }
  void TearDown() override {
    config::audio = {};
    if (HasFailure() && daemon_) {
      std::cerr << "PulseAudio log:\n" << daemon_->log() << "\n";
    }
  }

  std::string default_sink() const {
    auto out = daemon_->pactl({"get-default-sink"}).value_or("");
    out.erase(std::find_if(out.rbegin(), out.rend(), [](char c) { return !std::isspace(c); }).base(), out.end());
    return out;
  }

  bool wait_for_default_sink(const std::string &sink) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (default_sink() != sink) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  nlohmann::json list(const std::string &what) const {
    return nlohmann::json::parse(daemon_->pactl({"-f", "json", "list", what}).value_or("[]"));
  }

  std::set<std::string> sink_names() const {
    std::set<std::string> names;
    for (const auto &sink : list("sinks")) {
      names.insert(sink.value("name", ""));
    }
    return names;
  }

  bool has_virtual_sinks() const {
    const auto names = sink_names();
    return names.count(stereo_sink) && names.count(surround51_sink) && names.count(surround71_sink);
  }

  // The next packet of `session`, skipping those of other sessions.
  std::optional<mail::audio_packet_t> next_of(const audio_session_t &session) {
    while (auto packet = vt::test::next_packet(30s)) {
      if (session.owns(*packet)) {
        return packet;
      }
    }
    return std::nullopt;
  }

  struct recording_t {
    std::vector<float> pcm;  // decoded, interleaved
    std::set<std::size_t> sizes;
    int frame_errors = 0;
  };

  // Plays each speaker's tone for a second into `sink` once the session's
  // packets flow, and decodes them until a third of a second after the player
  // has ended.
  recording_t play_and_record(const audio_session_t &session, const std::string &sink, int sink_channels,
                              const opus_layout_t &layout, int frame_size) {
    recording_t out;
    vt::test::opus_decoder_t decoder(layout);
    EXPECT_TRUE(decoder.ok());
    if (!next_of(session)) {
      ADD_FAILURE() << "no packets before playing";
      return out;
    }
    std::vector<double> frequencies;
    for (int s = 0; s < sink_channels; ++s) {
      frequencies.push_back(speaker_frequency(s));
    }
    auto player = daemon_->play(sink, sink_channels, channel_map(sink_channels), vt::test::tones(frequencies, 1.0));
    std::size_t frames_after_player = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (frames_after_player < 16000 && std::chrono::steady_clock::now() < deadline) {
      auto packet = next_of(session);
      if (!packet) {
        ADD_FAILURE() << "the packets stopped";
        break;
      }
      const auto &bytes = packet->second;
      out.sizes.insert(bytes.size());
      const int n = decoder.decode(bytes.data(), bytes.size(), out.pcm);
      out.frame_errors += n != frame_size;
      if (player->wait(0ms)) {
        frames_after_player += std::size_t(std::max(n, 0));
      }
    }
    EXPECT_EQ(player->wait(0ms).value_or(vt::test::exit_t{}).code, 0) << player->err();
    return out;
  }

  std::unique_ptr<vt::test::config_home_t> home_;
  std::unique_ptr<vt::test::pulse_daemon_t> daemon_;
  safe::mail_raw_t::queue_t<mail::audio_packet_t> packets_;
};

// Half a second of the tone, from a tenth of a second after it begins: each
// decoded channel carries its speaker's tone at about its level. Measured as the
// median of five windows, so that one gap (a loaded machine may drop a backlog
// from a queue) does not decide.
void expect_tones(const std::vector<float> &pcm, const opus_layout_t &layout) {
  constexpr std::size_t window = 4800, windows = 5;
  const auto start = vt::test::onset(pcm, layout.channels, 0);
  ASSERT_NE(start, std::size_t(-1)) << "the tone never arrived";
  ASSERT_GE(pcm.size() / std::size_t(layout.channels), start + window * (windows + 1)) << "too little arrived";
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int c = 0; c < layout.channels; ++c) {
    std::vector<double> frequencies, levels;
    for (std::size_t w = 1; w <= windows; ++w) {
      const auto x = vt::test::channel(pcm, layout.channels, c, start + w * window, window);
      frequencies.push_back(vt::test::frequency(x));
      levels.push_back(vt::test::rms(x));
    }
    const double expected = speaker_frequency(layout.mapping[std::size_t(c)]);
    EXPECT_NEAR(median(frequencies), expected, expected * 0.01)
      << "channel " << c << ", windows " << ::testing::PrintToString(frequencies);
    // 0.354 played. At the lower surround rates a coupled pair of Opus
    // streams loses up to about 30 % of it, varying with where the tone starts;
    // a silent channel, or one halved by a wrong mix-down, still falls below.
    const double level = median(levels);
    EXPECT_TRUE(level > 0.21 && level < 0.42) << "channel " << c << ", windows " << ::testing::PrintToString(levels);
  }
}

struct round_trip_t {
  const char *name;
  audio::config_t config;
  std::string audio_sink;      // configured; empty: none
  std::string played_sink;     // where the tones are played
  int played_channels;
  std::string default_during;  // the default sink while the session runs
  opus_layout_t decoder;       // as the client decodes the stream
};

void PrintTo(const round_trip_t &c, std::ostream *os) {
  *os << c.name;
}

class round_trip : public audio_pulse, public ::testing::WithParamInterface<round_trip_t> {};

// A session records the sink its layout names, as packets of one length that
// each carry one frame; its default sink holds while it runs and the host's
// comes back when it ends, along with the removal of the virtual sinks.
TEST_P(round_trip, tones_played_come_out_as_opus) {
  const auto &c = GetParam();
  config::audio.audio_sink = c.audio_sink;
  const auto layout = audio::select_layout(c.config);
  ASSERT_TRUE(layout);
  ASSERT_EQ(default_sink(), "vsink");
  {
    audio_session_t session(c.config);
    ASSERT_TRUE(wait_for_default_sink(c.default_during));
    auto recording = play_and_record(session, c.played_sink, c.played_channels, c.decoder, layout->frame_size);
    EXPECT_EQ(default_sink(), c.default_during);
    EXPECT_EQ(recording.frame_errors, 0);
    ASSERT_EQ(recording.sizes.size(), 1u) << "payload sizes vary";
    EXPECT_LE(*recording.sizes.begin(), 1400u);
    expect_tones(recording.pcm, c.decoder);
    ASSERT_TRUE(session.end());
  }
  EXPECT_EQ(default_sink(), "vsink");
  EXPECT_FALSE(sink_names().count(stereo_sink));
}

audio::config_t custom51() {
  auto config = make_config(6, false);
  config.custom_stream = {6, 4, 2, {0, 1, 4, 5, 2, 3}};
  config.flags |= audio::custom_surround_params;
  return config;
}

audio::config_t host_audio_stereo() {
  auto config = make_config(2, false);
  config.flags |= audio::host_audio;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
  audio, round_trip,
  ::testing::Values(
    round_trip_t{"stereo", make_config(2, false), "", stereo_sink, 2, stereo_sink, {2, 1, 1, identity}},
    round_trip_t{"four_channels_as_stereo_10ms", make_config(4, true, 10), "", stereo_sink, 2, stereo_sink,
                 {2, 1, 1, identity}},
    round_trip_t{"surround51", make_config(6, false), "", surround51_sink, 6, surround51_sink, {6, 4, 2, identity}},
    round_trip_t{"surround51_high_quality", make_config(6, true), "", surround51_sink, 6, surround51_sink,
                 {6, 6, 0, identity}},
    round_trip_t{"surround71_10ms", make_config(8, false, 10), "", surround71_sink, 8, surround71_sink,
                 {8, 5, 3, identity}},
    round_trip_t{"surround71_high_quality", make_config(8, true), "", surround71_sink, 8, surround71_sink,
                 {8, 8, 0, identity}},
    round_trip_t{"custom51", custom51(), "", surround51_sink, 6, surround51_sink, {6, 4, 2, {0, 1, 4, 5, 2, 3}}},
    // The client wants the host's own output: its default sink is recorded.
    round_trip_t{"host_audio", host_audio_stereo(), "", "vsink", 2, "vsink", {2, 1, 1, identity}},
    // A configured sink is recorded whatever sink was made the default.
    round_trip_t{"configured_sink", make_config(2, false), "vsink", "vsink", 2, stereo_sink, {2, 1, 1, identity}}),
  [](const auto &info) { return std::string(info.param.name); });

// The three virtual sinks: 48 kHz float null sinks with their speaker layouts,
// described by their own names, made when the first session starts and
// removed when it ends.
TEST_F(audio_pulse, the_virtual_sinks_are_made_and_removed) {
  {
    audio_session_t session(make_config(2, false));
    ASSERT_TRUE(wait_for_default_sink(stereo_sink));
    std::map<std::string, nlohmann::json> sinks;
    for (const auto &sink : list("sinks")) {
      sinks[sink.value("name", "")] = sink;
    }
    std::set<std::string> arguments;
    for (const auto &module : list("modules")) {
      if (module.value("name", "") == "module-null-sink") {
        arguments.insert(module.value("argument", ""));
      }
    }
    for (const auto &[name, channels] : {std::pair{stereo_sink, 2}, {surround51_sink, 6}, {surround71_sink, 8}}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(sinks.count(name));
      const auto &sink = sinks[name];
      EXPECT_EQ(sink.value("sample_specification", ""), "float32le " + std::to_string(channels) + "ch 48000Hz");
      EXPECT_EQ(sink.value("channel_map", ""), channel_map(channels));
      EXPECT_EQ(sink.value("description", ""), name);
      EXPECT_EQ(sink.value("monitor_source", ""), name + ".monitor");
      EXPECT_TRUE(arguments.count("rate=48000 sink_name=" + name + " format=float channels=" +
                                  std::to_string(channels) + " channel_map=" + channel_map(channels) +
                                  " sink_properties=device.description=" + name));
    }
    // The recorder is the host's record stream on the stereo sink's monitor.
    ASSERT_TRUE(next_of(session));
    bool recording = false;
    for (const auto &output : list("source-outputs")) {
      const auto &properties = output.value("properties", nlohmann::json::object());
      recording |= properties.value("media.name", "") == "vantorel-record" &&
                   properties.value("application.name", "") == "vantorel";
    }
    EXPECT_TRUE(recording) << list("source-outputs").dump(2);
    EXPECT_GT(vt::test::threads_named("vt-pulse"), 0);
    EXPECT_GT(vt::test::threads_named("vt-aencode"), 0);
    ASSERT_TRUE(session.end());
  }
  EXPECT_EQ(sink_names(), std::set<std::string>{"vsink"});
}

// Virtual sinks left on the server are taken over rather than made again, and
// removed at the end all the same.
TEST_F(audio_pulse, existing_virtual_sinks_are_adopted) {
  for (const auto &[name, channels] : {std::pair{stereo_sink, 2}, {surround51_sink, 6}, {surround71_sink, 8}}) {
    ASSERT_TRUE(daemon_->pactl({"load-module", "module-null-sink", "sink_name=" + name,
                                "channels=" + std::to_string(channels), "channel_map=" + channel_map(channels)}));
  }
  const auto modules_before = list("modules").size();
  {
    audio_session_t session(make_config(6, false));
    ASSERT_TRUE(wait_for_default_sink(surround51_sink));
    ASSERT_TRUE(next_of(session));
    EXPECT_EQ(list("modules").size(), modules_before);
    ASSERT_TRUE(session.end());
  }
  EXPECT_EQ(default_sink(), "vsink");
  EXPECT_EQ(sink_names(), std::set<std::string>{"vsink"});
}

// Only the first of two concurrent sessions switches the default sink; it stays
// switched, and the virtual sinks stay, until the last session ends.
TEST_F(audio_pulse, the_last_of_concurrent_sessions_restores_the_default_sink) {
  log_capture_t log;
  auto first = std::make_unique<audio_session_t>(make_config(2, false));
  ASSERT_TRUE(wait_for_default_sink(stereo_sink));
  ASSERT_TRUE(next_of(*first));
  audio_session_t second(make_config(8, false));
  ASSERT_TRUE(next_of(second));
  EXPECT_EQ(default_sink(), stereo_sink);
  ASSERT_TRUE(first->end());
  first.reset();
  EXPECT_EQ(default_sink(), stereo_sink);
  EXPECT_TRUE(has_virtual_sinks());
  ASSERT_TRUE(next_of(second)) << "the second session's audio ended with the first";
  ASSERT_TRUE(second.end());
  EXPECT_EQ(default_sink(), "vsink");
  EXPECT_FALSE(has_virtual_sinks());
  int switches = 0;
  for (const auto &entry : log.entries()) {
    switches += entry.message.rfind("Setting default sink to: [", 0) == 0;
  }
  EXPECT_EQ(switches, 2) << "one switch to the virtual sink, one back";
}

// A default sink that the server refuses leaves the session without audio,
// waiting for its shutdown, and the server's default untouched.
TEST_F(audio_pulse, a_refused_default_sink_leaves_the_session_silent) {
  config::audio.audio_sink = "no-such-sink";
  log_capture_t log;
  audio_session_t session(host_audio_stereo());
  EXPECT_TRUE(vt::test::wait_for_log(log, error_level,
                                     "Unable to initialize audio capture. The stream will not have audio."));
  EXPECT_TRUE(vt::test::logged(log, error_level, "Couldn't set default-sink [no-such-sink]: No such entity"));
  EXPECT_FALSE(session.finished(0ms));
  EXPECT_FALSE(vt::test::next_packet(200ms));
  ASSERT_TRUE(session.end());
  EXPECT_EQ(default_sink(), "vsink");
}

// When the server dies mid-capture the recorder fails, and the capture ends by
// itself and tears its context down without waiting on the dead server.
TEST_F(audio_pulse, a_dying_server_ends_the_capture) {
  log_capture_t log;
  audio_session_t session(make_config(6, false));
  ASSERT_TRUE(wait_for_default_sink(surround51_sink));
  ASSERT_TRUE(next_of(session));
  daemon_->kill();
  EXPECT_TRUE(session.finished(30s)) << "the capture did not end";
  bool read_failed = false;
  for (const auto &entry : log.entries()) {
    read_failed |= entry.severity == error_level && entry.message.rfind("pa_simple_read() failed: ", 0) == 0;
  }
  EXPECT_TRUE(read_failed);
}

// The control on its own, as its callers meet it: the default sink and the
// virtual sinks reported, a refused sink changing nothing, the recorder on the
// monitor of the sink last made the default, every name called available.
TEST_F(audio_pulse, the_control_answers_as_its_callers_expect) {
  log_capture_t log;
  auto control = platf::audio_control();
  ASSERT_TRUE(control);
  const auto sink = control->sink_info();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->host, "vsink");
  ASSERT_TRUE(sink->null);
  EXPECT_EQ(sink->null->stereo, stereo_sink);
  EXPECT_EQ(sink->null->surround51, surround51_sink);
  EXPECT_EQ(sink->null->surround71, surround71_sink);

  EXPECT_EQ(control->set_sink("no-such-sink"), -1);
  EXPECT_EQ(default_sink(), "vsink");
  EXPECT_TRUE(control->microphone(identity.data(), 2, 48000, 240));
  EXPECT_TRUE(vt::test::logged(log, 2, "Found default monitor by name: vsink.monitor"));

  EXPECT_EQ(control->set_sink(surround51_sink), 0);
  EXPECT_EQ(default_sink(), surround51_sink);
  auto mic = control->microphone(identity.data(), 6, 48000, 480);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(vt::test::logged(log, 2, "Found default monitor by name: " + surround51_sink + ".monitor"));
  std::vector<float> frame(480 * 6, 1.0f);
  EXPECT_EQ(mic->sample(frame), platf::capture_e::ok);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0.0f), std::ptrdiff_t(frame.size())) << "silence expected";

  EXPECT_TRUE(control->is_sink_available("no-such-sink"));
  EXPECT_TRUE(vt::test::logged(log, 3, "audio_control_t::is_sink_available() unimplemented: no-such-sink"));

  control.reset();
  EXPECT_EQ(sink_names(), std::set<std::string>{"vsink"});
  EXPECT_EQ(mic->sample(frame), platf::capture_e::ok) << "the recorder outlives its control";
}

// A null sink that nothing plays into renders in blocks of two seconds; a
// recorder that joins it has its clock restarted, so that the first frames
// come at once rather than when the block under way ends. A sink something
// plays into is left alone (its streams are not suspended under them), and so
// is every sink of PipeWire's pulse server, whose null sinks have no idle block.
TEST_F(audio_pulse, the_clock_of_an_idle_sink_is_restarted_for_a_recorder) {
  const bool pulseaudio = daemon_->server() == vt::test::sound_server_e::pulseaudio;
  const std::string restarted = "Restarted the clock of idle sink [vsink]";
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "a stream plays into the sink" : "the sink is idle");
    auto control = platf::audio_control();
    ASSERT_TRUE(control);
    std::unique_ptr<vt::test::child_process_t> player;
    if (playing) {
      player = daemon_->play("vsink", 2, channel_map(2), vt::test::tones({1000, 1250}, 30.0));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      auto running = [&] {
        for (const auto &sink : list("sinks")) {
          if (sink.value("name", "") == "vsink") {
            return sink.value("state", "") == "RUNNING";
          }
        }
        return false;
      };
      while (!running()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player never ran";
        std::this_thread::sleep_for(20ms);
      }
    }
    log_capture_t log;
    auto mic = control->microphone(identity.data(), 2, 48000, 240);
    ASSERT_TRUE(mic);
    EXPECT_EQ(vt::test::logged(log, 1, restarted), !playing && pulseaudio);
    std::vector<float> frame(240 * 2);
    EXPECT_EQ(mic->sample(frame), platf::capture_e::ok);
    if (player) {
      EXPECT_FALSE(player->wait(0ms)) << "the player was cut short";
    }
  }
}

// A server without a default sink: the session records the virtual sink of its
// layout, made the default, and nothing is set back at the end.
TEST(audio_pulse_without_default_sink, records_the_virtual_sink) {
  REQUIRE_PULSE();
  vt::test::config_home_t home;
  vt::test::pulse_daemon_t daemon(false);
  mail::hub = mail::make_hub();
  auto packets = mail::hub->queue(mail::audio_packets);
  config::audio = {};
  log_capture_t log;
  {
    audio_session_t session(make_config(6, false));
    ASSERT_TRUE(vt::test::next_packet(10s));
    EXPECT_TRUE(vt::test::logged(log, 3, "Couldn't find an active default sink. Continuing with virtual audio only."));
    EXPECT_TRUE(vt::test::logged(log, 2, "Setting default sink to: [" + surround51_sink + "]"));
    ASSERT_TRUE(session.end());
  }
  int switches = 0;
  for (const auto &entry : log.entries()) {
    switches += entry.message.rfind("Setting default sink to: [", 0) == 0;
  }
  EXPECT_EQ(switches, 1);
}

// A sink whose monitor the server does not know: no recorder at all, since
// one with no source named would let the server pick any, a real microphone
// among them.
TEST_F(audio_pulse, no_recorder_opens_without_a_monitor_source) {
  log_capture_t log;
  auto control = platf::audio_control();
  ASSERT_TRUE(control);
  config::audio.audio_sink = "no-such-sink";
  EXPECT_FALSE(control->microphone(identity.data(), 2, 48000, 240));
  config::audio = {};
  EXPECT_TRUE(vt::test::logged(log, 4, "Couldn't find a monitor source to record for sink [no-such-sink]"));
}

} // namespace
