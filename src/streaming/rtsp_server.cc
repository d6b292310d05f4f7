// The RTSP server: the listener, its connections with their plain and
// encrypted read chains, the dispatch to the commands, the pending launch
// session and the session table.
#include "src/streaming/rtsp.h"
#include "src/streaming/rtsp_server.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/net/admission.h"
#include "src/net/net.h"
#include "src/streaming/rtsp_frame.h"
#include "src/supervision/host_supervision.h"
#include "src/supervision/host_supervision_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rtsp_stream {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- the session table ---------------------------------------------------------------

std::size_t session_table_t::insert(session_ptr session) {
  // The count is taken under the same lock as the insertion, so it includes this session and no
  // other change can slip in between.
  std::lock_guard lock(lock_);
  sessions_.insert(std::move(session));
  return sessions_.size();
}

void session_table_t::remove(const session_ptr &session) {
  std::lock_guard lock(lock_);
  sessions_.erase(session);
}

std::size_t session_table_t::size() {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

namespace {

// A stream's encoder and frame buffers were spread over the malloc arenas of
// its threads; without a trim once the last stream is gone each new stream's
// threads leave more of them resident, and the host grows by megabytes per
// stream.
void return_memory() {
  malloc_trim(0);
}

} // namespace

// Ends the sessions that have reached STOPPING and leaves the others running. The lock is held
// across stop and join, so other users of the table wait until those sessions are down. The server
// loop calls this on its passes, and session_count() calls it on its caller's thread.
void session_table_t::reap_stopping() {
  bool emptied = false;
  {
    std::lock_guard lock(lock_);
    const auto before = sessions_.size();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (stream::session::state(**it) == stream::session::state_e::STOPPING) {
        stream::session::stop(**it);
        stream::session::join(**it);
        // erase returns the next element; advancing the erased iterator would be undefined.
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    // Only the change from some sessions to none counts. Without the check on the earlier size,
    // each pass of the server loop over an empty table would trim the heap again.
    emptied = before > 0 && sessions_.empty();
  }
  // Done after the lock is released, so that nobody waits for the table while the heap is walked.
  if (emptied) {
    return_memory();
  }
}

// Ends each session whatever its state. The entries are cleared only after the loop, which keeps
// the iteration valid.
void session_table_t::stop_all() {
  bool emptied = false;
  {
    std::lock_guard lock(lock_);
    for (const auto &session : sessions_) {
      stream::session::stop(*session);
      stream::session::join(*session);
    }
    emptied = !sessions_.empty();
    sessions_.clear();
  }
  if (emptied) {
    return_memory();
  }
}

namespace {

// A connection that has not delivered a whole request by then is closed.
std::atomic<std::chrono::milliseconds> request_deadline{10s};
// Run by cancel_expiry() after the pending slot was emptied and before the timer's cancel is
// posted, the moment in which another launch can be raised.
std::function<void()> after_slot_emptied;  // tests only

// Connections served at once. At the bound, the pending launch's client still
// gets in: a stranger's connection makes room (net/admission.h), and a
// stranger's newcomer is closed as it arrives.
constexpr std::size_t max_connections = 32;
// Counts failures in a row. The waits grow from 100 ms to 1000 ms, 5.5 s in total for ten of them,
// and the eleventh failure ends the listener.
constexpr std::uint32_t max_accept_retries = 10;
// The longest the server loop sleeps while sessions exist, so a session that turns to STOPPING is
// reaped even when no connection arrives.
constexpr auto reap_interval = 500ms;

// Sent before anything of the request is read, so it can carry no sequence number of the client's.
constexpr std::string_view initializing_reply =
  "RTSP/1.0 503 Initializing\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";

// Tells failures that may pass, such as a peer gone before the accept or a shortage of
// descriptors, from those that end the listener. The category is compared first because the same
// number means something else in another category.
bool transient_accept_error(const boost::system::error_code &ec) {
  static constexpr int transient[] = {EINTR,  EAGAIN,   ECONNABORTED, ECONNRESET,  EMFILE,    ENOBUFS,
                                      ENOMEM, ENETDOWN, ENETRESET,    ENETUNREACH, EHOSTUNREACH, ETIMEDOUT,
                                      ENONET, EPROTO,   ENOPROTOOPT,  EOPNOTSUPP,  EHOSTDOWN};
  return ec.category() == boost::system::system_category() &&
         std::find(std::begin(transient), std::end(transient), ec.value()) != std::end(transient);
}

// "Content-length" read from its first digit; no digit gives 0.
std::int32_t content_length(const char *value) {
  const char *digits = value;
  while (*digits && (*digits < '0' || *digits > '9')) {
    ++digits;
  }
  std::int64_t length = 0;
  for (; *digits >= '0' && *digits <= '9'; ++digits) {
    length = std::min<std::int64_t>(length * 10 + (*digits - '0'), std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<std::int32_t>(length);
}

class socket_t;
using message_handler_t = std::function<void(tcp::socket &, const launch_session_ptr &, msg_t &&)>;

// One accepted connection, alive while an operation of it is pending.
class socket_t : public std::enable_shared_from_this<socket_t> {
public:
  socket_t(asio::io_context &io, message_handler_t handler)
      : message_handler(std::move(handler)), tcp_socket(io), deadline_(io) {}
  // Runs when the last reference goes, usually that of a finished read step which started no
  // further operation. The slot is given back here, so no path through the read chain has to do
  // it.
  ~socket_t() {
    boost::system::error_code ignored;
    tcp_socket.close(ignored);
    if (on_gone) {
      on_gone();
    }
  }

  // Closes the connection unless a whole request arrives in time.
  void arm_deadline() {
    // Armed once in admit() and not renewed by the reads, so a client that sends its request byte
    // by byte gets no extra time. The wait holds only a weak reference; a strong one would keep a
    // finished connection and its slot until the deadline.
    deadline_.expires_after(request_deadline.load());
    deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
      if (auto self = weak.lock(); self && !ec) {
        BOOST_LOG(logging::debug) << "RTSP: no whole request in time, closing the connection";
        self->shed();
      }
    });
  }

  void read();
  // Ends the connection (its time is up, or a newcomer takes its slot): its
  // pending operations end without a word.
  void shed() {
    // Set before the close, because the close makes the pending read complete with an error.
    // bind_step() sees the flag and drops that completion, so neither an error line nor a 400
    // follows.
    ended_ = true;
    deadline_.cancel();
    close();
  }

  message_handler_t message_handler;
  // Gives the connection's slot back; run by the destructor (server thread).
  std::function<void()> on_gone;
  tcp::socket tcp_socket;
  // A peer the pending launch session does not belong to: read plain, answered 404.
  bool foreign = false;
  // Set by admit() before read(), which picks the plain or the encrypted chain by it. The
  // reference also keeps the launch session alive when the pending slot is emptied during the
  // exchange.
  launch_session_ptr launch_session;

private:
  bool encrypted() const { return launch_session && launch_session->rtsp_cipher && !foreign; }
  launch_session_t *reply_session() const { return foreign ? nullptr : launch_session.get(); }
  // Room behind the bytes kept so far. The read steps check it before they pass data_end_ to a
  // read, which keeps each read inside the buffer.
  std::size_t free_space() const { return receive_buffer_.data() + receive_buffer_.size() - data_end_; }

  void close() {
    boost::system::error_code ignored;
    tcp_socket.close(ignored);
  }
  void close_logged(const char *where) {
    boost::system::error_code ec;
    tcp_socket.close(ec);
    if (ec) {
      BOOST_LOG(logging::error) << "RTSP: " << where << "(): Couldn't close tcp socket: " << ec.message();
    }
  }
  void refuse(const char *where = nullptr) {
    // The reply carries sequence number 0, since a request that is refused here gave no number to
    // rely on. An error of the close is logged only when the caller gave its name.
    respond(tcp_socket, reply_session(), nullptr, 400, "BAD REQUEST", 0, {});
    where ? close_logged(where) : close();
  }
  void exceeded(const char *where) {
    BOOST_LOG(logging::error) << "RTSP: " << where << "(): Exceeded maximum rtsp packet size: "
                              << receive_buffer_.size();
    refuse();
  }

  // Any fault in a read step ends this connection only.
  template <class F>
  void guarded(const char *where, F &&step) {
    // An exception that left a completion handler would come out of run_one in server_thread() and
    // end the whole listener.
    try {
      step();
    } catch (const std::exception &e) {
      BOOST_LOG(logging::error) << "RTSP: " << where << "(): " << e.what();
      close();
    }
  }
  template <class F>
  auto bind_step(const char *where, F step) {
    // The handler owns a reference to the connection, and that is what keeps it alive between
    // reads. A step that starts no new operation lets the reference go, which destroys the
    // connection.
    return [self = shared_from_this(), where, step](const boost::system::error_code &ec, std::size_t n) {
      if (!self->ended_) {
        self->guarded(where, [&] { (self.get()->*step)(ec, n); });
      }
    };
  }

  void read_plaintext_payload();
  void handle_read_plaintext(const boost::system::error_code &ec, std::size_t n);
  void handle_plaintext_payload(const boost::system::error_code &ec, std::size_t n);
  void handle_read_encrypted_header(const boost::system::error_code &ec, std::size_t n);
  void handle_read_encrypted_message(const boost::system::error_code &ec, std::size_t n);
  // A foreign peer's request goes on without a launch session, which the command dispatch answers
  // with 404.
  void dispatch(msg_t request) { message_handler(tcp_socket, foreign ? nullptr : launch_session, std::move(request)); }

  std::array<char, receive_buffer_size> receive_buffer_{};
  // First byte after the blank line, where the payload begins. It is meaningful only once
  // handle_read_plaintext() has found that line.
  char *crlf_ = receive_buffer_.data();
  // End of the bytes kept; the next read writes here. The encrypted chain leaves it at the frame's
  // start and reads the message behind the header.
  char *data_end_ = receive_buffer_.data();
  // Message length from the frame header, stored only after frame_fits() has accepted it.
  std::uint32_t frame_length_ = 0;
  asio::steady_timer deadline_;
  bool ended_ = false;  // closed by the server itself
};

void socket_t::read() {
  if (encrypted()) {
    // Asks for the header and at least one byte of message, as a header alone would be no use.
    if (free_space() < frame_header_size + 1) {
      exceeded("read");
      return;
    }
    // async_read completes only with the whole header or an error, unlike the plain chain, which
    // takes whatever has arrived because its length is not known yet.
    asio::async_read(tcp_socket, asio::buffer(data_end_, frame_header_size),
                     bind_step("handle_read_encrypted_header", &socket_t::handle_read_encrypted_header));
    return;
  }
  // A read into an empty buffer completes at once with 0 bytes, so without this check a full
  // buffer would turn into an endless loop of reads.
  if (free_space() == 0) {
    exceeded("read");
    return;
  }
  tcp_socket.async_read_some(asio::buffer(data_end_, free_space()),
                             bind_step("handle_read_plaintext", &socket_t::handle_read_plaintext));
}

void socket_t::handle_read_plaintext(const boost::system::error_code &ec, std::size_t n) {
  BOOST_LOG(logging::debug) << "handle_read_plaintext(): Handle read of size: " << n << " bytes";
  if (ec) {
    BOOST_LOG(logging::error) << "RTSP: handle_read_plaintext(): Couldn't read from tcp socket: " << ec.message();
    close_logged("handle_read_plaintext");
    return;
  }
  // The blank line may straddle this read and the one before.
  const char *search_from = data_end_ - std::min<std::ptrdiff_t>(3, data_end_ - receive_buffer_.data());
  const char *end = data_end_ + n;
  constexpr std::string_view blank_line = "\r\n\r\n";
  const char *found = std::search(search_from, end, blank_line.begin(), blank_line.end());
  if (found == end) {
    data_end_ += n;
    read();
    return;
  }
  crlf_ = const_cast<char *>(found) + blank_line.size();
  // The payload step adds its byte count to data_end_, so the end is set back to the payload's
  // start and the bytes behind it are passed as if just read. With a 120-byte head in a first read
  // of 150 bytes, it is called with 30.
  data_end_ = crlf_;
  handle_plaintext_payload({}, static_cast<std::size_t>(end - crlf_));
}

void socket_t::read_plaintext_payload() {
  if (free_space() == 0) {
    exceeded("read_plaintext_payload");
    return;
  }
  tcp_socket.async_read_some(asio::buffer(data_end_, free_space()),
                             bind_step("handle_plaintext_payload", &socket_t::handle_plaintext_payload));
}

void socket_t::handle_plaintext_payload(const boost::system::error_code &ec, std::size_t n) {
  BOOST_LOG(logging::debug) << "handle_plaintext_payload(): Handle read of size: " << n << " bytes";
  if (ec) {
    BOOST_LOG(logging::error) << "RTSP: handle_plaintext_payload(): Couldn't read from tcp socket: " << ec.message();
    close_logged("handle_plaintext_payload");
    return;
  }
  char *end = data_end_ + n;
  msg_t request(new _RTSP_MESSAGE{});
  // The parse starts at the beginning of the buffer on each round, because the head's options are
  // needed to learn the length and the payload may have grown since.
  if (const int code = parse_rtsp_message(request.get(), receive_buffer_.data(),
                                          static_cast<std::int32_t>(end - receive_buffer_.data()));
      code != RTSP_OK) {
    BOOST_LOG(logging::error) << "Malformed RTSP message: [" << code << "]";
    refuse();
    return;
  }
  // Without the option the length stays 0 and the request is complete with its blank line.
  std::int32_t length = 0;
  if (const char *value = rtsp_option_value(request.get(), "Content-length")) {
    BOOST_LOG(logging::debug) << "Found Content-Length: " << value << " bytes";
    length = content_length(value);
  }
  // Counts from the payload's start, not from this read: with a length of 300 and 120 bytes here,
  // the next round needs another 180. A length larger than the buffer ends in
  // read_plaintext_payload(), which refuses once the buffer is full.
  const auto received = end - crlf_;
  if (received < length) {
    // Parsed again, whole, once the rest of the payload is here.
    data_end_ = end;
    read_plaintext_payload();
    return;
  }
  // Surplus bytes are only logged. They were part of the text parsed above, and the request is
  // dispatched all the same.
  if (received > length) {
    BOOST_LOG(logging::warning) << "(end - socket->crlf) > content_length -- " << received << " > " << length;
  }
  print_msg(request.get());
  // No read follows the dispatch, so a connection carries one request and is destroyed when this
  // step returns.
  dispatch(std::move(request));
  data_end_ = end;
}

void socket_t::handle_read_encrypted_header(const boost::system::error_code &ec, std::size_t n) {
  BOOST_LOG(logging::debug) << "handle_read_encrypted_header(): Handle read of size: " << n << " bytes";
  // Decoded before the error is looked at. That stays within bounds, since read() made sure of the
  // room and the buffer starts out zeroed, and after an error or a short read the result is not
  // used.
  const auto header = read_frame_header(reinterpret_cast<const std::uint8_t *>(data_end_));
  if (ec || n < frame_header_size) {
    BOOST_LOG(logging::error) << "RTSP: handle_read_encrypted_header(): Couldn't read from tcp socket: "
                              << ec.message();
  } else if (!header.encrypted) {
    BOOST_LOG(logging::error) << "RTSP: handle_read_encrypted_header(): Rejecting unencrypted RTSP message";
  } else if (!frame_fits(header, free_space())) {
    BOOST_LOG(logging::error) << "RTSP: handle_read_encrypted_header(): Exceeded maximum rtsp packet size: "
                              << receive_buffer_.size();
  } else {
    frame_length_ = header.length;
    asio::async_read(tcp_socket, asio::buffer(data_end_ + frame_header_size, frame_length_),
                     bind_step("handle_read_encrypted_message", &socket_t::handle_read_encrypted_message));
    return;
  }
  // Reached by the three faults above; the good case has returned.
  refuse("handle_read_encrypted_header");
}

void socket_t::handle_read_encrypted_message(const boost::system::error_code &ec, std::size_t n) {
  BOOST_LOG(logging::debug) << "handle_read_encrypted(): Handle read of size: " << n << " bytes";
  if (ec || n < frame_length_) {
    BOOST_LOG(logging::error) << "RTSP: handle_read_encrypted(): Couldn't read from tcp socket: " << ec.message();
    refuse("handle_read_encrypted_message");
    return;
  }
  const auto *frame = reinterpret_cast<const std::uint8_t *>(data_end_);
  msg_t request(new _RTSP_MESSAGE{});
  // The sequence is the launch session's and not the connection's. With one request to a
  // connection, a repeated frame arrives on a new connection and can be recognized only by what
  // outlives the old one.
  const auto read = read_client_frame(*launch_session->rtsp_cipher, frame, frame_length_,
                                      launch_session->rtsp_client_sequence, request.get());
  if (read.error != frame_error_e::none) {
    if (read.error == frame_error_e::unverified) {
      BOOST_LOG(logging::error) << "Failed to verify RTSP message tag";
    } else if (read.error == frame_error_e::replayed) {
      BOOST_LOG(logging::error) << "RTSP: Rejecting replayed RTSP message [" << read_frame_header(frame).sequence
                                << "]";
    } else {
      BOOST_LOG(logging::error) << "Malformed RTSP message: [" << read.parse_code << "]";
    }
    refuse("handle_read_encrypted_message");
    return;
  }
  print_msg(request.get());
  dispatch(std::move(request));
}

} // namespace

// ---- the dispatch ------------------------------------------------------------------------

void dispatch(const command_table_t &commands, rtsp_server_t *server, tcp::socket &socket,
              const launch_session_ptr &launch_session, msg_t &&message) {
  // Kept now, because the message is moved into the command and the 500 reply below still needs
  // its number.
  const int sequence = message->sequence_number;
  // Only a request names a command: the request part of a parsed status line
  // holds its status code and text, not pointers a handler could read.
  const auto command = message->kind == RTSP_REQUEST ? commands.find(message->message.request.command) : commands.end();
  // A missing launch session and an unknown command get the same 404. Foreign peers end up here,
  // since their connection passes no session.
  if (!launch_session || command == commands.end()) {
    respond(socket, launch_session.get(), nullptr, 404, "NOT FOUND", sequence, {});
    return;
  }
  // Caught here rather than left to the connection's guarded(), which would close without a reply.
  // The reply can fail too, and that must not replace one exception with another on its way out.
  try {
    command->second(server, socket, launch_session, std::move(message));
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "RTSP: " << command->first << " failed: " << e.what();
    try {
      respond(socket, launch_session.get(), nullptr, 500, "Internal Server Error", sequence, {});
    } catch (const std::exception &) {
      // The connection closes all the same.
    }
  }
}

namespace {

// ---- the server ----------------------------------------------------------------------

class server_t : public rtsp_server_t {
public:
  server_t() : acceptor_(io_), expiry_timer_(io_), accept_retry_timer_(io_) {}
  ~server_t() {
    sessions().stop_all();
    next_socket_.reset();
  }

  void start();

  bool raise_launch_session(launch_session_ptr launch_session);
  bool launch_session_pending();
  void clear_launch_session(std::uint32_t id);
  void cancel_launch_session();
  launch_session_ptr pending_launch_session();

private:
  int bind(net::family_e family, std::uint16_t port, boost::system::error_code &ec);
  void server_thread();
  void stop_sequence();
  void fail_listener(const std::string &text);
  void accept_next();
  void handle_accept(const boost::system::error_code &ec);
  void admit(const std::shared_ptr<socket_t> &connection);
  void handle_msg(tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request);
  void arm_expiry(std::weak_ptr<launch_session_t> launch_session);
  void launch_session_expired(const boost::system::error_code &ec, const std::weak_ptr<launch_session_t> &expiring);
  void cancel_expiry(const launch_session_ptr &launch_session);
  // A slot for the connection; false (logged) when it is refused.
  bool take_slot(const std::shared_ptr<socket_t> &connection, const std::string &peer, bool launching_client);
  void close_connections();

  // Guards pending_launch_, which other subsystems set and clear from their own threads while the
  // server thread reads it.
  std::mutex pending_mutex_;
  launch_session_ptr pending_launch_;
  command_table_t commands_;
  // The admitted connections' slots, to bound them and to close them on stop.
  // Server thread only (and the stop sequence, once that thread has ended).
  // Before io_: connections that io_ still holds give their slots back as it goes.
  net::admission_t admission_{max_connections, max_connections};
  // Weak, so that the table does not keep a connection alive. A strong reference would stop the
  // destructor from running, and with it the return of the slot.
  std::unordered_map<net::admission_t::id_t, std::weak_ptr<socket_t>> slots_;
  net::refusal_log_t refusals_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer expiry_timer_;
  // The launch session the expiry is armed for (server thread only).
  std::weak_ptr<launch_session_t> expiry_for_;
  asio::steady_timer accept_retry_timer_;
  host_supervision::listener_watch listener_watch_;
  std::uint16_t port_ = 0;
  // Failures since the last successful accept, which sets it back to 0.
  std::uint32_t accept_failures_ = 0;
  // The connection the pending accept fills. The accept's handler captures only the server, so
  // this member is what keeps the socket alive until then.
  std::shared_ptr<socket_t> next_socket_;
  safe::mail_raw_t::event_t<bool> shutdown_;
};

// Constructed on first use, and the language makes that initialization safe when several threads
// call at once.
server_t &server() {
  static server_t instance;
  return instance;
}

// Runs the listener and returns only after it has ended, so the caller's thread is taken until
// then. The network work happens on a thread of its own while this one waits for the shutdown
// event. The members are reused, so it can be called again after it has returned.
void server_t::start() {
  shutdown_ = mail::hub->event(mail::shutdown);
  if (host_supervision::stop_requested()) {
    return;
  }
  commands_ = {{"OPTIONS", cmd_option},
               {"DESCRIBE", cmd_describe},
               {"SETUP", cmd_setup},
               {"ANNOUNCE", cmd_announce},
               {"PLAY", cmd_play}};
  const auto port = net::port_from_offset(net::offset_rtsp);
  const auto family = net::family_from_name(config::core.address_family);
  // stop_sequence() leaves the context stopped, and a stopped context would return from run_one
  // without running anything.
  io_.restart();
  listener_watch_ = {};
  boost::system::error_code ec;
  if (bind(family, port, ec) != 0) {
    const auto text = ec.message();
    host_supervision::listener_failed(port, text);
    BOOST_LOG(logging::fatal) << "Couldn't bind RTSP server to port [" << port << "], " << text;
    // Lets the rest of the host know, since no server thread exists yet that could raise it. The
    // stop sequence still runs, to leave the members ready for a later start.
    shutdown_->raise(true);
    stop_sequence();
    return;
  }
  std::thread thread([this] { server_thread(); });
  shutdown_->view();
  // Wakes the loop out of a run_one that may otherwise sleep without limit. The join has to come
  // before the stop sequence, which touches the slots and the waiting socket without a lock.
  io_.stop();
  thread.join();
  stop_sequence();
}

int server_t::bind(net::family_e family, std::uint16_t port, boost::system::error_code &ec) {
  port_ = port;
  // For both families a single v6 socket is opened; otherwise the listener is v4 only.
  const auto protocol = family == net::both ? tcp::v6() : tcp::v4();
  if (acceptor_.open(protocol, ec)) {
    return -1;
  }
  // Lets a restarted host bind the port while connections of the previous run are still in
  // TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  const auto any = family == net::both ? asio::ip::address(asio::ip::address_v6::any())
                                       : asio::ip::address(asio::ip::address_v4::any());
  if (acceptor_.bind({any, port}, ec)) {
    acceptor_.close();
    return -1;
  }
  host_supervision::on_bound(acceptor_);
  if (acceptor_.listen(4096, ec)) {
    acceptor_.close();
    return -1;
  }
  listener_watch_.start(acceptor_);
  // The accept is only queued here. Its handler runs once the server thread drives the context, so
  // nothing runs in parallel with start().
  if (!host_supervision::stop_requested()) {
    accept_next();
  }
  return 0;
}

void server_t::server_thread() {
  host_threads::name_this_thread("vt-rtsp-io");
  auto broadcast_shutdown = mail::hub->event(mail::broadcast_shutdown);
  // Without a session the loop sleeps until the next event of the server.
  auto work = asio::make_work_guard(io_);
  try {
    while (!host_supervision::stop_requested()) {
      // With sessions in the table the wait is limited, so that the reaping below comes round at
      // least about every 500 ms. Without any there is nothing to reap, and the thread can sleep
      // until an event.
      if (sessions().size() > 0) {
        io_.run_one_for(reap_interval);
      } else {
        io_.run_one();
      }
      // After a broadcast shutdown all sessions are ended, not just those that are stopping by
      // themselves.
      if (broadcast_shutdown->peek()) {
        sessions().stop_all();
      } else {
        sessions().reap_stopping();
      }
    }
  } catch (const std::exception &e) {
    // During a stop an exception is not reported as a failed listener, and the loop simply ends.
    if (!host_supervision::stop_requested()) {
      host_supervision::listener_failed(net::port_from_offset(net::offset_rtsp), e.what());
      BOOST_LOG(logging::fatal) << "RTSP listener failed: " << e.what();
      shutdown_->raise(true);
    }
  }
}

// Called by start() alone, once the server thread has ended or was never started, so it may touch
// that thread's members. It first closes what could bring new work, then the open connections, and
// ends the sessions last.
void server_t::stop_sequence() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  try {
    accept_retry_timer_.cancel();
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "RTSP timer cancellation failed: " << e.what();
  }
  listener_watch_.reset();
  io_.stop();
  close_connections();
  next_socket_.reset();
  // Let the aborted operations end now, so that a later start begins clean.
  io_.restart();
  // poll() runs the handlers that are ready without waiting for more. As they finish, they drop
  // the last references to their connections, whose destructors return the slots.
  io_.poll();
  io_.stop();
  sessions().stop_all();
}

// Ends the listener from within the server thread. It does not join or clean up itself; raising
// the event wakes start(), which does both.
void server_t::fail_listener(const std::string &text) {
  host_supervision::listener_failed(port_, text);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  listener_watch_.reset();
  shutdown_->raise(true);
}

void server_t::accept_next() {
  // Each accept gets a new connection object, and one accept is outstanding at a time. The
  // callback routes a complete request of that connection to handle_msg().
  next_socket_ = std::make_shared<socket_t>(
    io_, [this](tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request) {
      handle_msg(socket, launch_session, std::move(request));
    });
  acceptor_.async_accept(next_socket_->tcp_socket, [this](const boost::system::error_code &ec) { handle_accept(ec); });
}

void server_t::handle_accept(const boost::system::error_code &ec) {
  if (host_supervision::stop_requested()) {
    return;
  }
  if (ec) {
    BOOST_LOG(logging::error) << "Couldn't accept incoming connections: " << ec.message();
    // The order matters: the counter rises only for a transient error on an open acceptor. Any
    // other error goes straight to fail_listener().
    if (transient_accept_error(ec) && acceptor_.is_open() && ++accept_failures_ <= max_accept_retries) {
      next_socket_.reset();
      // The wait grows with the failures in a row, so the third one waits 300 ms. A pause is
      // needed because a shortage such as EMFILE would fail the next accept at once.
      accept_retry_timer_.expires_after(std::min(100ms * accept_failures_, std::chrono::milliseconds(1000)));
      accept_retry_timer_.async_wait([this](const boost::system::error_code &wait_ec) {
        if (!wait_ec && !host_supervision::stop_requested()) {
          accept_next();
        }
      });
      return;
    }
    fail_listener(ec.message());
    return;
  }
  accept_failures_ = 0;
  // From here this function holds the only reference. If admit() starts no operation, the
  // connection is closed when the function returns.
  auto connection = std::move(next_socket_);
  // A fault with one connection must not keep the next accept from being started below.
  try {
    admit(connection);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "RTSP: refusing a connection: " << e.what();
  }
  if (!host_supervision::stop_requested()) {
    accept_next();
  }
}

void server_t::close_connections() {
  // Held until the loop is over: a connection let go of gives its slot back.
  std::vector<std::shared_ptr<socket_t>> open;
  for (const auto &[id, weak] : slots_) {
    if (auto connection = weak.lock()) {
      open.push_back(std::move(connection));
    }
  }
  for (const auto &connection : open) {
    boost::system::error_code ignored;
    // The pending reads complete with an error through this. Their handlers run in the poll() of
    // the stop sequence.
    connection->tcp_socket.close(ignored);
  }
}

bool server_t::take_slot(const std::shared_ptr<socket_t> &connection, const std::string &peer,
                         bool launching_client) {
  // An id of 0 means refused. Otherwise shed names the connection that has to make room, or is 0
  // when there was room already.
  const auto decision =
    admission_.admit(peer, launching_client ? net::standing_e::verified : net::standing_e::fresh);
  if (decision.id == 0) {
    // note() gives a line only when one is due, so a flood of connections does not become a flood
    // of log lines.
    if (const auto line = refusals_.note(peer)) {
      BOOST_LOG(logging::warning) << "RTSP: " << max_connections << " connections open, closing a new one from "
                                  << (line.folded ? "other addresses" : peer) << " (" << line.count
                                  << " since the last line; logged once a minute per address)";
    }
    return false;
  }
  if (decision.shed != 0) {
    // The prefix gives these lines a key of their own, so a refusal logged for the same address
    // does not hold them back.
    if (const auto line = refusals_.note("shed " + decision.shed_peer)) {
      BOOST_LOG(logging::info) << "RTSP: " << max_connections << " connections open: the oldest of "
                               << (line.folded ? "other addresses" : decision.shed_peer) << " closed for one from "
                               << peer << " (" << line.count
                               << " since the last line; logged once a minute per address)";
    }
    // The entry goes at once, while the connection itself lives until its aborted read has
    // completed. Its destructor then erases the same id again, which finds nothing.
    if (const auto it = slots_.find(decision.shed); it != slots_.end()) {
      if (const auto victim = it->second.lock()) {
        victim->shed();
      }
      slots_.erase(it);
    }
  }
  const auto id = decision.id;
  slots_.emplace(id, connection);
  // Set only after the slot exists, so a refused connection gives back none when it is destroyed.
  connection->on_gone = [this, id] {
    admission_.release(id);
    slots_.erase(id);
  };
  return true;
}

// Decides what becomes of a new connection. Returning without starting an operation closes it,
// which is how the early exits below turn a client away without a reply.
void server_t::admit(const std::shared_ptr<socket_t> &connection) {
  if (!host_supervision::application_ready()) {
    // The write's handler holds the connection until the text is out.
    asio::async_write(connection->tcp_socket, asio::buffer(initializing_reply.data(), initializing_reply.size()),
                      [connection](const boost::system::error_code &, std::size_t) {});
    return;
  }
  auto launch_session = pending_launch_session();
  if (!launch_session) {
    BOOST_LOG(logging::debug) << "No pending session for incoming RTSP connection";
    return;
  }
  boost::system::error_code ec;
  // Asking for the address fails when the peer has already gone, and there is then nobody to
  // serve.
  const auto peer = connection->tcp_socket.remote_endpoint(ec);
  if (ec) {
    return;
  }
  const auto address = net::normalized_address_text(peer.address());
  // A launch without a recorded address takes any peer for its own client. This also decides the
  // standing with which the slot is asked for.
  const bool launching_client = launch_session->client_address.empty() || address == launch_session->client_address;
  if (!take_slot(connection, address, launching_client)) {
    return;
  }
  if (!launching_client) {
    BOOST_LOG(logging::debug) << "RTSP: the pending session belongs to another client than " << address;
    // The connection is still read, so that the peer gets a proper 404 with its own sequence
    // number instead of a bare close.
    connection->foreign = true;
  }
  // Must come before read(), which looks at the session's cipher to choose between the encrypted
  // and the plain chain.
  connection->launch_session = std::move(launch_session);
  connection->arm_deadline();
  connection->read();
}

void server_t::handle_msg(tcp::socket &socket, const launch_session_ptr &launch_session, msg_t &&request) {
  // Asked again although admit() did so, since the state can change while the request is coming
  // in. Here the request has been read, so the reply can carry its number.
  if (!host_supervision::application_ready()) {
    respond(socket, launch_session.get(), nullptr, 503, "Initializing", request->sequence_number, {});
    return;
  }
  dispatch(commands_, this, socket, launch_session, std::move(request));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// ---- the pending launch session ------------------------------------------------------------

bool server_t::raise_launch_session(launch_session_ptr launch_session) {
  {
    std::lock_guard lock(pending_mutex_);
    // A second launch is turned away while one is pending; the first is not replaced. It has to be
    // used, cleared or expired before another can be raised.
    if (pending_launch_) {
      return false;
    }
    pending_launch_ = launch_session;
  }
  // The timer is not made for use from several threads, so it is armed on the server thread. The
  // weak reference keeps the posted step from holding on to a launch that is cleared before it
  // runs.
  asio::post(io_, [this, weak = std::weak_ptr(launch_session)] { arm_expiry(weak); });
  return true;
}

void server_t::arm_expiry(std::weak_ptr<launch_session_t> launch_session) {
  expiry_for_ = launch_session;
  const auto now = std::chrono::steady_clock::now();
  // The time left on the clock caps the timeout, as adding a very large configured value to now
  // would overflow the time point.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  // Setting a new expiry aborts a wait still pending for an earlier launch, whose handler then
  // gets an error and does nothing.
  expiry_timer_.expires_at(now + std::min(config::stream.ping_timeout, room));
  expiry_timer_.async_wait([this, launch_session](const boost::system::error_code &ec) {
    launch_session_expired(ec, launch_session);
  });
}

void server_t::launch_session_expired(const boost::system::error_code &ec,
                                      const std::weak_ptr<launch_session_t> &expiring) {
  if (ec) {
    return;
  }
  std::lock_guard lock(pending_mutex_);
  // Only the session this wait was armed for; a newer one keeps its own time.
  if (pending_launch_ && pending_launch_ == expiring.lock()) {
    BOOST_LOG(logging::debug) << "Event timeout: " << pending_launch_->unique_id;
    pending_launch_.reset();
  }
}

bool server_t::launch_session_pending() {
  std::lock_guard lock(pending_mutex_);
  return pending_launch_ != nullptr;
}

void server_t::clear_launch_session(std::uint32_t id) {
  launch_session_ptr cleared;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_launch_) {
      return;
    }
    // A caller that comes late may name a launch that has since been replaced, and the newer one
    // must stay pending.
    if (pending_launch_->id != id) {
      BOOST_LOG(logging::error) << "Attempted to clear unexpected session: " << id << " vs " << pending_launch_->id;
      return;
    }
    cleared = std::move(pending_launch_);
  }
  // Called after the lock is released, because the test step in cancel_expiry() may raise a
  // launch, which takes the same mutex.
  cancel_expiry(cleared);
}

// Empties the slot whichever launch is in it, and does nothing when none is pending.
void server_t::cancel_launch_session() {
  launch_session_ptr cancelled;
  {
    std::lock_guard lock(pending_mutex_);
    cancelled = std::move(pending_launch_);
  }
  if (cancelled) {
    cancel_expiry(cancelled);
  }
}

// The cancel runs on the server thread after the slot was emptied, so a
// launch raised in between may have armed the timer already: the cancel
// stops the wait only while it is that session's.
void server_t::cancel_expiry(const launch_session_ptr &launch_session) {
  if (after_slot_emptied) {
    after_slot_emptied();
  }
  asio::post(io_, [this, ended = std::weak_ptr(launch_session)] {
    // Neither owner coming before the other means both refer to the same launch. This compares
    // ownership, so it works even when the launch has been destroyed, where lock() would give null
    // for any ended one. If A was cleared and B has already armed the timer, the two differ and
    // B's wait stays.
    if (!expiry_for_.owner_before(ended) && !ended.owner_before(expiry_for_)) {
      expiry_timer_.cancel();
      expiry_for_.reset();
    }
  });
}

// Returns a reference of its own, so the caller can go on using the launch after another thread
// has emptied the slot.
launch_session_ptr server_t::pending_launch_session() {
  std::lock_guard lock(pending_mutex_);
  return pending_launch_;
}

} // namespace

// ---- the operations for other subsystems ----------------------------------------------------------

void start() {
  server().start();
}

bool raise_launch_session(std::shared_ptr<launch_session_t> launch_session) {
  return server().raise_launch_session(std::move(launch_session));
}

bool launch_session_pending() {
  return server().launch_session_pending();
}

void clear_launch_session(std::uint32_t id) {
  server().clear_launch_session(id);
}

void cancel_launch_session() {
  server().cancel_launch_session();
}

int session_count() {
  // Sessions that are only waiting to be reaped are removed first and do not count. The call can
  // therefore take as long as joining them does.
  server().sessions().reap_stopping();
  return static_cast<int>(server().sessions().size());
}

void stop_all_sessions() {
  server().sessions().stop_all();
}

void set_request_deadline_for_test(std::chrono::milliseconds deadline) {
  // Read when a connection's deadline is armed, so connections already admitted keep their old
  // one.
  request_deadline = deadline;
}

std::shared_ptr<launch_session_t> pending_launch_session_for_test() {
  return server().pending_launch_session();
}

void set_after_slot_emptied_for_test(std::function<void()> step) {
  after_slot_emptied = std::move(step);
}

} // namespace rtsp_stream
