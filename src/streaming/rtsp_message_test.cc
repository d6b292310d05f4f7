// The RTSP message record: parsing what clients send, writing replies, and
// the encrypted frame's header and IVs.
#include "src/streaming/rtsp_frame.h"
#include "src/streaming/rtsp_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// Frees the message at scope end if parsing succeeded. Before any parse the zeroed owner_flags
// make that a no-op. A copy would free the same memory twice, which is why parse fills one by
// reference.
struct parsed_t {
  int code = RTSP_OK;
  _RTSP_MESSAGE msg{};
  ~parsed_t() {
    if (code == RTSP_OK) {
      free_rtsp_message(&msg);
    }
  }
};

void parse(parsed_t &p, const std::string &text) {
  p.code = parse_rtsp_message(&p.msg, text.data(), static_cast<std::int32_t>(text.size()));
}

// Copies names and values into strings in list order, so a comparison also checks the place of a
// repeated header.
std::vector<std::pair<std::string, std::string>> options_of(const _RTSP_MESSAGE &msg) {
  std::vector<std::pair<std::string, std::string>> options;
  for (const _RTSP_OPTION *o = msg.options; o; o = o->next) {
    options.emplace_back(o->name, o->value);
  }
  return options;
}

TEST(rtsp_message, requests_and_responses_parse_as_clients_write_them) {
  using options_t = std::vector<std::pair<std::string, std::string>>;
  // sequence, options and payload are compared only for cases that expect RTSP_OK; the refused
  // ones leave them at their defaults.
  struct case_t {
    const char *what;
    std::string text;
    int code;
    int sequence = -1;
    options_t options = {};
    std::string payload = {};
  } cases[] = {
    {"request", "OPTIONS rtsp://0.0.0.0:48010 RTSP/1.0\r\nCSeq: 1\r\nHost: 0.0.0.0\r\n\r\n", RTSP_OK, 1,
     {{"CSeq", "1"}, {"Host", "0.0.0.0"}}},
    {"no header line", "OPTIONS rtsp://x RTSP/1.0\r\n\r\n", RTSP_MALFORMED},
    {"RTSP/1.1", "OPTIONS rtsp://x RTSP/1.1\r\nCSeq: 1\r\n\r\n", RTSP_MALFORMED},
    {"no target", "OPTIONS\r\nCSeq: 1\r\n\r\n", RTSP_MALFORMED},
    {"nothing", "", RTSP_MALFORMED},
    {"only blanks", " \r\n \r\n", RTSP_MALFORMED},
    {"no CSeq", "PLAY / RTSP/1.0\r\nSession: x\r\n\r\n", RTSP_OK, -1, {{"Session", "x"}}},
    {"lower-case cseq", "PLAY / RTSP/1.0\r\ncseq: 4\r\n\r\n", RTSP_OK, -1, {{"cseq", "4"}}},
    {"repeated header keeps its place", "PLAY / RTSP/1.0\r\nContent-length: 1\r\nCSeq: 2\r\nContent-length: 9\r\n\r\n",
     RTSP_OK, 2, {{"Content-length", "9"}, {"CSeq", "2"}}},
    {"end right after the last header", "PLAY / RTSP/1.0\r\nCSeq: 3\r\n", RTSP_OK, 3, {{"CSeq", "3"}}},
    {"a header without its line end", "PLAY / RTSP/1.0\r\nCSeq: 3", RTSP_MALFORMED},
    {"LF line ends", "PLAY / RTSP/1.0\nCSeq: 5\n\n", RTSP_OK, 5, {{"CSeq", "5"}}},
    {"value spacing", "PLAY / RTSP/1.0\r\nA: 5\r\nB:5\r\nC:  5\r\n\r\n", RTSP_OK, -1,
     {{"A", "5"}, {"B", ""}, {"C", " 5"}}},
    {"payload with a NUL", "ANNOUNCE s RTSP/1.0\r\nCSeq: 6\r\n\r\na=b\0c\r\n"s, RTSP_OK, 6, {{"CSeq", "6"}},
     "a=b\0c\r\n"s},
  };
  for (const auto &c : cases) {
    parsed_t p;
    parse(p, c.text);
    EXPECT_EQ(p.code, c.code) << c.what;
    // A refused text leaves msg zeroed, so there is nothing further to compare.
    if (p.code != RTSP_OK) {
      continue;
    }
    EXPECT_EQ(p.msg.kind, RTSP_REQUEST) << c.what;
    EXPECT_EQ(p.msg.owner_flags, RTSP_OWNS_BUFFER | RTSP_OWNS_OPTIONS) << c.what;
    EXPECT_STREQ(p.msg.protocol, "RTSP/1.0") << c.what;
    EXPECT_EQ(p.msg.sequence_number, c.sequence) << c.what;
    EXPECT_EQ(options_of(p.msg), c.options) << c.what;
    // Built from pointer and length, because a C string would stop at the NUL inside the last
    // case's payload.
    EXPECT_EQ(std::string(p.msg.payload ? p.msg.payload : "", p.msg.payload_length), c.payload) << c.what;
    // An empty payload has to be a null pointer, not a pointer to the end of the buffer.
    EXPECT_EQ(p.msg.payload == nullptr, c.payload.empty()) << c.what;
  }

  parsed_t response;
  // Also covers a status text with a space in it and a message that ends right after its last
  // header line.
  parse(response, "RTSP/1.0 404 NOT FOUND\r\nCSeq: 3\r\n");
  ASSERT_EQ(response.code, RTSP_OK);
  EXPECT_EQ(response.msg.kind, RTSP_RESPONSE);
  EXPECT_EQ(response.msg.message.response.status_code, 404);
  EXPECT_STREQ(response.msg.message.response.status_text, "NOT FOUND");
  EXPECT_EQ(response.msg.sequence_number, 3);
  EXPECT_EQ(response.msg.payload, nullptr);
  EXPECT_EQ(response.msg.payload_length, 0);
}

TEST(rtsp_message, a_failed_parse_leaves_the_record_alone) {
  _RTSP_MESSAGE msg;
  // A pattern in every byte makes any write to the record visible, including one that stores zero.
  std::memset(&msg, 0xA5, sizeof(msg));
  _RTSP_MESSAGE before;
  std::memcpy(&before, &msg, sizeof(msg));
  // The missing line end is noticed only after the CSeq node has been created, so the parse fails
  // late, with a buffer and a list to give back.
  const std::string text = "OPTIONS x RTSP/1.0\r\nCSeq: 1";
  EXPECT_EQ(parse_rtsp_message(&msg, text.data(), static_cast<std::int32_t>(text.size())), RTSP_MALFORMED);
  EXPECT_EQ(std::memcmp(&msg, &before, sizeof(msg)), 0);
}

// Takes the length from the serializer, since the returned text has no terminator, and frees the
// malloc'd buffer once it is copied.
std::string serialized(_RTSP_MESSAGE &msg) {
  std::int32_t length = -1;
  char *text = serialize_rtsp_message(&msg, &length);
  std::string out(text, static_cast<std::size_t>(length));
  std::free(text);
  return out;
}

TEST(rtsp_message, replies_and_requests_are_written_byte_for_byte) {
  char cseq_name[] = "CSeq", cseq_value[] = "4", protocol[] = "RTSP/1.0", ok[] = "OK";
  // The node and its texts live on the stack. Its flags and the reply's owner_flags are 0, and
  // free_rtsp_message is not called on the reply.
  _RTSP_OPTION cseq{0, cseq_name, cseq_value, nullptr};
  _RTSP_MESSAGE reply{};
  create_rtsp_response(&reply, nullptr, 0, protocol, 200, ok, 4, &cseq, nullptr, 0);
  EXPECT_EQ(reply.kind, RTSP_RESPONSE);
  EXPECT_EQ(serialized(reply), "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
  reply.options = nullptr;
  EXPECT_EQ(serialized(reply), "RTSP/1.0 200 OK\r\n\r\n");  // the sequence number is never written by itself
  char body[] = "a=b\n";
  // Filling the same record again sets options anew after the null above. The code -1 checks that
  // a sign is counted in the size and written.
  create_rtsp_response(&reply, nullptr, 0, protocol, -1, ok, 4, &cseq, body, 4);
  EXPECT_EQ(serialized(reply), "RTSP/1.0 -1 OK\r\nCSeq: 4\r\n\r\na=b\n");

  // A parsed request written back is the request.
  const std::string text = "SETUP streamid=video/0/0 RTSP/1.0\r\nCSeq: 3\r\nTransport: x\r\n\r\nbody";
  // The round trip is exact because each header has one space behind its colon and no name
  // repeats; "B:5" would come back as "B: ".
  parsed_t p;
  parse(p, text);
  ASSERT_EQ(p.code, RTSP_OK);
  EXPECT_EQ(serialized(p.msg), text);
}

TEST(rtsp_frame, header_and_ivs_lay_out_as_on_the_wire) {
  // The top bit of the first byte marks an encrypted frame, the rest of the first four bytes is
  // the length and the last four are the sequence, both big-endian: 0x07E7 is 7 * 256 + 231 =
  // 2023.
  const std::uint8_t header[8] = {0x80, 0x00, 0x07, 0xE7, 0x01, 0x02, 0x03, 0x04};
  const auto read = rtsp_stream::read_frame_header(header);
  EXPECT_TRUE(read.encrypted);
  EXPECT_EQ(read.length, 2023u);
  EXPECT_EQ(read.sequence, 0x01020304u);
  // Plain text is told apart by that bit: 'O' is 0x4F, so its top bit is clear.
  EXPECT_FALSE(rtsp_stream::read_frame_header(reinterpret_cast<const std::uint8_t *>("OPTIONS ")).encrypted);

  // The IV has 12 bytes: the sequence comes first, lowest byte leading and so opposite to the
  // header, and the last two bytes name the direction.
  EXPECT_EQ(rtsp_stream::frame_iv(1, rtsp_stream::host_direction),
            (rtsp_stream::frame_iv_t{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'H', 'R'}));
  EXPECT_EQ(rtsp_stream::frame_iv(0x01020304, rtsp_stream::client_direction),
            (rtsp_stream::frame_iv_t{4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 'C', 'R'}));

  const std::vector<std::uint8_t> key(16, 7);
  // Two cipher objects with the same key stand for the two ends of the connection.
  crypto::aes_gcm_t host(key, false), client(key, false);
  const std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  const auto frame = rtsp_stream::seal_frame(host, 2, rtsp_stream::client_direction, crypto::bytes_of(text));
  // The 8 header bytes and 16 more come on top of the text. The length in the header counts the
  // text alone, here 28.
  ASSERT_EQ(frame.size(), 24 + text.size());
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 8),
            (std::vector<std::uint8_t>{0x80, 0, 0, std::uint8_t(text.size()), 0, 0, 0, 2}));
  std::vector<std::uint8_t> plain;
  ASSERT_EQ(rtsp_stream::open_client_frame(client, frame.data(), static_cast<std::uint32_t>(text.size()), plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
  // A frame sealed for the other direction does not open.
  const auto reply = rtsp_stream::seal_frame(host, 2, rtsp_stream::host_direction, crypto::bytes_of(text));
  // Key and sequence are the same as before; the direction bytes alone change the IV, and that is
  // enough for the authentication to fail.
  EXPECT_EQ(rtsp_stream::open_client_frame(client, reply.data(), static_cast<std::uint32_t>(text.size()), plain), -1);
}

} // namespace
