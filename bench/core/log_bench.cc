// Caller-side cost of a log record: one the sink accepts (queued for the
// asynchronous sink, which writes it to a file) and one below the minimum
// level (rejected when it is opened).

#include "src/core/logging.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A log file in a fresh temporary directory, removed afterwards.
class temp_log_t {
public:
  temp_log_t() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-log-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~temp_log_t() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  std::string file() const { return dir_ + "/bench.log"; }

private:
  std::string dir_;
};

// The queue is unbounded: drain it now and then, off the clock, so that the
// measurement is not of a growing heap.
constexpr int drain_every = 4096;

void log_accepted(benchmark::State &state) {
  temp_log_t log;
  auto handle = logging::init(2, log.file(), nullptr);
  int count = 0;
  for (auto _ : state) {
    BOOST_LOG(logging::info) << "accepted record " << count;
    if (++count % drain_every == 0) {
      state.PauseTiming();
      logging::flush();
      state.ResumeTiming();
    }
  }
  handle.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_accepted);

void log_filtered_out(benchmark::State &state) {
  temp_log_t log;
  auto handle = logging::init(3, log.file(), nullptr);
  int count = 0;
  for (auto _ : state) {
    BOOST_LOG(logging::info) << "filtered record " << count++;
  }
  handle.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_filtered_out);

} // namespace
