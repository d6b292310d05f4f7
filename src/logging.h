// The host's six severity loggers and their one asynchronous sink, which writes
// every accepted record as one line to standard output and to the log file.
//
//   BOOST_LOG(logging::info) << "Starting main loop";
//
// A record below the minimum level is rejected before its text is composed.
#pragma once

#include <boost/log/common.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace logging {

using logger_t = boost::log::sources::severity_logger_mt<int>;

extern logger_t verbose;  // 0 "Verbose: "
extern logger_t debug;    // 1 "Debug: "
extern logger_t info;     // 2 "Info: "
extern logger_t warning;  // 3 "Warning: "
extern logger_t error;    // 4 "Error: "
extern logger_t fatal;    // 5 "Fatal: "

// Destroying it flushes and removes the sink.
class deinit_t {
public:
  ~deinit_t();
};

// Installs the sink (replacing one already installed) with the lowest severity
// written (6 writes nothing) and the log file, which is truncated. A file that
// cannot be opened leaves console logging working and says why on stderr.
[[nodiscard]] std::unique_ptr<deinit_t> init(int min_level, const std::string &log_file);
void deinit();
// Blocks until every queued record is written.
void flush();

void setup_av_logging(int min_level);
void setup_libdisplaydevice_logging(int min_level);

// The command-line usage text for `name` (the program name as invoked).
void print_help(const char *name);

// "[" text "]".
std::string bracket(std::string_view text);

} // namespace logging
