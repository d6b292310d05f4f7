// Logs through the host's real loggers, FFmpeg's av_log and the display-device
// library's logger, as told by its arguments, so that tests can read the
// console and the log file of a real process. Each argument is one step:
//
//   init=MIN:PATH      logging::init(MIN, PATH), held until the program ends,
//                      and the display-device library routed in, as the host does
//   deinit             drops the handle of the last init
//   log=SEV:TEXT       BOOST_LOG(logger SEV) << TEXT
//   av=LEVEL:TEXT      av_log(nullptr, LEVEL, "%s", TEXT)
//   avctx=LEVEL:TEXT   the same with a context of class "probe" (prefixed lines)
//   avfill=LEVEL:N     av_log of N times "x" and a newline
//   dd=LEVEL:TEXT      one display-device library message at LEVEL
//   help / help-null   logging::print_help("vantorel") / (nullptr)
//   flush              logging::flush()
//   closeout           standard output becomes a pipe whose reader is gone
//                      (SIGPIPE ignored, as the host does)
//   stallout           standard output becomes a pipe that nobody reads yet
//   many=N:TEXT        N info records "TEXT 1" to "TEXT N"
//   drainout           the stalled pipe is read again, its lines passed on to
//                      the real standard output, which then takes its place
//
// Unknown steps end the program with 2.

#include "src/core/logging.h"

#include "src/apps/display_device/host_log.h"
#include "src/apps/display_device/logger.h"

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <csignal>
#include <thread>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace {

struct probe_context_t {
  const AVClass *av_class;
};

const AVClass probe_class = [] {
  AVClass c {};
  c.class_name = "probe";
  c.item_name = av_default_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

probe_context_t probe_context {&probe_class};

// "NUMBER:REST" -> (NUMBER, REST).
std::pair<int, std::string> number_and_text(const std::string &value) {
  const auto colon = value.find(':');
  return {std::atoi(value.substr(0, colon).c_str()), colon == std::string::npos ? "" : value.substr(colon + 1)};
}

void display_device_message(int level, const std::string &text) {
  using level_t = display_device::Logger::LogLevel;
  const auto lib_level = static_cast<level_t>(level);
  if (display_device::Logger::get().isLogLevelEnabled(lib_level)) {
    display_device::LogWriter writer(lib_level);
    writer.stream() << text;
  }
}

} // namespace

int main(int argc, char **argv) {
  std::unique_ptr<logging::deinit_t> logging_handle;
  int real_stdout = -1, stalled = -1;  // stallout and drainout
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto equals = step.find('=');
    const std::string name = step.substr(0, equals);
    const auto [number, text] = number_and_text(equals == std::string::npos ? "" : step.substr(equals + 1));

    if (name == "init") {
      logging_handle = logging::init(number, text);
      display_device::route_log_to_host(number);
    }
    else if (name == "deinit") {
      logging_handle.reset();
    }
    else if (name == "log" && logging::logger_for(number)) {
      BOOST_LOG(*logging::logger_for(number)) << text;
    }
    else if (name == "av") {
      av_log(nullptr, number, "%s", text.c_str());
    }
    else if (name == "avctx") {
      av_log(&probe_context, number, "%s", text.c_str());
    }
    else if (name == "avfill") {
      av_log(nullptr, number, "%s\n", std::string(std::atoi(text.c_str()), 'x').c_str());
    }
    else if (name == "dd") {
      display_device_message(number, text);
    }
    else if (name == "help") {
      logging::print_help("vantorel");
    }
    else if (name == "help-null") {
      logging::print_help(nullptr);
      std::cerr << "stdout bad: " << std::cout.bad() << std::endl;
    }
    else if (name == "flush") {
      logging::flush();
    }
    else if (name == "closeout") {
      std::signal(SIGPIPE, SIG_IGN);
      int fds[2];
      if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        return 3;
      }
      close(fds[0]);
      close(fds[1]);
    }
    else if (name == "stallout") {
      int fds[2];
      real_stdout = dup(STDOUT_FILENO);
      if (real_stdout < 0 || pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        return 3;
      }
      close(fds[1]);
      stalled = fds[0];
    }
    else if (name == "many") {
      for (int n = 1; n <= number; ++n) {
        BOOST_LOG(logging::info) << text << " " << n;
      }
    }
    else if (name == "drainout" && stalled >= 0) {
      std::thread pass_on([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(stalled, buffer, sizeof buffer)) > 0;) {
          for (ssize_t done = 0, w; done < n && (w = write(real_stdout, buffer + done, n - done)) > 0; done += w) {
          }
        }
      });
      logging::flush();  // what the console still holds goes through the pipe
      dup2(real_stdout, STDOUT_FILENO);  // the pipe's last writer goes: its reader ends
      pass_on.join();
      close(stalled);
      stalled = -1;
    }
    else {
      std::cerr << "unknown step: " << step << std::endl;
      return 2;
    }
  }
  return 0;
}
