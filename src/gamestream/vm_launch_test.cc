// A VM application seen from the GameStream server: its application-list
// entries, and launches forwarded to a scripted guest, a TLS server with a
// test certificate on 127.0.0.2 reached through a real proxy session.
#include "src/gamestream/vm_launch.h"

#include "src/core/uuid.h"
#include "src/crypto/crypto.h"
#include "src/transfer/clipboard.h"
#include "src/vm/testing/loopback.h"
#include "src/vm/testing/tls_guest.h"

#include "support/certs.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using namespace vm::testing;
namespace pt = boost::property_tree;

// Judges the VM path from both ends: by the reply tree that comes back and by the request lines
// the guest recorded. SetUp builds a guest, a proxy session to it and a registration pinning its
// certificate, then ties them together in a vm_side_t whose callbacks read the fixture's fields
// when called. A test queues the guest's answers with script(), calls launch() and compares. The
// launch tables run SetUp again for each row and apply the row's changes after it, because SetUp
// resets them. The list and admission tests do without the fixture and build their own input.
constexpr std::int32_t vm_id = 3;
constexpr std::int32_t guest_rtsp_port = 48010;
constexpr const char *guest_token = "5eed0f0e5eed0f0e5eed0f0e5eed0f0e5eed0f0e5eed0f0e5eed0f0e5eed0f0e";
// 32 hex digits, because the clipboard test parses this same text with uuid_from_hex32 to look for
// the session the launch registered.
constexpr const char *clip_secret = "00112233445566778899aabbccddeeff";
// appid must stay 10000 + vm_id. It and corever sit between other parameters, so a rewrite that
// disturbs its neighbours or their order shows up in the exact request line compared later.
const std::string client_query = "uniqueid=0123456789ABCDEF&rikey=00112233445566778899AABBCCDDEEFF&rikeyid=7"
                                 "&localAudioPlayMode=0&appid=10003&corever=1&mode=1280x720x60&clipboard=1";

// The pin is the SHA-256 of the certificate's DER form, written as lowercase hex. A file that
// cannot be read gives the digest of no bytes, which matches no certificate, so the mistake
// surfaces as a refused connection and not as a crash here.
std::string pin_hex(const std::string &pem_path) {
  FILE *file = std::fopen(pem_path.c_str(), "r");
  crypto::x509_t cert(file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr);
  if (file) {
    std::fclose(file);
  }
  // i2d_X509 allocates the buffer itself when the pointer it is given is null, hence the
  // OPENSSL_free below, which also accepts the null left when there is no certificate.
  unsigned char *der = nullptr;
  const int length = cert ? i2d_X509(cert.get(), &der) : 0;
  // i2d_X509 reports an error as a negative length; without the max the cast would turn it into an
  // enormous size.
  const auto digest = crypto::sha256(crypto::bytes_view_t(der, static_cast<std::size_t>(std::max(length, 0))));
  OPENSSL_free(der);
  std::string hex;
  for (const auto byte : digest) {
    // Two hex digits and the terminating NUL that snprintf writes.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// The status line is passed whole, code and reason, so that a test can also send one that is no
// valid HTTP status, such as "000 Nothing". The length is taken from the body, so a body of broken
// XML still arrives as a complete HTTP answer.
std::string http(const std::string &body, const std::string &status_line = "200 OK") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The attributes land on the root element, where the status code and message of an answer are read
// from; the children carry the rest.
std::string guest_xml(const std::string &attributes, const std::string &children = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root " + attributes + ">" + children + "</root>";
}

// Desktop comes second on purpose of the check: taking the first App would send appid=11, while a
// search by title sends 777.
const std::string desktop_list = guest_xml("status_code=\"200\"",
                                           "<App><AppTitle>Steam</AppTitle><ID>11</ID></App>"
                                           "<App><AppTitle>Desktop</AppTitle><ID>777</ID></App>");
const std::string guest_url = "rtsp://127.0.0.2:" + std::to_string(guest_rtsp_port);
// Built from guest_url, so it must stay below it: within one source file, namespace-scope objects
// are initialized in the order of their definitions.
const std::string launched = guest_xml("status_code=\"200\"", "<sessionUrl0>" + guest_url +
                                                                "</sessionUrl0><gamesession>1</gamesession>"
                                                                "<ClipboardProtocol>1</ClipboardProtocol>"
                                                                "<ClipboardSession>" + clip_secret +
                                                                "</ClipboardSession>");
// The message, not the code 400, is what makes the launch path cancel and try again; a table row
// below gets the same retry with code 503 and other words around "already running".
const std::string already_running =
  guest_xml("status_code=\"400\" status_message=\"An app is already running on this host\"", "<resume>0</resume>");

// The first line of each request the guest got, in order.
std::vector<std::string> request_lines(tls_guest_t &guest) {
  // An entry without a line end is kept whole, since find then returns npos; an empty entry
  // therefore stays an empty line and still counts.
  std::vector<std::string> lines;
  for (const auto &request : guest.requests()) {
    lines.push_back(request.substr(0, request.find("\r\n")));
  }
  return lines;
}

class VmLaunchTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Either side may write to a connection the other has just closed, as happens when a pin
    // refuses the guest; the default action of SIGPIPE would end the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The key pairs are made once for the suite and shared by its tests. "guest" is the one the
    // server presents, "other" serves as a certificate that does not match.
    dir_ = new vt::test::temp_dir_t;
    for (const auto *name : {"guest", "other"}) {
      // make_self_signed returns an error text, so the empty string means success and a failure
      // prints its reason.
      ASSERT_EQ(vt::test::make_self_signed(vt::test::key_pair_paths(dir_->path(), name), name), "");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Also run again between the cases of a table: a fresh guest, session and script.
  void SetUp() override {
    waits_.clear();
    gpu_reserved_ = true;
    clipboard_ = std::make_shared<clipboard::service>(nullptr);
    // Drops whatever a former table row put here, such as a replaced refresh_guest_endpoint or a
    // host_public_address; the callbacks are bound again at the end.
    side_ = {};
    guest_ = std::make_unique<tls_guest_t>(vt::test::key_pair_paths(dir_->path(), "guest"));
    // Answers by path: the list, the launches in turn (none left: a silent close), and cancels.
    guest_->set_handler([this](SSL *ssl, int) {
      // Relies on the guest having recorded the request before it calls the handler, so the last
      // entry is the one to answer.
      const auto request = guest_->requests().back();
      std::string answer;
      {
        // The handler runs while the test's own thread waits inside the launch, so the script is
        // shared between two threads.
        std::lock_guard lock(script_mutex_);
        // The space after the path demands a list request without a query, while the launch prefix
        // below demands one with a query. A resume forwarded as /resume would match nothing and
        // get no answer.
        if (request.rfind("GET /applist ", 0) == 0) {
          answer = applist_answer_;
        } else if (request.rfind("GET /launch?", 0) == 0 && !launch_answers_.empty()) {
          answer = launch_answers_.front();
          // Each launch uses up one answer, which is how a table row scripts a first refusal and
          // then a different answer to the retry.
          launch_answers_.pop_front();
        } else if (request.rfind("GET /cancel ", 0) == 0) {
          answer = http(guest_xml("status_code=\"200\"", "<cancel>1</cancel>"));
        } else if (request.rfind("POST /api/clipboard/v1 ", 0) == 0) {
          answer = clipboard_answer_;
        }
      }
      // With no answer scripted nothing is written, and the proxy sees a connection that ended
      // without a response; this is how the rows for a failing proxy are produced.
      if (!answer.empty()) {
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
    });
    // The relay ports are taken around a base found free at this moment, so that tests running
    // side by side do not compete for a fixed range.
    const int base = vt::test::free_base_port();
    proxy_.init(base - 5, base + 18);
    // address and https_port must be those of the guest created above, whose port may differ after
    // each SetUp. rtsp_port equals the port in the guest's own URL, which the reply has to replace
    // with the relay's.
    endpoint_ = {.address = guest_ip,
                 .https_port = guest_->port(),
                 .http_port = 1,
                 .rtsp_port = guest_rtsp_port,
                 .video_port = 3,
                 .audio_port = 4,
                 .control_port = 5};
    session_ = proxy_.create_session(vm_id, endpoint_, true);
    // Usable session ids start at 1; a negative number stands for no session.
    ASSERT_GE(session_, 1);
    // Pins the very certificate the guest was started with and dates the registration now, so the
    // default state is a guest that may be launched.
    register_guest(pin_hex(vt::test::key_pair_paths(dir_->path(), "guest").cert), std::chrono::steady_clock::now());

    side_.registry = &registry_;
    side_.proxy = &proxy_;
    // The callbacks read the members when called, not when bound, so a test can change
    // gpu_reserved_ or reset clipboard_ after SetUp and the launch sees it.
    side_.gpu_reserved_for_vm = [this] { return gpu_reserved_; };
    // Knows one VM; a launch that asked for another id would get -1 and fail for want of a
    // session.
    side_.refresh_guest_endpoint = [this](std::int32_t id) { return id == vm_id ? session_ : -1; };
    side_.clipboard = [this] { return clipboard_; };
    // Records the pause instead of sleeping: the retry rows stay fast, and the length and number
    // of pauses can be compared.
    side_.wait = [this](std::chrono::milliseconds pause) { waits_.push_back(pause); };
  }

  // Tests call it again to replace the default registration with one that differs in a single
  // respect, the pin or the time. Address and port are read from the current guest, so it must run
  // after guest_ is set.
  void register_guest(const std::string &pin, vm::steady_time_t at) {
    vm::GuestRegistration registration;
    registration.vm_id = vm_id;
    registration.internal_ip = guest_ip;
    registration.vantorel_https_port = guest_->port();
    registration.domain_uuid = "5f0c1d3e-0000-4000-8000-000000000003";
    registration.cert_sha256 = pin;
    registration.token = guest_token;
    registry_.register_guest(registration, at);
  }

  // Replaces the whole script, including launch answers left over from before. An empty list of
  // launches means the guest closes on the first one.
  void script(std::string applist, std::vector<std::string> launches) {
    std::lock_guard lock(script_mutex_);
    applist_answer_ = std::move(applist);
    launch_answers_.assign(launches.begin(), launches.end());
  }

  // Calls the overload that fills a tree, so no HTTPS listener is needed. The clipboard argument
  // is passed apart from the query, as the request struct holds both; changing one here does not
  // change the other.
  pt::ptree launch(const std::string &path = "/launch", const std::string &local = "127.0.0.1",
                   const std::string &query = client_query, const std::string &clipboard = "1") {
    pt::ptree tree;
    nvhttp::forward_vm_launch(side_, tree,
                              {.app_id = 10000 + vm_id, .path = path, .query_string = query, .clipboard = clipboard,
                               .local_address = local});
    return tree;
  }

  // The relay's RTSP port is chosen by the proxy, so it is looked up in the session list. If the
  // session is gone the result is empty, which no rewritten URL equals, so the comparison fails.
  std::string relay_url(const std::string &address) {
    for (const auto &session : proxy_.list_sessions()) {
      if (session.session_id == session_) {
        return "rtsp://" + address + ":" + std::to_string(session.host_rtsp_port);
      }
    }
    return {};
  }

  static vt::test::temp_dir_t *dir_;
  std::unique_ptr<tls_guest_t> guest_;
  vm::GuestProxyManager proxy_;
  vm::GuestRegistry registry_;
  vm::GuestEndpoint endpoint_;
  std::int32_t session_ = -1;
  nvhttp::vm_side_t side_;
  bool gpu_reserved_ = true;
  std::shared_ptr<clipboard::service> clipboard_ = std::make_shared<clipboard::service>(nullptr);
  // The pauses asked for through side_.wait, in order; an empty list means no retry was made.
  std::vector<std::chrono::milliseconds> waits_;
  // Guards the three answers below, which the test writes and the guest's handler reads.
  std::mutex script_mutex_;
  std::string applist_answer_;
  std::deque<std::string> launch_answers_;
  std::string clipboard_answer_;
};

vt::test::temp_dir_t *VmLaunchTest::dir_ = nullptr;

struct answer_case_t {
  const char *name;
  std::string applist;
  std::vector<std::string> launches;  // the guest's answers to /launch, in turn
  int status;
  std::string message;  // empty: none expected
  // Counts launches that reached the guest, answered or not: a row whose guest closes in silence
  // still counts 1.
  std::size_t launches_sent;
  // Also the number of pauses expected, because a pause belongs to a cancel.
  std::size_t cancels_sent;
};

// Pins down when a launch is repeated and what the client is told. A refusal that says "already
// running" leads to one cancel, one pause and one more launch, and the second answer is final: two
// such refusals end as 400 after 2 launches, not in a loop. A 200 whose body is unusable becomes
// 502, since the client would have nothing to connect to.
TEST_F(VmLaunchTest, GuestAnswersBecomeTheseReplies) {
  const answer_case_t cases[] = {
    {"200 without a URL", http(desktop_list), {http(guest_xml("status_code=\"200\""))}, 502,
     "VM launch failed (no RTSP session URL)", 1, 0},
    {"200 without a URL, with the guest's words", http(desktop_list),
     {http(guest_xml("status_code=\"200\" status_message=\"no display\""))}, 502, "no display", 1, 0},
    {"already running, then launched", http(desktop_list), {http(already_running), http(launched)}, 200, "", 2, 1},
    {"two refusals", http(desktop_list), {http(already_running), http(already_running)}, 400,
     "An app is already running on this host", 2, 1},
    {"already running in other words", http(desktop_list),
     {http(guest_xml("status_code=\"503\" status_message=\"still already running\"")),
      http(guest_xml("status_code=\"503\" status_message=\"busy\""))},
     503, "busy", 2, 1},
    {"a refusal without retry", http(desktop_list), {http(guest_xml("status_code=\"404\" status_message=\"gone\""))},
     404, "gone", 1, 0},
    {"garbage XML", http(desktop_list), {http("<root status_code=\"200\"><sessionUrl0>")}, 502, "Invalid VM response",
     1, 0},
    {"XML without a root", http(desktop_list), {http("<other/>")}, 502, "Invalid VM response", 1, 0},
    {"garbage on the retry", http(desktop_list), {http(already_running), http("not xml <")}, 502,
     "Invalid VM response on retry", 2, 1},
    {"the proxy fails (the guest closes without answering)", http(desktop_list), {}, 502, "VM proxy request failed", 1,
     0},
    {"the proxy fails on the retry", http(desktop_list), {http(already_running)}, 502,
     "VM proxy request failed on retry", 2, 1},
    {"an HTTP error from the guest", http(desktop_list), {http("oops", "500 Internal Server Error")}, 500,
     "VM proxy request failed", 1, 0},
    {"a URL without rtsp", http(desktop_list),
     {http(guest_xml("status_code=\"200\"", "<sessionUrl0>http://127.0.0.2:48010</sessionUrl0>"))}, 502,
     "Failed to rewrite VM RTSP URL", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run it once for the test; running it for each row gives a new guest whose
    // request log is empty, so the counts below belong to this row alone.
    SetUp();
    script(c.applist, c.launches);
    const auto tree = launch();
    EXPECT_EQ(tree.get<int>("root.<xmlattr>.status_code"), c.status);
    // The attribute may be missing on success, and the empty default then matches the empty
    // message of the row.
    EXPECT_EQ(tree.get<std::string>("root.<xmlattr>.status_message", ""), c.message);
    // Read without a default: the element has to be present in failures too, with 0, and get
    // throws if it is not.
    EXPECT_EQ(tree.get<int>("root.gamesession"), c.status == 200 ? 1 : 0);
    const auto lines = request_lines(*guest_);
    // count_if returns a signed difference; the cast avoids comparing it with the unsigned count
    // of the row.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                     [](const auto &l) { return l.rfind("GET /launch?", 0) == 0; })),
              c.launches_sent);
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "GET /cancel HTTP/1.1")), c.cancels_sent);
    // The pause comes between the cancel and the retry, and only there.
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(c.cancels_sent, 400ms));
    if (c.cancels_sent == 1) {
      // The four are applist, launch, cancel, launch: the retry reuses the desktop id and does not
      // fetch the list again. It must be an ASSERT, as the next line indexes into the vector.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[2], "GET /cancel HTTP/1.1");
    }
  }
}

TEST_F(VmLaunchTest, ASuccessPointsAtTheRelayWithTheDesktopAndAPlainStream) {
  script(http(desktop_list), {http(launched)});
  const auto tree = launch();
  EXPECT_EQ(tree.get<int>("root.<xmlattr>.status_code"), 200);
  EXPECT_EQ(tree.get<std::string>("root.sessionUrl0"), relay_url("127.0.0.1"));
  EXPECT_EQ(tree.get<int>("root.gamesession"), 1);
  // A reply to /launch carries gamesession and no resume element, although the guest's refusal
  // used elsewhere contains one.
  EXPECT_FALSE(tree.get_child_optional("root.resume"));
  EXPECT_EQ(tree.get<int>("root.ClipboardProtocol"), 1);
  EXPECT_EQ(tree.get<std::string>("root.ClipboardSession"), clip_secret);

  const auto lines = request_lines(*guest_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /applist HTTP/1.1");
  // Both name the guest's registration to it.
  for (const auto &request : guest_->requests()) {
    // The line ends on both sides make sure the token is a complete header line and not part of a
    // longer value.
    EXPECT_NE(request.find(std::string("\r\nX-Vantorel-Guest-Token: ") + guest_token + "\r\n"), std::string::npos);
  }
  // appid becomes the guest's desktop, corever 0; the rest passes as it came.
  EXPECT_EQ(lines[1], "GET /launch?uniqueid=0123456789ABCDEF&rikey=00112233445566778899AABBCCDDEEFF&rikeyid=7"
                      "&localAudioPlayMode=0&appid=777&corever=0&mode=1280x720x60&clipboard=1 HTTP/1.1");
}

TEST_F(VmLaunchTest, TheDesktopIdAndTheHostAddressEdgeCases) {
  struct {
    const char *name;
    std::string applist;
    std::string path, local, query, host_public;
    std::string guest_line;  // the launch the guest got
    std::string url_address;
  } cases[] = {
    {"a list without Desktop", http(guest_xml("status_code=\"200\"", "<App><AppTitle>Steam</AppTitle><ID>5</ID></App>")),
     "/launch", "127.0.0.1", "appid=10003&corever=1", "", "GET /launch?appid=958645192&corever=0 HTTP/1.1",
     "127.0.0.1"},
    {"a Desktop without a numeric id", http(guest_xml("status_code=\"200\"",
                                                      "<App><AppTitle>Desktop</AppTitle><ID>x1</ID></App>")),
     "/launch", "127.0.0.1", "appid=10003", "", "GET /launch?appid=958645192 HTTP/1.1", "127.0.0.1"},
    {"a list that is no XML", http("{\"error\":1}"), "/launch", "127.0.0.1", "appid=10003", "",
     "GET /launch?appid=958645192 HTTP/1.1", "127.0.0.1"},
    {"a resume goes as a launch", http(desktop_list), "/resume", "127.0.0.1", "xappid=1&appid=10003", "",
     "GET /launch?xappid=1&appid=777 HTTP/1.1", "127.0.0.1"},
    {"reached on 0.0.0.0", http(desktop_list), "/launch", "0.0.0.0", "appid=10003", "192.0.2.7",
     "GET /launch?appid=777 HTTP/1.1", "192.0.2.7"},
    {"reached on ::", http(desktop_list), "/launch", "::", "appid=10003", "192.0.2.7",
     "GET /launch?appid=777 HTTP/1.1", "192.0.2.7"},
    {"reached on 0.0.0.0 without the setting", http(desktop_list), "/launch", "0.0.0.0", "appid=10003", "",
     "GET /launch?appid=777 HTTP/1.1", "0.0.0.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Has to follow SetUp, which resets side_.
    side_.host_public_address = c.host_public;
    script(c.applist, {http(launched)});
    // The "0" says the client wants no clipboard, while the guest's answer still offers one; that
    // offer must not reach the reply.
    const auto tree = launch(c.path, c.local, c.query, "0");
    EXPECT_EQ(tree.get<int>("root.<xmlattr>.status_code"), 200);
    EXPECT_EQ(tree.get<std::string>("root.sessionUrl0"), relay_url(c.url_address));
    EXPECT_EQ(tree.get<int>("root.gamesession"), 1);
    // The client did not ask for the clipboard.
    EXPECT_FALSE(tree.get_child_optional("root.ClipboardSession"));
    const auto lines = request_lines(*guest_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.guest_line);
  }
}

// Each row breaks one condition of an otherwise launchable guest. A registration that is absent,
// stale, unreachable or without a pin gives the same 503, because without a pin the stream key
// could go to an unverified guest. A changed certificate is noticed later, when the connection is
// made, and so appears as a proxy failure with 502.
TEST_F(VmLaunchTest, RefusedBeforeTheLaunchReachesTheGuest) {
  // Computed once before the table: the certificates last for the whole suite, and SetUp does not
  // make new ones.
  const auto other_pin = pin_hex(vt::test::key_pair_paths(dir_->path(), "other").cert);
  const auto guest_pin = pin_hex(vt::test::key_pair_paths(dir_->path(), "guest").cert);
  struct {
    const char *name;
    // Runs after SetUp and the script, and does the one change that should cause the refusal.
    std::function<void()> arrange;
    int status;
    std::string message;
  } cases[] = {
    {"no registration", [this] { registry_.deregister(vm_id); }, 503,
     "Guest Vantorel is not ready; waiting for guest discovery or recovery."},
    {"a heartbeat 90 s old", [&] { register_guest(guest_pin, std::chrono::steady_clock::now() - 90s); }, 503,
     "Guest Vantorel is not ready; waiting for guest discovery or recovery."},
    {"unreachable", [this] { registry_.mark_unreachable(vm_id); }, 503,
     "Guest Vantorel is not ready; waiting for guest discovery or recovery."},
    {"no certificate pinned yet", [&] { register_guest("", std::chrono::steady_clock::now()); }, 503,
     "Guest Vantorel is not ready; waiting for guest discovery or recovery."},
    {"the GPU is not reserved", [this] { gpu_reserved_ = false; }, 409,
     "The GPU is not assigned to this VM. Stop the VM, then start it from the Quellaris client — the GPU is passed "
     "through when the VM is started from the client."},
    {"no proxy session", [this] { side_.refresh_guest_endpoint = [](std::int32_t) { return -1; }; }, 503,
     "Failed to create proxy session"},
    // The guest is reached, but the pin refuses it before any request goes out.
    {"the guest's certificate changed", [&] { register_guest(other_pin, std::chrono::steady_clock::now()); }, 502,
     "VM proxy request failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A full success is scripted, so a launch that slipped past the check would come back as 200
    // instead of failing for some other reason.
    script(http(desktop_list), {http(launched)});
    c.arrange();
    const auto tree = launch();
    EXPECT_EQ(tree.get<int>("root.<xmlattr>.status_code"), c.status);
    EXPECT_EQ(tree.get<std::string>("root.<xmlattr>.status_message"), c.message);
    EXPECT_EQ(tree.get<int>("root.gamesession"), 0);
    EXPECT_FALSE(tree.get_child_optional("root.sessionUrl0"));
    // Not a byte of the query (it holds the stream key) reached the guest:
    // a certificate that is not the pinned one ends the connection at once.
    for (const auto &request : guest_->requests()) {
      // Looks at content, not at the number of entries: a connection the host dropped during the
      // handshake may leave an empty entry. Even the /applist request, which carries the guest's
      // token, is ruled out by this.
      EXPECT_EQ(request, "");
    }
  }
}

// One session serves all rows, without a new SetUp, because the stop flag belongs to one run of
// that session and the requests are counted across the rows.
TEST_F(VmLaunchTest, ClipboardFramesGoToTheGuestWhileTheProxySessionRuns) {
  const auto stop = proxy_.session_stop_flag(session_);
  const auto pin = std::optional<vm::cert_pin_t>();  // the session's own: none, the guest as it is
  // The length is given because the frame contains a NUL: "KCA1" is 4 bytes, then 00, 01 and ff
  // make 7. Built from the literal alone the string would end after 4.
  const std::string frame("KCA1\0\x01\xff", 7);
  struct {
    const char *name;
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
    {"the guest's answer", http("sealed", "200 OK"), 200, "sealed"},
    {"the guest's refusal", http("", "409 Conflict"), 409, ""},
    {"a status that is no HTTP status", http("x", "000 Nothing"), 502, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(script_mutex_);
      // Set by hand under the lock, since script() covers only the list and the launches.
      clipboard_answer_ = c.answer;
    }
    const auto [status, body] = nvhttp::forward_clipboard_frame(proxy_, session_, stop, pin, frame);
    EXPECT_EQ(status, c.status);
    // For a status that is no HTTP status only the 502 is promised here; the body is left open.
    if (c.status != 502) {
      EXPECT_EQ(body, c.body);
    }
  }
  const auto sent = guest_->requests().size();
  // All three frames reached the guest, the one with the unusable status too: its 502 comes from
  // judging the answer, not from failing to send.
  ASSERT_EQ(sent, 3u);
  EXPECT_NE(guest_->requests().back().find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_TRUE(nvhttp::proxy_run_alive(stop));

  ASSERT_TRUE(proxy_.stop_session(session_));
  EXPECT_FALSE(nvhttp::proxy_run_alive(stop));
  // The same arguments as before, with the run ended. The 403 together with the unchanged request
  // count below shows that the flag is checked before the guest is contacted.
  const auto [status, body] = nvhttp::forward_clipboard_frame(proxy_, session_, stop, pin, frame);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, "");
  EXPECT_EQ(guest_->requests().size(), sent);
}

// The registration is observed from outside: a second register_session with the same secret, under
// another session id, must be refused, which can only be so if the launch registered it first.
TEST_F(VmLaunchTest, TheGuestsClipboardSessionIsRegisteredOnlyWhenTheClientAskedAndTheSessionLives) {
  script(http(desktop_list), {http(launched)});
  const auto tree = launch("/launch", "127.0.0.1", client_query, "1");
  ASSERT_EQ(tree.get<std::string>("root.ClipboardSession"), clip_secret);
  // The same secret cannot be registered twice while that launch lives.
  EXPECT_FALSE(clipboard_->register_session(util::uuid_from_hex32(clip_secret), session_ + 1, [] { return true; }, {}));

  SetUp();
  // Comes after SetUp, which creates a new service; the callback in side_ then returns null, and
  // the launch must succeed without offering a clipboard.
  clipboard_.reset();  // no clipboard service: no clipboard elements, the launch stands
  script(http(desktop_list), {http(launched)});
  const auto without = launch();
  EXPECT_EQ(without.get<int>("root.<xmlattr>.status_code"), 200);
  EXPECT_FALSE(without.get_child_optional("root.ClipboardProtocol"));
}

TEST_F(VmLaunchTest, CancelTellsEveryGuestThenStopsItsSession) {
  // The order matters: the cancel travels through the proxy session, so stopping the session first
  // would leave no way to reach the guest.
  nvhttp::cancel_guest_sessions(side_);
  ASSERT_TRUE(guest_->wait_requests(1));
  EXPECT_EQ(request_lines(*guest_), std::vector<std::string>{"GET /cancel HTTP/1.1"});
  EXPECT_NE(guest_->requests()[0].find(std::string("X-Vantorel-Guest-Token: ") + guest_token), std::string::npos);
  EXPECT_TRUE(proxy_.list_sessions().empty());
  // Checked by VM id as well as by listing, so that no stale entry could hand a later launch a
  // dead session.
  EXPECT_LT(proxy_.session_for_vm(vm_id), 0);
}

// ---- the application list ----

vm::vm_info_t vm_entry(std::int32_t id, const char *name, vm::vm_state_e state, bool gpu_attached) {
  vm::vm_info_t vm;
  vm.vm_id = id;
  vm.name = name;
  vm.uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(id);
  vm.state = state;
  vm.gpu_state_known = true;
  vm.gpu_attached = gpu_attached;
  return vm;
}

// Yields a registration that counts as detected: the UUID agrees with the VM's, the guest is
// reachable and its heartbeat is 10 s old. It sets no certificate pin, which the list does not ask
// for, although a launch does.
vm::GuestRegistration registration_of(const vm::vm_info_t &vm, vm::steady_time_t now) {
  vm::GuestRegistration registration;
  registration.vm_id = vm.vm_id;
  registration.domain_uuid = vm.uuid;
  registration.reachable = true;
  registration.hdr_supported = true;
  registration.last_heartbeat = now - 10s;
  return registration;
}

// Element names and values of one entry, in order.
std::vector<std::pair<std::string, std::string>> elements(const pt::ptree &app) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &[name, child] : app) {
    out.emplace_back(name, child.data());
  }
  return out;
}

TEST(VmApplist, EntriesForRegisteredRunningGuestsAndEveryOtherVm) {
  // VM 4's own block is the range's start + 24 (48124 in the default range
  // from 48100): here a range of this test's own, whose ports no other test takes.
  vm::GuestProxyManager proxy;
  const int start = vt::test::free_base_port() - 5;
  proxy.init(start, start + 31);
  // The HTTPS relay is the fifth port of the VM's block and the HTTP relay the sixth: in the
  // default range from 48100 they would be 48128 and 48129.
  const auto https = std::to_string(start + 24 + 4), http = std::to_string(start + 24 + 5);
  const vm::GuestEndpoint endpoint{.address = guest_ip, .https_port = 47984, .http_port = 47989,
                                   .rtsp_port = 48010, .video_port = 47998, .audio_port = 48000,
                                   .control_port = 47999};
  const auto session = proxy.create_session(4, endpoint, true);
  ASSERT_GE(session, 1);

  const auto now = std::chrono::steady_clock::now();
  const auto win = vm_entry(4, "win", vm::vm_state_e::running, false);
  const auto other = vm_entry(6, "other", vm::vm_state_e::running, true);
  nvhttp::vm_list_view_t view{.vms = {win, other}, .now = now, .host_gpu_visible = true, .gpu_mode_name = "passthrough"};
  auto unknown = registration_of(win, now);
  // A registration whose VM is not in the list must yield no entry. It is placed first, so the
  // cases reach the registration of "win" at index 1.
  unknown.vm_id = 9;  // no such VM
  view.registrations = {unknown, registration_of(win, now)};

  using row_t = std::vector<std::pair<std::string, std::string>>;
  // HostGpuInUse is seen from the entry's own VM: it is 1 for "win" because "other" holds the GPU,
  // and 0 for "other" because no VM besides it does.
  const row_t gpu_of_win = {{"VmUuid", win.uuid}, {"VmGpuStateKnown", "1"}, {"VmGpuAttached", "0"},
                            {"HostGpuAvailable", "1"}, {"HostGpuInUse", "1"}};
  // The three arguments vary separately: a guest that fails the identity or heartbeat check keeps
  // its relay ports but is not ready, while a detected guest without a session is not ready and
  // has no ports.
  const auto registered_win = [&](const char *detected, const char *ready, bool ports) {
    row_t row = {{"AppTitle", "win (VM)"}, {"ID", "10004"}, {"IsHdrSupported", "1"}, {"AppType", "vm"}, {"VmId", "4"}};
    row.insert(row.end(), gpu_of_win.begin(), gpu_of_win.end());
    row_t tail = {{"VmStatus", "running"}, {"GuestDetected", detected}, {"GpuMode", "passthrough"}, {"ProxyReady", ready}};
    row.insert(row.end(), tail.begin(), tail.end());
    if (ports) {
      row.insert(row.end(), {{"ProxyHttpsPort", https}, {"ProxyHttpPort", http}});
    }
    return row;
  };
  // Entries outside the first group put VmStatus and GpuMode last and report no HDR, even where a
  // registration claiming it still exists, as for the stopped "win". in_use is passed in because
  // it depends on the other VMs of the list.
  const auto other_kind = [](const vm::vm_info_t &vm, const char *in_use) {
    row_t row = {{"AppTitle", vm.name + " (VM)"}, {"ID", std::to_string(10000 + vm.vm_id)}, {"IsHdrSupported", "0"},
                 {"AppType", "vm"}, {"VmId", std::to_string(vm.vm_id)}, {"VmUuid", vm.uuid},
                 {"VmGpuStateKnown", "1"}, {"VmGpuAttached", vm.gpu_attached ? "1" : "0"},
                 {"HostGpuAvailable", "1"}, {"HostGpuInUse", in_use}, {"GuestDetected", "0"}, {"ProxyReady", "0"},
                 {"VmStatus", vm::vm_state_name(vm.state)}, {"GpuMode", "passthrough"}};
    return row;
  };

  struct {
    const char *name;
    std::function<void(nvhttp::vm_list_view_t &)> change;
    std::vector<row_t> rows;
  } cases[] = {
    {"a detected guest with its relay, the registration without VM left out", [](auto &) {},
     {registered_win("1", "1", true), other_kind(other, "0")}},
    {"the identity is not the VM's", [](auto &v) { v.registrations[1].domain_uuid = "someone else"; },
     {registered_win("0", "0", true), other_kind(other, "0")}},
    {"a heartbeat 90 s old", [&](auto &v) { v.registrations[1].last_heartbeat = now - 90s; },
     {registered_win("0", "0", true), other_kind(other, "0")}},
    {"stopped but still registered",
     [](auto &v) { v.vms[0].state = vm::vm_state_e::stopped; },
     {other_kind([&] { auto s = win; s.state = vm::vm_state_e::stopped; return s; }(), "1"), other_kind(other, "0")}},
    {"the GPU on both others", [](auto &v) {
       v.vms.push_back(vm_entry(7, "third", vm::vm_state_e::stopped, true));
     },
     {registered_win("1", "1", true), other_kind(other, "1"),
      other_kind(vm_entry(7, "third", vm::vm_state_e::stopped, true), "1")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so one case's change does not leak into the next, and the unchanged view is
    // still there for the check after the loop.
    auto changed = view;
    c.change(changed);
    const auto entries = nvhttp::vm_app_entries(changed, proxy);
    // Stops here on a mismatch, because the loop indexes the expected rows by the entries' count.
    ASSERT_EQ(entries.size(), c.rows.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(elements(entries[i]), c.rows[i]) << "entry " << i;
    }
  }

  // Without a proxy session: not ready and no ports.
  ASSERT_TRUE(proxy.stop_session(session));
  const auto entries = nvhttp::vm_app_entries(view, proxy);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(elements(entries[0]), registered_win("1", "0", false));
}

// ---- a guest's admission of its host ----

TEST(GuestAdmission, TheDefaultGatewaysOfARouteTable) {
  // Addresses in this table are hex with the bytes reversed on a little-endian machine: 0129E90A
  // reads 0A.E9.29.01, that is 10.233.41.1. The row for 0029E90A is a route to a network, not a
  // default; "lo" has no gateway, its flags lacking the 2 that 0003 contains; the last two rows
  // have a gateway that is no hex and too few fields. What remains comes in table order.
  const std::string table =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "vg\t00000000\t0129E90A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "vg\t0029E90A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
    "bad\t00000000\tzz29E90A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "short\t00000000\n";
  EXPECT_EQ(nvhttp::ipv4_default_gateways(table), (std::vector<std::string>{"10.233.41.1", "192.168.1.1"}));
  EXPECT_TRUE(nvhttp::ipv4_default_gateways("").empty());
}

// Sets (or, for nullptr, clears) an environment variable for one scope.
class env_t {
public:
  // The old value is copied before the change, as setenv may invalidate the pointer getenv
  // returned. The name is kept as a bare pointer and has to outlive the object, which the literals
  // used here do.
  env_t(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~env_t() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
  const char *name_;
  // Empty means the variable was not set, which the destructor restores by unsetting it; that is
  // different from having been set to an empty string.
  std::optional<std::string> old_;
};

TEST(GuestAdmission, AGuestAdmitsItsHostsForwardsOnlyWithItsTokenOrFromItsGateway) {
  // The gateway rule reads the machine's real table, so the expected address has to come from
  // there too. Where the file cannot be opened the text is empty and no gateway is found.
  std::ifstream file("/proc/net/route");
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto gateways = nvhttp::ipv4_default_gateways(table);
  const std::string gateway = gateways.empty() ? "" : gateways.front();
  const auto request = [](const char *target, const std::string &from, const char *token) {
    http_server::header_map_t header;
    if (token) {
      // Spelled in lowercase, unlike guest_token_header: header names are case-insensitive in
      // HTTP, and the lookup has to follow that.
      header.emplace("x-vantorel-guest-token", token);
    }
    return http_server::make_request("GET", target, header, "",
                                     {boost::asio::ip::make_address(from), 40000}, {});
  };
  // With a token configured it alone decides, for any sender and only on the forwarded paths.
  // Without one, a carried token counts for nothing and the address decides, as the last row
  // shows. The first row has the right token but is refused because the process is not a guest.
  struct {
    const char *name;
    const char *guest;        // VANTOREL_VM_GUEST
    const char *guest_token;  // VANTOREL_VM_GUEST_TOKEN
    const char *target;
    std::string from;
    const char *token;        // carried
    bool admitted;
  } cases[] = {
    {"not a guest", nullptr, guest_token, "/launch?appid=1", "127.0.0.1", guest_token, false},
    {"the token, from anywhere", "1", guest_token, "/launch?appid=1", "192.0.2.9", guest_token, true},
    {"the token on /cancel", "1", guest_token, "/cancel", "192.0.2.9", guest_token, true},
    {"the token on /applist", "1", guest_token, "/applist", "192.0.2.9", guest_token, true},
    {"the token on another path", "1", guest_token, "/appasset?appid=1", "192.0.2.9", guest_token, false},
    {"another token", "1", guest_token, "/launch", "192.0.2.9", "5eed", false},
    {"no token", "1", guest_token, "/launch", "192.0.2.9", nullptr, false},
    {"with a token set, the gateway alone is not enough", "1", guest_token, "/launch", gateway.empty() ? "192.0.2.1" : gateway,
     nullptr, false},
    {"without a token, a stranger", "1", nullptr, "/launch", "192.0.2.9", guest_token, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards end with the iteration, so each row starts from the environment the test was run
    // in.
    env_t guest("VANTOREL_VM_GUEST", c.guest);
    env_t token("VANTOREL_VM_GUEST_TOKEN", c.guest_token);
    EXPECT_EQ(nvhttp::guest_admits_forwarded(*request(c.target, c.from, c.token)), c.admitted);
  }
  if (gateway.empty()) {
    GTEST_SKIP() << "no IPv4 default route here: the gateway's own admission is left to the end-to-end test";
  }
  env_t guest("VANTOREL_VM_GUEST", "1");
  // With the token cleared, the gateway rule applies, even if the environment of the test run has
  // a token set.
  env_t token("VANTOREL_VM_GUEST_TOKEN", nullptr);
  EXPECT_TRUE(nvhttp::guest_admits_forwarded(*request("/launch", gateway, nullptr)));
  // A socket that listens on IPv6 for both families reports an IPv4 peer in this mapped form, so
  // it has to be recognised as the same gateway.
  EXPECT_TRUE(nvhttp::guest_admits_forwarded(*request("/cancel", "::ffff:" + gateway, nullptr)));
  // Coming from the gateway is not enough by itself: /pair is not a path the host forwards, so it
  // keeps its ordinary checks.
  EXPECT_FALSE(nvhttp::guest_admits_forwarded(*request("/pair", gateway, nullptr)));
  EXPECT_TRUE(nvhttp::guest_may_hear_host(gateway));
  EXPECT_FALSE(nvhttp::guest_may_hear_host("192.0.2.9"));
}

} // namespace
