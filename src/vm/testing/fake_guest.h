// A guest's streaming server as the guest proxy sees it, on 127.0.0.2: an
// RTSP responder that answers each request with a scripted reply (in the
// pieces the test asks for), UDP peers that echo every datagram to its
// sender, and an HTTP port that echoes bytes back and holds every connection
// it accepted. One thread serves them all.
#pragma once

#include "src/vm/guest_proxy.h"
#include "src/vm/testing/loopback.h"

#include <sys/eventfd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vm::testing {

// The test's threads and the serving thread meet only in the members guarded by mutex_. Each
// change a test can wait for is made under that lock and followed by notify, so wait sees it
// without polling.
class fake_guest_t {
public:
  struct datagram_record_t {
    int index;  // 0 video, 1 audio, 2 control
    std::string bytes;
    sockaddr_in from;
  };

  fake_guest_t()
      : rtsp_(tcp_listener(guest_ip)), http_(tcp_listener(guest_ip)), https_(tcp_listener(guest_ip)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (auto &u : udp_) {
      u = udp_socket(guest_ip);
    }
    // Checked before the thread starts: a constructor that throws does not run the destructor, so
    // a running thread would never be joined.
    if (!rtsp_ || !http_ || !https_ || !udp_[0] || !udp_[1] || !udp_[2] || !wake_) {
      throw std::runtime_error("the fake guest cannot bind on 127.0.0.2");
    }
    // Started last, because run uses the sockets at once.
    thread_ = std::thread([this] { run(); });
  }
  // The write makes wake_ readable, which is what ends run. The join comes before the members are
  // destroyed, so no descriptor is closed while the thread still polls it.
  ~fake_guest_t() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  // The ports are read back from the bound sockets. The HTTPS port only accepts into the kernel's
  // backlog: run does not poll https_.
  GuestEndpoint endpoint() const {
    return {.address = guest_ip,
            .https_port = local_port(https_.get()),
            .http_port = local_port(http_.get()),
            .rtsp_port = local_port(rtsp_.get()),
            .video_port = local_port(udp_[0].get()),
            .audio_port = local_port(udp_[1].get()),
            .control_port = local_port(udp_[2].get()),
            .token = "token",
            .domain_uuid = "uuid"};
  }
  int udp_fd(int index) const { return udp_[index].get(); }

  // The next RTSP request is answered with these pieces, sent one after the
  // other; `between` runs after each piece but the last.
  void script_reply(std::vector<std::string> pieces, std::function<void()> between = {}) {
    // Scripts queue up and are used in order, one per request, whichever connection the request
    // arrives on.
    std::lock_guard lock(mutex_);
    replies_.push_back({std::move(pieces), std::move(between)});
  }

  // True as soon as the predicate holds, false if it still does not when the timeout ends. The
  // predicate runs with mutex_ held, so it must use the _locked readers; datagrams() or
  // rtsp_received() would lock the same mutex again.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(*this); });
  }

  // Read under the lock (inside wait's predicate, or through the copies below).
  std::string rtsp_received_locked() const { return rtsp_received_; }
  int rtsp_accepted_locked() const { return rtsp_accepted_; }
  // Connections are not removed from http_conns_, so its size is the number accepted so far.
  int http_accepted_locked() const { return static_cast<int>(http_conns_.size()); }
  std::size_t datagram_count_locked() const { return datagrams_.size(); }

  std::vector<datagram_record_t> datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::string rtsp_received() {
    std::lock_guard lock(mutex_);
    return rtsp_received_;
  }

private:
  struct reply_t {
    std::vector<std::string> pieces;
    std::function<void()> between;
  };
  struct rtsp_conn_t {
    fd_t fd;
    std::string pending;
  };

  void notify() { changed_.notify_all(); }

  // The thread's loop. The poll set is rebuilt on each pass, because accepted connections lengthen
  // it. Its first six slots are fixed: 0 is wake_, 1 the RTSP listener, 2 the HTTP listener and 3
  // to 5 the UDP sockets.
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({rtsp_.get(), POLLIN, 0});
      fds.push_back({http_.get(), POLLIN, 0});
      for (const auto &u : udp_) {
        fds.push_back({u.get(), POLLIN, 0});
      }
      for (const auto &c : rtsp_conns_) {
        fds.push_back({c.fd.get(), POLLIN, 0});
      }
      std::vector<int> http_fds;
      {
        // The descriptors are copied so that the lock is not held during poll. They stay valid,
        // since accepted HTTP connections are kept open while the thread runs.
        std::lock_guard lock(mutex_);
        for (const auto &c : http_conns_) {
          http_fds.push_back(c.get());
        }
      }
      for (const int fd : http_fds) {
        fds.push_back({fd, POLLIN, 0});
      }
      // Waits without a timeout; a call that fails, for example when a signal interrupts it, is
      // simply repeated.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        continue;
      }
      // Looked at first, so that shutdown wins over traffic that is still arriving.
      if (fds[0].revents) {
        return;
      }
      if (fds[1].revents & POLLIN) {
        fd_t c(::accept4(rtsp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          const int on = 1;  // a reply sent piece by piece leaves in as many segments
          setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          rtsp_conns_.push_back({std::move(c), {}});
          std::lock_guard lock(mutex_);
          ++rtsp_accepted_;
          notify();
        }
      }
      if (fds[2].revents & POLLIN) {
        fd_t c(::accept4(http_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          std::lock_guard lock(mutex_);
          http_conns_.push_back(std::move(c));
          notify();
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (fds[3 + i].revents & POLLIN) {
          echo_datagram(i);
        }
      }
      const std::size_t first_rtsp = 6;
      for (std::size_t k = 0; k < rtsp_conns_.size() && first_rtsp + k < fds.size(); ++k) {
        if (fds[first_rtsp + k].revents) {
          serve_rtsp(rtsp_conns_[k]);
        }
      }
      const std::size_t first_http = first_rtsp + rtsp_conns_.size();
      for (std::size_t k = 0; k < http_fds.size(); ++k) {
        if (fds[first_http + k].revents & POLLIN) {
          // Takes at most 4096 bytes per pass. Whatever is left keeps the socket readable, so the
          // next poll returns at once and the echo goes on.
          char bytes[4096];
          const auto n = ::recv(http_fds[k], bytes, sizeof bytes, MSG_DONTWAIT);
          if (n > 0) {
            send_all(http_fds[k], std::string_view(bytes, static_cast<std::size_t>(n)));
          }
        }
      }
    }
  }

  void echo_datagram(int index) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut short.
    std::string bytes(65536, '\0');
    const auto n = ::recvfrom(udp_[index].get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr *>(&from), &length);
    // Only a negative result is a failure: an empty datagram gives 0 and is recorded and echoed
    // like the others.
    if (n < 0) {
      return;
    }
    bytes.resize(static_cast<std::size_t>(n));
    {
      // Recorded before the echo leaves, so that a client holding the echo finds the record.
      std::lock_guard lock(mutex_);
      datagrams_.push_back({index, bytes, from});
      notify();
    }
    ::sendto(udp_[index].get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
  }

  // TCP does not keep request boundaries, so bytes gather in conn.pending until a blank line ends
  // a request. The content is not parsed: the reply depends on the script alone.
  void serve_rtsp(rtsp_conn_t &conn) {
    char bytes[4096];
    const auto n = ::recv(conn.fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) {
      return;
    }
    conn.pending.append(bytes, static_cast<std::size_t>(n));
    {
      // The raw bytes are recorded before any reply is sent, so a client that holds a reply finds
      // its request here. An unfinished request shows up too.
      std::lock_guard lock(mutex_);
      rtsp_received_.append(bytes, static_cast<std::size_t>(n));
      notify();
    }
    // One read may complete several requests, and each takes its own reply. The 4 is the length of
    // the separator; whatever follows it stays in pending as the start of the next request.
    for (auto end = conn.pending.find("\r\n\r\n"); end != std::string::npos; end = conn.pending.find("\r\n\r\n")) {
      conn.pending.erase(0, end + 4);
      reply_t reply;
      {
        std::lock_guard lock(mutex_);
        // A request without a script is consumed and left unanswered.
        if (replies_.empty()) {
          continue;
        }
        // The reply is moved out and the lock released before sending, so `between` may call this
        // object's locking methods. It runs on the serving thread, however, so no echo or accept
        // happens until it returns.
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        send_all(conn.fd.get(), reply.pieces[i]);
        // With three pieces `between` runs twice, after the first and the second; with one piece
        // it does not run.
        if (i + 1 < reply.pieces.size() && reply.between) {
          reply.between();
        }
      }
    }
  }

  fd_t rtsp_, http_, https_;
  // Indexed as in datagram_record_t: video, audio, control.
  fd_t udp_[3];
  fd_t wake_;
  std::vector<rtsp_conn_t> rtsp_conns_;  // the thread's own

  // Guards replies_, rtsp_received_, rtsp_accepted_, http_conns_ and datagrams_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<reply_t> replies_;
  std::string rtsp_received_;
  int rtsp_accepted_ = 0;
  std::vector<fd_t> http_conns_;
  std::vector<datagram_record_t> datagrams_;

  std::thread thread_;
};

} // namespace vm::testing
