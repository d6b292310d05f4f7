/*
 * Turns the query of a launch or resume into a launch session, takes it through a chain of checks
 * and hands it to the RTSP server, or answers with a refusal; cancel undoes all of that. A handler
 * fills an XML tree and returns early on refusal, and the reply guard sends whatever the tree
 * holds when the handler leaves. The order matters: cheap checks on the arguments and the host's
 * state come first, then the display, encoders and encryption, then the application, and last the
 * RTSP hand-over, whose failure has to undo the earlier steps. The handlers share the host-audio
 * flag, the running application and the single pending launch session.
 */
#include "src/gamestream/launch.h"

#include "src/apps/display_device_session.h"
#include "src/apps/display_matching.h"
#include "src/apps/proc.h"
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/uuid.h"
#include "src/crypto/crypto.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/vm_launch.h"
#include "src/net/net.h"
#include "src/streaming/rtsp.h"
#include "src/transfer/clipboard.h"
#include "src/video/probe.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace nvhttp {

namespace pt = boost::property_tree;

namespace {

constexpr const char *missing_launch_parameter = "Missing a required launch parameter";
constexpr const char *missing_resume_parameter = "Missing a required resume parameter";
constexpr const char *probe_busy = "Host capture or GPU preparation is busy. Please retry shortly.";
constexpr const char *probe_paused_for_vm =
  "The host GPU is reserved for VM use or recovery. Select the VM or use the existing host recovery controls.";
constexpr const char *probe_failed = "Failed to initialize video capture/encoding. Is a display connected and turned on?";
constexpr const char *encryption_mandatory = "Encryption is mandatory for this host but unsupported by the client";
constexpr const char *launch_pending = "Another launch is still waiting for its client. Please retry shortly.";

constexpr int encryption_mode_mandatory = 2;
// Ids below this are never put to is_vm_app_id.
constexpr int vm_app_id_base = 10000;

// Incremented before use, so the first session gets id 1.
std::atomic<std::uint32_t> launch_session_counter{0};

// The texts and the refusal element that differ between launch and resume.
struct request_kind_t {
  const char *missing_parameter;
  const char *display_changed;
  const char *refusal_element;  // of the busy, display and probe refusals
  const char *success_element;
};
constexpr request_kind_t launch_kind{
  missing_launch_parameter,
  "The matched Host display changed before streaming. Recheck Display Setup and try again.", "gamesession",
  "gamesession"};
constexpr request_kind_t resume_kind{
  missing_resume_parameter,
  "The matched Host display changed before resuming. Recheck Display Setup and try again.", "resume", "resume"};

// The status goes into the XML root, not the HTTP status. The named element is set to 0, the
// counterpart of the 1 that put_success writes.
void refuse(pt::ptree &tree, int status, const char *message, const char *element) {
  tree.put("root.<xmlattr>.status_code", status);
  tree.put("root.<xmlattr>.status_message", message);
  tree.put(std::string("root.") + element, 0);
}

// A decimal integer: an optional '-' then at least one digit and nothing else,
// no greater than `max`. An empty text is 0 when `empty_is_zero`. A client's
// "12a" is refused rather than read as some other number.
std::optional<std::int64_t> strict_integer(std::string_view text, bool empty_is_zero,
                                           std::int64_t max = std::numeric_limits<std::int32_t>::max()) {
  if (text.empty()) {
    return empty_is_zero ? std::optional<std::int64_t>(0) : std::nullopt;
  }
  const bool negative = text.front() == '-';
  const auto digits = text.substr(negative ? 1 : 0);
  // The cap of ten digits keeps the sum below at 9999999999 or less, so it cannot overflow 64 bits
  // before the range check. It counts leading zeros too: "00000000001" is refused.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
  }
  value = negative ? -value : value;
  // The lower bound stays at the 32-bit signed minimum even when the caller raises `max`, so
  // "-2147483648" passes and "-2147483649" does not.
  if (value < std::numeric_limits<std::int32_t>::min() || value > max) {
    return std::nullopt;
  }
  return value;
}

// An optional numeric argument as a 32-bit value; empty when malformed.
std::optional<std::int32_t> int_arg(const http_server::query_map_t &args, const char *name, const char *fallback) {
  // The fallback applies when the argument is absent. One that is present but empty reads as 0:
  // "surroundAudioInfo=" gives 0, not 196610.
  const auto value = strict_integer(get_arg(args, name, std::string(fallback)), true);
  return value ? std::optional<std::int32_t>(static_cast<std::int32_t>(*value)) : std::nullopt;
}

bool has_arg(const http_server::query_map_t &args, const char *name) {
  // Presence alone counts; an argument with an empty value is there.
  return args.find(name) != args.end();
}

bool valid_rikey(const std::string &text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Key ids come signed from some clients and unsigned from others: both
// readings of the same 32 bits are taken.
std::optional<std::int64_t> rikeyid_value(const std::string &text) {
  // Unlike the other numbers, an empty text is refused here. "-1" and "4294967295" are both
  // accepted and become the same 0xFFFFFFFF once build_launch_session casts them to 32 bits.
  return strict_integer(text, false, std::numeric_limits<std::uint32_t>::max());
}

// rikey and rikeyid present and well-formed.
bool valid_key_args(const http_server::query_map_t &args) {
  // The presence tests must come first: get_arg without a default throws on a missing name, and
  // the short circuit keeps it from being called then.
  return has_arg(args, "rikey") && has_arg(args, "rikeyid") && valid_rikey(get_arg(args, "rikey")) &&
         rikeyid_value(get_arg(args, "rikeyid"));
}

// "WxHxF": every piece a plain decimal; pieces after the third are ignored,
// missing ones stay 0.
bool parse_mode(const std::string &text, rtsp_stream::launch_session_t &session) {
  // The fields are written as the pieces are read, so a text that fails late leaves the session
  // partly filled. The caller has to discard it on false, as build_launch_session does.
  std::int32_t *fields[] = {&session.width, &session.height, &session.fps};
  std::size_t index = 0;
  std::string_view rest(text);
  while (true) {
    const auto end = rest.find('x');
    const auto piece = rest.substr(0, end);
    const auto value = strict_integer(piece, false);
    // The sign is tested on the text because "-0" parses to 0 and would pass a test on the value.
    // front() is valid here, since an empty piece has already given no value.
    if (!value || piece.front() == '-') {
      return false;
    }
    // Extra pieces are not stored but still have to be numbers: "1920x1080x60x5" gives 1920, 1080
    // and 60, while "1920x1080x60xa" is refused.
    if (index < std::size(fields)) {
      *fields[index++] = static_cast<std::int32_t>(*value);
    }
    if (end == std::string_view::npos) {
      return true;
    }
    // Drops the piece and its 'x'. After a trailing 'x', as in "1920x1080x", the next piece is
    // empty and the text is refused.
    rest.remove_prefix(end + 1);
  }
}

// The first byte ends up highest: 01 02 03 04 gives 0x01020304. With more than four bytes the
// leading ones would be shifted out.
std::uint32_t big_endian_u32(const std::string &bytes) {
  std::uint32_t value = 0;
  for (const unsigned char byte : bytes) {
    value = value << 8 | byte;
  }
  return value;
}

std::string lower_case(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The token names the display the client matched in its display setup; that
// display must show the mode the client is about to stream in.
bool display_token_matches(const std::string &token, const rtsp_stream::launch_session_t &session) {
  return display_matching::is_current_mode(token, session.width, session.height, session.fps);
}

// The message is not owned; it points at string literals, which outlive the request.
struct refusal_t {
  int status;
  const char *message;
};

// Display and encoders for a new launch session. While a stream runs neither
// is touched. `display_configured` (when given) is set before the display is
// asked to change, so that a later failure reverts it.
std::optional<refusal_t> prepare_display(const http_server::query_map_t &args,
                                         const rtsp_stream::launch_session_t &session, const request_kind_t &kind,
                                         bool *display_configured) {
  // The token is checked even while a stream runs, so a mismatch refuses with 409 before the
  // session count is looked at.
  const auto token = get_arg(args, "displaymatch", std::string());
  if (!token.empty() && !display_token_matches(token, session)) {
    return refusal_t{409, kind.display_changed};
  }
  if (rtsp_stream::session_count() != 0) {
    return std::nullopt;
  }
  // With a matching token the display already shows the requested mode, so it is left alone and
  // there is nothing to revert later.
  if (token.empty()) {
    if (display_configured) {
      *display_configured = true;
    }
    display_device::configure_display_for_session(config::video, session);
  }
  if (video::run_encoder_probe() == 0) {
    return std::nullopt;
  }
  // The probe's state is read after the failure, just to choose the text; the status is 503 either
  // way.
  const bool paused = video::get_probe_status().state == video::probe_state_e::paused_for_vm;
  return refusal_t{503, paused ? probe_paused_for_vm : probe_failed};
}

bool encryption_refused(const rtsp_stream::launch_session_t &session, const http_server::request_t &request) {
  // A session that has an RTSP cipher passes without a look at the address. The cipher exists when
  // the client sent a corever above 0.
  if (session.rtsp_cipher || net::encryption_mode_for_address(request.remote_endpoint().address()) !=
                               encryption_mode_mandatory) {
    return false;
  }
  BOOST_LOG(logging::error) << "Rejecting client that cannot comply with mandatory encryption requirement";
  return true;
}

void put_success(pt::ptree &tree, const rtsp_stream::launch_session_t &session, const http_server::request_t &request,
                 const char *element) {
  // The URL names the local address this connection came in on, so the client is sent back to an
  // address it has just reached.
  auto local = request.local_endpoint().address();
  tree.put("root.<xmlattr>.status_code", 200);
  tree.put("root.sessionUrl0", session.rtsp_url_scheme + net::address_url_text(local) + ':' +
                                 std::to_string(net::port_from_offset(net::offset_rtsp)));
  tree.put(std::string("root.") + element, 1);
  // The secret is empty unless build_launch_session granted the clipboard, and both elements are
  // then left out. Its 16 random bytes appear as 32 lower-case hex digits.
  if (!session.clipboard_secret.empty()) {
    tree.put("root.ClipboardProtocol", 1);
    tree.put("root.ClipboardSession", lower_case(util::hex_text(session.clipboard_secret)));
  }
}

// The checks launch and resume share once the launch session is built: the
// display, the encoders and the encryption requirement. False (with the
// refusal in the tree) when the request is refused.
bool prepare_stream(pt::ptree &tree, const http_server::query_map_t &args, const http_server::request_t &request,
                       const std::shared_ptr<rtsp_stream::launch_session_t> &session, const request_kind_t &kind,
                       bool *display_configured) {
  if (const auto refusal = prepare_display(args, *session, kind, display_configured)) {
    refuse(tree, refusal->status, refusal->message, kind.refusal_element);
    return false;
  }
  // This comes after the display may have been changed; on a launch the caller's flag is set by
  // then, so the refusal still gives the display back.
  if (encryption_refused(*session, request)) {
    refuse(tree, 403, encryption_mandatory, "gamesession");
    return false;
  }
  return true;
}

// The RTSP server takes only one pending launch session; the check before
// anything starts keeps a refused request from starting anything.
bool refuse_while_pending(pt::ptree &tree, const request_kind_t &kind) {
  // True means refused, the opposite sense of prepare_stream. raise_launch_session can still fail
  // later, so callers check its result as well.
  if (!rtsp_stream::launch_session_pending()) {
    return false;
  }
  refuse(tree, 503, launch_pending, kind.refusal_element);
  return true;
}

// The application id of a launch, when rikey, rikeyid and appid are present
// and well-formed.
std::optional<int> launch_app_id(const http_server::query_map_t &args) {
  if (!valid_key_args(args) || !has_arg(args, "appid")) {
    return std::nullopt;
  }
  // An empty appid reads as 0, which launch treats as a stream without an application to start.
  const auto app_id = strict_integer(get_arg(args, "appid"), true);
  return app_id ? std::optional<int>(static_cast<int>(*app_id)) : std::nullopt;
}

// Only the client that asked for the stream may negotiate it over RTSP.
void bind_to_peer(rtsp_stream::launch_session_t &session, const http_server::request_t &request) {
  session.client_address = net::normalized_address_text(request.remote_endpoint().address());
}

bool names_vm(int app_id) {
  return config::vm.vm_enabled && app_id >= vm_app_id_base && is_vm_app_id(app_id);
}

} // namespace

std::shared_ptr<rtsp_stream::launch_session_t> build_launch_session(bool host_audio,
                                                                    const http_server::query_map_t &args) {
  // Makes the later unguarded reads of rikey and rikeyid valid: both are known to be present and
  // well-formed from here on.
  if (!valid_key_args(args)) {
    return nullptr;
  }
  auto session = std::make_shared<rtsp_stream::launch_session_t>();
  const auto appid = int_arg(args, "appid", "0");
  const auto sops = int_arg(args, "sops", "0");
  const auto surround_info = int_arg(args, "surroundAudioInfo", "196610");
  const auto gcmap = int_arg(args, "gcmap", "0");
  const auto hdr_mode = int_arg(args, "hdrMode", "0");
  const auto corever = int_arg(args, "corever", "0");
  // All numbers are parsed before this one test, so a malformed argument is refused before an id
  // is taken from the counter.
  if (!appid || !sops || !surround_info || !gcmap || !hdr_mode || !corever ||
      !parse_mode(get_arg(args, "mode", std::string("0x0x0")), *session)) {
    return nullptr;
  }

  session->id = ++launch_session_counter;
  const auto key = util::from_hex(get_arg(args, "rikey"));
  session->aes_key.assign(key.begin(), key.end());
  session->host_audio = host_audio;
  session->unique_id = get_arg(args, "uniqueid", std::string("unknown"));
  // The client must send exactly "1", and the host must allow keyboard input and support the
  // clipboard; otherwise the secret stays empty.
  if (get_arg(args, "clipboard", std::string("0")) == "1" && config::input.keyboard &&
      clipboard::supported()) {
    session->clipboard_secret = crypto::random_bytes(16);
  }
  session->appid = *appid;
  session->enable_sops = *sops != 0;
  session->surround_info = *surround_info;
  session->surround_params = get_arg(args, "surroundParams", std::string());
  session->gcmap = *gcmap;
  session->enable_hdr = *hdr_mode != 0;
  // The cipher is built from aes_key, so the key has to be assigned first. The URL scheme below
  // depends in turn on whether the cipher exists.
  if (*corever > 0) {
    session->rtsp_cipher = std::make_shared<crypto::aes_gcm_t>(crypto::bytes_view_t(session->aes_key), false);
    session->rtsp_iv_counter = 0;
  }
  session->rtsp_url_scheme = std::string(rtsp_stream::url_scheme_for(session->rtsp_cipher != nullptr));
  session->ping_payload = util::hex_text(crypto::random_bytes(8));
  session->control_connect_data = big_endian_u32(crypto::random_bytes(4));

  const auto key_id = static_cast<std::uint32_t>(*rikeyid_value(get_arg(args, "rikeyid")));
  session->iv.assign(16, 0);
  for (int i = 0; i < 4; ++i) {
    // The key id fills the first four bytes, highest first, and the other twelve stay 0. For
    // rikeyid 258, or 0x00000102, the vector starts 00 00 01 02.
    session->iv[i] = static_cast<std::uint8_t>(key_id >> (24 - 8 * i));
  }
  return session;
}

void launch(bool &host_audio, response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  const auto args = request->parse_query();
  const auto app_id = launch_app_id(args);
  // A VM launch leaves before the reply guard exists, because the response is moved into
  // forward_vm_launch. The host's own checks below, such as the running application, do not apply
  // to it.
  if (app_id && names_vm(*app_id)) {
    forward_vm_launch(std::move(response), std::move(request), *app_id);
    return;
  }

  // Set while the display is configured for a launch that has not reached the
  // RTSP server: the reply's writer then gives the display back.
  bool display_configured = false;
  // The lambda holds display_configured by reference and runs in the guard's destructor, so the
  // flag has to be declared before the guard to outlive it.
  xml_reply_t reply(std::move(response), [&display_configured] {
    if (display_configured) {
      display_device::revert_configuration();
    }
  });
  auto &tree = reply.tree();
  if (!app_id || !has_arg(args, "localAudioPlayMode")) {
    refuse(tree, 400, missing_launch_parameter, "resume");
    return;
  }
  const auto local_audio = strict_integer(get_arg(args, "localAudioPlayMode"), true);
  if (!local_audio) {
    refuse(tree, 400, missing_launch_parameter, "resume");
    return;
  }

  // Released before the reply goes out (declared after the reply).
  video::probe_guard_t probe_lock;
  if (!probe_lock.locked) {
    refuse(tree, 503, probe_busy, "gamesession");
    return;
  }
  if (proc::proc.running() > 0) {
    refuse(tree, 400, "An app is already running on this host", "resume");
    return;
  }
  if (refuse_while_pending(tree, launch_kind)) {
    return;
  }
  // Stored in the shared flag before the session is built from it; a later resume without
  // localAudioPlayMode uses this value.
  host_audio = *local_audio != 0;
  const auto session = build_launch_session(host_audio, args);
  if (!session) {
    refuse(tree, 400, missing_launch_parameter, "resume");
    return;
  }
  bind_to_peer(*session, *request);
  if (!prepare_stream(tree, args, *request, session, launch_kind, &display_configured)) {
    return;
  }
  if (*app_id > 0) {
    // A non-zero result is passed to the client as the status_code.
    if (const int result = proc::proc.execute(*app_id, session); result != 0) {
      refuse(tree, result, "Failed to start the specified application", "gamesession");
      return;
    }
  }
  // Another session may be pending after all. The application started above is then ended, and
  // display_configured, still true, makes the guard revert the display.
  if (!rtsp_stream::raise_launch_session(session)) {
    if (*app_id > 0) {
      proc::proc.terminate();
    }
    refuse(tree, 503, launch_pending, "gamesession");
    return;
  }
  put_success(tree, *session, *request, launch_kind.success_element);
  // From here the display belongs to the stream. Clearing the flag any earlier would leave the
  // display changed if a step in between failed.
  display_configured = false;
}

void resume(bool &host_audio, response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  const auto args = request->parse_query();
  bool vm_resume = false;
  try {
    const auto app_id = has_arg(args, "appid") ? strict_integer(get_arg(args, "appid"), true) : std::nullopt;
    // names_vm may throw; vm_resume then keeps its false and the request goes on as a host resume.
    vm_resume = app_id && names_vm(static_cast<int>(*app_id));
  } catch (const std::exception &e) {
    BOOST_LOG(logging::debug) << "resume: VM check failed, resuming on the host: " << e.what();
  }
  if (vm_resume) {
    // The launch handler answers, also when it throws: nothing more here.
    launch(host_audio, std::move(response), std::move(request));
    return;
  }

  xml_reply_t reply(std::move(response));
  auto &tree = reply.tree();
  video::probe_guard_t probe_lock;
  if (!probe_lock.locked) {
    refuse(tree, 503, probe_busy, "resume");
    return;
  }
  // The reverse of launch's condition: a resume needs a running application, a launch needs none.
  if (proc::proc.running() == 0) {
    refuse(tree, 503, "No running app to resume", "resume");
    return;
  }
  // build_launch_session checks these again, but testing here refuses a bad key before the shared
  // host-audio flag can change.
  if (!valid_key_args(args)) {
    refuse(tree, 400, missing_resume_parameter, "resume");
    return;
  }
  if (refuse_while_pending(tree, resume_kind)) {
    return;
  }
  // While a stream runs the flag is left as it is, so a client joining it cannot switch the host's
  // sound.
  if (rtsp_stream::session_count() == 0 && has_arg(args, "localAudioPlayMode")) {
    const auto local_audio = strict_integer(get_arg(args, "localAudioPlayMode"), true);
    if (!local_audio) {
      refuse(tree, 400, missing_resume_parameter, "resume");
      return;
    }
    host_audio = *local_audio != 0;
  }
  const auto session = build_launch_session(host_audio, args);
  if (!session) {
    refuse(tree, 400, missing_resume_parameter, "resume");
    return;
  }
  bind_to_peer(*session, *request);
  // No flag is passed, so a resume refused after this point does not revert the display.
  if (!prepare_stream(tree, args, *request, session, resume_kind, nullptr)) {
    return;
  }
  if (!rtsp_stream::raise_launch_session(session)) {
    refuse(tree, 503, launch_pending, "resume");
    return;
  }
  put_success(tree, *session, *request, resume_kind.success_element);
}

void cancel(response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  xml_reply_t reply(std::move(response));
  // Filled in first but sent last: the guard writes the reply once the steps below are done.
  reply.tree().put("root.<xmlattr>.status_code", 200);
  reply.tree().put("root.cancel", 1);

  rtsp_stream::stop_all_sessions();
  // A launch whose client never came is cancelled too.
  rtsp_stream::cancel_launch_session();
  if (proc::proc.running() > 0) {
    proc::proc.terminate();
  }
  // A guest's own cancel must not loop back into guests.
  if (config::vm.vm_enabled && !in_vm_guest()) {
    cancel_guest_sessions(host_vm_side());
  }
  // Done whether or not anything was running.
  display_device::revert_configuration();
}

http_server::handler_t with_host_audio(void (*handler)(bool &, response_ptr, request_ptr),
                                       std::shared_ptr<bool> host_audio) {
  // The closure owns a share of the flag and so keeps it alive. Launch and resume see each other's
  // value when both are bound to the same pointer.
  return [handler, host_audio = std::move(host_audio)](response_ptr response, request_ptr request) {
    handler(*host_audio, std::move(response), std::move(request));
  };
}

} // namespace nvhttp
