// The text of the records logged while it lives, on top of the shared capture,
// for tests that look for the host's own lines.
#pragma once

#include "src/testing/log_capture.h"

#include <string>

namespace vt::test {

class log_text_t {
public:
  // Every record since the last clear(), one per line.
  std::string text() const {
    std::string out;
    const auto entries = capture_.entries();
    for (auto i = start_; i < entries.size(); ++i) {
      out += entries[i].message + "\n";
    }
    return out;
  }
  bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
  void clear() { start_ = capture_.entries().size(); }

private:
  log_capture_t capture_;
  std::size_t start_ = 0;
};

} // namespace vt::test
