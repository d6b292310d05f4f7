/*
 * Cuts a stream of RTSP bytes into whole messages and swaps guest port numbers for host ones. feed
 * appends to held_, finds the end of a header block, asks body_length how much follows and notes
 * each finished message in messages_. take_complete then rewrites those messages, corrects their
 * Content-Length where needed and drops their bytes. Between calls the first complete_ bytes of
 * held_ are exactly the messages noted, and scanned_ counts from the byte after them.
 */
#include "src/vm/rtsp_relay.h"

#include <algorithm>
#include <optional>

namespace vm {

namespace {

constexpr std::string_view header_end = "\r\n\r\n";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

struct body_length_t {
  bool valid = true;
  std::size_t bytes = 0;
};

// The Content-Length of a header block (0 without one). Repeated headers must
// agree; a value too long for any message counts as the limit plus one.
body_length_t body_length(std::string_view headers) {
  body_length_t result;
  std::optional<std::size_t> seen;
  std::size_t pos = headers.find("\r\n");  // past the start line
  // pos stands on the CR LF before the next line; the loop ends when nothing follows it or no
  // further CR LF was found.
  while (pos != std::string_view::npos && pos + 2 < headers.size()) {
    const auto start = pos + 2;
    const auto end = headers.find("\r\n", start);
    const auto line = headers.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Advanced before the checks, so that the continue for other headers still moves on to the
    // next line.
    pos = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !equals_ignoring_case(line.substr(0, colon), "content-length")) {
      continue;
    }
    const auto value = trim(line.substr(colon + 1));
    if (value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) {
      return {false, 0};
    }
    std::size_t bytes = rtsp_message_reader_t::max_message_bytes + 1;
    // Six digits stay below a million, so the sum cannot overflow; longer values are not converted
    // at all.
    if (value.size() <= 6) {
      bytes = 0;
      for (const char c : value) {
        bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
      }
    }
    // Values are compared as numbers, so "2" and "02" agree while "2" and "3" do not.
    if (seen && *seen != bytes) {
      return {false, 0};
    }
    seen = bytes;
  }
  result.bytes = seen.value_or(0);
  return result;
}

// Writes `bytes` as the value of every Content-Length line of a header block.
void set_content_length(std::string &headers, std::size_t bytes) {
  std::size_t pos = headers.find("\r\n");
  while (pos != std::string::npos && pos + 2 < headers.size()) {
    const auto start = pos + 2;
    const auto end = headers.find("\r\n", start);
    if (end == std::string::npos) {
      return;
    }
    const auto line = std::string_view(headers).substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "content-length")) {
      const auto value = " " + std::to_string(bytes);
      headers.replace(start + colon + 1, end - (start + colon + 1), value);
      // The replacement may shift the text, which makes end and line stale. The CR LF after the
      // new value is found from the value's own length instead.
      pos = start + colon + 1 + value.size();
      continue;
    }
    pos = end;
  }
}

} // namespace

std::string rewrite_rtsp_ports(std::string_view message, const rtsp_port_map_t &ports) {
  static constexpr std::string_view tail = "_port=";
  // Ports are compared as text, so "047998" does not match 47998 and a very long run of digits
  // needs no conversion.
  std::array<std::string, 3> guest_texts;
  for (std::size_t i = 0; i < ports.guest_to_host.size(); ++i) {
    guest_texts[i] = std::to_string(ports.guest_to_host[i].first);
  }
  std::string out;
  out.reserve(message.size() + 8);
  // Everything in message before this index is already in out, rewritten where needed.
  std::size_t copied = 0;
  for (std::size_t hit = message.find(tail); hit != std::string_view::npos; hit = message.find(tail, hit + 1)) {
    // Fewer than six characters stand before the hit, so neither word fits and hit - 6 would wrap
    // around.
    if (hit < 6) {
      continue;
    }
    const auto word = message.substr(hit - 6, 6);
    if (word != "server" && word != "client") {
      continue;
    }
    const auto digits_start = hit + tail.size();
    auto digits_end = digits_start;
    while (digits_end < message.size() && is_digit(message[digits_end])) {
      ++digits_end;
    }
    const auto number = message.substr(digits_start, digits_end - digits_start);
    for (std::size_t i = 0; i < guest_texts.size(); ++i) {
      if (!number.empty() && number == guest_texts[i]) {
        // Copies the untouched text up to and with the "=", then writes the host port; moving
        // copied past the guest's digits leaves them out.
        out.append(message.substr(copied, digits_start - copied));
        out += std::to_string(ports.guest_to_host[i].second);
        copied = digits_end;
        break;
      }
    }
    if (digits_end > digits_start) {
      hit = digits_end - 1;  // the search goes on after the number
    }
  }
  out.append(message.substr(copied));
  return out;
}

rtsp_message_reader_t::status_e rtsp_message_reader_t::feed(std::string_view bytes) {
  held_.append(bytes);
  for (;;) {
    const std::string_view pending = std::string_view(held_).substr(complete_);
    const auto end = pending.find(header_end, scanned_);
    if (end == std::string_view::npos) {
      // With 64 KiB held and no end of header, at least one more byte would be needed, so the
      // message is bound to pass the limit.
      if (pending.size() >= max_message_bytes) {
        return status_e::too_long;
      }
      // The marker may begin in the last three bytes.
      scanned_ = pending.size() >= 3 ? pending.size() - 3 : 0;
      return status_e::ok;
    }
    const auto header_bytes = end + header_end.size();
    const auto body = body_length(pending.substr(0, header_bytes));
    if (!body.valid) {
      return status_e::malformed;
    }
    // The body is compared with the space the header leaves: after 42 header bytes, 65494 body
    // bytes still fit and 65495 do not. std::min keeps the unsigned subtraction from wrapping.
    if (body.bytes > max_message_bytes - std::min(header_bytes, max_message_bytes)) {
      return status_e::too_long;
    }
    const auto total = header_bytes + body.bytes;
    if (pending.size() < total) {
      // The header's end is known; wait for the body without scanning it.
      scanned_ = end;
      return status_e::ok;
    }
    // One feed may bring several messages, so the loop goes round again with pending starting
    // after this one and the search back at its beginning.
    complete_ += total;
    messages_.push_back({header_bytes, total});
    scanned_ = 0;
  }
}

std::string rtsp_message_reader_t::take_complete(const rtsp_port_map_t &ports) {
  std::string out;
  std::size_t offset = 0;
  for (const auto &message : messages_) {
    // Both views point into held_, so held_ must not change until the loop is done.
    const std::string_view header = std::string_view(held_).substr(offset, message.header_bytes);
    const std::string_view body =
      std::string_view(held_).substr(offset + message.header_bytes, message.total_bytes - message.header_bytes);
    auto new_header = rewrite_rtsp_ports(header, ports);
    const auto new_body = rewrite_rtsp_ports(body, ports);
    // A body of the same length leaves the header's own spelling and spacing of Content-Length as
    // they were. With guest port 9 and host port 48101, "server_port=9" grows from 13 to 17 bytes
    // and the header must say so.
    if (new_body.size() != body.size()) {
      set_content_length(new_header, new_body.size());
    }
    out += new_header;
    out += new_body;
    offset += message.total_bytes;
  }
  // scanned_ needs no change: it counts from complete_, and the bytes it refers to move to the
  // front together with it.
  held_.erase(0, complete_);
  complete_ = 0;
  messages_.clear();
  return out;
}

} // namespace vm
