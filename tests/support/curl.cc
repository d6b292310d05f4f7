/*
 * Runs curl as a child process and cuts its printed reply at the first blank line. Callers pass
 * the run's `out` to split_reply, then ask the reply for single header fields.
 */
#include "support/curl.h"

#include <strings.h>

#include <sstream>

namespace vt::test {

std::optional<std::string> http_reply_t::header(const std::string &name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // getline leaves the carriage return at the end. For a value of nothing else, npos + 1 wraps
      // to 0 and the erase empties it.
      value.erase(value.find_last_not_of('\r') + 1);
      return value;
    }
  }
  return std::nullopt;
}

int http_status(const std::string &head) {
  // Nine characters of prefix and three of status make 12: "HTTP/1.1 404 Not Found" yields "404".
  if (head.size() < 12 || head.rfind("HTTP/1.1 ", 0) != 0) {
    return 0;
  }
  return std::stoi(head.substr(9, 3));
}

http_reply_t split_reply(const std::string &printed) {
  http_reply_t reply;
  const auto split = printed.find("\r\n\r\n");
  reply.head = printed.substr(0, split);
  reply.body = split == std::string::npos ? std::string() : printed.substr(split + 4);
  reply.status = http_status(printed);
  return reply;
}

curl_run_t run_curl(const std::vector<std::string> &args, const child_process_t::env_t &env,
                    std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"/usr/bin/curl"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_process_t child(argv, env);
  const auto end = child.wait(timeout);
  return {end.has_value(), end ? end->code : -1, child.out(), child.err()};
}

} // namespace vt::test
