/*
 * Turns received RTSP text into a _RTSP_MESSAGE record and such a record back into text. Parsing
 * copies the text once and lets strtok_r cut that copy, so names, values and payload are pointers
 * into one buffer, while the option nodes are allocated singly. The strtok_r cursor carries the
 * position from the first line through the headers to the payload, so the calls must stay in text
 * order. The record's owner_flags decide what is released later, and parsed and hand-built records
 * go through the same serializer.
 */
#include "src/streaming/rtsp_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *line_delimiters = " \r\n";
constexpr const char *name_delimiters = " :\r\n";
constexpr const char *value_delimiters = "\r\n";

// Reads next before the delete, because the node is gone afterwards. Nodes made by the parser have
// flags 0: their texts lie inside the message buffer and must not be freed singly.
void free_options(_RTSP_OPTION *option) {
  while (option) {
    _RTSP_OPTION *next = option->next;
    if (option->flags & RTSP_OPTION_OWNS_TEXT) {
      std::free(option->name);
      std::free(option->value);
    }
    delete option;
    option = next;
  }
}

// A repeated name keeps its first place and takes the new value.
void add_option(_RTSP_OPTION *&head, _RTSP_OPTION *node) {
  // link is the address of the pointer that leads to the current node, so after the loop it is the
  // head or the last next, and an empty list needs no case of its own.
  _RTSP_OPTION **link = &head;
  for (; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->name, node->name) == 0) {
      (*link)->value = node->value;
      delete node;
      return;
    }
  }
  *link = node;
}

// The header block ends after a value when the characters behind the line
// end that closed it are LF and the end of the text, LF CR and the end, or
// LF CR LF (then the payload, if any, begins behind them).
enum class block_end_e { more, no_payload, payload };

// Each test returns on a mismatch before the next character is read, so the reads stop at the
// terminator. For "CSeq: 1\r\n\r\nbody" strtok_r has overwritten the CR behind 1, after_value
// starts with LF CR LF, and the payload begins at "body".
block_end_e header_block_end(const char *after_value, const char **payload) {
  if (after_value[0] != '\n') {
    return block_end_e::more;
  }
  if (after_value[1] == '\0') {
    return block_end_e::no_payload;
  }
  if (after_value[1] != '\r') {
    return block_end_e::more;
  }
  if (after_value[2] == '\0') {
    return block_end_e::no_payload;
  }
  if (after_value[2] != '\n') {
    return block_end_e::more;
  }
  *payload = after_value + 3;
  return block_end_e::payload;
}

// What a failing parse must release. There is no destructor, because on success both pointers pass
// to the message.
struct parse_state_t {
  char *buffer = nullptr;
  _RTSP_OPTION *options = nullptr;

  int fail(int code) {
    free_options(options);
    std::free(buffer);
    return code;
  }
};

} // namespace

int parse_rtsp_message(_RTSP_MESSAGE *msg, const char *text, std::int32_t length) {
  if (length < 0) {
    return RTSP_MALFORMED;
  }
  parse_state_t state;
  // One byte more than length for the NUL that stops strtok_r; widening before the addition keeps
  // the largest length from overflowing.
  state.buffer = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (!state.buffer) {
    return RTSP_NO_MEMORY;
  }
  if (length > 0) {
    std::memcpy(state.buffer, text, static_cast<std::size_t>(length));
  }
  state.buffer[length] = '\0';
  const char *const text_end = state.buffer + length;

  char *cursor = nullptr;
  char *first = strtok_r(state.buffer, line_delimiters, &cursor);
  if (!first) {
    return state.fail(RTSP_MALFORMED);
  }

  // Filled locally and copied to msg as the last step, so an early return cannot leave msg half
  // written.
  _RTSP_MESSAGE parsed{};
  if (std::strncmp(first, "RTSP", 4) != 0) {
    parsed.kind = RTSP_REQUEST;
    parsed.message.request.command = first;
    // Line ends are delimiters here too, so a line without a target borrows from the next one:
    // "OPTIONS\r\nCSeq: 1" gives target "CSeq:" and protocol "1", which the version check refuses.
    parsed.message.request.target = strtok_r(nullptr, line_delimiters, &cursor);
    parsed.protocol = parsed.message.request.target ? strtok_r(nullptr, line_delimiters, &cursor) : nullptr;
    if (!parsed.protocol) {
      return state.fail(RTSP_MALFORMED);
    }
  } else {
    parsed.kind = RTSP_RESPONSE;
    parsed.protocol = first;
    char *code = strtok_r(nullptr, line_delimiters, &cursor);
    if (!code) {
      return state.fail(RTSP_MALFORMED);
    }
    parsed.message.response.status_code = static_cast<std::int32_t>(std::strtol(code, nullptr, 10));
    // Cut at line ends only, so a text of several words such as "NOT FOUND" stays whole.
    parsed.message.response.status_text = strtok_r(nullptr, value_delimiters, &cursor);
    if (!parsed.message.response.status_text) {
      return state.fail(RTSP_MALFORMED);
    }
  }
  if (std::strcmp(parsed.protocol, "RTSP/1.0") != 0) {
    return state.fail(RTSP_MALFORMED);
  }

  const char *payload = nullptr;
  for (;;) {
    // The LF left over from the previous CRLF is skipped as a leading delimiter. Null means the
    // text ran out before a header block end was seen.
    char *name = strtok_r(nullptr, name_delimiters, &cursor);
    if (!name) {
      return state.fail(RTSP_MALFORMED);
    }
    char *raw_value = strtok_r(nullptr, value_delimiters, &cursor);
    if (!raw_value) {
      return state.fail(RTSP_MALFORMED);
    }
    // Drops one character behind the colon, whatever it is: " 5" gives "5" and "5" gives "". A
    // token has at least one character, so the result is at worst its terminator.
    auto *node = new (std::nothrow) _RTSP_OPTION{0, name, raw_value + 1, nullptr};
    if (!node) {
      return state.fail(RTSP_NO_MEMORY);
    }
    add_option(state.options, node);
    // strtok_r leaves the cursor just behind the line end that closed the value.
    const auto end = header_block_end(cursor, &payload);
    if (end == block_end_e::no_payload) {
      break;
    }
    if (end == block_end_e::payload) {
      // A blank line with nothing behind it counts as no payload.
      if (payload >= text_end) {
        payload = nullptr;
      }
      break;
    }
  }

  parsed.owner_flags = RTSP_OWNS_BUFFER | RTSP_OWNS_OPTIONS;
  parsed.options = state.options;
  parsed.buffer = state.buffer;
  parsed.payload = const_cast<char *>(payload);
  parsed.payload_length = payload ? static_cast<std::int32_t>(text_end - payload) : 0;
  // Needs parsed.options set above. Since the list is complete, the last of several CSeq headers
  // counts.
  const char *sequence = rtsp_option_value(&parsed, "CSeq");
  parsed.sequence_number = sequence ? static_cast<std::int32_t>(std::strtol(sequence, nullptr, 10)) : -1;
  *msg = parsed;
  return RTSP_OK;
}

// Stores the pointers as given and releases nothing the record held before.
void create_rtsp_response(_RTSP_MESSAGE *msg, char *buffer, std::uint8_t owner_flags, char *protocol,
                          std::int32_t status_code, char *status_text, std::int32_t sequence_number,
                          _RTSP_OPTION *options, char *payload, std::int32_t payload_length) {
  msg->kind = RTSP_RESPONSE;
  msg->buffer = buffer;
  msg->owner_flags = owner_flags;
  msg->protocol = protocol;
  msg->message.response.status_code = status_code;
  msg->message.response.status_text = status_text;
  msg->sequence_number = sequence_number;
  msg->options = options;
  msg->payload = payload;
  msg->payload_length = payload_length;
}

namespace {

// Must count exactly what serialize_rtsp_message writes for the first line. The longest code,
// "-2147483648", takes 11 characters and a NUL, so 16 are enough.
std::size_t first_line_size(const _RTSP_MESSAGE *msg) {
  if (msg->kind == RTSP_RESPONSE) {
    char code[16];
    const int digits = std::snprintf(code, sizeof(code), "%d", msg->message.response.status_code);
    return std::strlen(msg->protocol) + 1 + static_cast<std::size_t>(digits) + 1 +
           std::strlen(msg->message.response.status_text) + 2;
  }
  return std::strlen(msg->message.request.command) + 1 + std::strlen(msg->message.request.target) + 1 +
         std::strlen(msg->protocol) + 2;
}

char *append(char *out, const char *text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

} // namespace

char *serialize_rtsp_message(_RTSP_MESSAGE *msg, std::int32_t *length) {
  const std::size_t payload_size = msg->payload && msg->payload_length > 0 ? msg->payload_length : 0;
  std::size_t size = first_line_size(msg);
  for (const _RTSP_OPTION *option = msg->options; option; option = option->next) {
    size += std::strlen(option->name) + 2 + std::strlen(option->value) + 2;
  }
  // For "RTSP/1.0 200 OK" with "CSeq: 4" this is 17 + 9 + 2 bytes of text and one spare, 29 in
  // all.
  size += 2 + payload_size + 1;
  char *text = static_cast<char *>(std::malloc(size));
  if (!text) {
    return nullptr;
  }

  char *out = text;
  if (msg->kind == RTSP_RESPONSE) {
    // The NUL that sprintf adds is overwritten by the next append, so the finished text has no
    // terminator and callers must use length.
    out += std::sprintf(out, "%s %d %s\r\n", msg->protocol, msg->message.response.status_code,
                        msg->message.response.status_text);
  } else {
    out = append(out, msg->message.request.command);
    *out++ = ' ';
    out = append(out, msg->message.request.target);
    *out++ = ' ';
    out = append(out, msg->protocol);
    out = append(out, "\r\n");
  }
  for (const _RTSP_OPTION *option = msg->options; option; option = option->next) {
    out = append(out, option->name);
    out = append(out, ": ");
    out = append(out, option->value);
    out = append(out, "\r\n");
  }
  out = append(out, "\r\n");
  if (payload_size) {
    std::memcpy(out, msg->payload, payload_size);
    out += payload_size;
  }
  *length = static_cast<std::int32_t>(out - text);
  return text;
}

// Flags and pointers keep their values, so call it once per filled record.
void free_rtsp_message(_RTSP_MESSAGE *msg) {
  if (msg->owner_flags & RTSP_OWNS_BUFFER) {
    std::free(msg->buffer);
  }
  if (msg->owner_flags & RTSP_OWNS_OPTIONS) {
    free_options(msg->options);
  }
  if (msg->owner_flags & RTSP_OWNS_PAYLOAD) {
    std::free(msg->payload);
  }
}

const char *rtsp_option_value(const _RTSP_MESSAGE *msg, const char *name) {
  for (const _RTSP_OPTION *option = msg->options; option; option = option->next) {
    if (std::strcmp(option->name, name) == 0) {
      return option->value;
    }
  }
  return nullptr;
}
