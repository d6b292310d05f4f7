// The host's six severity loggers and their one asynchronous sink, which writes
// every accepted record as one line to standard output and to the log file.
// The log file keeps every line; the console's lines wait for their own
// writer in a bounded queue, so that a reader of standard output that stops
// reading costs the host neither memory nor its log file (the console then
// misses lines, and says how many).
//
//   BOOST_LOG(logging::info) << "Starting main loop";
//
// A record below the minimum level is rejected before its text is composed.
// Records made before init() (the configuration parser logs then) go to stderr
// at warning level and above, so start-up problems are never silent.
#pragma once

#include <boost/log/common.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <atomic>
#include <cstdarg>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace logging {

// The lowest severity written before init() and after deinit().
inline constexpr int fallback_min_level = 3;

namespace detail {
// The lowest severity that any installed sink accepts. Records below it are
// refused before Boost.Log builds their attribute set, which is most of the
// cost of a rejected record. Whoever adds a sink must lower it to match.
inline std::atomic<int> record_gate {fallback_min_level};
} // namespace detail

// A thread-safe severity logger whose every record carries its severity, with
// the cheap refusal above in front of Boost.Log's own filtering.
class logger_t : public boost::log::sources::severity_logger_mt<int> {
  using base_t = boost::log::sources::severity_logger_mt<int>;

public:
  explicit logger_t(int severity) : base_t(boost::log::keywords::severity = severity), severity_(severity) {}

  using base_t::open_record;
  boost::log::record open_record() {
    if (severity_ < detail::record_gate.load(std::memory_order_relaxed)) {
      return {};
    }
    return base_t::open_record();
  }

private:
  const int severity_;
};

extern logger_t verbose;  // 0 "Verbose: "
extern logger_t debug;    // 1 "Debug: "
extern logger_t info;     // 2 "Info: "
extern logger_t warning;  // 3 "Warning: "
extern logger_t error;    // 4 "Error: "
extern logger_t fatal;    // 5 "Fatal: "

// Whether a record of this severity would be written now: after init() that
// is the configured minimum level.
inline bool accepts(int severity) {
  return severity >= detail::record_gate.load(std::memory_order_relaxed);
}


// Destroying it flushes and removes the sink that the init() which made it
// installed; a handle outliving a later init() leaves the newer sink alone.
class deinit_t {
public:
  explicit deinit_t(unsigned long long generation) : generation_(generation) {}
  ~deinit_t();
  deinit_t(const deinit_t &) = delete;
  deinit_t &operator=(const deinit_t &) = delete;

private:
  unsigned long long generation_;
};

// Installs the sink (replacing one already installed) with the lowest severity
// written (6 writes nothing) and the log file, which is truncated. A file that
// cannot be opened leaves console logging working and says why on stderr.
// `console` is the first stream; null leaves only the file (benchmarks).
[[nodiscard]] std::unique_ptr<deinit_t> init(int min_level, const std::string &log_file,
                                             std::ostream *console = &std::cout);
void deinit();
// Blocks until every queued record is written (to the console only while it
// takes lines: its wait is bounded).
void flush();

// FFmpeg: debug output at min_level <= 0, quiet otherwise; its lines go to
// the loggers through av_log_callback.
void setup_av_logging(int min_level);
void av_log_callback(void *ptr, int level, const char *fmt, va_list args);

// The logger of severity 0..5, null for any other number.
logger_t *logger_for(int severity);

// The command-line usage text for `name` (the program name as invoked).
void print_help(const char *name);

// "[" text "]".
std::string bracket(std::string_view text);

} // namespace logging
