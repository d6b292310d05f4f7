// What a guest sends back through the host: its RTSP replies, which the relay
// holds until each message is whole and then rewrites, and its answers to the
// host's HTTP requests. The input up to the first NUL chooses the reader
// ("rtsp", "http", "head" or "clipboard"); each later NUL-separated part
// arrives as one read, as TCP segments would.
#include "src/vm/guest_http.h"
#include "src/vm/rtsp_relay.h"

#include "fuzz/fuzz_kit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const vm::rtsp_port_map_t ports{{{{47998, 48101}, {48000, 48102}, {47999, 48103}}}};

void rtsp(const std::vector<std::string_view> &reads) {
  vm::rtsp_message_reader_t reader;
  for (std::size_t i = 1; i < reads.size(); ++i) {
    auto bytes = reads[i];
    // The relay never reads more than the reader has room for.
    while (!bytes.empty()) {
      const auto take = std::min(bytes.size(), reader.room());
      if (take == 0) {
        std::abort();
      }
      if (reader.feed(bytes.substr(0, take)) != vm::rtsp_message_reader_t::status_e::ok) {
        return;
      }
      bytes.remove_prefix(take);
      if (reader.has_complete() && reader.take_complete(ports).empty()) {
        std::abort();  // a whole message never vanishes
      }
    }
  }
}

void http(const std::vector<std::string_view> &reads, bool head, std::uint64_t limit) {
  vm::guest_response_reader_t reader(head, limit);
  auto state = vm::guest_response_reader_t::state_e::more;
  for (std::size_t i = 1; i < reads.size() && state == vm::guest_response_reader_t::state_e::more; ++i) {
    state = reader.feed(reads[i]);
  }
  if (state == vm::guest_response_reader_t::state_e::more) {
    state = reader.end_of_stream();
  }
  if (state == vm::guest_response_reader_t::state_e::done) {
    const int status = reader.status();
    const auto body = reader.take_body();
    if (status < 0 || status > 999 || body.size() > limit || (head && !body.empty())) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const auto parts = vt::fuzz::split(input, '\0');
  const auto mode = parts.front();
  if (mode == "rtsp") {
    rtsp(parts);
  } else if (mode == "head") {
    http(parts, true, vm::guest_body_limit);
  } else if (mode == "clipboard") {
    http(parts, false, 256);
  } else {
    http(parts, false, vm::guest_body_limit);
  }
  return 0;
}
