// The platform's audio control: the sound server connection, its virtual sinks
// and the recorder that reads a sink's monitor. No sound-server types show here.
#pragma once

#include "src/platform/capture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platf {

// What the sound server has: its default sink and the host's virtual sinks.
struct sink_t {
  struct null_t {
    std::string stereo;
    std::string surround51;
    std::string surround71;
  };
  std::string host;           // the server's default sink; empty when it names none
  std::optional<null_t> null; // present only when all three virtual sinks exist
};

// One recorder, reading frames of interleaved 32-bit float samples. It has a
// connection of its own, so it may outlive the control that opened it. Used by
// one thread at a time.
class mic_t {
public:
  // Fills all of `frame` (frame size times channels values), blocking until it
  // is read. ok when filled; error when the read failed (logged), in which case
  // the recorder stays open and the caller decides what to do.
  virtual capture_e sample(std::vector<float> &frame) = 0;
  virtual ~mic_t() = default;
};

// The sound-server control. Every operation may be called from any thread; each
// waits for the server's reply within a bounded time and reports a missing
// reply as a failure. Destroying it removes the virtual sinks it found or made.
class audio_control_t {
public:
  // Makes `sink` the server's default sink: 0 on success, -1 otherwise.
  virtual int set_sink(const std::string &sink) = 0;
  // A recorder of the monitor of the configured audio sink, else of the sink
  // last set, else of the server's default sink. `mapping` holds one speaker
  // index (0 front left .. 7 side right) per channel. Null on failure, and when
  // no monitor source is known.
  virtual std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                            std::uint32_t frame_size) = 0;
  // Not implemented by the sound server back-end: true for every name.
  virtual bool is_sink_available(const std::string &sink) = 0;
  // The default sink and the virtual sinks, creating those that are missing.
  // Empty when the sinks could not be listed.
  virtual std::optional<sink_t> sink_info() = 0;
  virtual ~audio_control_t() = default;
};

// Connects to the sound server; null when that fails (logged).
std::unique_ptr<audio_control_t> audio_control();

} // namespace platf
