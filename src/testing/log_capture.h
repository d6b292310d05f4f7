// Collects the records the host's loggers emit in this process while it lives,
// for tests that check what a function logs.
#pragma once

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "src/core/logging.h"

#include <limits>
#include <string>
#include <vector>

namespace vt::test {

struct log_entry_t {
  int severity = -1;
  std::string message;
  bool operator==(const log_entry_t &) const = default;
};

class log_capture_t {
public:
  // Accepts every severity, so the loggers' early gate opens fully meanwhile.
  log_capture_t()
      : sink_(boost::make_shared<sink_t>(boost::make_shared<backend_t>())),
        old_gate_(logging::detail::record_gate.exchange(std::numeric_limits<int>::min())) {
    boost::log::core::get()->add_sink(sink_);
  }
  ~log_capture_t() {
    boost::log::core::get()->remove_sink(sink_);
    // A record another thread fed just before the removal is taken under the
    // sink's lock: taking it once here orders that write before the backend
    // goes away.
    sink_->locked_backend();
    logging::detail::record_gate = old_gate_;
  }
  log_capture_t(const log_capture_t &) = delete;
  log_capture_t &operator=(const log_capture_t &) = delete;

  std::vector<log_entry_t> entries() const { return sink_->locked_backend()->entries(); }

private:
  class backend_t : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(const boost::log::record_view &record) {
      log_entry_t entry;
      if (auto severity = boost::log::extract<int>("Severity", record)) {
        entry.severity = *severity;
      }
      if (auto message = record[boost::log::expressions::smessage]) {
        entry.message = *message;
      }
      entries_.push_back(std::move(entry));
    }
    std::vector<log_entry_t> entries() const { return entries_; }

  private:
    std::vector<log_entry_t> entries_;
  };
  using sink_t = boost::log::sinks::synchronous_sink<backend_t>;

  boost::shared_ptr<sink_t> sink_;
  int old_gate_;
};

} // namespace vt::test
