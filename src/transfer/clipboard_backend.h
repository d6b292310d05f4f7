// The desktop clipboard behind the clipboard service.
//
// The Linux backend does not speak to the desktop itself: for every text it
// starts the helper program "vantorel-clipboard" (beside the executable, or
// in ../libexec/vantorel/ from it) with the host's process id as its only
// argument, writes the text to its standard input, and waits at most 2.5 s
// for one line on its standard output: "READY 1\n", "READY 2\n", "READY 3\n"
// or "UNSUPPORTED\n". A helper that answered READY keeps serving the text until
// it ends by itself; the backend kills it 12 s after a newer one took over, or
// when the backend stops. At most four helpers that were taken over may still
// be alive when a new text comes.
//
// Threads: the service thread alone calls set_text, reap and stop, and
// destroys the backend after that thread ended. Nothing here logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

namespace clipboard {

// Results of set_text: status in the low byte, detail in the high byte.
inline constexpr int result_applied_1 = 256;
inline constexpr int result_applied_2 = 512;
inline constexpr int result_applied_3 = 768;
inline constexpr int result_failed = 257;
inline constexpr int result_unsupported = 258;
inline constexpr int result_too_many_helpers = 259;

class backend {
public:
  virtual ~backend() = default;
  // Puts the text (already checked by the text rule) on the clipboard; gives up
  // with result_failed as soon as cancelled returns true.
  virtual int set_text(const char *text, std::size_t size, const std::function<bool()> &cancelled) = 0;
  // Kills every helper program that is left.
  virtual void stop() {}
  // Collects helpers that ended and kills retired ones past their time.
  virtual void reap() {}
};

// What the Linux backend is given; the defaults are the host's.
struct linux_backend_options_t {
  // The executable the helper is looked for beside; empty: /proc/self/exe.
  std::filesystem::path executable;
  // The clock of the answer deadline and of the retirement time.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// How long the backend waits in one poll, and so how late it may notice a
// cancellation.
inline constexpr std::chrono::milliseconds helper_poll_interval{20};
// How long a helper may take to answer.
inline constexpr std::chrono::milliseconds helper_answer_time{2500};
// How long a helper that was taken over may live on.
inline constexpr std::chrono::seconds helper_retire_time{12};

std::unique_ptr<backend> make_linux_backend(linux_backend_options_t options = {});

} // namespace clipboard
