// Encoder probing: which encoder family the host uses and what it can do.
// A probe opens a display, makes test encode sessions in several
// configurations, encodes one frame in each and checks the first packet; the
// result is the selected family, the HEVC and AV1 modes offered to clients
// and a status that the GameStream, RTSP and web servers read.
//
//   video::probe_guard_t guard;               // a launch handler
//   if (!guard.locked) { /* busy: refuse */ }
//   if (video::run_encoder_probe() != 0) { /* refuse */ }
//   auto status = video::get_probe_status();  // never waits for a probe
//
// Probing runs on its caller's thread under a recursive mutex and never while
// a streaming session exists or is being launched, so the state below is
// stable while sessions read it. No FFmpeg type shows here.
#pragma once

#include "src/video/config.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platf {
class display_t;
} // namespace platf

namespace video {

struct encoder_t;

enum class probe_state_e : int {
  not_started = 0,
  probing = 1,
  succeeded = 2,
  failed = 3,
  paused_for_vm = 4,
};

struct probe_status_t {
  // Offered modes: 1 codec not offered, 2 8-bit, 3 8-bit and 10-bit.
  int hevc_mode = 1;
  int av1_mode = 1;
  bool ref_invalidation = false;
  bool yuv444[3] = {false, false, false};  // H.264, HEVC, AV1 passed 4:4:4
  probe_state_e state = probe_state_e::not_started;
  std::int64_t elapsed_ms = 0;  // since the probe started; filled when read
  // The probe opened a display to capture from (a finished probe; false while
  // one runs). With state failed it tells a missing display from a missing
  // encoder.
  bool display_found = false;
};

// Set only by a probe. The family chosen by the last successful probe; null
// before, after a probe that found none and after discovery refused.
extern const encoder_t *selected_encoder;
// Copied from "hevc_mode" and "av1_mode" when a probe starts (0 decide from
// the capabilities); 1, 2 or 3 after a successful probe.
extern int offered_hevc_mode;
extern int offered_av1_mode;
extern bool ref_invalidation_supported;
extern bool yuv444_supported[3];

// Probes with status bookkeeping: 0 when a family is selected (also when the
// probe is skipped because streaming is busy and an earlier probe selected
// one), -1 otherwise. Blocks on the probe mutex.
int run_encoder_probe();

// A copy of the status; elapsed_ms counts from the probe's start unless no
// probe has started. Never waits for a running probe.
probe_status_t get_probe_status();

// Tries the probe mutex without waiting; holders keep probes out until the
// guard goes. The mutex is recursive: a holder may run the probe itself.
struct probe_guard_t {
  probe_guard_t();
  ~probe_guard_t();
  probe_guard_t(const probe_guard_t &) = delete;
  probe_guard_t &operator=(const probe_guard_t &) = delete;
  // Releases the mutex early; the destructor then does nothing.
  void unlock();

  std::recursive_mutex *mutex;
  bool locked;
};

// The probe proper: 0 or -1.
int probe_encoders();
// Tests one family and writes its capability bits; false when it cannot be used.
bool validate_encoder(encoder_t &encoder, bool expect_failure);
// One test encode: -1 on failure, else flags whose bit 0 says the sequence
// parameter set carries VUI parameters. Uses a packet queue of its own.
int validate_config(std::shared_ptr<platf::display_t> disp, const encoder_t &encoder, const config_t &config);
// Warns about configured HEVC/AV1 modes the family lacks (and lets the
// capabilities decide those modes).
void report_encoder_support(const encoder_t &encoder);

// A test encode gives up when this many frames brought no packet.
inline constexpr int probe_frame_limit = 100;

// Tests only: the status as the readers shall see it, without probing.
void set_probe_status_for_test(const probe_status_t &status);

} // namespace video
