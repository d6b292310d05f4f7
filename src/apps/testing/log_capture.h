// Collects the text of every log record while it lives, for tests that check
// what the host reports.
#pragma once

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <sstream>
#include <string>

namespace vt::test {

// Registers a text sink with Boost.Log's process-wide core for its own lifetime, so records from
// any thread reach its string stream as bare message text. The sink points into the object, which
// is why copying is disabled and the destructor unregisters the sink before the stream goes.
class log_capture_t {
public:
  log_capture_t() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // The stream is a member, so the null deleter keeps the backend from deleting it.
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
    backend->auto_flush(true);
    sink_ = boost::make_shared<sink_t>(backend);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
  }
  ~log_capture_t() { boost::log::core::get()->remove_sink(sink_); }
  log_capture_t(const log_capture_t &) = delete;
  log_capture_t &operator=(const log_capture_t &) = delete;

  // Every record so far, one per line.
  std::string text() {
    // Holding the backend's lock keeps another thread's record out of the stream during the copy.
    auto backend = sink_->locked_backend();
    return stream_.str();
  }
  bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }
  void clear() {
    auto backend = sink_->locked_backend();
    stream_.str({});
  }

private:
  using sink_t = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  std::ostringstream stream_;
  boost::shared_ptr<sink_t> sink_;
};

} // namespace vt::test
