// The host's loggers, their sinks and the bridge from FFmpeg.

#include "src/core/logging.h"

#include "src/core/file_utils.h"
#include "src/core/host_threads.h"
#include "src/core/thread_annotations.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace logging {

namespace blog = boost::log;
namespace sinks = boost::log::sinks;

logger_t verbose(0);
logger_t debug(1);
logger_t info(2);
logger_t warning(3);
logger_t error(4);
logger_t fatal(5);

namespace {

BOOST_LOG_ATTRIBUTE_KEYWORD(severity_kw, "Severity", int)

// An unbounded FIFO record queue for the asynchronous sink. It does what
// Boost.Log's own unbounded queue does, but under a plain mutex and condition
// variable: that queue synchronises inside the compiled library, where the
// thread sanitizer cannot see it, and every threaded test would report it.
class fifo_queue_t {
protected:
  fifo_queue_t() = default;
  template <class Args>
  explicit fifo_queue_t(const Args &) {}

  void enqueue(const blog::record_view &record) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    }
    ready_.notify_one();
  }
  bool try_enqueue(const blog::record_view &record) {
    enqueue(record);
    return true;
  }
  bool try_dequeue_ready(blog::record_view &record) {
    std::lock_guard lock(mutex_);
    return pop_locked(record);
  }
  bool try_dequeue(blog::record_view &record) { return try_dequeue_ready(record); }
  // Blocks until a record comes (true) or interrupt_dequeue() is called (false).
  // Only the sink's own feeding thread, which Boost.Log starts, waits here:
  // the first wait names that thread.
  bool dequeue_ready(blog::record_view &record) {
    thread_local const bool named = (host_threads::name_this_thread("vt-log"), true);
    (void)named;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return interrupted_ || !records_.empty(); });
    if (std::exchange(interrupted_, false)) {
      return false;
    }
    return pop_locked(record);
  }
  void interrupt_dequeue() {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    ready_.notify_one();
  }

private:
  bool pop_locked(blog::record_view &record) {
    if (records_.empty()) {
      return false;
    }
    record = std::move(records_.front());
    records_.pop_front();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<blog::record_view> records_;
  bool interrupted_ = false;
};

using backend_t = sinks::text_ostream_backend;
using fallback_sink_t = sinks::synchronous_sink<backend_t>;

constexpr std::array<std::string_view, 6> labels {
  "Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};

// "[YYYY-MM-DD HH:MM:SS.mmm]: " stamped now, milliseconds truncated.
std::string stamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm local {};
  localtime_r(&whole, &local);

  char stamp[64];
  std::size_t length = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S.", &local);
  length += std::snprintf(stamp + length, sizeof stamp - length, "%03u]: ", static_cast<unsigned>(millis));
  return std::string(stamp, length);
}

// The stamp, the label and the message, stamped when the line is written.
void format_line(const blog::record_view &record, blog::formatting_ostream &out) {
  out << stamp_now();
  if (auto severity = record[severity_kw]; severity && *severity >= 0 && *severity < int(labels.size())) {
    out << labels[*severity];
  }
  if (auto message = record[blog::expressions::smessage]) {
    out << *message;
  }
}

bool write_line(std::ostream &out, std::string_view line) {
  errno = 0;
  out << line;
  if (line.empty() || line.back() != '\n') {
    out << '\n';
  }
  return static_cast<bool>(out.flush());
}

// The log file, shared by the feeding thread and the console's writer, which
// puts its notes there.
struct log_file_t {
  std::mutex mutex;
  boost::shared_ptr<std::ostream> stream;

  void write(std::string_view line) {
    std::lock_guard lock(mutex);
    if (stream) {
      write_line(*stream, line);
    }
  }
  void note(const std::string &text) { write(stamp_now() + std::string(labels[3]) + text); }
};

// The console's own writer thread. Lines wait for it in a queue of bounded
// size, so that a reader of standard output that stops reading holds back
// neither the log file nor the host's memory. While the console keeps up,
// each line is written to it before the log file gets it, so the two agree
// in order; once it falls behind, lines past the bound are dropped and
// counted: the log file says so once, and the console, when it takes lines
// again, says how many it missed.
class console_writer_t {
public:
  static constexpr std::size_t max_queued_bytes = 1024 * 1024;
  // How long the feeding thread waits for a console that kept up so far.
  static constexpr auto in_step_wait = std::chrono::seconds(2);

  console_writer_t(std::ostream *out, std::shared_ptr<log_file_t> file) : out_(out), file_(std::move(file)) {}

  void start(const std::shared_ptr<console_writer_t> &self) {
    thread_ = std::thread([self] { self->run(); });
  }

  void write(const std::string &line) {
    std::unique_lock lock(mutex_);
    if (failed_) {
      return;
    }
    if (!queue_.empty() && queued_bytes_ + line.size() > max_queued_bytes) {
      ++dropped_;
      if (!said_dropping_) {
        said_dropping_ = true;
        lock.unlock();
        file_->note("Console log output is not being read: lines are dropped from the console while it is "
                    "behind; the log file keeps every line");
      }
      return;
    }
    const bool in_step = queue_.empty() && !writing_;
    queue_.push_back({line, std::exchange(dropped_, 0)});
    queued_bytes_ += line.size();
    const auto mine = ++queued_;
    ready_.notify_one();
    if (in_step) {
      written_cv_.wait_for(lock, in_step_wait, [&] { return written_ >= mine || failed_; });
    }
  }

  // Waits up to the bound until the console has taken every queued line.
  void drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    written_cv_.wait_for(lock, bound, [&] { return (written_ >= queued_ && dropped_ == 0 && !writing_) || failed_; });
  }

  // Writes what is queued and ends the thread; a thread still blocked in a
  // write nobody reads after the bound is let go (it holds only itself).
  void stop(std::chrono::milliseconds bound) {
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      ready_.notify_one();
      written_cv_.wait_for(lock, bound, [&] { return ended_; });
      if (!ended_) {
        thread_.detach();
        return;
      }
    }
    thread_.join();
  }

private:
  struct entry_t {
    std::string line;
    std::size_t dropped_before = 0;  // lines dropped just before this one
  };

  static std::string dropped_text(std::size_t count) {
    return stamp_now() + std::string(labels[3]) + std::to_string(count) +
           " log lines were dropped from the console while it was not read; the log file has them all";
  }

  void run() {
    host_threads::name_this_thread("vt-log-console");
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_ > 0; });
      std::string text;
      std::size_t done = 0;
      if (!queue_.empty()) {
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= entry.line.size();
        text = std::move(entry.line);
        done = 1;
        if (entry.dropped_before) {
          text = dropped_text(entry.dropped_before) + "\n" + text;
        }
      } else if (dropped_) {
        text = dropped_text(std::exchange(dropped_, 0));
      } else {
        break;  // stopping, and everything is written
      }
      writing_ = true;
      lock.unlock();
      const bool ok = write_line(*out_, text);
      const int err = errno;
      if (!ok) {
        // Said in the file before the line that the console lost goes there.
        file_->note(std::string("Console log output failed (") + (err ? std::strerror(err) : "write error") +
                    "); logging to the log file only");
      }
      lock.lock();
      writing_ = false;
      written_ += done;
      if (!ok) {
        failed_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        written_ = queued_;
      }
      written_cv_.notify_all();
      if (failed_) {
        break;
      }
    }
    ended_ = true;
    written_cv_.notify_all();
  }

  std::ostream *const out_;
  const std::shared_ptr<log_file_t> file_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_, written_cv_;
  std::deque<entry_t> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t queued_ = 0, written_ = 0;  // lines taken, lines done with
  std::size_t dropped_ = 0;                 // since the last line queued
  bool said_dropping_ = false, writing_ = false, failed_ = false, stopping_ = false, ended_ = false;
};

// The main sink's backend: every line to the console (through its writer) and
// to the log file, each flushed at once. A console that cannot be written any
// more (its pipe's reader is gone, its disk is full) is dropped, and the log
// file says so once; the file goes on.
class lines_backend_t : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
  lines_backend_t(std::shared_ptr<log_file_t> file, std::shared_ptr<console_writer_t> console)
      : file_(std::move(file)), console_(std::move(console)) {}
  ~lines_backend_t() {
    if (console_) {
      console_->stop(std::chrono::seconds(2));
    }
  }

  void consume(const blog::record_view &, const string_type &line) {
    if (console_) {
      console_->write(line);
    }
    file_->write(line);
  }

  void flush() {
    std::lock_guard lock(file_->mutex);
    if (file_->stream) {
      file_->stream->flush();
    }
  }

private:
  std::shared_ptr<log_file_t> file_;
  std::shared_ptr<console_writer_t> console_;
};

using async_sink_t = sinks::asynchronous_sink<lines_backend_t, fifo_queue_t>;

auto severity_at_least(int min_level) {
  return [min_level](const blog::attribute_value_set &attributes) {
    auto severity = attributes[severity_kw];
    return severity && *severity >= min_level;
  };
}

boost::shared_ptr<backend_t> make_backend() {
  auto backend = boost::make_shared<backend_t>();
  backend->auto_flush(true);
  backend->set_auto_newline_mode(sinks::insert_if_missing);
  return backend;
}

boost::shared_ptr<std::ostream> unowned(std::ostream &stream) {
  return {&stream, boost::null_deleter()};
}

// Opens (truncating) the log file. A failure is said once on stderr; the
// console keeps logging. The log names users, clients and paths: only its
// owner may read it.
boost::shared_ptr<std::ostream> open_log_file(const std::string &path) {
  files::restrict_to_owner(path);
  errno = 0;
  auto file = boost::make_shared<std::ofstream>(path);
  if (file->is_open()) {
    return file;
  }
  const int err = errno;
  std::cerr << "Couldn't open log file [" << path << "]: " << (err ? std::strerror(err) : "unknown error")
            << "; logging to the console only" << std::endl;
  return nullptr;
}

// Before init() and after deinit() records go synchronously to stderr, so
// configuration warnings made before logging starts are not lost.
boost::shared_ptr<fallback_sink_t> make_fallback_sink() {
  auto backend = make_backend();
  backend->add_stream(unowned(std::cerr));
  auto sink = boost::make_shared<fallback_sink_t>(backend);
  sink->set_filter(severity_at_least(fallback_min_level));
  sink->set_formatter(&format_line);
  return sink;
}

struct sinks_t {
  sinks_t() : fallback(make_fallback_sink()) {
    blog::core::get()->add_sink(fallback);
  }

  vt_sync::mutex_t mutex;
  boost::shared_ptr<async_sink_t> main VT_GUARDED_BY(mutex);
  std::shared_ptr<console_writer_t> console VT_GUARDED_BY(mutex);  // the main sink's, if it has one
  // Counts init() calls; tells a handle whether its sink is still installed.
  unsigned long long generation VT_GUARDED_BY(mutex) = 0;
  const boost::shared_ptr<fallback_sink_t> fallback;
};

sinks_t &installed_sinks() {
  // Never destroyed: loggers may be used by static destructors of other files.
  static sinks_t *sinks = new sinks_t;
  return *sinks;
}

// Installs the fallback sink during static initialisation, before main.
[[maybe_unused]] const bool fallback_installed = (installed_sinks(), true);

// FFmpeg keeps this between calls so that a line continuing an unterminated
// one gets no component prefix. Every thread that logs through FFmpeg shares it.
std::mutex av_prefix_mutex;
int av_print_prefix = 1;

logger_t &logger_for_av_level(int level) {
  if (level <= AV_LOG_ERROR) {
    return error;
  }
  if (level <= AV_LOG_WARNING) {
    return warning;
  }
  if (level <= AV_LOG_INFO) {
    return info;
  }
  if (level <= AV_LOG_VERBOSE) {
    return debug;
  }
  return verbose;
}

} // namespace

deinit_t::~deinit_t() {
  auto &sinks = installed_sinks();
  {
    vt_sync::lock_t lock(sinks.mutex);
    if (sinks.generation != generation_) {
      return;
    }
  }
  deinit();
}

std::unique_ptr<deinit_t> init(int min_level, const std::string &log_file, std::ostream *console) {
  deinit();
  setup_av_logging(min_level);

  auto file = std::make_shared<log_file_t>();
  file->stream = open_log_file(log_file);
  std::shared_ptr<console_writer_t> writer;
  if (console) {
    writer = std::make_shared<console_writer_t>(console, file);
    writer->start(writer);
  }
  auto backend = boost::make_shared<lines_backend_t>(file, writer);
  auto sink = boost::make_shared<async_sink_t>(backend);
  sink->set_filter(severity_at_least(min_level));
  sink->set_formatter(&format_line);

  auto &sinks = installed_sinks();
  auto core = blog::core::get();
  unsigned long long generation;
  {
    vt_sync::lock_t lock(sinks.mutex);
    sinks.main = sink;
    sinks.console = writer;
    generation = ++sinks.generation;
  }
  // Add before removing, so that no record made in between is lost; the gate
  // is lowered before a sink comes and raised after one goes.
  detail::record_gate = std::min(min_level, fallback_min_level);
  core->add_sink(sink);
  core->remove_sink(sinks.fallback);
  detail::record_gate = min_level;
  return std::make_unique<deinit_t>(generation);
}

void deinit() {
  auto &sinks = installed_sinks();
  boost::shared_ptr<async_sink_t> sink;
  {
    vt_sync::lock_t lock(sinks.mutex);
    sink.swap(sinks.main);
    sinks.console.reset();
  }
  if (!sink) {
    return;
  }
  auto core = blog::core::get();
  detail::record_gate = std::min(detail::record_gate.load(), fallback_min_level);
  core->add_sink(sinks.fallback);
  // Removed before the flush: every record accepted so far is queued and gets
  // written; later ones go to the fallback.
  core->remove_sink(sink);
  sink->flush();
  sink->stop();
  detail::record_gate = fallback_min_level;
}

void flush() {
  boost::shared_ptr<async_sink_t> sink;
  std::shared_ptr<console_writer_t> console;
  {
    auto &sinks = installed_sinks();
    vt_sync::lock_t lock(sinks.mutex);
    sink = sinks.main;
    console = sinks.console;
  }
  if (sink) {
    sink->flush();
  }
  if (console) {
    console->drain(std::chrono::seconds(2));
  }
}

void setup_av_logging(int min_level) {
  av_log_set_level(min_level <= 0 ? AV_LOG_DEBUG : AV_LOG_QUIET);
  av_log_set_callback(&av_log_callback);
}

void av_log_callback(void *ptr, int level, const char *fmt, va_list args) {
  // A replaced callback is called for every level: the level test is ours.
  // The low byte is the level; FFmpeg may put colour bits above it.
  const int av_level = level & 0xff;
  if (av_level > av_log_get_level()) {
    return;
  }
  char line[1024];
  {
    std::lock_guard lock(av_prefix_mutex);
    av_log_format_line(ptr, level, fmt, args, line, sizeof line, &av_print_prefix);
  }
  BOOST_LOG(logger_for_av_level(av_level)) << line;
}

logger_t *logger_for(int severity) {
  static const std::array<logger_t *, 6> loggers {&verbose, &debug, &info, &warning, &error, &fatal};
  if (severity < 0 || severity >= int(loggers.size())) {
    return nullptr;
  }
  return loggers[severity];
}

void print_help(const char *name) {
  if (!name) {
    std::cout.setstate(std::ios::badbit);
    return;
  }
  static constexpr std::array<std::string_view, 15> rest {
    "    Any configurable option can be overwritten with: \"name=value\"",
    "",
    "    Note: The configuration will be created if it doesn't exist.",
    "",
    "    --help                    | print help",
    "    --creds username password | set user credentials for the Web manager",
    "    --version                 | print the version of vantorel",
    "",
    "    flags",
    "        -0 | Read PIN from stdin",
    "        -1 | Do not load previously saved state and do retain any state after shutdown",
    "           | Effectively starting as if for the first time without overwriting any pairings with your devices",
    "        -2 | Force replacement of headers in video stream",
    "        -p | Enable/Disable UPnP",
    "",
  };
  std::cout << "Usage: " << name << " [options] [/path/to/configuration_file] [--cmd]" << std::endl;
  for (auto line : rest) {
    std::cout << line << std::endl;
  }
}

std::string bracket(std::string_view text) {
  std::string framed;
  framed.reserve(text.size() + 2);
  framed += '[';
  framed += text;
  framed += ']';
  return framed;
}

} // namespace logging
