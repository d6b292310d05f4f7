// Encoder probing: the status bookkeeping around a probe, the walk over the
// encoder families, and the test encodes that decide each codec's
// capability bits.
#include "src/video/probe.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/video/avcodec_session.h"
#include "src/video/display_source.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace video {

// Points into the families listed in probe_order and owns nothing. Null while a probe runs and
// after one has failed.
const encoder_t *selected_encoder = nullptr;
// During a probe these two modes hold the configured wishes, with 0 for "let the probe decide".
// After a success no 0 is left: 1 means not offered, 2 offered, 3 offered with HDR.
int offered_hevc_mode = 0;
int offered_av1_mode = 0;
bool ref_invalidation_supported = false;
bool yuv444_supported[3] = {false, false, false};

namespace {

using clock = std::chrono::steady_clock;

// Recursive, so a thread that holds a probe_guard_t can still call run_encoder_probe, which locks
// it again.
std::recursive_mutex probe_mutex;
// Whether the running probe got a display from the factory; written only
// under probe_mutex.
bool probe_found_display = false;

// Has its own mutex, held only for short copies, so the status can be read while a probe holds
// probe_mutex for a long time.
struct status_record_t {
  std::mutex mutex;
  probe_status_t status;
  clock::time_point started_at;
};
status_record_t &status_record() {
  static status_record_t record;
  return record;
}

// Modes 1 and 1, no flags: what readers see before a success and after a failure.
void set_unusable(probe_state_e state) {
  auto &r = status_record();
  std::lock_guard lock(r.mutex);
  r.status = probe_status_t{};
  r.status.state = state;
  r.status.display_found = probe_found_display;
}

// Publishes the probe's globals as one consistent copy. It must follow a successful
// probe_encoders, which is what gives them their final values.
void set_succeeded() {
  auto &r = status_record();
  std::lock_guard lock(r.mutex);
  r.status.hevc_mode = offered_hevc_mode;
  r.status.av1_mode = offered_av1_mode;
  r.status.ref_invalidation = ref_invalidation_supported;
  std::copy(std::begin(yuv444_supported), std::end(yuv444_supported), std::begin(r.status.yuv444));
  r.status.state = probe_state_e::succeeded;
  r.status.display_found = true;
}

// ---- test configurations ---------------------------------------------------------

constexpr int h264 = 0, hevc = 1, av1 = 2;

// A small fixed load shared by the tests: 1080p at 60 fps, 1000 kbps and one slice. Only the
// properties under test vary, so a failure can be put down to them.
config_t test_config(int refs, int csc, int format, int dynamic_range, int chroma) {
  config_t c;
  c.width = 1920;
  c.height = 1080;
  c.framerate = 60;
  c.bitrate = 1000;
  c.slices_per_frame = 1;
  c.num_ref_frames = refs;
  c.encoder_csc_mode = csc;
  c.video_format = format;
  c.dynamic_range = dynamic_range;
  c.chroma_sampling_type = chroma;
  return c;
}

// One reference frame is the limit being tested; unlimited() passes 0, which open_encoder reads as
// no limit requested.
config_t reference_limited(int format) {
  return test_config(1, 1, format, 0, 0);
}
config_t unlimited(int format) {
  return test_config(0, 1, format, 0, 0);
}
config_t h264_yuv444() {
  return test_config(0, 1, h264, 0, 1);
}
// The only test configurations with dynamic_range set. Used both for test encodes and for opening
// the display in HDR.
config_t hdr_config(int format, int chroma) {
  return test_config(0, 3, format, 1, chroma);
}

constexpr std::uint32_t all_caps = PASSED | REF_FRAMES_RESTRICT | DYNAMIC_RANGE | YUV444 | VUI_PARAMETERS;

void set_cap(encoder_codec_t &codec, codec_cap_e cap, bool on) {
  codec.caps = on ? (codec.caps | cap) : (codec.caps & ~std::uint32_t(cap));
}

// Each codec is tested when its mode asks for it, or when the probe decides
// and the family does not wait to be asked.
bool codec_tested(int mode, const encoder_t &encoder) {
  // Mode 1 switches the codec off and is never tested. Mode 0 tests it unless the family has
  // HEVC_AV1_ON_REQUEST, while 2 and 3 test it even then.
  return mode == 2 || mode == 3 || (mode == 0 && !encoder.has(encoder_t::HEVC_AV1_ON_REQUEST));
}

void fail_encoder(const encoder_t &encoder) {
  BOOST_LOG(logging::info) << "Encoder " << logging::bracket(encoder.name) << " failed";
}

// HEVC or AV1, after H.264 passed. h264_limited is H.264's reference-limited result.
void validate_codec(const std::shared_ptr<platf::display_t> &disp, encoder_t &encoder, encoder_codec_t &codec,
                    int format, int h264_limited) {
  // Asking the display first saves a test encode that could not succeed. Clearing every bit also
  // removes the ones validate_encoder set in advance.
  if (!disp->is_codec_supported(codec.ffmpeg_name, unlimited(format))) {
    BOOST_LOG(logging::info) << "Encoder " << logging::bracket(codec.ffmpeg_name) << " is not supported on this GPU";
    codec.caps = 0;
    return;
  }
  const int limited = validate_config(disp, encoder, reference_limited(format));
  // The test without a limit is worth running only if H.264 failed with the limit too. If H.264
  // managed it, a failure here is taken as final and the codec does not pass.
  const int any = (limited < 0 && h264_limited < 0) ? validate_config(disp, encoder, unlimited(format)) : limited;
  // A failed test (-1) counts as having every flag.
  set_cap(codec, VUI_PARAMETERS, (limited & 1) && (any & 1));
  // Example: limited is -1 and any is 0. The codec passes, gets no REF_FRAMES_RESTRICT, and loses
  // VUI_PARAMETERS because the test that did run reported no VUI.
  set_cap(codec, PASSED, limited >= 0 || any >= 0);
  set_cap(codec, REF_FRAMES_RESTRICT, limited >= 0);
}

// HDR, and 4:4:4 where the family may encode it, on the display opened for HDR.
void probe_hdr_and_444(const std::shared_ptr<platf::display_t> &disp, encoder_t &encoder, encoder_codec_t &codec,
                       int format) {
  if (!codec.has(PASSED)) {
    return;
  }
  // HDR and 4:4:4 are tried together first, as one success proves both. Only if that fails is HDR
  // tried alone with 4:2:0.
  auto config = hdr_config(format, 1);
  if (encoder.has(encoder_t::YUV444_CAPABLE) && disp->is_codec_supported(codec.ffmpeg_name, config) &&
      validate_config(disp, encoder, config) >= 0) {
    set_cap(codec, DYNAMIC_RANGE, true);
    set_cap(codec, YUV444, true);
    return;
  }
  // Both bits are still on from validate_encoder, so a failed test has to clear them explicitly.
  // 4:4:4 without HDR gets no test of its own for HEVC and AV1.
  set_cap(codec, YUV444, false);
  config.chroma_sampling_type = 0;
  set_cap(codec, DYNAMIC_RANGE,
          disp->is_codec_supported(codec.ffmpeg_name, config) && validate_config(disp, encoder, config) >= 0);
}

void log_caps(std::string_view title, const encoder_codec_t &codec) {
  BOOST_LOG(logging::debug) << "------  " << title << " ------";
  // Relies on codec_cap_names being in the order of the capability bits.
  for (int bit = 0; bit < codec_cap_count; ++bit) {
    BOOST_LOG(logging::debug) << codec_cap_names[bit]
                              << ((codec.caps & (1u << bit)) ? ": supported" : ": unsupported");
  }
  BOOST_LOG(logging::debug) << "-------------------";
}

// Whether the family meets the configured HEVC and AV1 modes.
bool meets_mode_requirements(const encoder_t &encoder) {
  auto meets = [](int mode, const encoder_codec_t &codec) {
    // Modes 0 and 1 demand nothing. Mode 2 needs a codec that passed, and mode 3 needs HDR as
    // well.
    return mode < 2 || (codec.has(PASSED) && (mode != 3 || codec.has(DYNAMIC_RANGE)));
  };
  return meets(offered_hevc_mode, encoder.hevc) && meets(offered_av1_mode, encoder.av1);
}

// Turns a codec's bits into the mode to offer when none is prescribed: 1 if it failed, 2 for SDR
// only, 3 if HDR works too.
int decided_mode(const encoder_codec_t &codec) {
  if (!codec.has(PASSED)) {
    return 1;
  }
  return codec.has(DYNAMIC_RANGE) ? 3 : 2;
}

} // namespace

// ---- status ----------------------------------------------------------------------

probe_guard_t::probe_guard_t() : mutex(&probe_mutex), locked(probe_mutex.try_lock()) {}

probe_guard_t::~probe_guard_t() {
  unlock();
}

// May be called early and again by the destructor: the flag makes the second call do nothing. A
// guard whose try_lock failed never unlocks a mutex it does not hold.
void probe_guard_t::unlock() {
  if (locked) {
    locked = false;
    mutex->unlock();
  }
}

probe_status_t get_probe_status() {
  auto &r = status_record();
  std::lock_guard lock(r.mutex);
  auto status = r.status;
  // Elapsed time counts from the start of the latest probe and is worked out on each read; before
  // the first probe there is no start time to count from.
  if (status.state != probe_state_e::not_started) {
    status.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - r.started_at).count();
  }
  return status;
}

void set_probe_status_for_test(const probe_status_t &status) {
  auto &r = status_record();
  std::lock_guard lock(r.mutex);
  r.status = status;
  r.started_at = clock::now();
}

// The entry point that wraps probe_encoders in status updates. The lock makes a second caller wait
// for the running probe and then do its own.
int run_encoder_probe() {
  std::lock_guard probe_lock(probe_mutex);
  const auto &busy = neighbour_calls().streaming_busy;
  // While streams run, the encoder in use must not be reprobed. The earlier result stands: 0 if an
  // encoder is selected, -1 if none, with the status untouched.
  if (busy && busy()) {
    return selected_encoder ? 0 : -1;
  }
  {
    auto &r = status_record();
    std::lock_guard lock(r.mutex);
    // Modes and flags of the previous outcome stay in the record until this probe ends; only the
    // state, display flag and start time change now.
    r.status.state = probe_state_e::probing;
    r.status.display_found = false;
    r.started_at = clock::now();
  }
  probe_found_display = false;
  try {
    // Without a capture source no encoder can be tested, so the selection is dropped. A result of
    // 2 is kept apart as a pause for a virtual machine rather than a failure.
    if (int discovered = discover_capture_sources(); discovered != 0) {
      selected_encoder = nullptr;
      set_unusable(discovered == 2 ? probe_state_e::paused_for_vm : probe_state_e::failed);
      return -1;
    }
    const int result = probe_encoders();
    if (result == 0) {
      set_succeeded();
    } else {
      set_unusable(probe_state_e::failed);
    }
    return result;
  } catch (...) {
    // Without this the status would stay at "probing" for good after an exception, which is still
    // passed on to the caller.
    set_unusable(probe_state_e::failed);
    throw;
  }
}

// ---- the probe ---------------------------------------------------------------------

int probe_encoders() {
  const auto &no_active = neighbour_calls().no_active_display;
  if (no_active && no_active()) {
    BOOST_LOG(logging::error) << "No display devices are active at the moment! Cannot probe the encoders.";
    return -1;
  }
  std::vector<encoder_t *> candidates(probe_order.begin(), probe_order.end());
  // Remembered before the reset below, because it decides the order of the H.264 tests for each
  // family.
  const encoder_t *previous = selected_encoder;
  // Always reprobed on this platform: capture outputs and GPUs may have changed.
  offered_hevc_mode = config::video.hevc_mode;
  offered_av1_mode = config::video.av1_mode;
  selected_encoder = nullptr;
  ref_invalidation_supported = false;

  // On the first probe there is no previous choice and no failure is expected. Later, each family
  // except the earlier winner is expected to fail.
  auto expect_failure = [&](const encoder_t *e) { return previous && e != previous; };
  auto remove = [&](encoder_t *e) { candidates.erase(std::find(candidates.begin(), candidates.end(), e)); };
  encoder_t *chosen = nullptr;

  if (const auto &wanted = config::video.encoder; !wanted.empty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](encoder_t *e) { return e->name == wanted; });
    if (it != candidates.end()) {
      if (validate_encoder(**it, expect_failure(*it))) {
        report_encoder_support(**it);
        chosen = *it;
      } else {
        // Dropped from the candidates, so the later passes do not repeat tests that have just
        // failed.
        candidates.erase(it);
      }
    }
    if (!chosen) {
      BOOST_LOG(logging::error) << "Couldn't find any working encoder matching " << logging::bracket(wanted);
    }
  }

  BOOST_LOG(logging::info)
    << "// Testing for available encoders, this may generate errors. You can safely ignore those errors. //";

  if (!chosen && (offered_hevc_mode > 1 || offered_av1_mode > 1)) {
    // Walks over a copy, since remove() erases from candidates during the loop.
    for (auto *e : std::vector<encoder_t *>(candidates)) {
      if (!validate_encoder(*e, expect_failure(e))) {
        remove(e);
      } else if (meets_mode_requirements(*e)) {
        // A family that works but falls short of the modes is neither chosen nor removed, so the
        // last pass can still pick it.
        chosen = e;
        break;
      }
    }
    if (!chosen) {
      BOOST_LOG(logging::error) << "Couldn't find any working encoder that meets HEVC/AV1 requirements";
    }
  }

  if (!chosen) {
    for (auto *e : std::vector<encoder_t *>(candidates)) {
      if (validate_encoder(*e, expect_failure(e))) {
        // The modes may be more than this family can do. Lowering them here lets the end of the
        // probe work out fitting values.
        report_encoder_support(*e);
        chosen = e;
        break;
      }
      remove(e);
    }
  }

  if (!chosen) {
    BOOST_LOG(logging::fatal) << "Unable to find display or encoder during startup.";
    if (!config::video.adapter_name.empty() || !map_output_name(config::video.output_name).empty()) {
      BOOST_LOG(logging::fatal) << "Please ensure your manually chosen GPU and monitor are connected and powered on.";
    } else {
      BOOST_LOG(logging::fatal) << "Please check that a display is connected and powered on.";
    }
    return -1;
  }

  BOOST_LOG(logging::info);
  BOOST_LOG(logging::info) << "// Ignore any errors mentioned above, they are not relevant. //";
  BOOST_LOG(logging::info);

  selected_encoder = chosen;
  ref_invalidation_supported = chosen->has(encoder_t::REF_INVALIDATION);
  // The PASSED test matters: a codec that failed its encodes can still carry the YUV444 bit set
  // before testing.
  yuv444_supported[h264] = chosen->h264.has(PASSED) && chosen->h264.has(YUV444);
  yuv444_supported[hevc] = chosen->hevc.has(PASSED) && chosen->hevc.has(YUV444);
  yuv444_supported[av1] = chosen->av1.has(PASSED) && chosen->av1.has(YUV444);

  log_caps("h264", chosen->h264);
  BOOST_LOG(logging::info) << "Found H.264 encoder: " << chosen->h264.ffmpeg_name << ' '
                           << logging::bracket(chosen->name);
  if (chosen->hevc.has(PASSED)) {
    log_caps("hevc", chosen->hevc);
    BOOST_LOG(logging::info) << "Found HEVC encoder: " << chosen->hevc.ffmpeg_name << ' '
                             << logging::bracket(chosen->name);
  }
  if (chosen->av1.has(PASSED)) {
    log_caps("av1", chosen->av1);
    BOOST_LOG(logging::info) << "Found AV1 encoder: " << chosen->av1.ffmpeg_name << ' '
                             << logging::bracket(chosen->name);
  }
  // A mode is 0 here either by configuration or because report_encoder_support gave up the wish.
  // Example: configured 3, HEVC passes without HDR; the report warns and sets 0, and decided_mode
  // then gives 2.
  if (offered_hevc_mode == 0) {
    offered_hevc_mode = decided_mode(chosen->hevc);
  }
  if (offered_av1_mode == 0) {
    offered_av1_mode = decided_mode(chosen->av1);
  }
  return 0;
}

// Resets a mode the chosen family cannot meet to 0, meaning undecided, and warns about it. Modes 0
// and 1 are left alone, as nothing was demanded.
void report_encoder_support(const encoder_t &encoder) {
  auto report = [&](int &mode, const encoder_codec_t &codec, std::string_view name) {
    if (mode == 3 && (!codec.has(PASSED) || !codec.has(DYNAMIC_RANGE))) {
      BOOST_LOG(logging::warning) << "Encoder " << logging::bracket(encoder.name) << " does not support " << name
                                  << " Main10 on this system";
      mode = 0;
    } else if (mode == 2 && !codec.has(PASSED)) {
      BOOST_LOG(logging::warning) << "Encoder " << logging::bracket(encoder.name) << " does not support " << name
                                  << " on this system";
      mode = 0;
    }
  };
  report(offered_hevc_mode, encoder.hevc, "HEVC");
  report(offered_av1_mode, encoder.av1, "AV1");
}

namespace {

// H.264's two tests; the reference-limited result, or empty when H.264 fails.
std::optional<int> validate_h264(const std::shared_ptr<platf::display_t> &disp, encoder_t &encoder,
                                 bool expect_failure) {
  // -1 stands for failed or not run; 0 and 1 are passes without and with VUI, as validate_config
  // returns them.
  int limited = -1, any = -1;
  if (!expect_failure) {
    limited = validate_config(disp, encoder, reference_limited(h264));
    // A pass with the limit also counts for the test without it and saves an encode.
    any = limited >= 0 ? limited : validate_config(disp, encoder, unlimited(h264));
  } else {
    // A family that failed before is expected to fail: its cheaper test first.
    any = validate_config(disp, encoder, unlimited(h264));
    // If even the unlimited test fails, the family is finished after one encode, which is the gain
    // of this order.
    if (any >= 0) {
      limited = validate_config(disp, encoder, reference_limited(h264));
    }
  }
  if (any < 0) {
    return std::nullopt;
  }
  set_cap(encoder.h264, PASSED, true);
  set_cap(encoder.h264, REF_FRAMES_RESTRICT, limited >= 0);
  // With limited at -1 the bit test is true, since all bits of -1 are set, so the unlimited result
  // alone decides.
  set_cap(encoder.h264, VUI_PARAMETERS, (limited & 1) && (any & 1));
  return limited;
}

// 10-bit and HDR on a display opened for HDR, unless the KMS and VA-API
// combination rules them out. False when that display cannot be opened.
bool validate_hdr(std::shared_ptr<platf::display_t> &disp, encoder_t &encoder, const std::string &output_name) {
  // The bits must be cleared even though nothing is tested, as they were switched on in advance.
  // H.264 keeps the 4:4:4 result it already has from the SDR display.
  if (kms_vaapi_workaround_active(encoder.name)) {
    set_cap(encoder.h264, DYNAMIC_RANGE, false);
    for (auto *codec : {&encoder.hevc, &encoder.av1}) {
      set_cap(*codec, DYNAMIC_RANGE, false);
      set_cap(*codec, YUV444, false);
    }
    BOOST_LOG(logging::warning)
      << "KMS+VAAPI: skipping 10-bit/HDR probe due to a stability workaround for some AMD systems";
    return true;
  }
  // Replaces the caller's display with one opened for HDR, so the SDR tests must be finished
  // before this point.
  reset_display(disp, encoder.platform_formats->mem_type, output_name, hdr_config(h264, 1));
  if (!disp) {
    return false;
  }
  // H.264 is not offered with HDR, so its bit is cleared without a test.
  set_cap(encoder.h264, DYNAMIC_RANGE, false);
  probe_hdr_and_444(disp, encoder, encoder.hevc, hevc);
  probe_hdr_and_444(disp, encoder, encoder.av1, av1);
  return true;
}

// With -2 every H.264 and HEVC stream gets its parameter sets rewritten.
void check_video_headers(encoder_t &encoder) {
  // Has to run after the tests, which write the same bits. A cleared bit makes
  // make_avcodec_encode_session choose parameter-set rewriting.
  if (config::core.has_flag(config::force_video_header_replace)) {
    set_cap(encoder.h264, VUI_PARAMETERS, false);
    set_cap(encoder.hevc, VUI_PARAMETERS, false);
  }
  if (!encoder.h264.has(VUI_PARAMETERS)) {
    BOOST_LOG(logging::warning) << encoder.name << ": h264 missing sps->vui parameters";
  }
  if (encoder.hevc.has(PASSED) && !encoder.hevc.has(VUI_PARAMETERS)) {
    BOOST_LOG(logging::warning) << encoder.name << ": hevc missing sps->vui parameters";
  }
}

} // namespace

// Fills in the capability bits of the family's three codecs by test encodes. H.264 is the gate: if
// it fails, the family fails, whereas a failing HEVC or AV1 only loses its own bits.
bool validate_encoder(encoder_t &encoder, bool expect_failure) {
  BOOST_LOG(logging::info) << "Trying encoder " << logging::bracket(encoder.name);
  const bool test_hevc = codec_tested(offered_hevc_mode, encoder);
  const bool test_av1 = codec_tested(offered_av1_mode, encoder);
  // Session creation refuses a codec without the needed bits, so every bit starts on and the tests
  // take away what does not work. After an early return the bits are therefore no proof of
  // support.
  for (auto *codec : {&encoder.av1, &encoder.hevc, &encoder.h264}) {
    codec->caps = all_caps;
  }
  const auto output_name = map_output_name(config::video.output_name);

  std::shared_ptr<platf::display_t> disp;
  reset_display(disp, encoder.platform_formats->mem_type, output_name, unlimited(h264));
  if (!disp) {
    fail_encoder(encoder);
    return false;
  }
  // Lets a later failure be reported as an encoder problem rather than a missing display.
  probe_found_display = true;
  if (!disp->is_codec_supported(encoder.h264.ffmpeg_name, unlimited(h264))) {
    BOOST_LOG(logging::info) << "Encoder " << logging::bracket(encoder.name) << " is not supported on this GPU";
    return false;
  }
  const auto h264_limited = validate_h264(disp, encoder, expect_failure);
  if (!h264_limited) {
    fail_encoder(encoder);
    return false;
  }

  if (test_hevc) {
    validate_codec(disp, encoder, encoder.hevc, hevc, *h264_limited);
  } else {
    // An untested codec must not keep the bits set above, or it would look fully supported.
    encoder.hevc.caps = 0;
  }
  if (test_av1) {
    validate_codec(disp, encoder, encoder.av1, av1, *h264_limited);
  } else {
    encoder.av1.caps = 0;
  }
  // Runs on the display opened for SDR, before validate_hdr replaces it. The terms go from cheap
  // to costly, so the encode runs only when family and display both allow 4:4:4.
  set_cap(encoder.h264, YUV444,
          encoder.has(encoder_t::YUV444_CAPABLE) &&
            disp->is_codec_supported(encoder.h264.ffmpeg_name, h264_yuv444()) &&
            validate_config(disp, encoder, h264_yuv444()) >= 0);

  if (!validate_hdr(disp, encoder, output_name)) {
    fail_encoder(encoder);
    return false;
  }
  check_video_headers(encoder);
  return true;
}

// Runs the real session path on a dummy image until one packet comes out. Returns -1 for a
// failure, 0 for a pass and 1 for a pass whose parameter sets carry the VUI; callers test the sign
// and bit 0.
int validate_config(std::shared_ptr<platf::display_t> disp, const encoder_t &encoder, const config_t &config) {
  auto device = make_encode_device(*disp, encoder, config);
  if (!device) {
    return -1;
  }
  auto session = make_encode_session(*disp, encoder, config, disp->width, disp->height, std::move(device));
  if (!session) {
    return -1;
  }
  auto img = disp->alloc_img();
  if (!img || disp->dummy_img(img.get()) != 0) {
    return -1;
  }
  if (session->convert(*img) != 0) {
    return -1;
  }
  // The first packet must be a key frame, both as a check that requests work and because the
  // parameter sets are looked for in it.
  session->request_idr_frame();

  // A queue of its own: test packets never reach the streams' sender.
  auto hub = mail::make_hub();
  auto packets = hub->queue(mail::video_packets);
  // An encoder may take in several frames before giving its first packet, so the same image is
  // sent again with rising frame numbers. The limit keeps a silent encoder from looping forever.
  for (int frame = 1; !packets->peek(); ++frame) {
    if (frame > probe_frame_limit) {
      BOOST_LOG(logging::error) << "Encoder " << logging::bracket(map_video_format(encoder, config).ffmpeg_name)
                                << " gave no packet for " << probe_frame_limit << " test frames";
      return -1;
    }
    // No channel and no capture time, since the packet belongs to no client session.
    if (encode(frame, *session, packets, {}, std::nullopt) != 0) {
      return -1;
    }
  }
  auto packet = packets->pop();
  if (!packet->is_idr()) {
    BOOST_LOG(logging::error) << "First packet type is not an IDR frame";
    return -1;
  }
  // AV1 has no SPS to examine, so a pass is 0 and its VUI bit ends up off, which session creation
  // ignores for AV1.
  if (config.video_format == av1) {
    return 0;
  }
  // Packets of another kind hold no AVPacket to inspect and are counted as having their VUI.
  auto *av_packet = dynamic_cast<packet_raw_avcodec *>(packet.get());
  if (!av_packet) {
    return 1;
  }
  const int codec_id = config.video_format == h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  return cbs::validate_sps(av_packet->av_packet, codec_id) ? 1 : 0;
}

} // namespace video
