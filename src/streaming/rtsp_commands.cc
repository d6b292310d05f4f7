// The reply path (send, respond_msg, respond, print_msg) and the five
// commands of the RTSP server.
#include "src/streaming/rtsp_server.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/crypto/crypto.h"
#include "src/net/net.h"
#include "src/platform/input.h"
#include "src/streaming/rtsp_frame.h"
#include "src/streaming/rtsp_sdp.h"
#include "src/video/probe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace rtsp_stream {

namespace {

// How long a reply may wait for the peer to make room for it.
constexpr int send_wait_ms = 5000;

// A null payload or a length of zero or less gives an empty view. The view points into the
// message, so it must not outlive it.
std::string_view payload_of(const _RTSP_MESSAGE &msg) {
  return msg.payload ? std::string_view(msg.payload, msg.payload_length > 0 ? msg.payload_length : 0)
                     : std::string_view();
}

// Frees the text serialize_rtsp_message returns, which comes from the C heap, so the default
// delete would be wrong for it.
struct free_text_t {
  void operator()(char *text) const { std::free(text); }
};

// The "CSeq" option every reply starts with; the text lives as long as this.
class cseq_option_t {
public:
  explicit cseq_option_t(int sequence_number) : value_(std::to_string(sequence_number)) {}
  // Puts next behind CSeq in the option list. The option points into value_ and is itself a
  // member, so neither the pointer nor a list built on it may be used once this object is gone; a
  // second call rewrites the same option.
  _RTSP_OPTION *get(_RTSP_OPTION *next = nullptr) {
    option_ = {0, const_cast<char *>("CSeq"), value_.data(), next};
    return &option_;
  }

private:
  std::string value_;
  _RTSP_OPTION option_{};
};

} // namespace

void free_msg(_RTSP_MESSAGE *msg) {
  free_rtsp_message(msg);
  delete msg;
}

// Writes all the bytes or gives up: 0 once the last one is handed to the kernel, -1 after an
// error, when part of them may already be out. Empty input returns 0 without a system call.
int send(tcp::socket &socket, std::string_view bytes) {
  const int fd = socket.native_handle();
  std::size_t sent = 0;
  int error = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's send buffer is full. The limit holds for each wait, not for the whole reply,
      // and the calling thread is blocked meanwhile.
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, send_wait_ms);
      // A poll that reports an error or hang-up also counts as ready: the next send then returns
      // the actual error.
      if (ready > 0 || (ready < 0 && errno == EINTR)) {
        continue;
      }
      error = ready == 0 ? ETIMEDOUT : errno;
      break;
    }
    // A send that returns 0 sets no errno, so EPIPE stands in to make this count as a failure.
    error = n == 0 ? EPIPE : errno;
    break;
  }
  if (error != 0) {
    BOOST_LOG(logging::error) << "RTSP: Couldn't send data over tcp socket: "
                              << std::system_category().message(error);
    return -1;
  }
  return 0;
}

// Serialises the reply's head and sends it with the payload: in one sealed frame when the launch
// has a cipher, else as plain text, head first. Failures are at most logged, not returned, so a
// caller can't tell whether the reply went out.
void respond_msg(tcp::socket &socket, launch_session_t *launch_session, msg_t &reply) {
  // The head is written without the payload, which follows it unchanged.
  struct payload_aside_t {
    // Members are initialised in this order, and the two below read msg, so it has to stay first.
    _RTSP_MESSAGE &msg;
    char *payload = std::exchange(msg.payload, nullptr);
    std::int32_t length = std::exchange(msg.payload_length, 0);
    ~payload_aside_t() {
      msg.payload = payload;
      msg.payload_length = length;
    }
  } aside{*reply};
  std::int32_t head_length = 0;
  std::unique_ptr<char, free_text_t> head(serialize_rtsp_message(reply.get(), &head_length));
  if (!head) {
    return;
  }
  const std::string_view head_text(head.get(), head_length);
  const std::string_view payload(aside.payload, aside.payload ? aside.length : 0);
  BOOST_LOG(logging::debug) << "---Begin Response---\n" << head_text << "\n" << payload << "\n---End Response---\n";

  if (launch_session && launch_session->rtsp_cipher) {
    std::vector<std::uint8_t> plaintext(head_text.begin(), head_text.end());
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    // The counter moves on before each seal, because AES-GCM must not use an IV twice under one
    // key. It is kept in the launch session since each request has its own connection, and a count
    // per connection would start over.
    const auto frame = seal_frame(*launch_session->rtsp_cipher, ++launch_session->rtsp_iv_counter, host_direction,
                                  plaintext);
    if (frame.empty()) {
      BOOST_LOG(logging::error) << "RTSP: Couldn't encrypt the reply";
      return;
    }
    send(socket, {reinterpret_cast<const char *>(frame.data()), frame.size()});
    return;
  }
  if (send(socket, head_text) == 0) {
    send(socket, payload);
  }
}

// Builds a reply and sends it through respond_msg. Null options give a reply with CSeq alone; a
// caller that passes its own list must start it with CSeq itself.
void respond(tcp::socket &socket, launch_session_t *launch_session, _RTSP_OPTION *options, int status_code,
             const char *status_text, int sequence_number, std::string_view payload) {
  cseq_option_t cseq(sequence_number);
  msg_t reply(new _RTSP_MESSAGE{});
  create_rtsp_response(reply.get(), nullptr, 0, const_cast<char *>("RTSP/1.0"), status_code,
                       const_cast<char *>(status_text), sequence_number, options ? options : cseq.get(),
                       const_cast<char *>(payload.data()), static_cast<std::int32_t>(payload.size()));
  respond_msg(socket, launch_session, reply);
}

void print_msg(const _RTSP_MESSAGE *msg) {
  const bool response = msg->kind == RTSP_RESPONSE;
  BOOST_LOG(logging::debug) << "type [" << (response ? "RESPONSE" : "REQUEST") << "]";
  BOOST_LOG(logging::debug) << "sequence number [" << msg->sequence_number << "]";
  BOOST_LOG(logging::debug) << "protocol :: " << msg->protocol;
  BOOST_LOG(logging::debug) << "payload :: " << payload_of(*msg);
  if (response) {
    BOOST_LOG(logging::debug) << "statuscode :: " << msg->message.response.status_code;
    BOOST_LOG(logging::debug) << "status :: " << msg->message.response.status_text;
  } else {
    BOOST_LOG(logging::debug) << "command :: " << msg->message.request.command;
    BOOST_LOG(logging::debug) << "target :: " << msg->message.request.target;
  }
  for (const _RTSP_OPTION *option = msg->options; option; option = option->next) {
    BOOST_LOG(logging::debug) << option->name << " :: " << option->value;
  }
  BOOST_LOG(logging::debug) << "---Begin MessageBuffer---\n"
                            << (msg->buffer ? msg->buffer : "") << "\n---End MessageBuffer---\n";
}

// ---- OPTIONS, PLAY, SETUP ----------------------------------------------------------

namespace {

void respond_ok(tcp::socket &socket, launch_session_t &launch_session, const _RTSP_MESSAGE &request) {
  cseq_option_t cseq(request.sequence_number);
  respond(socket, &launch_session, cseq.get(), 200, "OK", request.sequence_number, {});
}

// The "type" of streamid=type/0/0.
std::string_view stream_type(std::string_view target) {
  // For streamid=video/0/0 the rest after the equals sign is video/0/0, cut at the first slash to
  // video. Without a slash the whole rest counts; without an equals sign the type is empty, which
  // cmd_setup answers with 404.
  const auto equals = target.find('=');
  if (equals == std::string_view::npos) {
    return {};
  }
  const auto rest = target.substr(equals + 1);
  return rest.substr(0, rest.find('/'));
}

} // namespace

// This and the other handlers except cmd_announce ignore the server pointer, so they can run with
// a null one.
void cmd_option(rtsp_server_t *, tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request) {
  respond_ok(socket, *launch_session, *request);
}

void cmd_play(rtsp_server_t *, tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request) {
  // The session started with ANNOUNCE already.
  respond_ok(socket, *launch_session, *request);
}

void cmd_setup(rtsp_server_t *, tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request) {
  const int sequence = request->sequence_number;
  const auto type = stream_type(request->message.request.target);
  int offset = 0;
  if (type == "audio") {
    offset = net::offset_audio;
  } else if (type == "video") {
    offset = net::offset_video;
  } else if (type == "control") {
    offset = net::offset_control;
  } else {
    respond(socket, launch_session.get(), nullptr, 404, "NOT FOUND", sequence, {});
    return;
  }

  // The ping payload and the connect data let the client's pings and its
  // control connection be told apart: the last header names them.
  std::string transport = "server_port=" + std::to_string(net::port_from_offset(offset));
  std::string key = type == "control" ? std::to_string(launch_session->control_connect_data)
                                      : launch_session->ping_payload;
  // The options are linked from the tail up, each holding the address of the one declared before
  // it, so the list runs CSeq, Session, Transport, key header. They hold raw pointers into key and
  // transport, which must live until respond returns.
  _RTSP_OPTION key_option{0, const_cast<char *>(type == "control" ? "X-SS-Connect-Data" : "X-SS-Ping-Payload"),
                          key.data(), nullptr};
  _RTSP_OPTION transport_option{0, const_cast<char *>("Transport"), transport.data(), &key_option};
  _RTSP_OPTION session_option{0, const_cast<char *>("Session"), const_cast<char *>("DEADBEEFCAFE;timeout = 90"),
                              &transport_option};
  cseq_option_t cseq(sequence);
  respond(socket, launch_session.get(), cseq.get(&session_option), 200, "OK", sequence, {});
}

// ---- DESCRIBE --------------------------------------------------------------------------

namespace {

// The peer's address, or empty when the client is already gone (nothing is
// then answered: the reply could not arrive).
std::optional<boost::asio::ip::address> peer_address(tcp::socket &socket, const char *command) {
  // With an error code, remote_endpoint reports a vanished peer instead of throwing out of the
  // handler.
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) {
    BOOST_LOG(logging::error) << "RTSP: " << command << ": couldn't read the peer's address: " << ec.message();
    return std::nullopt;
  }
  return peer.address();
}

} // namespace

void cmd_describe(rtsp_server_t *, tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request) {
  const auto peer = peer_address(socket, "DESCRIBE");
  if (!peer) {
    return;
  }
  const auto probe = video::get_probe_status();
  const auto payload =
    describe_payload(platf::input_feature_flags(), net::encryption_mode_for_address(*peer),
                     {probe.hevc_mode, probe.av1_mode, probe.ref_invalidation}, launch_session->surround_params);
  cseq_option_t cseq(request->sequence_number);
  respond(socket, launch_session.get(), cseq.get(), 200, "OK", request->sequence_number, payload);
}

// ---- ANNOUNCE ----------------------------------------------------------------------------

namespace {

constexpr int encryption_mode_mandatory = 2;

// Gathers what parse_announce needs besides the payload. Each Host option is kept, in the order
// sent; the name is compared with case, so "host" would not count.
announce_context_t announce_context(const launch_session_t &launch_session, const _RTSP_MESSAGE &request) {
  announce_context_t context;
  context.host_audio = launch_session.host_audio;
  context.surround_params = launch_session.surround_params;
  context.fec_percentage = config::stream.fec_percentage;
  for (const _RTSP_OPTION *option = request.options; option; option = option->next) {
    if (std::strcmp(option->name, "Host") == 0) {
      context.host_headers.emplace_back(option->value);
    }
  }
  return context;
}

// Video and audio both encrypted, as a host that requires encryption demands.
bool streams_encrypted(const stream::session_config_t &config) {
  // Compared with the whole mask, since a plain non-zero test would accept a client that encrypts
  // video only.
  constexpr auto both = stream::ENCRYPTION_VIDEO | stream::ENCRYPTION_AUDIO;
  return (config.encryption_flags & both) == both;
}

} // namespace

// Makes each check that can refuse the request before a session exists: repeat, payload, codec,
// peer, encryption. Then the session is allocated, listed and started, and only a successful start
// marks the launch as announced, so a client refused or failed earlier may announce again.
void cmd_announce(rtsp_server_t *server, tcp::socket &socket, const launch_session_ptr &launch_session,
                  msg_t &&request) {
  const int sequence = request->sequence_number;
  cseq_option_t cseq(sequence);
  const auto answer = [&](int status, const char *text) {
    respond(socket, launch_session.get(), cseq.get(), status, text, sequence, {});
  };

  // One stream per launch: a client that announces again gets no second
  // session (and no second pair of threads) out of it.
  if (launch_session->announced) {
    BOOST_LOG(logging::debug) << "RTSP: ANNOUNCE refused: the stream of this launch has started already";
    answer(455, "Method Not Valid in This State");
    return;
  }
  const auto parsed = parse_announce(payload_of(*request), announce_context(*launch_session, *request));
  if (!parsed) {
    if (parsed.error().reason == announce_refusal_e::out_of_range) {
      BOOST_LOG(logging::warning) << "RTSP: ANNOUNCE refused: " << parsed.error().key << " is out of range";
    }
    answer(400, "BAD REQUEST");
    return;
  }
  const auto &config = *parsed;
  const auto probe = video::get_probe_status();
  // Format 1 is HEVC and a probe mode of 1 means it is disabled; AV1 follows the same pattern with
  // format 2.
  if (config.video.video_format == 1 && probe.hevc_mode == 1) {
    BOOST_LOG(logging::warning) << "HEVC is disabled, yet the client requested HEVC";
    answer(400, "BAD REQUEST");
    return;
  }
  if (config.video.video_format == 2 && probe.av1_mode == 1) {
    BOOST_LOG(logging::warning) << "AV1 is disabled, yet the client requested AV1";
    answer(400, "BAD REQUEST");
    return;
  }
  const auto peer = peer_address(socket, "ANNOUNCE");
  if (!peer) {
    return;
  }
  const bool encryption_required = net::encryption_mode_for_address(*peer) == encryption_mode_mandatory;
  if (encryption_required && !streams_encrypted(config)) {
    BOOST_LOG(logging::error) << "Rejecting client that cannot comply with mandatory encryption requirement";
    answer(403, "Forbidden");
    return;
  }

  auto session = stream::session::alloc(config, *launch_session, encryption_required);
  // The session is in the server's list before it starts, so the failure branch below has to take
  // it out again.
  const auto count = server->sessions().insert(session);
  BOOST_LOG(logging::info) << "New streaming session started [active sessions: " << count << "]";
  if (stream::session::start(*session, net::normalized_address_text(*peer)) != 0) {
    BOOST_LOG(logging::error) << "Failed to start a streaming session";
    server->sessions().remove(session);
    answer(500, "Internal Server Error");
    return;
  }
  // Commands run on the one server thread, so no second ANNOUNCE can slip in between the check at
  // the top and this line.
  launch_session->announced = true;
  answer(200, "OK");
}

} // namespace rtsp_stream
