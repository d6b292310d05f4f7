// Per-packet cost of the stream ciphers: AES-128-GCM seal and open (video,
// control) and AES-128-CBC with PKCS#7 (audio) at small, typical and
// MTU-sized payloads. Each benchmark also counts heap allocations per call
// after the first, both OpenSSL's and C++'s; the stream expects zero.

#include "src/crypto/crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<std::uint64_t> openssl_allocations{0};
std::atomic<std::uint64_t> cpp_allocations{0};

void *counting_malloc(std::size_t size, const char *, int) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void *counting_realloc(void *p, std::size_t size, const char *, int) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
void counting_free(void *p, const char *, int) {
  std::free(p);
}

// Must run before OpenSSL allocates anything, hence a static initialiser.
const bool openssl_counted = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

std::uint64_t allocations() {
  return openssl_allocations.load(std::memory_order_relaxed) + cpp_allocations.load(std::memory_order_relaxed);
}

const std::vector<std::uint8_t> key(16, 0x42);

// The stream's IVs differ per packet only in a counter.
void next_iv(std::vector<std::uint8_t> &iv, std::uint32_t packet) {
  iv[0] = static_cast<std::uint8_t>(packet);
  iv[1] = static_cast<std::uint8_t>(packet >> 8);
  iv[2] = static_cast<std::uint8_t>(packet >> 16);
  iv[3] = static_cast<std::uint8_t>(packet >> 24);
}

// Runs one warm-up call (which may allocate), then the timed calls, and
// reports the allocations of the timed part per call.
template <class call_t>
void run(benchmark::State &state, call_t call) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::uint32_t packet = 0;
  const auto before_first = allocations();
  if (!call(packet++)) {
    state.SkipWithError("the first call failed");
    return;
  }
  const auto first = allocations() - before_first;
  const auto before = allocations();
  for (auto _ : state) {
    if (!call(packet++)) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  const auto later = allocations() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["first_call_allocs"] = static_cast<double>(first);
  state.counters["allocs_per_call"] = static_cast<double>(later) / static_cast<double>(state.iterations());
  state.counters["openssl_counted"] = openssl_counted ? 1 : 0;
}

void gcm_seal(benchmark::State &state) {
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::vector<std::uint8_t> sealed(crypto::gcm_tag_size + plain.size()), iv(12, 0);
  crypto::aes_gcm_t gcm{key, false};
  run(state, [&](std::uint32_t packet) {
    next_iv(iv, packet);
    const int n = gcm.encrypt(plain, sealed, iv);
    benchmark::DoNotOptimize(sealed.data());
    return n == static_cast<int>(plain.size());
  });
}

void gcm_open(benchmark::State &state) {
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::vector<std::uint8_t> sealed(crypto::gcm_tag_size + plain.size()), opened, iv(12, 0);
  crypto::aes_gcm_t sender{key, false}, receiver{key, false};
  if (sender.encrypt(plain, sealed, iv) < 0) {
    state.SkipWithError("seal failed");
    return;
  }
  // The same packet each time, so the IV is the same too.
  run(state, [&](std::uint32_t) {
    const int r = receiver.decrypt(sealed, opened, iv);
    benchmark::DoNotOptimize(opened.data());
    return r == 0;
  });
}

void cbc_encrypt(benchmark::State &state) {
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::vector<std::uint8_t> out(crypto::padded_size(plain.size())), iv(16, 0);
  crypto::aes_cbc_t cbc{key, true};
  run(state, [&](std::uint32_t packet) {
    next_iv(iv, packet);
    const int n = cbc.encrypt(plain, out, iv);
    benchmark::DoNotOptimize(out.data());
    return n == static_cast<int>(out.size());
  });
}

BENCHMARK(gcm_seal)->Arg(64)->Arg(1024)->Arg(1400);
BENCHMARK(gcm_open)->Arg(64)->Arg(1024)->Arg(1400);
BENCHMARK(cbc_encrypt)->Arg(64)->Arg(1024)->Arg(1400);

} // namespace

// C++ allocations count too: the wrappers must not allocate per packet either.
void *operator new(std::size_t size) {
  cpp_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc{};
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
