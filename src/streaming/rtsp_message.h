// One RTSP message in a plain record: parsing received text into it, filling
// it as a reply, writing it back as text, freeing what it owns.
//
// Plain functions over plain records: they keep no state, log nothing and
// report failures only through their results. Parsing cuts its own copy of
// the text in place, so every text of a parsed message points into `buffer`.
// Any number of threads may parse and write different records at once.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t RTSP_REQUEST = 0;
inline constexpr std::uint8_t RTSP_RESPONSE = 1;

// Bits of _RTSP_MESSAGE::owner_flags: what free_rtsp_message frees.
inline constexpr std::uint8_t RTSP_OWNS_BUFFER = 0x02;
inline constexpr std::uint8_t RTSP_OWNS_OPTIONS = 0x04;
inline constexpr std::uint8_t RTSP_OWNS_PAYLOAD = 0x08;

// Bit of _RTSP_OPTION::flags: freeing the node also frees its name and value.
inline constexpr std::uint8_t RTSP_OPTION_OWNS_TEXT = 0x01;

// Results of parse_rtsp_message.
inline constexpr int RTSP_OK = 0;
inline constexpr int RTSP_NO_MEMORY = -1;
inline constexpr int RTSP_MALFORMED = -2;

// One header line. The list keeps the order in which names first appeared.
struct _RTSP_OPTION {
  std::uint8_t flags;
  char *name;
  char *value;
  _RTSP_OPTION *next;
};

struct _RTSP_MESSAGE {
  std::uint8_t kind;         // RTSP_REQUEST or RTSP_RESPONSE
  std::uint8_t owner_flags;  // RTSP_OWNS_*
  std::int32_t sequence_number;  // "CSeq" of a parsed message, -1 without; carried, never written
  char *protocol;
  _RTSP_OPTION *options;
  char *payload;  // not NUL-terminated; may hold NUL bytes
  std::int32_t payload_length;
  char *buffer;  // a parsed message's tokenised copy of the text
  union {
    struct {
      char *command;
      char *target;
    } request;
    struct {
      char *status_text;
      std::int32_t status_code;
    } response;
  } message;
};

// Fills msg from length bytes of text. On RTSP_OK the record owns the buffer
// and the option nodes (owner_flags 0x06); on failure nothing stays allocated
// and msg is untouched.
int parse_rtsp_message(_RTSP_MESSAGE *msg, const char *text, std::int32_t length);

// A reply record from its parts; kind becomes RTSP_RESPONSE.
void create_rtsp_response(_RTSP_MESSAGE *msg, char *buffer, std::uint8_t owner_flags, char *protocol,
                          std::int32_t status_code, char *status_text, std::int32_t sequence_number,
                          _RTSP_OPTION *options, char *payload, std::int32_t payload_length);

// The message as text in a new malloc'd buffer (the caller frees it), its
// length stored through length; null (length untouched) when out of memory.
char *serialize_rtsp_message(_RTSP_MESSAGE *msg, std::int32_t *length);

// Frees what owner_flags names; the record itself stays.
void free_rtsp_message(_RTSP_MESSAGE *msg);

// The value of the first option named exactly `name`, or null.
const char *rtsp_option_value(const _RTSP_MESSAGE *msg, const char *name);
