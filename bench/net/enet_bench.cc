// Control messages through our ENet host against the ENet library's own host
// (Debian's libenet), both on loopback with a client of the library, in the
// same run and interleaved turn by turn, so that the machine's load falls on
// both alike. Each benchmark reports both sides and their ratio (ours over
// the library's; above 1 is better for messages per second, below 1 for
// round trips):
//   round_trip: one reliable 64-byte message echoed at a time; messages per
//               second and the 99th percentile of the round trip;
//   burst:      256 reliable messages on four channels sent at once and all
//               echoed; messages per second.
// One thread drives client and host, so both sides are measured by their
// work per message, not by a scheduler's wake-ups.
#include "src/net/enet_host.h"
#include "src/net/testing/libenet_side.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using vt::test::enet_side_t;

constexpr std::size_t channels = 48;

// A listening host and a client of the library connected to it; the host echoes.
struct pair_t {
  explicit pair_t(bool ours) {
    if (ours) {
      host = std::make_unique<vt::test::our_side_t>(net::ipv4, "127.0.0.1", net::enet::address_t{}, channels, 0);
    } else {
      host = std::make_unique<vt::test::libenet_side_t>(0, channels, 0);
    }
    client = std::make_unique<vt::test::libenet_side_t>(host->port(), channels, 1);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!(host->connected && client->connected) && clock_type::now() < deadline) {
      turn();
    }
  }

  bool ready() const { return host->connected && client->connected; }

  void turn() {
    host->service(0);
    for (auto &message : host->received) {
      host->send(message.channel, message.data, net::enet::packet_reliable);
    }
    host->received.clear();
    client->service(0);
  }

  // Sends `count` messages round the channels and waits for every echo.
  bool exchange(std::size_t count, std::size_t bytes) {
    client->received.clear();
    const std::vector<std::uint8_t> data(bytes, 0x5A);
    for (std::size_t i = 0; i < count; ++i) {
      client->send(static_cast<std::uint8_t>(i % 4), data, net::enet::packet_reliable);
    }
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (client->received.size() < count && clock_type::now() < deadline) {
      turn();
    }
    return client->received.size() == count;
  }

  std::unique_ptr<enet_side_t> host;
  std::unique_ptr<vt::test::libenet_side_t> client;
};

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

void run(benchmark::State &state, std::size_t per_turn, std::size_t bytes, bool report_p99) {
  pair_t sides[2] = {pair_t(true), pair_t(false)};
  if (!sides[0].ready() || !sides[1].ready()) {
    state.SkipWithError("a connection did not come up");
    return;
  }
  std::vector<double> seconds[2];
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = clock_type::now();
      if (!sides[side].exchange(per_turn, bytes)) {
        state.SkipWithError("an echo did not come back");
        return;
      }
      seconds[side].push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    }
  }
  double rate[2];
  for (int side = 0; side < 2; ++side) {
    double total = 0;
    for (double s : seconds[side]) {
      total += s;
    }
    rate[side] = total > 0 ? static_cast<double>(per_turn * seconds[side].size()) / total : 0;
  }
  state.counters["ours_msgs_per_s"] = rate[0];
  state.counters["libenet_msgs_per_s"] = rate[1];
  state.counters["msgs_per_s_ratio"] = rate[1] > 0 ? rate[0] / rate[1] : 0;
  if (report_p99) {
    const double ours = percentile(seconds[0], 0.99) * 1e6;
    const double theirs = percentile(seconds[1], 0.99) * 1e6;
    state.counters["ours_p99_us"] = ours;
    state.counters["libenet_p99_us"] = theirs;
    state.counters["p99_ratio"] = theirs > 0 ? ours / theirs : 0;
  }
}

void round_trip(benchmark::State &state) {
  run(state, 1, 64, true);
}
BENCHMARK(round_trip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void burst(benchmark::State &state) {
  run(state, 256, 64, false);
}
BENCHMARK(burst)->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace
