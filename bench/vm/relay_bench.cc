// The guest proxy's video relay against a plain user-space UDP forwarder (a
// blocking recv/sendto loop on its own thread), in the same run: a fake guest
// on 127.0.0.2 sends 1392-byte datagrams, through the relay or through the
// forwarder, to a fake client on 127.0.0.1. Reported as counters
// (bench/vm/relay_vs_forwarder.sh turns them into a table and a ratio):
//   packet_rate   datagrams per second each path carries, with at most 64 in flight
//   latency       one datagram at a time: p50/p99 of guest-to-client time, and
//                 of the time added over sending straight to the client
//   burst_loss    bursts of N datagrams at 60 or 120 frames per second: the share lost
#include "src/vm/guest_proxy.h"
#include "src/vm/testing/loopback.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vm::testing;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t datagram_bytes = 1392;
constexpr std::uint64_t window = 64;

enum path_e : int { relay = 0, forwarder = 1, direct = 2, path_count = 3 };
const char *const path_names[] = {"relay", "forwarder", "direct"};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// A first port of six that nothing on this machine holds (TCP and UDP).
int free_block() {
  for (int base = 42000; base < 60000; base += 6) {
    bool free = true;
    for (int port = base; port < base + 6 && free; ++port) {
      free = bound_socket(SOCK_STREAM, "0.0.0.0", static_cast<std::uint16_t>(port)) &&
             bound_socket(SOCK_DGRAM, "0.0.0.0", static_cast<std::uint16_t>(port));
    }
    if (free) {
      return base;
    }
  }
  throw std::runtime_error("no free block of six ports");
}

// The guest, the two middles, the clients and the thread that counts what the clients receive.
class rig_t {
public:
  rig_t() {
    guest_ = udp_socket(guest_ip);
    guest_rtsp_ = tcp_listener(guest_ip);
    forwarder_in_ = udp_socket(client_ip);
    forwarder_out_ = udp_socket(client_ip);
    for (auto &c : clients_) {
      c = udp_socket(client_ip);
      // A client that takes what arrives, so that what is lost is lost in the middle.
      const int bytes = 8 * 1024 * 1024;
      setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    wake_ = udp_socket(client_ip);
    if (!guest_ || !guest_rtsp_ || !forwarder_in_ || !forwarder_out_ || !wake_) {
      throw std::runtime_error("loopback sockets on 127.0.0.1 and 127.0.0.2 are needed");
    }
    base_ = free_block();
    manager_.init(base_, base_ + 5);
    const vm::GuestEndpoint endpoint{.address = guest_ip,
                                     .https_port = 1,
                                     .http_port = 1,
                                     .rtsp_port = local_port(guest_rtsp_.get()),
                                     .video_port = local_port(guest_.get()),
                                     .audio_port = 1,
                                     .control_port = 1};
    if (manager_.start_session(0, endpoint) < 0) {
      throw std::runtime_error("the relay did not start");
    }
    // The client connects over RTSP and pings the video port, as a real one does.
    rtsp_ = tcp_connect(client_ip, static_cast<std::uint16_t>(base_));
    if (!rtsp_ || !wait_readable(guest_rtsp_.get(), 5s)) {
      throw std::runtime_error("the relay's RTSP port did not connect");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      send_to(clients_[relay].get(), "ping", client_ip, static_cast<std::uint16_t>(base_ + 1));
      if (receive(guest_.get(), 100ms).received) {
        break;
      }
    }
    forwarder_thread_ = std::thread([this] { forward(); });
    receiver_thread_ = std::thread([this] { receive_all(); });
  }

  ~rig_t() {
    stop_ = true;
    send_to(forwarder_out_.get(), "", client_ip, local_port(forwarder_in_.get()));
    send_to(forwarder_out_.get(), "", client_ip, local_port(wake_.get()));
    forwarder_thread_.join();
    receiver_thread_.join();
    manager_.stop_all();
  }

  // One datagram from the guest along a path, carrying its sequence and send time.
  void send(path_e path, std::uint64_t sequence) {
    std::array<char, datagram_bytes> bytes{};
    const std::int64_t sent_at = now_ns();
    std::memcpy(bytes.data(), &sequence, sizeof sequence);
    std::memcpy(bytes.data() + 8, &sent_at, sizeof sent_at);
    const auto target = address(client_ip, target_port(path));
    ::sendto(guest_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target), sizeof target);
  }

  std::uint64_t received(path_e path) const { return received_[path]; }
  std::int64_t last_latency_ns(path_e path) const { return latency_[path]; }

  // Waits until `count` datagrams arrived on the path, or nothing arrived for `quiet`.
  bool wait_received(path_e path, std::uint64_t count, std::chrono::milliseconds quiet = 200ms) const {
    auto seen = received_[path].load();
    auto last_progress = clock_type::now();
    while (seen < count) {
      std::this_thread::yield();
      const auto now_seen = received_[path].load();
      if (now_seen != seen) {
        seen = now_seen;
        last_progress = clock_type::now();
      } else if (clock_type::now() - last_progress > quiet) {
        return false;
      }
    }
    return true;
  }

private:
  std::uint16_t target_port(path_e path) const {
    switch (path) {
      case relay:
        return static_cast<std::uint16_t>(base_ + 1);
      case forwarder:
        return local_port(forwarder_in_.get());
      default:
        return local_port(clients_[direct].get());
    }
  }

  // The reference: what arrives goes on to its client, one datagram per recv and sendto.
  void forward() {
    const auto client = address(client_ip, local_port(clients_[forwarder].get()));
    std::vector<char> bytes(65536);
    while (!stop_) {
      const auto n = ::recv(forwarder_in_.get(), bytes.data(), bytes.size(), 0);
      if (n > 0) {
        ::sendto(forwarder_out_.get(), bytes.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr *>(&client), sizeof client);
      }
    }
  }

  void receive_all() {
    std::array<pollfd, path_count + 1> fds{};
    for (int p = 0; p < path_count; ++p) {
      fds[p] = {clients_[p].get(), POLLIN, 0};
    }
    fds[path_count] = {wake_.get(), POLLIN, 0};
    std::vector<char> bytes(65536);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) {
        continue;
      }
      for (int p = 0; p < path_count; ++p) {
        if (!(fds[p].revents & POLLIN)) {
          continue;
        }
        for (;;) {
          const auto n = ::recv(clients_[p].get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
          if (n < 16) {
            break;
          }
          std::int64_t sent_at = 0;
          std::memcpy(&sent_at, bytes.data() + 8, sizeof sent_at);
          latency_[p] = now_ns() - sent_at;
          ++received_[p];
        }
      }
    }
  }

  vm::GuestProxyManager manager_;
  fd_t guest_, guest_rtsp_, rtsp_, forwarder_in_, forwarder_out_, wake_;
  std::array<fd_t, path_count> clients_;
  int base_ = 0;
  std::atomic<bool> stop_{false};
  std::array<std::atomic<std::uint64_t>, path_count> received_{};
  std::array<std::atomic<std::int64_t>, path_count> latency_{};
  std::thread forwarder_thread_, receiver_thread_;
};

rig_t &rig() {
  static rig_t made;
  return made;
}

// Datagrams per second with at most `window` in flight; lost ones (none,
// normally) are counted once the path falls quiet.
double packet_rate(path_e path, std::uint64_t count) {
  auto &r = rig();
  const auto first = r.received(path);
  const auto began = clock_type::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto target = first + i;
    for (auto stalled = clock_type::now(); target >= r.received(path) + window;) {
      std::this_thread::yield();
      if (clock_type::now() - stalled > 200ms) {
        break;  // the window's datagrams were lost: go on
      }
    }
    r.send(path, i);
  }
  r.wait_received(path, first + count);
  const double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
  return static_cast<double>(r.received(path) - first) / seconds;
}

void BM_packet_rate(benchmark::State &state) {
  constexpr std::uint64_t per_round = 20000;
  std::array<double, 2> rate_sum{};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // Alternating which path goes first, so that neither always meets a warm or a cold machine.
    const bool relay_first = rounds % 2 == 0;
    for (const auto path : relay_first ? std::array{relay, forwarder} : std::array{forwarder, relay}) {
      rate_sum[path] += packet_rate(path, per_round);
    }
    ++rounds;
  }
  state.counters["relay_pps"] = rate_sum[relay] / static_cast<double>(rounds);
  state.counters["forwarder_pps"] = rate_sum[forwarder] / static_cast<double>(rounds);
  state.counters["ratio"] = rate_sum[relay] / rate_sum[forwarder];
}
BENCHMARK(BM_packet_rate)->Unit(benchmark::kMillisecond)->Iterations(6);

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_latency(benchmark::State &state) {
  auto &r = rig();
  constexpr int samples = 3000;
  std::array<std::vector<double>, path_count> us;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      for (int p = 0; p < path_count; ++p) {
        const auto path = static_cast<path_e>((p + i) % path_count);
        const auto before = r.received(path);
        r.send(path, static_cast<std::uint64_t>(i));
        if (r.wait_received(path, before + 1)) {
          us[path].push_back(static_cast<double>(r.last_latency_ns(path)) / 1000.0);
        }
      }
    }
  }
  for (int p = 0; p < path_count; ++p) {
    state.counters[std::string(path_names[p]) + "_p50_us"] = quantile(us[p], 0.5);
    state.counters[std::string(path_names[p]) + "_p99_us"] = quantile(us[p], 0.99);
  }
  for (const auto path : {relay, forwarder}) {
    state.counters[std::string(path_names[path]) + "_added_p50_us"] = quantile(us[path], 0.5) - quantile(us[direct], 0.5);
    state.counters[std::string(path_names[path]) + "_added_p99_us"] = quantile(us[path], 0.99) - quantile(us[direct], 0.99);
  }
}
BENCHMARK(BM_latency)->Unit(benchmark::kMillisecond)->Iterations(1);

// The share of datagrams lost when each frame is a burst sent back to back.
double burst_loss(path_e path, int burst, int fps, int frames) {
  auto &r = rig();
  const auto first = r.received(path);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = clock_type::now();
  std::uint64_t sequence = 0;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < burst; ++i) {
      r.send(path, sequence++);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  r.wait_received(path, first + sequence, 100ms);
  return 1.0 - static_cast<double>(r.received(path) - first) / static_cast<double>(sequence);
}

void BM_burst_loss(benchmark::State &state) {
  const int burst = static_cast<int>(state.range(0));
  const int fps = static_cast<int>(state.range(1));
  std::array<double, 2> loss{};
  for (auto _ : state) {
    // Two rounds each, in the order relay, forwarder, forwarder, relay.
    for (const auto path : {relay, forwarder, forwarder, relay}) {
      loss[path] += burst_loss(path, burst, fps, fps / 2) / 2;
    }
  }
  state.counters["relay_loss_pct"] = 100 * loss[relay] / static_cast<double>(state.iterations());
  state.counters["forwarder_loss_pct"] = 100 * loss[forwarder] / static_cast<double>(state.iterations());
}
BENCHMARK(BM_burst_loss)
  ->ArgsProduct({{100, 300, 1000}, {60, 120}})
  ->ArgNames({"burst", "fps"})
  ->Unit(benchmark::kMillisecond)
  ->Iterations(1);

} // namespace
