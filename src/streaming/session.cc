#include "src/streaming/session.h"

#include "src/platform/input.h"
#include "src/video/hdr.h"

namespace stream {

session_t::session_t(const session_config_t &config, const rtsp_stream::launch_session_t &launch,
                     bool encryption_required)
    : config(config),
      mail(mail::make_hub()),
      control_crypto(launch.aes_key, launch.iv,
                     {.encrypted_stream = config.control_protocol_type == control_protocol_encrypted,
                      .twelve_byte_iv = (config.encryption_flags & ENCRYPTION_CONTROL) != 0,
                      .encryption_required = encryption_required}),
      connect_data(launch.control_connect_data),
      idr(mail->event(mail::idr)),
      invalidate_ref_frames(mail->event(mail::invalidate_ref_frames)),
      gamepad_feedback(mail->queue(mail::gamepad_feedback)),
      hdr(mail->event(mail::hdr)),
      launch_id(launch.id),
      shutdown(mail->event(mail::shutdown)) {}

namespace session {

void stop(session_t &session) {
  auto expected = state_e::RUNNING;
  if (!session.state.compare_exchange_strong(expected, state_e::STOPPING)) {
    return;
  }
  session.shutdown->raise(true);
}

state_e state(const session_t &session) {
  return session.state.load();
}

} // namespace session

} // namespace stream
