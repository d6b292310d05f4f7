// The rewriting of a guest's RTSP replies: which numbers become relay ports,
// and how the bytes of one direction are cut into whole messages.
#include "src/vm/rtsp_relay.h"

#include <gtest/gtest.h>

namespace {

using vm::rtsp_message_reader_t;
using status_e = rtsp_message_reader_t::status_e;

// The guest ports are not in ascending order, so a mix-up of the second and third pair shows.
// Guest and host ports all have five digits, so rewriting with this map keeps lengths the same.
const vm::rtsp_port_map_t ports{{{{47998, 48101}, {48000, 48102}, {47999, 48103}}}};

// The near misses are one digit too many, one too few and a leading zero, which a comparison by
// prefix or by value would wrongly accept. The doubled "server_port=" checks that a prefix without
// digits does not hide the one right after it.
TEST(RtspRewrite, OnlyWholeGuestPortsAfterThePrefixesChange) {
  const std::pair<const char *, const char *> cases[] = {
    {"Transport: server_port=47998", "Transport: server_port=48101"},
    {"server_port=48000;client_port=47999", "server_port=48102;client_port=48103"},
    {"server_port=47998-47999", "server_port=48101-47999"},  // the number after the hyphen stays
    {"server_port=479981", "server_port=479981"},
    {"server_port=4799", "server_port=4799"},
    {"server_port=047998", "server_port=047998"},
    {"server_port=", "server_port="},
    {"port=47998 x_port=47998 Server_port=47998", "port=47998 x_port=47998 Server_port=47998"},
    {"server_port=47998server_port=48000", "server_port=48101server_port=48102"},
    {"server_port=server_port=47998", "server_port=server_port=48101"},
    {"a server_port=47998\r\nb client_port=47998", "a server_port=48101\r\nb client_port=48101"},
    {"", ""},
  };
  for (const auto &[in, out] : cases) {
    EXPECT_EQ(vm::rewrite_rtsp_ports(in, ports), out) << in;
  }
  // Equal guest ports: the first pair wins.
  const vm::rtsp_port_map_t same{{{{5000, 1}, {5000, 2}, {5000, 3}}}};
  EXPECT_EQ(vm::rewrite_rtsp_ports("server_port=5000", same), "server_port=1");
}

// The message with a body stands between two without one, so a wrongly counted body would spoil
// the message after it. Its odd spacing and lower-case header name must come out unchanged, since
// no port in it is replaced.
TEST(RtspRewrite, MessagesAreReleasedOnlyWhenWhole) {
  const std::string a = "RTSP/1.0 200 OK\r\nTransport: server_port=47998\r\n\r\n";
  const std::string b = "RTSP/1.0 200 OK\r\ncontent-length:  5 \r\n\r\nhello";
  const std::string ra = "RTSP/1.0 200 OK\r\nTransport: server_port=48101\r\n\r\n";
  const std::string stream = a + b + a;
  // Every way of cutting the stream in two gives the same messages.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    rtsp_message_reader_t reader;
    std::string out;
    ASSERT_EQ(reader.feed(std::string_view(stream).substr(0, cut)), status_e::ok);
    // Taking here, often in the middle of a message, checks that the unfinished rest survives and
    // joins up with the second part.
    out += reader.take_complete(ports);
    ASSERT_EQ(reader.feed(std::string_view(stream).substr(cut)), status_e::ok);
    out += reader.take_complete(ports);
    EXPECT_EQ(out, ra + b + ra);
  }
  // Byte by byte, nothing comes out before a message's last byte.
  rtsp_message_reader_t reader;
  for (std::size_t i = 0; i < b.size(); ++i) {
    ASSERT_EQ(reader.feed(b.substr(i, 1)), status_e::ok);
    // The message is 45 bytes, 40 of them header, so the answer must stay false through byte 44,
    // even after the header is whole.
    EXPECT_EQ(reader.has_complete(), i + 1 == b.size()) << i;
  }
  EXPECT_EQ(reader.take_complete(ports), b);
  EXPECT_FALSE(reader.has_complete());
}

TEST(RtspRewrite, ABodyThatChangesLengthGetsItsLengthWrittenAnew) {
  // One-digit guest ports make each replacement four bytes longer, which the five-digit map above
  // cannot do.
  const vm::rtsp_port_map_t short_guest{{{{9, 48101}, {8, 48102}, {7, 48103}}}};
  const std::string body = "server_port=9";
  rtsp_message_reader_t reader;
  ASSERT_EQ(reader.feed("RTSP/1.0 200 OK\r\nTransport: server_port=9\r\nContent-Length: 13\r\n\r\n" + body),
            status_e::ok);
  // The length rises from 13 to 17 for the body's growth alone; the four bytes added to the
  // Transport line do not count.
  EXPECT_EQ(reader.take_complete(short_guest),
            "RTSP/1.0 200 OK\r\nTransport: server_port=48101\r\nContent-Length: 17\r\n\r\nserver_port=48101");
}

TEST(RtspRewrite, LimitsAndBadLengthsCloseTheConnection) {
  // The first case is ok because the reader is merely waiting for its ten body bytes. A length of
  // 65536 is too long since the header takes space as well, and the last case passes the limit
  // without its header ever ending.
  const std::pair<std::string, status_e> cases[] = {
    {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", status_e::ok},
    {"RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", status_e::malformed},
    {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", status_e::malformed},
    {"RTSP/1.0 200 OK\r\nContent-Length:\r\n\r\n", status_e::malformed},
    {"RTSP/1.0 200 OK\r\nContent-Length: 1 2\r\n\r\n", status_e::malformed},
    {"RTSP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", status_e::malformed},
    {"RTSP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\n", status_e::ok},
    {"RTSP/1.0 200 OK\r\nContent-Length: 65536\r\n\r\n", status_e::too_long},
    {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", status_e::too_long},
    {"RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'x'), status_e::too_long},
  };
  for (const auto &[bytes, status] : cases) {
    rtsp_message_reader_t reader;
    // Only the first 60 bytes are printed on failure, as one input is over 70000 bytes long.
    EXPECT_EQ(reader.feed(bytes), status) << bytes.substr(0, 60);
  }
  // A message of exactly 64 KiB passes, one byte more does not; the reader
  // never offers more room than a message may still take.
  const std::string head = "RTSP/1.0 200 OK\r\nContent-Length: 65494\r\n\r\n";
  // Guards the hand-counted numbers: the header is 42 bytes, and 42 + 65494 is 65536.
  ASSERT_EQ(head.size() + 65494, 65536u);
  rtsp_message_reader_t reader;
  EXPECT_EQ(reader.room(), 65536u);
  ASSERT_EQ(reader.feed(head), status_e::ok);
  EXPECT_EQ(reader.room(), 65494u);
  ASSERT_EQ(reader.feed(std::string(65494, 'p')), status_e::ok);
  // Taking the message also empties the reader, so the next feed starts a new message with the
  // full limit.
  EXPECT_EQ(reader.take_complete(ports).size(), 65536u);
  // 42 + 65495 is 65537, one too many, and this is refused from the header alone, before any body
  // byte arrives.
  EXPECT_EQ(reader.feed("RTSP/1.0 200 OK\r\nContent-Length: 65495\r\n\r\n"), status_e::too_long);
}

} // namespace
