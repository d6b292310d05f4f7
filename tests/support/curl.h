// Runs the curl program for a test and reads the HTTP reply it printed.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// One HTTP reply as curl saw it.
struct http_reply_t {
  int status = 0;    // HTTP status, 0 when curl got none
  std::string head;  // status line and header fields
  std::string body;  // raw bytes

  // The value of the first header field with that name (any case), or nothing.
  std::optional<std::string> header(const std::string &name) const;
};

// The status of a head that starts "HTTP/1.1 nnn", else 0.
int http_status(const std::string &head);

// Splits what `curl -i` printed into head and body.
http_reply_t split_reply(const std::string &printed);

struct curl_run_t {
  bool finished = false;  // false: killed after the time-out
  int code = -1;          // exit status, -1 when unfinished or killed by a signal
  std::string out, err;
};

// Runs /usr/bin/curl with args and waits up to timeout for it to end.
curl_run_t run_curl(const std::vector<std::string> &args, const child_process_t::env_t &env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace vt::test
