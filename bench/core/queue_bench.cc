// Hand-off costs of the mail primitives: queue raise-to-pop latency
// between two threads (ping-pong), queue throughput from a producer thread to a
// consumer, and event raise/pop. Measured here, never asserted by tests.
//
//   build/default/bench/vt_bench_core --benchmark_filter='Queue|Event'

#include "src/core/safe.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

// One hand-off = one raise on one thread seen by a pop on another. Each
// iteration is a round trip, two hand-offs; "hand_off" is the time of one.
void BM_QueuePingPong(benchmark::State &state) {
  safe::queue_t<int> ping;
  safe::queue_t<int> pong;
  std::thread echo([&] {
    while (auto v = ping.pop()) {
      pong.raise(*v);
    }
  });
  for (auto _ : state) {
    ping.raise(1);
    auto v = pong.pop();
    benchmark::DoNotOptimize(v);
  }
  ping.stop();
  echo.join();
  state.counters["hand_off"] =
    benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueuePingPong)->UseRealTime();

// The same with the element type of "video_packets": an owning pointer moved
// through, allocated by the sender and freed by the receiver.
void BM_QueuePingPongOwning(benchmark::State &state) {
  safe::queue_t<std::unique_ptr<std::int64_t>> ping;
  safe::queue_t<std::unique_ptr<std::int64_t>> pong;
  std::thread echo([&] {
    while (auto v = ping.pop()) {
      pong.raise(std::move(v));
    }
  });
  for (auto _ : state) {
    ping.raise(std::make_unique<std::int64_t>(1));
    auto v = pong.pop();
    benchmark::DoNotOptimize(v);
  }
  ping.stop();
  echo.join();
  state.counters["hand_off"] =
    benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueuePingPongOwning)->UseRealTime();

// A producer thread raises as fast as it can; the benchmark thread pops. With
// the hub's bound of 32 a consumer that falls behind loses what was queued
// ("not_delivered" counts raised elements never popped); the large bound shows
// the queue without discarding.
void BM_QueueThroughput(benchmark::State &state) {
  safe::queue_t<std::int64_t> q(static_cast<std::uint32_t>(state.range(0)));
  std::atomic<bool> done{false};
  std::int64_t produced = 0;
  std::thread producer([&] {
    std::int64_t i = 0;
    while (!done.load(std::memory_order_relaxed)) {
      q.raise(i++);
    }
    produced = i;
  });
  std::int64_t consumed = 0;
  for (auto _ : state) {
    auto v = q.pop();
    benchmark::DoNotOptimize(v);
    ++consumed;
  }
  done = true;
  q.stop();
  producer.join();
  state.counters["delivered"] = benchmark::Counter(double(consumed), benchmark::Counter::kIsRate);
  state.counters["not_delivered"] = benchmark::Counter(double(produced - consumed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueThroughput)->Arg(32)->Arg(1 << 16)->UseRealTime();

// Uncontended cost of one raise plus one pop on the same thread.
void BM_QueueRaisePop(benchmark::State &state) {
  safe::queue_t<std::int64_t> q;
  std::int64_t i = 0;
  for (auto _ : state) {
    q.raise(i++);
    auto v = q.pop();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_QueueRaisePop);

void BM_EventRaisePop(benchmark::State &state) {
  safe::event_t<std::int64_t> e;
  std::int64_t i = 0;
  for (auto _ : state) {
    e.raise(i++);
    auto v = e.pop();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EventRaisePop);

void BM_EventRaisePopBool(benchmark::State &state) {
  safe::event_t<bool> e;
  for (auto _ : state) {
    e.raise(true);
    bool v = e.pop();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EventRaisePopBool);

// An "idr"-style request answered through a second event on another thread.
void BM_EventPingPong(benchmark::State &state) {
  safe::event_t<int> ping;
  safe::event_t<int> pong;
  std::thread echo([&] {
    while (auto v = ping.pop()) {
      pong.raise(*v);
    }
  });
  for (auto _ : state) {
    ping.raise(1);
    auto v = pong.pop();
    benchmark::DoNotOptimize(v);
  }
  ping.stop();
  echo.join();
  state.counters["hand_off"] =
    benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// The cost a poller pays: peek on an event nobody raises (the main loop looks at
// the shutdown event without waiting).
void BM_EventPeek(benchmark::State &state) {
  safe::event_t<bool> e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.peek());
  }
}
BENCHMARK(BM_EventPeek);

}  // namespace
