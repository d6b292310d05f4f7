// The GameStream server in this process on a free base port, driven over
// loopback by raw plain and TLS sockets, curl and the openssl program, with
// certificates made by the openssl program.
#include "src/gamestream/testing/raw_client.h"
#include "src/gamestream/testing/server_fixture.h"

#include "src/gamestream/host_creds.h"
#include "src/gamestream/https_server.h"
#include "src/gamestream/identity.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/state.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/mail.h"
#include "src/crypto/crypto.h"
#include "src/supervision/host_supervision.h"
#include "src/testing/log_capture.h"
#include "src/transfer/clipboard.h"
#include "src/video/probe.h"
#include "src/video/testing/fake_platform.h"
#include "src/webui/auth_db/auth_db.h"

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// libx265 3.5 keeps some frame-thread buffers past its encoder's close (the
// encoder probe opens it when HEVC is asked for).
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by its C name at run time. The pattern matches the module in
  // a leak's stack, so leaks from elsewhere are still reported.
  return "leak:libx265.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string &path) { return files::read_text(path.c_str()); }

using nvhttp::testing::client_certs;
using nvhttp::testing::client_t;
using nvhttp::testing::key_pair_t;
using nvhttp::testing::make_cert;
using nvhttp::testing::reply_t;

// The blank line that ends the head follows extra directly, so extra must be empty or hold whole
// header lines, each with its own CRLF.
std::string get(const std::string &target, const std::string &extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Builds the expected document byte for byte: without children the root closes itself, so
// status_code="404" alone gives one root element ending in "/>". The line break after the
// declaration is part of the comparison.
std::string xml(const std::string &root_attributes, const std::string &children = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root " + root_attributes +
         (children.empty() ? "/>" : ">" + children + "</root>");
}

// ---- the server in this process ------------------------------------------------

// The shared fixture; this program's tests also wait for the plain HTTP port
// and talk to the server over raw sockets.
class gamestream_test : public nvhttp::testing::server_fixture_t {
protected:
  void SetUp() override {
    server_fixture_t::SetUp();
    // The credentials test relies on this level: with complete credentials web access must become
    // net::wan, and the log line about restoring access names it.
    config::nvhttp.origin_web_ui_allowed = "wan";
  }

  std::vector<std::uint16_t> listen_ports() const override { return {http_port(), https_port()}; }

  // A state file that holds the paired test client.
  void pair_test_client() { pair_client(client_certs().paired); }

  reply_t http_get(const std::string &target, const std::string &extra = {}) {
    // Each request opens its own connection, so the closed flag of a reply describes this exchange
    // alone.
    return client_t(http_port(), {}).exchange(get(target, extra));
  }
  // A null cert connects without a client certificate, which the server accepts at the TLS level
  // in the default setup. The answer then shows what an unidentified client may see.
  reply_t https_get(const std::string &target, const key_pair_t *cert = nullptr, const std::string &extra = {}) {
    client_t client(https_port(), {true, cert});
    // EXPECT is used because gtest's ASSERT macros work only in functions that return void. A
    // failed connection is recorded and the exchange is still tried.
    EXPECT_TRUE(client.connected());
    return client.exchange(get(target, extra));
  }
};

// Values that differ between machines and runs become "*".
std::string masked(std::string body) {
  for (const char *element : {"hostname", "uniqueid", "HostShutdownSupported", "HostDistribution", "mac"}) {
    // Only the text up to the next tag is replaced, so the element itself stays: a mac of
    // 00:00:00:00:00:00 becomes "*", while a reply without the element still differs from the
    // golden text.
    body = std::regex_replace(body, std::regex(std::string("<") + element + ">[^<]*</"),
                              std::string("<") + element + ">*</");
  }
  return body;
}

std::string serverinfo_golden(std::uint16_t base, int pair_status) {
  // The base is the plain HTTP port, and the HTTPS port is expected five below it: 47989 gives
  // 47984. Element order matters, since the whole document is compared as one string.
  return xml("status_code=\"200\"",
             "<hostname>*</hostname><appversion>7.1.431.-1</appversion><GfeVersion>3.23.0.74</GfeVersion>"
             "<uniqueid>*</uniqueid><HttpsPort>" + std::to_string(base - 5) + "</HttpsPort><ExternalPort>" +
               std::to_string(base) +
               "</ExternalPort><MaxLumaPixelsHEVC>0</MaxLumaPixelsHEVC>"
               "<HostShutdownSupported>*</HostShutdownSupported><HostDistribution>*</HostDistribution>"
               "<mac>*</mac><LocalIP>127.0.0.1</LocalIP><ServerCodecModeSupport>1</ServerCodecModeSupport>"
               "<PairStatus>" + std::to_string(pair_status) +
               "</PairStatus><currentgame>0</currentgame><state>VANTOREL_SERVER_FREE</state>");
}


// ---- server information --------------------------------------------------------

TEST_F(gamestream_test, serverinfo_over_http_and_https_matches_the_golden_reply) {
  start();
  const auto plain = http_get("/serverinfo?uniqueid=0123456789ABCDEF");
  ASSERT_TRUE(plain.answered);
  // The first 17 characters are the complete status line, its CRLF included.
  EXPECT_EQ(plain.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(plain.head.find("Content-Length: "), std::string::npos);
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(masked(plain.body), serverinfo_golden(http_port(), 0));
  // The mask hid these elements above, so the unmasked body is checked here: the mac is all zeros
  // for this unpaired client, and uniqueid is the host's own identifier, not the one sent in the
  // query.
  EXPECT_NE(plain.body.find("<mac>00:00:00:00:00:00</mac>"), std::string::npos);
  EXPECT_NE(plain.body.find("<uniqueid>" + http::unique_id() + "</uniqueid>"), std::string::npos);
  // 36 is the length of a UUID in text form, 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(http::unique_id().size(), 36u);
  // A garbled query is no reason to refuse.
  EXPECT_NE(http_get("/serverinfo?%zz=%&uniqueid&&=x&uniqueid=%00").body.find("<PairStatus>0</PairStatus>"),
            std::string::npos);

  // No certificate is presented, so the secure reply must equal the plain one, pair status 0
  // included. The golden text still takes the HTTP port as its base.
  const auto tls = https_get("/serverinfo?uniqueid=0123456789ABCDEF");
  ASSERT_TRUE(tls.answered);
  EXPECT_EQ(masked(tls.body), serverinfo_golden(http_port(), 0));

  // curl, an independent client, reads the same document.
  const auto curl = vt::test::run_curl(
    {"-sSk", "--max-time", "20", "--noproxy", "*", "https://127.0.0.1:" + std::to_string(https_port()) + "/serverinfo"});
  ASSERT_TRUE(curl.finished);
  // The -sS flags silence curl's progress output but keep its error text, which explains a
  // mismatch here.
  EXPECT_EQ(masked(curl.out), serverinfo_golden(http_port(), 0)) << curl.err;
}

// What /serverinfo offers is what the encoder probe found on this GPU-less
// machine: libx264 (with 4:4:4) always, libx265 when the configuration asks.
TEST_F(gamestream_test, serverinfo_advertises_the_codecs_the_encoder_probe_found) {
  // The codecs column is a bit mask that the reply prints in decimal. The first row's 0x1 |
  // 0x40000 is 262145; the second adds 0x100 and 0x80000 and gives 786689. A new row needs the
  // mask and the luma text to agree with its modes.
  struct case_t {
    const char *what;
    int hevc_mode, av1_mode, discovery;
    std::uint32_t codecs;
    const char *max_luma_hevc;
  } cases[] = {
    {"automatic modes: H.264 only", 0, 0, 0, 0x1 | 0x40000, "0"},
    {"HEVC 8-bit", 2, 0, 0, 0x1 | 0x40000 | 0x100 | 0x80000, "1869449984"},
    {"HEVC 8- and 10-bit", 3, 0, 0, 0x1 | 0x40000 | 0x100 | 0x80000 | 0x200 | 0x100000, "1869449984"},
    {"AV1 asked for, no AV1 encoder", 0, 2, 0, 0x1 | 0x40000, "0"},
    {"no capture: only what every client can take", 2, 0, 1, 0x1, "0"},
  };
  // The whole video configuration is copied, because the loop changes several of its fields and
  // later tests use the same global.
  const auto saved = config::video;
  vt::test::fake_platform_t capture;
  config::video.encoder = "software";
  // The server starts once and the probe is run again for each row while it serves, so this also
  // shows that a reply follows the newest probe result without a restart.
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    config::video.hevc_mode = c.hevc_mode;
    config::video.av1_mode = c.av1_mode;
    capture.discover_result = c.discovery;
    // A failed discovery makes the probe return -1. The last row still asks for HEVC, yet must
    // fall back to mask 1 and luma 0, so nothing of an earlier successful probe may linger in the
    // reply.
    EXPECT_EQ(video::run_encoder_probe(), c.discovery == 0 ? 0 : -1);
    const auto body = http_get("/serverinfo?uniqueid=0123456789ABCDEF").body;
    EXPECT_NE(body.find("<ServerCodecModeSupport>" + std::to_string(c.codecs) + "</ServerCodecModeSupport>"),
              std::string::npos)
      << body;
    EXPECT_NE(body.find(std::string("<MaxLumaPixelsHEVC>") + c.max_luma_hevc + "</MaxLumaPixelsHEVC>"),
              std::string::npos)
      << body;
  }
  config::video = saved;
  // The probe's outcome is global to the process. Clearing the encoder and the status lets a later
  // test start without the codecs found here; the golden reply, for one, expects mask 1.
  video::selected_encoder = nullptr;
  video::set_probe_status_for_test({});
}

TEST_F(gamestream_test, pair_status_follows_the_connections_certificate_not_the_uniqueid) {
  // The pairing is written before start(), so the host comes up with this client already known.
  pair_test_client();
  start();
  const auto *paired = &client_certs().paired;
  const auto *stranger = &client_certs().stranger;
  // The rows vary one condition at a time. The second shows that the certificate without a
  // uniqueid still gives 0, the third and fourth that a known uniqueid proves nothing without the
  // paired certificate, and the last that plain HTTP cannot carry the proof.
  struct case_t {
    const char *what;
    bool https;
    const key_pair_t *cert;
    std::string target;
    int expected;
  } cases[] = {
    {"paired certificate", true, paired, "/serverinfo?uniqueid=0123456789ABCDEF", 1},
    {"paired certificate, no uniqueid", true, paired, "/serverinfo", 0},
    {"unpaired certificate, paired uniqueid", true, stranger, "/serverinfo?uniqueid=0123456789ABCDEF", 0},
    {"no certificate, paired uniqueid", true, nullptr, "/serverinfo?uniqueid=0123456789ABCDEF", 0},
    {"plain HTTP, paired uniqueid", false, nullptr, "/serverinfo?uniqueid=0123456789ABCDEF", 0},
  };
  for (const auto &c : cases) {
    const auto reply = c.https ? https_get(c.target, c.cert) : http_get(c.target);
    EXPECT_NE(reply.body.find("<PairStatus>" + std::to_string(c.expected) + "</PairStatus>"), std::string::npos)
      << c.what << ": " << reply.body;
  }
  // With the paired state file in place the host keeps this fixed identifier instead of generating
  // a new one.
  EXPECT_EQ(http::unique_id(), "5D0E4C1A-0000-4000-8000-00000000A11C");
}

// ---- TLS and the host's credentials --------------------------------------------

TEST_F(gamestream_test, tls_1_1_is_refused_while_1_2_and_1_3_connect) {
  start();
  const auto port = std::to_string(https_port());
  // The 1.1 row lowers the client's security level to 0, because a current OpenSSL may refuse TLS
  // 1.1 by itself at its default level. The client then offers the version, and a failed
  // connection speaks for the server's own limit.
  struct case_t {
    std::vector<std::string> version;
    bool connects;
  } cases[] = {
    {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
    {{"-tls1_2"}, true},
    {{"-tls1_3"}, true},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port};
    argv.insert(argv.end(), c.version.begin(), c.version.end());
    vt::test::child_process_t s_client(argv);
    // s_client keeps a connection open for as long as it can read input. End of input lets it
    // leave after the handshake; otherwise a successful connection would sit until the 30 second
    // wait ran out.
    s_client.close_stdin();
    const auto end = s_client.wait(30s);
    ASSERT_TRUE(end);
    // The exit code tells the outcome: 0 after a completed handshake, anything else when it
    // failed.
    EXPECT_EQ(end->code == 0, c.connects) << c.version.front() << "\n" << s_client.out() << s_client.err();
  }
}

TEST_F(gamestream_test, key_and_certificate_are_made_once_with_private_modes_and_served_as_stored) {
  start();
  // The struct keyword is needed because the function stat has the same name and would hide the
  // type.
  struct stat key_stat{}, cert_stat{};
  ASSERT_EQ(stat(config::nvhttp.pkey.c_str(), &key_stat), 0);
  ASSERT_EQ(stat(config::nvhttp.cert.c_str(), &cert_stat), 0);
  // The mask drops the file type from st_mode and keeps the permission bits, with setuid, setgid
  // and sticky among them, so a stray special bit fails the test too.
  EXPECT_EQ(key_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(cert_stat.st_mode & 07777, 0644u);

  // The certificate the HTTPS server presents is the stored text (clients pin it).
  const auto cert_pem = slurp(config::nvhttp.cert);
  client_t client(https_port(), {true});
  ASSERT_TRUE(client.connected());
  // The stored file, the certificate seen on the wire and the copy in memory must be the same
  // text, compared as PEM strings. A difference in line breaks alone would count as a mismatch.
  EXPECT_EQ(client.peer_pem(), cert_pem);
  EXPECT_EQ(nvhttp::host_pem.cert_pem, cert_pem);
  const auto served = crypto::read_cert(cert_pem);
  ASSERT_TRUE(served);
  char subject[256];
  // OpenSSL writes the name in its one-line slash form into this buffer, cutting it to the given
  // size and ending it with a zero byte.
  X509_NAME_oneline(X509_get_subject_name(served.get()), subject, sizeof(subject));
  EXPECT_STREQ(subject, "/CN=Vantorel Gamestream Host");
  stop();

  // The next start reuses both.
  const auto key_pem = slurp(config::nvhttp.pkey);
  // The server was stopped above, so this call stands for the start-up of a second run on the same
  // files. Clients have pinned the certificate, so a changed byte would cost them their pairing.
  ASSERT_EQ(http::init(), 0);
  EXPECT_EQ(slurp(config::nvhttp.pkey), key_pem);
  EXPECT_EQ(slurp(config::nvhttp.cert), cert_pem);

  // A missing certificate makes both anew, so they still match.
  fs::remove(config::nvhttp.cert);
  ASSERT_EQ(http::init(), 0);
  // The key changes although only the certificate was removed: both are written as a pair, because
  // the server's constructor rejects a key that does not belong to the certificate.
  EXPECT_NE(slurp(config::nvhttp.pkey), key_pem);
  EXPECT_NO_THROW(nvhttp::VantorelHTTPSServer(config::nvhttp.cert, config::nvhttp.pkey));
}

TEST_F(gamestream_test, a_key_of_another_certificate_or_a_missing_file_fails_the_server_with_its_reason) {
  // This pair is valid in itself but unrelated to the host's. Its key combined with the host's
  // certificate fails at the match between the two, not at reading a file.
  const auto other = make_cert(home_.dir().path(), "other");
  ASSERT_EQ(http::init(), 0);
  // Each reason is a part of the name of the OpenSSL call that fails, and the three rows reach
  // three different steps: the match check, loading the certificate and loading the key.
  struct case_t {
    std::string cert, key, reason;
  } cases[] = {
    {config::nvhttp.cert, other.key, "check_private_key"},
    {(home_.dir() / "missing.pem").string(), config::nvhttp.pkey, "use_certificate_chain_file"},
    {config::nvhttp.cert, (home_.dir() / "missing.pem").string(), "use_private_key_file"},
  };
  for (const auto &c : cases) {
    try {
      nvhttp::VantorelHTTPSServer server(c.cert, c.key);
      // Reaching this line means the constructor accepted the files. The failure is recorded and
      // the loop goes on, so the remaining rows still run.
      ADD_FAILURE() << c.reason << ": no exception";
    } catch (const boost::system::system_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// The fresh state's key pair lies in a directory that only this user may
// enter, made anew under a name nobody could have taken first, and removed
// when the host ends.
TEST_F(gamestream_test, fresh_state_makes_a_new_key_pair_in_a_private_temporary_directory) {
  const auto tmp = home_.dir() / "tmp";
  fs::create_directories(tmp);
  // The plain name is taken in advance, so a host that simply used or adopted "Quellaris Host"
  // would be caught by the checks on the prefix and on the untouched directory.
  fs::create_directories(tmp / "Quellaris Host");  // made by someone else first
  const char *old_tmpdir = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  config::core.flags = config::fresh_state;
  ASSERT_EQ(http::init(), 0);
  // The old pointer is tested for null here but not read. Unset and empty are different states, so
  // an unset variable is removed again rather than set to an empty string.
  old_tmpdir ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
  config::core.flags = 0;
  // In fresh-state mode http::init() replaces the configured paths, so the random directory name
  // is learned from the certificate's path.
  const fs::path dir = fs::path(config::nvhttp.cert).parent_path();
  EXPECT_EQ(dir.parent_path(), tmp);
  EXPECT_TRUE(dir.filename().string().starts_with("Quellaris Host-")) << dir;
  // owner_all is mode 0700: no access at all for the group and others, which protects the key
  // whatever its own mode is.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(config::nvhttp.cert, (dir / ("cert-" + http::unique_id())).string());
  EXPECT_EQ(config::nvhttp.pkey, (dir / ("pkey-" + http::unique_id())).string());
  EXPECT_TRUE(fs::exists(config::nvhttp.cert));
  EXPECT_TRUE(fs::exists(config::nvhttp.pkey));

  // Removal is a separate call, so the files had to exist up to here. The directory must go
  // together with the key and the certificate in it.
  http::remove_fresh_state_directory();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(tmp / "Quellaris Host"));  // not ours: left alone
}

// A kill during a save leaves write_private's temporary file beside its target;
// the next start removes those of the host's files and nothing else.
TEST_F(gamestream_test, start_removes_the_temporary_files_of_interrupted_saves) {
  const fs::path dir = fs::path(config::nvhttp.file_state).parent_path();
  // A leftover is one of the host's file names followed by ".tmp-" and six characters, as in
  // a1B2c3. The second name shows that the credentials directory is searched too.
  const std::vector<std::string> leftovers{"vantorel_state.json.tmp-a1B2c3", "credentials/cakey.pem.tmp-ZZZZZZ"};
  // Each of these misses one condition: "short" has five characters instead of six, ".bak" lacks
  // the marker, and other.json does not belong to the host.
  const std::vector<std::string> kept{"vantorel_state.json.tmp-short", "vantorel_state.json.bak", "other.json.tmp-a1B2c3"};
  fs::create_directories(dir / "credentials");
  for (const auto &name : leftovers) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before http::init() looks at the directory.
    std::ofstream(dir / name) << "{half";
  }
  for (const auto &name : kept) {
    std::ofstream(dir / name) << "mine";
  }
  ASSERT_EQ(http::init(), 0);
  for (const auto &name : leftovers) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  for (const auto &name : kept) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

TEST_F(gamestream_test, web_credentials_load_only_when_complete_and_set_the_access_level) {
  // Only the first row is complete. The others lack the salt, break off in the middle of the JSON,
  // or have no file at all, and all three must end in the same restricted state.
  struct case_t {
    const char *file;
    bool present;
  } cases[] = {
    {R"({"username":"u","salt":"s","password":"P"})", true},
    {R"({"username":"u","password":"P"})", false},
    {R"({"username":)", false},
    {nullptr, false},
  };
  for (const auto &c : cases) {
    // The previous row's file is removed first, so that the null row really runs without one.
    fs::remove(config::core.credentials_file);
    if (c.file) {
      std::ofstream(config::core.credentials_file) << c.file;
    }
    // The configuration outlives a row: the "u" loaded by the first would otherwise still be there
    // and hide whether a later load had set it.
    config::core.username.clear();
    vt::test::log_capture_t capture;
    ASSERT_EQ(http::init(), 0);
    EXPECT_EQ(http::credentials_present.load(), c.present) << (c.file ? c.file : "no file");
    EXPECT_EQ(http::web_ui_access.load(), c.present ? net::wan : net::pc);
    EXPECT_EQ(config::core.username, c.present ? "u" : "");
    bool restricting = false;
    for (const auto &entry : capture.entries()) {
      // The entries are gathered over the whole log, because other start-up messages may come
      // before or after this one.
      restricting |= entry.message == "Restricting Web UI access to localhost until credentials are configured.";
    }
    EXPECT_EQ(restricting, !c.present);
  }
  // New credentials saved through the web interface lift the restriction once.
  vt::test::log_capture_t capture;
  // The last row left access at net::pc. The first call raises it to the configured level and logs
  // that; the second finds nothing to change, so the count below must be 1, not 2.
  http::refresh_web_ui_access();
  http::refresh_web_ui_access();
  int restoring = 0;
  for (const auto &entry : capture.entries()) {
    restoring += entry.message == "Restoring Web UI access level to 'wan'.";
  }
  EXPECT_EQ(restoring, 1);
}

// ---- the identity gate -----------------------------------------------------------

TEST_F(gamestream_test, gated_routes_need_a_paired_certificate_or_a_valid_token) {
  pair_test_client();
  {
    // The inner scope ends the test's own database object before start(), so the host finds the
    // finished tables and no second handle in this test.
    auth_db::db_t db;
    ASSERT_TRUE(db.open(config::core.auth_db_path) && db.init_schema());
    ASSERT_TRUE(db.add_user("alice", "correct horse", 4));
    // The token is stored as its SHA-256 hash together with the device identifier and the user.
    // The request sends the plain "tok-1", which the host has to hash before it can compare.
    ASSERT_TRUE(db.store_pairing_token("0123456789ABCDEF", *db.find_user_id("alice"),
                                       crypto::sha256_hex("tok-1"), ""));
  }
  start();
  // A refusal is reported inside the document: the HTTP status stays 200 OK, as the loop checks
  // for refused and admitted requests alike, and 401 appears as an attribute.
  const auto refused = xml("status_code=\"401\" status_message=\"Client certificate required\"");
  // The route's own answer: the display-matching status document.
  const auto passed = [](const std::string &body) {
    // The false argument turns parse exceptions off. An XML refusal then gives a discarded value,
    // for which is_object() is false, so a wrong answer fails the check instead of throwing out of
    // the test.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    return doc.is_object() && doc.value("status", false) && doc.value("protocol", 0) == 1;
  };
  const auto *paired = &client_certs().paired;
  const auto *stranger = &client_certs().stranger;
  // A paired certificate is enough without a uniqueid, but a token counts only with the uniqueid
  // it was stored for. The scheme word is case-sensitive: "Bearer tok-1" passes and "bearer tok-1"
  // does not.
  struct case_t {
    const char *what;
    const key_pair_t *cert;
    std::string target, header;
    bool passes;
  } cases[] = {
    {"unpaired certificate", stranger, "/api/display-matching?uniqueid=0123456789ABCDEF", "", false},
    {"no certificate", nullptr, "/launch?uniqueid=0123456789ABCDEF", "", false},
    {"unpaired certificate on /cancel", stranger, "/cancel", "", false},
    {"paired certificate", paired, "/api/display-matching", "", true},
    {"valid token", nullptr, "/api/display-matching?uniqueid=0123456789ABCDEF", "Authorization: Bearer tok-1\r\n", true},
    {"lower-case scheme", nullptr, "/api/display-matching?uniqueid=0123456789ABCDEF", "Authorization: bearer tok-1\r\n", false},
    {"empty token", nullptr, "/api/display-matching?uniqueid=0123456789ABCDEF", "Authorization: Bearer \r\n", false},
    {"token without uniqueid", nullptr, "/api/display-matching", "Authorization: Bearer tok-1\r\n", false},
    {"token of another device", nullptr, "/api/display-matching?uniqueid=FEDCBA9876543210", "Authorization: Bearer tok-1\r\n",
     false},
    {"wrong token", nullptr, "/api/display-matching?uniqueid=0123456789ABCDEF", "Authorization: Bearer tok-2\r\n", false},
  };
  for (const auto &c : cases) {
    const auto reply = https_get(c.target, c.cert, c.header);
    EXPECT_EQ(reply.head.substr(0, 15), "HTTP/1.1 200 OK") << c.what;
    if (c.passes) {
      EXPECT_TRUE(passed(reply.body)) << c.what << ": " << reply.body;
    }
    else {
      EXPECT_EQ(reply.body, refused) << c.what;
    }
    // The connection ends after a refusal as well as after an answer, so a client cannot count on
    // sending a second request over it.
    EXPECT_TRUE(reply.closed) << c.what;
  }
  // Server information and pairing stay open to everyone.
  EXPECT_NE(https_get("/serverinfo", stranger).body.find("status_code=\"200\""), std::string::npos);
  // This message comes from the pairing route itself, which shows that a stranger's request got
  // past the gate and failed merely for lack of a parameter.
  const auto pair = https_get("/pair", stranger).body;
  EXPECT_NE(pair, refused);
  EXPECT_NE(pair.find("status_message=\"Missing uniqueid parameter\""), std::string::npos) << pair;
}

TEST_F(gamestream_test, without_pre_authentication_only_paired_certificates_get_their_requests_read) {
  pair_test_client();
  // With this off, the certificate is judged before the request is read, so even the routes open
  // to strangers above, such as /serverinfo, are closed to them here.
  config::core.enable_https_pair_pre_auth = false;
  start();
  {
    client_t client(https_port(), {true, nullptr});
    // TLS 1.3 reports the missing certificate after the client's side of the
    // handshake: then the first read fails instead.
    EXPECT_FALSE(client.connected() && client.exchange(get("/serverinfo")).answered);
  }
  {
    client_t client(https_port(), {true, &client_certs().stranger});
    ASSERT_TRUE(client.connected());
    // The refusal comes before any request is read: nothing is sent here.
    const auto reply = client.exchange("");
    // The query attribute is empty because no request had been read when the refusal was written.
    EXPECT_EQ(reply.body, xml("status_code=\"401\" query=\"\" status_message=\"The client is not authorized. "
                              "Certificate verification failed.\""));
    EXPECT_TRUE(reply.closed);
  }
  const auto reply = https_get("/serverinfo?uniqueid=x", &client_certs().paired);
  EXPECT_NE(reply.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << reply.body;
}

// ---- routes, replies and the start-up gate -----------------------------------------

TEST_F(gamestream_test, unknown_paths_get_the_404_document_and_unrouted_methods_no_reply) {
  start();
  // The 404, like the 401, sits in the document's attribute. Both ports are expected to send
  // identical text.
  const auto not_found = xml("status_code=\"404\"");
  // What decides is the method, not the path: a GET for an unknown path is answered, while a POST
  // to /serverinfo, which exists for GET, gets no bytes at all. The POST and PUT rows declare a
  // length of 0, so the server has no body to wait for.
  struct case_t {
    bool https;
    std::string request;
    bool answered;
  } cases[] = {
    {false, get("/nowhere"), true},
    {true, get("/nowhere?x=%zz&&=&y"), true},
    {false, get("/launch?appid=1"), true},  // launch exists only on HTTPS
    {false, get("/applist"), true},
    {false, "POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", false},
    {false, "POST /serverinfo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", false},
    {true, "PUT /serverinfo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto &c : cases) {
    // Braces with the TLS flag alone leave the certificate null, so these requests come from an
    // unidentified client.
    client_t client(c.https ? https_port() : http_port(), {c.https});
    ASSERT_TRUE(client.connected());
    const auto reply = client.exchange(c.request);
    EXPECT_EQ(reply.answered, c.answered) << c.request;
    if (c.answered) {
      EXPECT_EQ(reply.body, not_found) << c.request;
    }
    // Closing is required in the unanswered rows too; otherwise a client would wait for a reply
    // until its own timeout.
    EXPECT_TRUE(reply.closed) << c.request;
  }
}

// ---- the clipboard endpoint -------------------------------------------------------

std::string clipboard_post(const std::string &type_header, const std::string &body) {
  // The length is taken from the body, so a short frame arrives as a complete request and is
  // judged by its size, not as a broken transfer. The type header must be empty or a whole line
  // with its CRLF.
  return "POST /api/clipboard/v1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + type_header +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(gamestream_test, the_clipboard_endpoint_checks_the_type_and_passes_the_service_answer_on) {
  pair_test_client();
  start();
  const std::string octets = "Content-Type: application/octet-stream\r\n";
  // Four characters and 52 fillers make 56 bytes, which passes the size gate. The row that cuts
  // this to 55 bytes is refused with 400 before the session matters.
  const std::string unknown_session = "KCB1" + std::string(52, 'x');  // well framed, no such session
  struct case_t {
    const char *what;
    std::string type_header, body;
    int status;
    bool frame_headers;  // the service's answer, with its three headers
  } cases[] = {
    {"a parameter after the type", "Content-Type: application/octet-stream; charset=binary\r\n", unknown_session,
     415, false},
    {"the type in capitals", "Content-Type: APPLICATION/OCTET-STREAM\r\n", unknown_session, 415, false},
    {"no type", "", unknown_session, 415, false},
    {"a 55-byte frame (the size gate's refusal)", octets, unknown_session.substr(0, 55), 400, false},
    {"an unknown session", octets, unknown_session, 403, true},
  };
  // Each row uses the paired certificate, so the identity gate is passed and the status comes from
  // the clipboard checks behind it.
  for (const auto &c : cases) {
    client_t client(https_port(), {true, &client_certs().paired});
    ASSERT_TRUE(client.connected()) << c.what;
    const auto reply = client.exchange(clipboard_post(c.type_header, c.body));
    EXPECT_EQ(reply.head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.body, "") << c.what;
    // The search result is compared with the flag, so one line checks both directions: the header
    // must be there in the service's answer and must be missing from the refusals made before it.
    EXPECT_EQ(reply.head.find("Content-Type: application/octet-stream\r\n") != std::string::npos, c.frame_headers)
      << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.head.find("Cache-Control: no-store\r\n") != std::string::npos, c.frame_headers) << c.what;
  }

  // The framework refuses a body above one frame before reading it.
  {
    // The body is one byte longer than the largest frame. Its size is declared in Content-Length,
    // so the server can refuse with 413 on the head alone.
    client_t client(https_port(), {true, &client_certs().paired});
    const auto reply =
      client.exchange(clipboard_post(octets, std::string(clipboard::max_request_frame_size + 1, 'K')));
    EXPECT_EQ(reply.head.substr(0, 12), "HTTP/1.1 413") << reply.head;
  }

  // Without a clipboard service every frame is answered 503, with nothing added.
  clipboard::service::shutdown();
  // The shutdown above is not undone in this test, so this check has to stay last: the frame that
  // got 403 from the running service now gets 503.
  client_t client(https_port(), {true, &client_certs().paired});
  const auto reply = client.exchange(clipboard_post(octets, unknown_session));
  EXPECT_EQ(reply.head.substr(0, 12), "HTTP/1.1 503") << reply.head;
  // The missing header shows that the route sends the 503 bare and adds the frame headers only to
  // an answer from the service.
  EXPECT_EQ(reply.head.find("Cache-Control"), std::string::npos) << reply.head;
}

TEST_F(gamestream_test, before_the_host_is_ready_every_request_gets_the_503_refusal) {
  // Readiness is withdrawn before the start, so the ports accept connections while the host counts
  // as still initializing.
  host_supervision::set_application_ready(false);
  start();
  for (const bool https : {false, true}) {
    // A known and an unknown path get the same refusal, which shows that the readiness check comes
    // before routing. If it came later, /nowhere would give the 404 document.
    for (const char *target : {"/serverinfo", "/nowhere"}) {
      client_t client(https ? https_port() : http_port(), {https});
      const auto reply = client.exchange(get(target));
      // 34 characters cover the status line with its CRLF. Unlike the identity refusals, this one
      // uses a real HTTP status and a plain text body.
      EXPECT_EQ(reply.head.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << target;
      EXPECT_EQ(reply.body, "Initializing\n");
      EXPECT_TRUE(reply.closed);
    }
  }
}

TEST_F(gamestream_test, the_request_log_masks_credentials_and_pairing_secrets) {
  start();
  // Capturing begins after start(), which keeps the start-up messages out of the lines examined
  // below.
  vt::test::log_capture_t capture;
  // The names are sent in mixed spellings, such as RIKEY and a lower-case authorization, because
  // masking must not depend on case. X-Seen, other and uniqueid are there to prove that harmless
  // values stay readable.
  http_get("/serverinfo?uniqueid=0123456789ABCDEF&RIKEY=0A0B&phrase=p4ssphr4se&clientpairingsecret=S3&other=seen"
           "&salt=5A17&clientchallenge=C4A1&serverchallengeresp=5E4F",
           "authorization: Bearer hunter2\r\nCookie: session=c00kie\r\nX-Seen: visible\r\n"
           "X-Vantorel-Guest-Token: 70c3e7\r\n");
  std::vector<std::string> lines;
  for (const auto &entry : capture.entries()) {
    lines.push_back(entry.message);
  }
  // The comparison is with whole messages, so "X-Seen -- visible" does not match a longer line
  // that merely contains it.
  const auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  for (const char *line : {"TUNNEL :: NONE", "METHOD :: GET", "DESTINATION :: /serverinfo",
                           "authorization -- [redacted]", "Cookie -- [redacted]", "X-Seen -- visible",
                           "X-Vantorel-Guest-Token -- [redacted]",
                           "RIKEY -- [redacted]", "phrase -- [redacted]", "clientpairingsecret -- [redacted]",
                           "salt -- [redacted]", "clientchallenge -- [redacted]", "serverchallengeresp -- [redacted]",
                           "uniqueid -- 0123456789ABCDEF", "other -- seen", " [--] "}) {
    EXPECT_TRUE(has(line)) << line;
  }
  // The expected masked lines do not rule out a second, unmasked copy, for example a raw request
  // target with its query. This pass therefore looks for each secret value in all captured lines.
  // Values as short as S3 must not turn up in unrelated messages, or the test fails without a
  // leak.
  for (const auto &line : lines) {
    for (const char *secret : {"hunter2", "c00kie", "70c3e7", "0A0B", "p4ssphr4se", "S3", "5A17", "C4A1", "5E4F"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(gamestream_test, a_port_in_use_ends_the_server_with_a_listener_failure) {
  // Someone else listens on the HTTP port.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(http_port());
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // The fixture's start() is not used, because here the server has to fail rather than come up.
  // The credentials are made by hand so that the occupied port is what stops it.
  ASSERT_EQ(http::init(), 0);
  vt::test::log_capture_t capture;
  std::thread server([] { nvhttp::start(); });
  server.join();  // returns by itself: the failure raised the shutdown event
  // The blocker is released only after the server has ended; closing it earlier could free the
  // port and let the server start.
  close(blocker);
  const auto expected = "HTTP listener failed on port [" + std::to_string(http_port()) + "]: ";
  bool logged = false;
  for (const auto &entry : capture.entries()) {
    // rfind with position 0 tests for a prefix. The system's error text follows the colon and
    // differs between platforms, so it is left out of the comparison.
    logged |= entry.severity == 5 && entry.message.rfind(expected, 0) == 0;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(host_supervision::stop_requested());
  // The argument is the status the process would otherwise end with: a clean 0 turns into 1
  // because of the listener failure.
  EXPECT_EQ(host_supervision::exit_status(0), 1);
}

// ---- paired clients and the state file ---------------------------------------------

class state_test : public gamestream_test {
protected:
  // The file is read again on each call, so the checks see what was really saved. Malformed JSON
  // throws and fails the calling test.
  nlohmann::json file() { return nlohmann::json::parse(slurp(config::nvhttp.file_state)); }
  std::size_t clients() {
    // Server threads use the list as well, so even reading its size takes the mutex.
    vt_sync::lock_t lock(nvhttp::clients_mutex);
    return nvhttp::paired_clients.size();
  }
};

TEST_F(state_test, clients_round_trip_through_the_file_with_other_members_kept) {
  // The credentials are there before the pairing state, as when both share one file. Saving
  // clients later must merge into this text instead of replacing it.
  std::ofstream(config::nvhttp.file_state) << R"({"username":"u","salt":"s","password":"P"})";
  ASSERT_TRUE(nvhttp::load_state());  // no root: a new identifier, no clients
  const auto id = http::unique_id();
  const auto a = slurp(client_certs().paired.cert);
  const auto b = slurp(client_certs().stranger.cert);
  ASSERT_TRUE(nvhttp::add_named_device("Living room", "0123456789ABCDEF", a));
  ASSERT_TRUE(nvhttp::add_named_device("", "", b));
  ASSERT_TRUE(nvhttp::add_named_device("Living room", "0123456789ABCDEF", a));  // re-pairing appends

  auto json = file();
  EXPECT_EQ(json["username"], "u");
  EXPECT_EQ(json["root"]["uniqueid"], id);
  // This refers into json, which is not assigned again in this test. The uuids therefore stay
  // usable further down, after the file itself has been rewritten.
  const auto &devices = json["root"]["named_devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["name"], "Living room");
  EXPECT_EQ(devices[0]["cert"], a);
  EXPECT_EQ(devices[0]["uniqueid"], "0123456789ABCDEF");
  // An empty uniqueid is left out of the file rather than stored as an empty string.
  EXPECT_FALSE(devices[1].contains("uniqueid"));
  // The same device and certificate were added twice, yet the entries have different uuids, so
  // either can be removed without touching the other.
  EXPECT_NE(devices[0]["uuid"], devices[2]["uuid"]);
  struct stat st{};
  ASSERT_EQ(stat(config::nvhttp.file_state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  {
    vt_sync::lock_t lock(nvhttp::clients_mutex);
    // Clearing the list, and the identifier after it, imitates a restart: whatever appears after
    // load_state() must have come from the file.
    nvhttp::paired_clients.clear();
  }
  http::set_unique_id("");
  ASSERT_TRUE(nvhttp::load_state());
  EXPECT_EQ(http::unique_id(), id);
  const auto listed = nvhttp::get_all_clients();
  ASSERT_EQ(listed.size(), 3u);
  // The objects are compared whole, so a certificate or uniqueid added to this listing would fail
  // the test. The outer parentheses keep the macro from splitting the initializer at its commas.
  EXPECT_EQ(listed[0], (nlohmann::json{{"name", "Living room"}, {"uuid", devices[0]["uuid"]}}));
  EXPECT_EQ(nvhttp::find_client_cert("0123456789ABCDEF"), a);
  EXPECT_EQ(nvhttp::find_client_cert(""), std::nullopt);  // even though an entry has an empty uniqueid

  EXPECT_TRUE(nvhttp::unpair_client(devices[1]["uuid"]));
  EXPECT_FALSE(nvhttp::unpair_client("no-such-uuid"));
  // Removing one of three leaves two both in memory and on disk; the failed call for an unknown
  // uuid changed neither.
  EXPECT_EQ(clients(), 2u);
  EXPECT_EQ(file()["root"]["named_devices"].size(), 2u);

  ASSERT_TRUE(nvhttp::erase_all_clients());
  // An emptied list is stored as an empty string, not as an empty array. Loading must accept that
  // form, which the load below checks.
  EXPECT_EQ(file()["root"]["named_devices"], "");
  EXPECT_EQ(file()["password"], "P");
  ASSERT_TRUE(nvhttp::load_state());
  EXPECT_EQ(clients(), 0u);
}

TEST_F(state_test, the_older_layout_is_converted) {
  // The older layout lists several certificates under one device. Each becomes a client of its
  // own: pem-1 and pem-2 both keep the uniqueid A, get an empty name and receive separate new
  // uuids.
  std::ofstream(config::nvhttp.file_state)
    << R"({"root":{"uniqueid":"ID-1","devices":[{"uniqueid":"A","certs":["pem-1","pem-2"]}],"extra":"x"}})";
  ASSERT_TRUE(nvhttp::load_state());
  {
    vt_sync::lock_t lock(nvhttp::clients_mutex);
    // This must be an ASSERT, since the lines below index the first two entries.
    ASSERT_EQ(nvhttp::paired_clients.size(), 2u);
    EXPECT_EQ(nvhttp::paired_clients[0].uniqueid, "A");
    EXPECT_EQ(nvhttp::paired_clients[1].cert, "pem-2");
    EXPECT_EQ(nvhttp::paired_clients[0].name, "");
    EXPECT_NE(nvhttp::paired_clients[0].uuid, nvhttp::paired_clients[1].uuid);
  }
  ASSERT_TRUE(nvhttp::save_state());
  const auto json = file();
  EXPECT_FALSE(json["root"].contains("devices"));
  // The root object is written anew from memory, so an unknown member inside it is lost, while
  // members beside the root, such as username, survive a save.
  EXPECT_FALSE(json["root"].contains("extra"));
  EXPECT_EQ(json["root"]["named_devices"].size(), 2u);
}

TEST_F(state_test, a_damaged_file_is_kept_aside_and_the_host_starts_fresh) {
  // The last sample is built with an explicit length of 10, because its first byte is zero and a
  // plain C string would end there.
  const std::string damaged[] = {
    R"({"root":{"uniqueid":"ID-1","named_devices":[{"name":"n","uuid":"u"}]}})",  // no cert
    R"({"root":{"uniqueid":"ID-1","devices":[{"certs":["pem"]}]}})",               // no uniqueid
    R"({"root":{"uniqueid":"ID-1","named_devi)",                                   // truncated
    std::string("\0\xff garbage", 10),
  };
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    // Each round puts the next damaged file at the same path, which the load of the round before
    // has left free.
    std::ofstream(config::nvhttp.file_state, std::ios::binary) << damaged[i];
    vt::test::log_capture_t capture;
    EXPECT_FALSE(nvhttp::load_state()) << i;
    EXPECT_FALSE(fs::exists(config::nvhttp.file_state)) << i;
    // The first file kept aside is named ".damaged" and later ones get a number, so i = 2 gives
    // ".damaged.2". Earlier copies are not overwritten, and the number equals i only because each
    // round adds exactly one.
    const auto kept = config::nvhttp.file_state + (i == 0 ? ".damaged" : ".damaged." + std::to_string(i));
    EXPECT_EQ(slurp(kept), damaged[i]) << i;
    // A failed load still leaves a usable host: a new identifier of UUID length and no clients.
    // Even a readable "ID-1" from the damaged file is not taken over.
    EXPECT_EQ(http::unique_id().size(), 36u);
    EXPECT_EQ(clients(), 0u);
    bool logged = false;
    for (const auto &entry : capture.entries()) {
      logged |= entry.severity == 4 && entry.message.rfind("Couldn't read " + config::nvhttp.file_state, 0) == 0;
    }
    EXPECT_TRUE(logged) << i;
  }
  // The host still starts and serves.
  start();
  EXPECT_NE(http_get("/serverinfo").body.find(http::unique_id()), std::string::npos);
}

TEST_F(state_test, saving_over_an_unreadable_file_or_into_a_missing_directory_reports_failure) {
  std::ofstream(config::nvhttp.file_state) << "{broken";
  // Saving merges into the existing file, so text that cannot be parsed makes the save fail.
  // Overwriting it could destroy credentials held in the same file.
  EXPECT_FALSE(nvhttp::save_state());
  EXPECT_EQ(slurp(config::nvhttp.file_state), "{broken");  // left for the user

  config::nvhttp.file_state = (home_.dir() / "no/such/dir/state.json").string();
  ASSERT_TRUE(nvhttp::add_named_device("n", "u", "pem") == false);  // kept in memory, not saved
  std::string uuid;
  {
    // The rejected save did not undo the pairing: the new client is the last entry in memory, and
    // its uuid is read from there under the mutex.
    vt_sync::lock_t lock(nvhttp::clients_mutex);
    uuid = nvhttp::paired_clients.back().uuid;
  }
  // The uuid is known this time, so the false result reports the failed save and not a missing
  // client.
  EXPECT_FALSE(nvhttp::unpair_client(uuid));
}

// The state file is also the credentials file: pairings and credential
// changes made at the same time on different threads all reach it.
TEST_F(state_test, parallel_pairings_and_credential_changes_lose_nothing) {
  // With one path for both, each thread reads, changes and rewrites the whole file. Without a
  // common lock around those steps, one thread could write back an old copy and drop the other's
  // change.
  config::core.credentials_file = config::nvhttp.file_state;
  ASSERT_TRUE(nvhttp::load_state());
  constexpr int rounds = 100;
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  // A small barrier for exactly two threads: each counts itself in and spins until the count is 2.
  // Without it, the first thread could finish its rounds before the second had begun, and nothing
  // would overlap.
  const auto start_together = [&ready] {
    ++ready;
    while (ready < 2) {
      std::this_thread::yield();
    }
  };
  std::thread pairing([&] {
    start_together();
    for (int i = 0; i < rounds; ++i) {
      // A failed call adds 1 and a successful one adds 0. The counter is atomic because both
      // threads add to it.
      failures += !nvhttp::add_named_device("device " + std::to_string(i), "U" + std::to_string(i), "pem");
    }
  });
  std::thread credentials([&] {
    start_together();
    for (int i = 0; i < rounds; ++i) {
      // The lowest bcrypt cost: what is tested is the file's one owner, not the hash.
      failures += http::save_user_creds(config::core.credentials_file, "user" + std::to_string(i), "pw", 4) != 0;
    }
  });
  pairing.join();
  credentials.join();
  EXPECT_EQ(failures, 0);
  const auto json = file();
  ASSERT_TRUE(json["root"]["named_devices"].is_array()) << json.dump();
  // All 100 devices must be in the file. A single lost update would leave fewer entries, or an
  // older user name than the expected user99.
  EXPECT_EQ(json["root"]["named_devices"].size(), std::size_t(rounds));
  EXPECT_EQ(json["username"], "user" + std::to_string(rounds - 1));
  EXPECT_EQ(json["root"]["uniqueid"], http::unique_id());
}

TEST_F(state_test, fresh_state_pairs_without_writing_the_file) {
  config::core.flags = config::fresh_state;
  // Success is reported although nothing is written: in this mode the pairing lives in memory
  // alone, so skipping the file is not a failure.
  EXPECT_TRUE(nvhttp::add_named_device("n", "u", "pem"));
  EXPECT_FALSE(fs::exists(config::nvhttp.file_state));
  config::core.flags = 0;
}

// ---- small helpers -------------------------------------------------------------------

TEST(gamestream_helpers, parse_integer_and_get_arg) {
  // The parser takes a pair of pointers, so it must stop at the second one and not depend on a
  // terminating zero.
  const auto parse = [](const std::string &text) { return util::parse_integer(text.data(), text.data() + text.size()); };
  EXPECT_EQ(parse("0"), 0);
  EXPECT_EQ(parse("1234"), 1234);
  EXPECT_EQ(parse("-17"), -17);

  // AppId and appid count as one key, because lookup ignores case, and the first occurrence wins:
  // the result is 7, not 8.
  const auto args = http_server::parse_query("AppId=7&appid=8&mode=1920x1080x60");
  EXPECT_EQ(nvhttp::get_arg(args, "appid"), "7");
  EXPECT_EQ(nvhttp::get_arg(args, "missing", std::string("0")), "0");
  // Without a default a missing argument throws, so a caller that treats a parameter as optional
  // has to pass one, as the line above does with "0".
  EXPECT_THROW(nvhttp::get_arg(args, "missing"), std::out_of_range);
  EXPECT_FALSE(nvhttp::is_vm_app_id(10001));
}

TEST(gamestream_helpers, url_helpers) {
  // The slash is escaped along with the space, so the result can stand as a single path segment or
  // query value.
  EXPECT_EQ(http::url_escape("a b/c"), "a%20b%2Fc");
  // User, password, port and path are all stripped, leaving the bare host name. Text that is not a
  // URL gives an empty string instead of an exception.
  EXPECT_EQ(http::url_get_host("https://user:pw@example.invalid:8443/x"), "example.invalid");
  EXPECT_EQ(http::url_get_host("not a url"), "");
}

} // namespace
