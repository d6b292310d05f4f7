// GET and POST /api/display-matching on the GameStream HTTPS server in this
// process, sent byte for byte by a raw TLS client with a paired certificate,
// against Xorg with the dummy driver (xrandr tells what the screen shows); and
// launches that name the matched display.

// Google Test first: Xlib (through the test kit's X server) defines macros.
#include <gtest/gtest.h>

#include "src/apps/display_matching.h"
#include "src/apps/testing/dummy_xorg.h"
#include "src/gamestream/testing/raw_client.h"
#include "src/gamestream/testing/server_fixture.h"
#include "src/streaming/rtsp.h"
#include "src/video/testing/fake_platform.h"

#include <cstdlib>
#include <string>

namespace {

using json = nlohmann::json;
using nvhttp::testing::client_certs;
using nvhttp::testing::client_t;
using nvhttp::testing::reply_t;

// The id expected in the server's answers, and sent back to it in each matching request.
constexpr const char *host_uuid = "5D0E4C1A-0000-4000-8000-00000000A11C";

// The mode is width, height and refresh rate, as in 1280x720x60. The token is the device id from a
// matching answer and goes into the query as it is, without escaping.
std::string launch_target(const std::string &mode, const std::string &token) {
  return "/launch?uniqueid=0123456789ABCDEF&appid=&mode=" + mode +
         "&sops=0&rikey=00112233445566778899AABBCCDDEEFF&rikeyid=7&localAudioPlayMode=0&corever=1&displaymatch=" +
         token;
}

// One Xorg serves the whole suite, because it is kept in static members; each test resets its
// screen and starts a server of its own. Requests go through send on fresh connections, and
// expect_screen asks the X server itself, so a test can compare what the host says with what
// really happened.
class display_matching_route_test : public nvhttp::testing::server_fixture_t {
protected:
  static void SetUpTestSuite() {
    std::string why;
    // The static raw pointer takes ownership until TearDownTestSuite deletes it. It is null when
    // Xorg did not start, and the reason is then in why.
    xorg_ = vt::test::dummy_xorg_t::start(why).release();
    why_ = why;
  }
  static void TearDownTestSuite() {
    delete xorg_;
    xorg_ = nullptr;
  }

  void SetUp() override {
    if (!xorg_) {
      // Where the services are required, a missing Xorg fails the test; elsewhere the test is only
      // skipped.
      if (vt::test::services_required()) {
        FAIL() << why_;
      }
      GTEST_SKIP() << why_;
    }
    // A test may leave another mode behind, as the launch test leaves 1280x720, while others count
    // on 1920x1080.
    ASSERT_TRUE(xorg_->reset());
    setenv("DISPLAY", xorg_->display().c_str(), 1);
    // The tests may be run from a Wayland desktop, whose variables must not compete with the
    // DISPLAY set above.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    server_fixture_t::SetUp();
    // These settings follow the fixture's own SetUp and precede start(), so the server runs with
    // them from its first request.
    config::vm.vm_enabled = false;
    config::stream.lan_encryption_mode = 0;
    config::video.capture.clear();
    config::video.output_name.clear();
    // libx264 alone keeps the encoder probe of a launch short.
    config::video.encoder = "software";
    pair_client(client_certs().paired);
    start();
  }

  void TearDown() override {
    // A test that fails midway can leave its launch pending, which would make the display look
    // busy to the next one. Google Test also calls TearDown after SetUp has skipped or failed.
    rtsp_stream::cancel_launch_session();
    server_fixture_t::TearDown();
    config::video.encoder.clear();
  }

  // One request on a connection of its own, with the paired certificate unless told otherwise.
  reply_t send(const std::string &request, const vt::test::key_pair_t *cert = &client_certs().paired) {
    client_t client(https_port(), {true, cert});
    EXPECT_TRUE(client.connected());
    return client.exchange(request);
  }

  // The type and the extra header are whole lines with their line endings, so an empty string
  // leaves the field out. Content-Length is taken from the body.
  static std::string post_request(const std::string &body, const std::string &extra_header = {},
                                  const std::string &type = "Content-Type: application/json\r\n") {
    return "POST /api/display-matching HTTP/1.1\r\nHost: 127.0.0.1\r\n" + type +
           "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_header + "\r\n" + body;
  }

  json get_status() {
    const auto reply = send("GET /api/display-matching HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status(), 200);
    return json::parse(reply.body, nullptr, false);
  }

  // The device id and revision are copied from a status answer, which ties the request to the
  // display state that the caller saw. Pass a fresh status after a mode change.
  static json request_for(const json &status, int width, int height) {
    return {{"protocol", 1},        {"host_uuid", host_uuid}, {"device_id", status["device_id"]},
            {"revision", status["revision"]}, {"width", width},         {"height", height},
            {"refresh", 60}};
  }

  json post(const json &request) {
    const auto reply = send(post_request(request.dump()));
    // The matching's own refusals, such as "busy", arrive as 200 too, so this holds for them as
    // well.
    EXPECT_EQ(reply.status(), 200) << reply.head;
    return json::parse(reply.body, nullptr, false);
  }

  // The geometry is size and position: 1280x720+0+0 is a 1280 by 720 picture at the screen's
  // origin.
  void expect_screen(const std::string &geometry) {
    EXPECT_EQ(xorg_->geometry("DUMMY0"), geometry);
  }

  static inline vt::test::dummy_xorg_t *xorg_ = nullptr;
  static inline std::string why_;
  vt::test::fake_platform_t capture_;
};

TEST_F(display_matching_route_test, answers_are_compact_json_that_closes_the_connection) {
  const auto reply = send("GET /api/display-matching HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_NE(reply.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply.head;
  EXPECT_NE(reply.head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << reply.head;
  EXPECT_NE(reply.head.find("\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n"), std::string::npos)
    << reply.head;
  EXPECT_TRUE(reply.closed);
  const auto doc = json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << reply.body;
  // Parsing and dumping again gives the same text only if the body has no spare white space and
  // its keys are in the library's sorted order.
  EXPECT_EQ(reply.body, doc.dump()) << "compact";
  EXPECT_EQ(doc["available"], true) << reply.body;
  EXPECT_EQ(doc["host_uuid"], host_uuid);
  // The id joins the output's name and its X number: an output numbered 66 would give
  // x11:DUMMY0:66.
  EXPECT_EQ(doc["device_id"], "x11:DUMMY0:" + std::to_string(xorg_->output_id("DUMMY0")));

  // A body that is not JSON is the matching's own answer, not a framing refusal.
  const auto not_json = send(post_request("{\"protocol\": 1,"));
  EXPECT_EQ(not_json.status(), 200);
  EXPECT_EQ(not_json.body, display_matching::dump(display_matching::error_response(
                             host_uuid, "invalid_request",
                             "Invalid display-matching request. No alternative display will be selected.")));
  EXPECT_TRUE(not_json.closed);
}

TEST_F(display_matching_route_test, posts_a_web_page_could_send_are_refused_before_their_body) {
  const auto current = get_status();
  // The request for the mode the display has, padded to exactly 4096 bytes.
  auto body = request_for(current, 1920, 1080).dump();
  // Trailing spaces are valid JSON white space, so the padded body still parses. It has the
  // greatest length admitted, one byte below the 4097 case.
  body.append(4096 - body.size(), ' ');
  // Each case spoils one thing in an otherwise acceptable header, so a 400 can be put down to that
  // alone. The lower-case sec-fetch-site also checks that field names match in any case.
  struct case_t {
    const char *what;
    std::string type, extra;
    std::size_t length;
  } cases[] = {
    {"an Origin", "Content-Type: application/json\r\n", "Origin: https://games.example\r\n", body.size()},
    {"an Origin of null", "Content-Type: application/json\r\n", "Origin: null\r\n", body.size()},
    {"Sec-Fetch-Site", "Content-Type: application/json\r\n", "sec-fetch-site: same-origin\r\n", body.size()},
    {"a charset", "Content-Type: application/json; charset=utf-8\r\n", "", body.size()},
    {"another case", "Content-Type: Application/JSON\r\n", "", body.size()},
    {"a form", "Content-Type: text/plain\r\n", "", body.size()},
    {"no Content-Type", "", "", body.size()},
    {"4097 bytes", "Content-Type: application/json\r\n", "", 4097},
  };
  for (const auto &c : cases) {
    // Only the header is sent: the refusal must not wait for the body.
    const auto request = "POST /api/display-matching HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.type +
                         "Content-Length: " + std::to_string(c.length) + "\r\n" + c.extra + "\r\n";
    const auto reply = send(request);
    EXPECT_EQ(reply.status(), 400) << c.what;
    EXPECT_NE(reply.head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.what << ": " << reply.head;
    // The bare refusal has no JSON type, which tells it from an answer of the matching.
    EXPECT_EQ(reply.head.find("Content-Type"), std::string::npos) << c.what << ": " << reply.head;
    EXPECT_EQ(reply.body, "") << c.what;
    EXPECT_TRUE(reply.closed) << c.what;
  }
  // Without them, the 4096 bytes are read and answered.
  const auto reply = send(post_request(body));
  EXPECT_EQ(reply.status(), 200);
  const auto answer = json::parse(reply.body, nullptr, false);
  // The display already has the requested mode, so it matches without a change.
  EXPECT_EQ(answer["matched"], true) << reply.body;
  EXPECT_EQ(answer["changed"], false);
  expect_screen("1920x1080+0+0");
}

TEST_F(display_matching_route_test, a_stranger_gets_the_xml_refusal_before_any_body_is_read) {
  const std::string refused =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"401\" status_message=\"Client certificate "
    "required\"/>";
  const auto current = get_status();
  // Two kinds of stranger: one with a certificate that was not paired, and one with none.
  for (const auto *cert : {&client_certs().stranger, static_cast<const vt::test::key_pair_t *>(nullptr)}) {
    const auto get = send("GET /api/display-matching HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", cert);
    // The refusal is an HTTP 200; its 401 stands in the XML.
    EXPECT_EQ(get.status(), 200);
    EXPECT_EQ(get.body, refused);
    // The header of a well-formed POST, its body held back.
    const auto body = request_for(current, 1280, 720).dump();
    // Cutting off the body's length leaves the header and its blank line, with a Content-Length
    // that still announces the body.
    const auto post = send(post_request(body).substr(0, post_request(body).size() - body.size()), cert);
    EXPECT_EQ(post.status(), 200);
    EXPECT_EQ(post.body, refused);
    EXPECT_TRUE(post.closed);
  }
  // The refused POSTs asked for 1280x720, so an unchanged screen shows that none took effect.
  expect_screen("1920x1080+0+0");
}

TEST_F(display_matching_route_test, a_launch_names_the_matched_display_and_a_pending_one_keeps_it) {
  const auto matched = post(request_for(get_status(), 1280, 720));
  ASSERT_EQ(matched["changed"], true) << matched.dump();
  expect_screen("1280x720+0+0");
  const std::string device_id = matched["device_id"];

  const std::string display_changed =
    "status_message=\"The matched Host display changed before streaming. Recheck Display Setup and try again.\"";
  // After a match at 1280x720 and 60 Hz, each row differs in one respect: the size, the refresh
  // rate, the display named, or an overlong token of 513 characters.
  for (const auto &[mode, token] : {std::pair<std::string, std::string>{"1920x1080x60", device_id},
                                    {"1280x720x30", device_id},
                                    {"1280x720x60", "x11:DUMMY1:1"},
                                    {"1280x720x60", std::string(513, 'x')}}) {
    const auto refused = curl_https_get(launch_target(mode, token), &client_certs().paired);
    EXPECT_NE(refused.body.find(display_changed), std::string::npos) << mode << " " << token << ": " << refused.body;
    // A refused launch must leave nothing pending, or the next row would meet a busy host.
    EXPECT_FALSE(rtsp_stream::launch_session_pending());
  }
  const auto launched = curl_https_get(launch_target("1280x720x60", device_id), &client_certs().paired);
  EXPECT_NE(launched.body.find("<gamesession>1</gamesession>"), std::string::npos) << launched.body;
  ASSERT_TRUE(rtsp_stream::launch_session_pending());

  // A launch waits for its client: a new mode is refused, the one it has is matched.
  const auto status = get_status();
  // No client has connected, so the pending launch alone makes the host busy.
  EXPECT_EQ(status["busy"], true);
  EXPECT_EQ(display_matching::dump(post(request_for(status, 1920, 1080))),
            display_matching::dump(display_matching::error_response(
              host_uuid, "busy",
              "Another stream, pending connection or VM owns capture. Its display will not be changed.")));
  // Asking for the mode already set needs no change, so it succeeds even while the host is busy.
  const auto again = post(request_for(status, 1280, 720));
  EXPECT_EQ(again["matched"], true) << again.dump();
  EXPECT_EQ(again["changed"], false);
  expect_screen("1280x720+0+0");

  rtsp_stream::cancel_launch_session();
  // Cancelling the launch frees the display at once, with no restart of the server.
  EXPECT_EQ(get_status()["busy"], false);
}

} // namespace
