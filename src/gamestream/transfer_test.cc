// The transfer and clipboard hooks of the GameStream HTTPS server in this
// process, over TLS on loopback: raw TLS clients for the admission rows and
// uploads held half-way, curl for whole uploads; the transfer root is a
// temporary directory.
#include "src/gamestream/testing/raw_client.h"
#include "src/gamestream/testing/server_fixture.h"

#include "src/gamestream/download_route.h"

#include "src/config/platf_host.h"
#include "src/crypto/crypto.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/https_server.h"
#include "src/supervision/host_supervision.h"
#include "src/webui/auth_db/auth_db.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvhttp::testing::client_certs;
using nvhttp::testing::client_t;
using nvhttp::testing::key_pair_t;

// Builds the request line and headers of an upload, up to and including the blank line. The length
// is just declared, never compared with a body, so a test can promise 300000 bytes and send 1000
// to hold an upload open. `extra` must hold complete header lines, each with its own CRLF. The
// name goes into the query as it stands, without escaping.
std::string upload_head(const std::string &name, std::uint64_t length, const std::string &extra = {}) {
  return "POST /api/transfer/upload?name=" + name + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Rows that compare raw bodies rely on the exact bytes of this dump, including its key order:
// nlohmann sorts object keys, so "error" comes before "status" whatever the order here. The
// download tests parse it again and compare values instead.
std::string error_json(const std::string &message) {
  return nlohmann::json{{"status", false}, {"error", message}}.dump();
}

// The digits are lower case because the server's replies are compared with this text and an
// upper-case checksum header is refused. A byte 0xAF becomes "af": the high half first, then the
// low one.
std::string sha256_text(const std::string &bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < n; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// The seed is fixed, so a size gives the same bytes in each run and a failure can be repeated. The
// bytes can include zeros and line ends, which would show up a transfer that treats its data as
// text.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string bytes(n, '\0');
  for (auto &c : bytes) {
    c = static_cast<char>(gen());
  }
  return bytes;
}

// Waits, without a bound on how fast, for a condition the server reaches on
// its own threads; gives up after a generous deadline.
bool eventually(const std::function<bool()> &condition) {
  // The deadline uses the steady clock, so a change of the wall clock cannot shorten or lengthen
  // the wait. The condition is tried before the deadline is looked at: one that already holds
  // returns without any sleep, and one that comes true during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Visible files of a directory (the engine's own entries start with '.').
std::vector<std::string> visible_files(const fs::path &dir) {
  // The directory must exist, since the iterator's constructor throws otherwise; a caller that
  // cannot be sure checks first.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.front() != '.') {
      names.push_back(name);
    }
  }
  // Directory iteration has no promised order, so the names are sorted to let tests compare whole
  // vectors. The order is by byte: "report (1).bin" comes before "report.bin" because a space is
  // lower than a dot.
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the unfinished uploads under a transfer root. Tests use it in two ways: as proof that
// nothing was left behind, and, through `eventually`, as the sign that the server has really begun
// an upload, which a finished send on the client's side does not show.
std::size_t temporary_files(const fs::path &root) {
  std::size_t n = 0;
  const auto state = root / ".quellaris-transfer-state";
  // A missing state folder counts as zero, so a test may poll before the first upload has created
  // it.
  if (!fs::exists(state)) {
    return 0;
  }
  for (const auto &entry : fs::directory_iterator(state)) {
    n += entry.path().filename().string().starts_with(".upload-");
  }
  return n;
}

// ---- the server through nvhttp::start ----------------------------------------------

class transfer_test : public nvhttp::testing::server_fixture_t {
protected:
  // The configuration is written before start(), while no server thread can be reading it. The
  // root is made canonical because the capabilities reply is compared with its exact text, and its
  // last folder, "in", is not created here: tests must allow for it being absent until an upload
  // needs it.
  void SetUp() override {
    server_fixture_t::SetUp();
    // The download store lives in the configuration directory: the test's own.
    platf::reset_config_directory_for_test();
    root_ = fs::canonical(root_dir_.path()) / "in";
    config::core.file_transfer_enable = true;
    config::core.file_transfer_dir = root_.string();
    config::core.file_transfer_max_mb = 100;
    config::core.file_download_enable = false;
    config::core.file_download_dir.clear();
    pair_client(client_certs().paired);
    start();
  }
  void TearDown() override {
    server_fixture_t::TearDown();
    platf::reset_config_directory_for_test();
  }

  // Opens a new connection at each call. The transfer replies close their connection, so a client
  // is good for one exchange and the tests take a fresh one per request.
  client_t paired() { return client_t(https_port(), {true, &client_certs().paired}); }

  // curl's POST of a file to the upload endpoint; extra arguments go before
  // the URL.
  vt::test::http_reply_t curl_upload(const fs::path &file, const std::string &name, std::vector<std::string> extra,
                                     const key_pair_t *cert) {
    // -i keeps the reply's headers in the output for split_reply, -k accepts the server's
    // certificate unchecked, and "Expect:" stops curl from waiting for a 100 Continue before a
    // larger body. --data-binary sends the file unchanged, where -d would strip line ends. curl's
    // own limit of 60 seconds ends before the 90 of run_curl, so a stall is reported by curl
    // itself.
    std::vector<std::string> argv{"-sS", "-k", "-i", "--noproxy", "*", "--max-time", "60", "-H",
                                  "Content-Type: application/octet-stream", "-H", "Expect:", "--data-binary",
                                  "@" + file.string()};
    if (cert) {
      argv.insert(argv.end(), {"--cert", cert->cert, "--key", cert->key});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The name is appended unescaped, so a caller can add query parameters behind it, as the
    // bearer token test does with "x.txt&uniqueid=...".
    argv.push_back("https://127.0.0.1:" + std::to_string(https_port()) + "/api/transfer/upload?name=" + name);
    const auto run = vt::test::run_curl(argv, {}, 90s);
    // Without --fail curl exits with 0 for a 401 or a 500 too, so this catches failures of the
    // connection or of curl; the HTTP status is left to the caller.
    EXPECT_TRUE(run.finished && run.code == 0) << run.err;
    return vt::test::split_reply(run.out);
  }

  fs::path write_source(const std::string &bytes) {
    const auto path = source_dir_.path() / "source.bin";
    // The stream is a temporary and closes at the end of the statement, so the bytes are on file
    // before curl opens it. The path is the same at each call and the old content is replaced; an
    // empty string still creates the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  vt::test::temp_dir_t root_dir_, source_dir_;
  fs::path root_;
};

// Every admission row of the hooks, in the order they are checked; each
// refusal is answered at once and its connection closed.
TEST_F(transfer_test, admission_rows_over_tls_each_close_the_connection) {
  enum class who_e { paired, stranger, none };
  // One request and the reply expected to it. `before` runs ahead of the connection and may change
  // the host's state for this row; the loop puts the ready flag back after the exchange.
  struct row_t {
    const char *what;
    who_e who;
    std::string request;
    int status;
    std::string body;  // exact; "" = empty
    std::function<void()> before = {};
  };
  const auto &certs = client_certs();
  // Has the form of a transfer id but belongs to no session, so a request that passes all
  // admission checks ends in the journal's 404.
  const std::string id = "0123456789abcdef0123456789abcdef";
  // This head and the next one stop short of the blank line, so a row can add headers before it
  // closes the head with "\r\n".
  const std::string cap = "GET /api/transfer/capabilities HTTP/1.1\r\nHost: t\r\n";
  const std::string clip = "POST /api/clipboard/v1 HTTP/1.1\r\nHost: t\r\n";
  const auto not_ready = [] { host_supervision::set_application_ready(false); };
  // The sizes sit one step outside their limits. The clipboard takes 56 to 1048632 bytes, so 55
  // and 1048633 are refused; 100 MB is 104857600 bytes, so the upload declares 104857601; a chunk
  // declares 1048577, one above 1048576; and 18446744073709551616 is 2^64, one more than 64 bits
  // can hold. Rows with such a length send no body, as the refusal must come from the header
  // alone.
  const std::vector<row_t> rows = {
    // The clipboard gate: empty replies.
    {"clipboard GET", who_e::none, "GET /api/clipboard/v1 HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
    {"clipboard without a length", who_e::none, clip + "\r\n", 400, ""},
    {"clipboard of 55 bytes", who_e::none, clip + "Content-Length: 55\r\n\r\n", 400, ""},
    {"clipboard of 1,048,633 bytes", who_e::none, clip + "Content-Length: 1048633\r\n\r\n", 413, ""},
    // Authentication, then the host's readiness and the framing.
    {"upload from a stranger", who_e::stranger, upload_head("a.txt", 1), 401,
     error_json("Pair with this Host before transferring files")},
    {"capabilities without a certificate", who_e::none, cap + "\r\n", 401,
     error_json("Pair with this Host before transferring files")},
    {"upload before ready", who_e::paired, upload_head("a.txt", 1), 503,
     error_json("Host is still starting or stopping"), not_ready},
    {"capabilities with Origin", who_e::paired, cap + "Origin: https://x\r\n\r\n", 400,
     error_json("Unsupported upload framing")},
    // (With a Content-Length beside it the framework's parser refuses it first.)
    {"upload with Transfer-Encoding", who_e::paired,
     "POST /api/transfer/upload?name=a HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
     "Transfer-Encoding: gzip\r\n\r\n",
     400, error_json("Unsupported upload framing")},
    {"capabilities with a body", who_e::paired, cap + "Content-Length: 1\r\n\r\nx", 400,
     error_json("Capabilities request must be an empty GET")},
    {"upload by PUT", who_e::paired, "PUT /api/transfer/upload?name=a HTTP/1.1\r\nHost: t\r\n\r\n", 405,
     error_json("Use POST for uploads")},
    {"upload as text", who_e::paired,
     "POST /api/transfer/upload?name=a HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n",
     415, error_json("Upload raw application/octet-stream data")},
    {"upload without a length", who_e::paired,
     "POST /api/transfer/upload?name=a HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n\r\n", 400,
     error_json("Missing or invalid Content-Length")},
    {"upload with two lengths", who_e::paired, upload_head("a.txt", 1, "Content-Length: 1\r\n"), 400,
     error_json("Missing or invalid Content-Length")},
    // The framework's parser refuses a length beyond 64 bits before any hook.
    {"upload length beyond 64 bits", who_e::paired,
     "POST /api/transfer/upload?name=a HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
     "Content-Length: 18446744073709551616\r\n\r\n",
     400, ""},
    {"upload above the host limit", who_e::paired, upload_head("a.txt", 104857601), 413,
     error_json("File exceeds the Host upload size limit or protocol byte-counter range")},
    {"upload with a reserved name", who_e::paired, upload_head("NUL", 1), 400,
     error_json("Invalid filename; use a portable filename up to 240 UTF-8 bytes")},
    {"upload with an upper-case checksum", who_e::paired,
     upload_head("a.txt", 1, "X-File-SHA256: " + std::string(64, 'A') + "\r\n"), 400,
     error_json("Invalid SHA-256 checksum")},
    // The resumable protocol.
    {"resumable from a stranger", who_e::stranger, "GET /api/transfer/v2/" + id + " HTTP/1.1\r\nHost: t\r\n\r\n", 401,
     error_json("Paired certificate required for resumable transfers")},
    {"resumable before ready", who_e::paired, "GET /api/transfer/v2/" + id + " HTTP/1.1\r\nHost: t\r\n\r\n", 503,
     error_json("Host is still starting or stopping"), not_ready},
    {"resumable with Sec-Fetch-Site", who_e::paired,
     "GET /api/transfer/v2/" + id + " HTTP/1.1\r\nHost: t\r\nSec-Fetch-Site: none\r\n\r\n", 400,
     error_json("Unsupported transfer framing")},
    {"downloads off", who_e::paired, "GET /api/transfer/v2/browse HTTP/1.1\r\nHost: t\r\n\r\n", 403,
     error_json("This transfer direction is disabled or its root is not configured")},
    {"lookup without an id", who_e::paired, "GET /api/transfer/v2/lookup HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     error_json("Invalid request identity")},
    {"plan below a segment", who_e::paired,
     "POST /api/transfer/v2/x/plan HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404,
     error_json("Unknown transfer endpoint")},
    {"status by POST", who_e::paired, "POST /api/transfer/v2/" + id + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
     405, error_json("Invalid transfer method")},
    {"complete without a length", who_e::paired,
     "POST /api/transfer/v2/" + id + "/complete HTTP/1.1\r\nHost: t\r\n\r\n", 400, error_json("Invalid Content-Length")},
    {"chunk without an offset", who_e::paired,
     "POST /api/transfer/v2/" + id + "/chunk HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
     "Content-Length: 1\r\n\r\nx",
     400, error_json("Invalid chunk offset")},
    {"chunk above its bound", who_e::paired,
     "POST /api/transfer/v2/" + id + "/chunk?offset=0 HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
     "Content-Length: 1048577\r\n\r\n",
     413, error_json("Transfer request exceeds its bounded size")},
    {"plan as octets", who_e::paired,
     "POST /api/transfer/v2/plan HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n"
     "Content-Length: 2\r\n\r\n{}",
     400, error_json("Invalid transfer body")},
    // Admitted upload commands reach the journal's dispatcher.
    {"status", who_e::paired, "GET /api/transfer/v2/" + id + " HTTP/1.1\r\nHost: t\r\n\r\n", 404,
     error_json("Transfer session expired or is unavailable; check the destination before starting again")},
    {"plan", who_e::paired,
     "POST /api/transfer/v2/plan HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
     400, error_json("Invalid review metadata")},
  };
  for (const auto &row : rows) {
    if (row.before) {
      row.before();
    }
    // A stranger presents a certificate that was not paired, while `none` presents no certificate
    // at all; both must get the same refusal from the transfer routes.
    const key_pair_t *cert = row.who == who_e::paired ? &certs.paired : row.who == who_e::stranger ? &certs.stranger : nullptr;
    client_t client(https_port(), {true, cert});
    ASSERT_TRUE(client.connected()) << row.what;
    const auto reply = client.exchange(row.request);
    // Set back for each row, also where it was not changed, and before the checks, so that a
    // not_ready row cannot turn the following ones into 503.
    host_supervision::set_application_ready(true);
    EXPECT_EQ(reply.status(), row.status) << row.what << "\n" << reply.head;
    EXPECT_EQ(reply.body, row.body) << row.what;
    EXPECT_TRUE(reply.closed) << row.what;
    // An expected body means a JSON reply that must not be cached. Of the empty replies, the
    // clipboard gate's are checked for their headers; the one for the length beyond 64 bits comes
    // from the framework's parser and is held to its status, body and close alone.
    if (!row.body.empty()) {
      EXPECT_NE(reply.head.find("Content-Type: application/json\r\n"), std::string::npos) << row.what;
      EXPECT_NE(reply.head.find("Cache-Control: no-store\r\n"), std::string::npos) << row.what;
    } else if (reply.status() != 0 && std::string(row.what).starts_with("clipboard")) {
      EXPECT_NE(reply.head.find("Connection: close\r\n"), std::string::npos) << row.what;
      EXPECT_NE(reply.head.find("Content-Length: 0\r\n"), std::string::npos) << row.what;
    }
  }
  EXPECT_EQ(temporary_files(root_), 0U);
  // Refusals may come before the root was ever created, and visible_files throws on a missing
  // directory, hence the check first.
  EXPECT_TRUE(!fs::exists(root_) || visible_files(root_).empty());
}

TEST_F(transfer_test, capabilities_are_served_to_a_paired_client) {
  auto client = paired();
  // A Content-Length of 0 still counts as an empty GET; the admission rows show that a length of 1
  // is refused.
  const auto reply = client.exchange("GET /api/transfer/capabilities HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(reply.status(), 200) << reply.head;
  const auto doc = nlohmann::json::parse(reply.body);
  EXPECT_EQ(doc["directory"], root_.string());
  // The limit of 100 from SetUp in bytes: 100 * 1048576 = 104857600.
  EXPECT_EQ(doc["max_bytes"], 104857600U);
  EXPECT_TRUE(reply.closed);
}

TEST_F(transfer_test, clipboard_frames_within_the_gate_reach_the_route) {
  // Passing the gate shows as the clipboard service's answer to a frame of no
  // session (403 with its no-store header), not the gate's empty refusal.
  for (const std::size_t n : {std::size_t{56}, std::size_t{1048632}}) {
    auto client = paired();
    // The four bytes of "KCB1" are part of the length, so n - 4 bytes of filler make the body
    // exactly n. The two sizes are the smallest and the largest that the gate lets through.
    const auto reply = client.exchange("POST /api/clipboard/v1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                       "Content-Type: application/octet-stream\r\nContent-Length: " +
                                       std::to_string(n) + "\r\n\r\nKCB1" + std::string(n - 4, 'x'));
    EXPECT_EQ(reply.status(), 403) << n << "\n" << reply.head;
    EXPECT_NE(reply.head.find("Cache-Control: no-store\r\n"), std::string::npos) << n;
  }
}

TEST_F(transfer_test, curl_uploads_with_a_checksum_and_a_mismatch_leaves_nothing) {
  const auto bytes = random_bytes(200000);
  const auto source = write_source(bytes);
  auto reply = curl_upload(source, "report.bin", {"-H", "X-File-SHA256: " + sha256_text(bytes)}, &client_certs().paired);
  ASSERT_EQ(reply.status, 200) << reply.head << reply.body;
  const auto doc = nlohmann::json::parse(reply.body);
  EXPECT_EQ(doc["bytes"], 200000U);
  EXPECT_EQ(doc["saved_as"], "report.bin");
  EXPECT_EQ(doc["sha256"], sha256_text(bytes));
  EXPECT_EQ(doc["status"], true);
  EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-store");
  // Read back from the root, since the reply's byte count and checksum alone would not prove what
  // was stored under the name.
  EXPECT_EQ(files::read_text((root_ / "report.bin").c_str()), bytes);

  // The same name again is kept beside the first.
  reply = curl_upload(source, "report.bin", {}, &client_certs().paired);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["saved_as"], "report (1).bin");

  // The checksum is well formed, so the header check passes it and the mismatch can be found only
  // after the whole body has arrived. That is why the answer is a 500 here and not the 400 that a
  // malformed checksum gets.
  reply = curl_upload(source, "other.bin", {"-H", "X-File-SHA256: " + std::string(64, '0')}, &client_certs().paired);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, error_json("Upload could not be verified or saved; check source, destination space and permissions"));
  // The two earlier files are still there and other.bin is not: an upload that fails its check
  // must not appear under its name, nor stay behind as a temporary file.
  EXPECT_EQ(visible_files(root_), (std::vector<std::string>{"report (1).bin", "report.bin"}));
  EXPECT_EQ(temporary_files(root_), 0U);

  // An empty body publishes an empty file at once.
  reply = curl_upload(write_source(""), "empty.txt", {}, &client_certs().paired);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["bytes"], 0U);
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0U);
}

TEST_F(transfer_test, strangers_are_refused_and_a_bearer_token_admits) {
  const auto source = write_source("hello");
  auto reply = curl_upload(source, "x.txt", {}, &client_certs().stranger);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, error_json("Pair with this Host before transferring files"));
  reply = curl_upload(source, "x.txt", {}, nullptr);
  EXPECT_EQ(reply.status, 401);

  {
    // The block ends the life of this database handle before the requests below are sent. The user
    // must exist before the token, which is stored under the user's id.
    auth_db::db_t db;
    ASSERT_TRUE(db.open(config::core.auth_db_path) && db.init_schema());
    ASSERT_TRUE(db.add_user("alice", "correct horse", 4));
    // The database holds the SHA-256 of the token while the client sends the token itself. "tok-2"
    // therefore fails because its digest was not stored, although the uniqueid beside it is the
    // right one.
    ASSERT_TRUE(db.store_pairing_token("0123456789ABCDEF", *db.find_user_id("alice"), crypto::sha256_hex("tok-1"), ""));
  }
  reply = curl_upload(source, "x.txt&uniqueid=0123456789ABCDEF", {"-H", "Authorization: Bearer tok-2"}, nullptr);
  EXPECT_EQ(reply.status, 401);
  reply = curl_upload(source, "x.txt&uniqueid=0123456789ABCDEF", {"-H", "Authorization: Bearer tok-1"}, nullptr);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(files::read_text((root_ / "x.txt").c_str()), "hello");
}

TEST_F(transfer_test, uploads_before_the_host_is_ready_get_503_and_leave_nothing) {
  const auto source = write_source("early");
  host_supervision::set_application_ready(false);
  const auto reply = curl_upload(source, "early.txt", {}, &client_certs().paired);
  // Restored before the checks, so the rest of the test runs on a ready host whatever they find.
  // The last upload repeats the same request and shows that readiness was the sole obstacle.
  host_supervision::set_application_ready(true);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, error_json("Host is still starting or stopping"));
  EXPECT_FALSE(fs::exists(root_ / "early.txt"));
  EXPECT_EQ(curl_upload(source, "early.txt", {}, &client_certs().paired).status, 200);
}

TEST_F(transfer_test, a_refused_read_count_gives_its_slot_back) {
  // The configuration is changed while the servers are stopped, so no request can see the download
  // switch on with its directory still empty. The temporary directory itself is offered because it
  // already exists, unlike root_ below it.
  with_servers_stopped([&] {
    config::core.file_download_enable = true;
    config::core.file_download_dir = root_dir_.path().string();
  });
  const std::string read = "GET /api/transfer/v2/0123456789abcdef0123456789abcdef/read?offset=0&count=1234567 "
                           "HTTP/1.1\r\nHost: t\r\n\r\n";
  // A slot that stayed taken would make the third of these a 429.
  for (int i = 0; i < 3; ++i) {
    // The count 1234567 is above the largest chunk of 262144, so the read is refused after it was
    // let in. The id names no snapshot, yet the answer is about the count, which shows that the
    // count is checked first.
    const auto reply = paired().exchange(read);
    EXPECT_EQ(reply.status(), 400) << i;
    EXPECT_EQ(reply.body, error_json("Invalid download chunk size")) << i;
    EXPECT_TRUE(reply.closed);
  }
  // A different command of the same direction must get through as well after the three refusals.
  const auto browse = paired().exchange("GET /api/transfer/v2/browse HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(browse.status(), 200) << browse.body;
}

TEST_F(transfer_test, two_uploads_in_progress_make_the_third_wait_and_a_disconnect_frees_its_slot) {
  const std::uint64_t size = 300000;
  const auto bytes = random_bytes(size);
  // Held by pointer so that reset() can drop the connection in the middle of the upload; the
  // second client lives to the end of the test.
  auto first = std::make_unique<client_t>(https_port(), client_t::options_t{true, &client_certs().paired});
  client_t second(https_port(), {true, &client_certs().paired});
  ASSERT_TRUE(first->send_all(upload_head("first.bin", size) + bytes.substr(0, 1000)));
  // send_all can return before the server has looked at the request. Waiting for the temporary
  // file makes sure that this upload holds its slot before the next step; without it the third
  // request could overtake the others and be admitted.
  ASSERT_TRUE(eventually([&] { return temporary_files(root_) == 1; }));
  ASSERT_TRUE(second.send_all(upload_head("second.bin", size) + bytes.substr(0, 100000)));
  ASSERT_TRUE(eventually([&] { return temporary_files(root_) == 2; }));

  // Both slots are held by uploads that have sent 1000 and 100000 of their 300000 bytes. The third
  // is complete and small, so its refusal can only be due to the slots.
  auto third = paired().exchange(upload_head("third.bin", 3) + "abc");
  EXPECT_EQ(third.status(), 429);
  EXPECT_EQ(third.body, error_json("Host is busy receiving files; retry later"));
  EXPECT_TRUE(third.closed);
  // Resumable commands count against the same slots: this status request would get a 404 on an
  // idle host, as the admission rows show, and gets a 429 here.
  const auto command = paired().exchange("GET /api/transfer/v2/0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(command.status(), 429);

  // The first client leaves half-way: no reply, no temporary file, its slot free.
  first.reset();
  // The count going from 2 to 1 is the sign that the server has noticed the disconnect and removed
  // the first upload's file. The third request is repeated only after that.
  ASSERT_TRUE(eventually([&] { return temporary_files(root_) == 1; }));
  third = client_t(https_port(), {true, &client_certs().paired}).exchange(upload_head("third.bin", 3) + "abc");
  ASSERT_EQ(third.status(), 200) << third.body;

  // Sends the remaining 200000 bytes. The second upload stayed open through the refusal, the
  // disconnect and another upload, and the checksum over the whole content shows that none of it
  // was lost or mixed up.
  ASSERT_TRUE(second.send_all(bytes.substr(100000)));
  const auto done = second.read_reply();
  ASSERT_EQ(done.status(), 200) << done.body;
  EXPECT_EQ(nlohmann::json::parse(done.body)["sha256"], sha256_text(bytes));
  // first.bin is missing from the list, since an upload cut short must not be published under its
  // name.
  EXPECT_EQ(visible_files(root_), (std::vector<std::string>{"second.bin", "third.bin"}));
  EXPECT_EQ(temporary_files(root_), 0U);
}

TEST_F(transfer_test, an_unwritable_root_answers_507_and_the_next_upload_opens_the_journal_again) {
  // A plain file where the root's folder should be.
  const auto blocked = root_dir_.path() / "blocked";
  std::ofstream(blocked) << "x";
  // The root would be "blocked/in", and no folder can be created below a plain file, whatever the
  // permissions. This makes the failure hold for root too, which a read-only directory would not.
  with_servers_stopped([&] { config::core.file_transfer_dir = (blocked / "in").string(); });
  auto reply = paired().exchange(upload_head("a.txt", 1) + "a");
  EXPECT_EQ(reply.status(), 507);
  EXPECT_EQ(reply.body, error_json("Cannot create upload file; check destination space and permissions"));
  // Going back to a usable root must be enough: a journal that failed to open must not leave
  // uploads refused for the rest of the process.
  with_servers_stopped([&] { config::core.file_transfer_dir = root_.string(); });
  reply = paired().exchange(upload_head("a.txt", 1) + "a");
  EXPECT_EQ(reply.status(), 200) << reply.body;
}

TEST_F(transfer_test, a_full_disk_answers_507_and_leaves_no_temporary_file) {
  const auto small = root_dir_.path() / "small";
  fs::create_directories(small);
  // Mounting needs privileges that a test run may not have, so a failure here skips the test
  // instead of failing it.
  if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Unmounts on every way out of the test body, which is before the temporary directory, a member
  // of the fixture, is removed. MNT_DETACH takes the mount out of the tree even while something on
  // it is still in use.
  struct unmount_t {
    fs::path path;
    ~unmount_t() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  with_servers_stopped([&] { config::core.file_transfer_dir = (small / "in").string(); });
  // The body of 1048576 bytes is far below the limit of 100 MB, so it is admitted, and four times
  // the 256 KiB of the file system, so the failure comes while writing. That is why the message
  // differs from that of a root which cannot be opened.
  const std::size_t size = 1 << 20;
  auto client = paired();
  const auto reply = client.exchange(upload_head("big.bin", size) + std::string(size, 'x'));
  EXPECT_EQ(reply.status(), 507);
  EXPECT_EQ(reply.body, error_json("Cannot write upload; check destination space and permissions"));
  EXPECT_TRUE(reply.closed);
  // The reply can reach the client before the server's threads have removed the file, so the count
  // is waited for rather than read once.
  EXPECT_TRUE(eventually([&] { return temporary_files(small / "in") == 0; }));
  EXPECT_TRUE(visible_files(small / "in").empty());
  // Moves the servers off the small file system before the destructor above unmounts it.
  with_servers_stopped([&] { config::core.file_transfer_dir = root_.string(); });
}

// ---- the server object itself ----------------------------------------------------------

class transfer_server_test : public ::testing::Test {
protected:
  // Prepares configuration and credentials but starts no server, so each test can adjust its
  // server through run(). The configuration directory must be in place before http::init(), and
  // both before run() hands the certificate and key to the server.
  void SetUp() override {
    vt::test::use_config_dir(home_.config_dir());
    ASSERT_EQ(http::init(), 0);
    root_ = fs::canonical(root_dir_.path());
    config::core.file_transfer_enable = true;
    config::core.file_transfer_dir = root_.string();
    config::core.file_transfer_max_mb = 0;
    host_supervision::set_application_ready(true);
  }
  // The server is stopped before the ready flag is dropped, so no request still in work sees the
  // flag change.
  void TearDown() override {
    finish();
    host_supervision::set_application_ready(false);
  }

  // Starts a server on a thread of its own and returns once it is bound. `setup` runs after the
  // defaults and before the thread exists, so it may override them and set fields without a lock.
  // After finish() it can be called again, which the download tests use as a restart of the host
  // on the same files.
  void run(std::function<void(nvhttp::VantorelHTTPSServer &)> setup = {}) {
    server_ = std::make_unique<nvhttp::VantorelHTTPSServer>(config::nvhttp.cert, config::nvhttp.pkey);
    server_->verify = [](ssl_st *) { return 1; };  // every client counts as paired
    server_->config().address = "127.0.0.1";
    if (setup) {
      setup(*server_);
    }
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    // start() occupies this thread while the server runs, and its callback hands the bound port
    // over through the promise. The wait on the future below keeps a test from connecting before
    // the server listens, and keeps `bound`, which the thread uses by reference, alive until the
    // port is known.
    thread_ = std::thread([&] { server_->start([&](std::uint16_t p) { bound.set_value(p); }); });
    port_ = port.get();
  }

  // Stops the server's thread and destroys the server.
  void finish() {
    if (server_) {
      server_->stop();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    server_.reset();
  }

  vt::test::config_home_t home_;
  vt::test::temp_dir_t root_dir_;
  fs::path root_;
  std::unique_ptr<nvhttp::VantorelHTTPSServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(transfer_server_test, destroying_the_server_mid_upload_sends_no_reply_and_leaves_no_file) {
  run();
  const auto &certs = client_certs();
  client_t client(port_, {true, &certs.paired});
  // Declares 10,000,000 bytes and sends 200,000, so the upload is certain to be unfinished when
  // the server goes.
  ASSERT_TRUE(client.send_all(upload_head("big.bin", 10'000'000) + std::string(200000, 'x')));
  ASSERT_TRUE(eventually([&] { return temporary_files(root_) == 1; }));
  finish();
  const auto reply = client.read_reply();
  // A status of 0 means that no reply was read. The client must see a closed connection and no
  // answer, because any answer could be taken for the result of the upload.
  EXPECT_EQ(reply.status(), 0) << reply.head;
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(temporary_files(root_), 0U);
  EXPECT_TRUE(visible_files(root_).empty());
}

TEST_F(transfer_server_test, the_timer_queues_a_sweep_each_period_until_the_server_ends) {
  // The sweep uses these locals by reference from another thread, so the server has to end while
  // they still exist. That is why the test calls finish() itself and does not leave it to
  // TearDown, which runs after they are gone.
  std::mutex mutex;
  std::condition_variable woken;
  int sweeps = 0;
  std::thread::id sweeper;
  run([&](nvhttp::VantorelHTTPSServer &server) {
    server.maintenance_period = 1ms;
    server.maintenance_sweep_for_test = [&] {
      std::lock_guard lock(mutex);
      ++sweeps;
      sweeper = std::this_thread::get_id();
      woken.notify_all();
    };
  });
  {
    std::unique_lock lock(mutex);
    // One sweep would also come from a timer that fires once; three show that it is set again
    // after each period. The lock is held again when the wait returns, so `sweeper` can be read
    // next without a race.
    ASSERT_TRUE(woken.wait_for(lock, 20s, [&] { return sweeps >= 3; }));
    EXPECT_NE(sweeper, thread_.get_id());  // on the pool, not the network thread
  }
  finish();
}

TEST_F(transfer_server_test, no_sweep_is_queued_before_the_first_period_ends) {
  std::atomic<int> sweeps{0};
  run([&](nvhttp::VantorelHTTPSServer &server) {
    server.maintenance_sweep_for_test = [&] { ++sweeps; };  // the default period of a minute
  });
  // Shows that the timer exists, since a count of zero would otherwise also fit a server that
  // never set one up.
  ASSERT_TRUE(server_->maintenance_timer);
  finish();
  // Read after finish() has joined the server's thread, so stopping the server must not set off a
  // sweep for the unfinished period either.
  EXPECT_EQ(sweeps.load(), 0);
}

// ---- downloads ---------------------------------------------------------------------------

std::string from_base64(const std::string &text) {
  // The decoder turns 4 characters into 3 bytes, so a buffer as long as the text is large enough.
  // It counts padding as zero bytes, which have to be cut off afterwards: "aGk=" decodes to 3
  // bytes, one "=" takes 1 away, and "hi" is left. A malformed text makes it return a negative
  // number and gives an empty string here.
  std::string bytes(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  const auto padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - padding);
  return bytes;
}

// A client of the download commands over TLS with the paired certificate;
// the host's download root is a folder of the test.
class download_server_test : public transfer_server_test {
protected:
  void SetUp() override {
    transfer_server_test::SetUp();
    // The download store lives in the configuration directory: the test's own.
    platf::reset_config_directory_for_test();
    // Makes sure that the download store will be created inside this test's own directory before
    // any test writes to it. Being fatal in SetUp, a mismatch keeps the test body from running at
    // all.
    ASSERT_EQ(fs::weakly_canonical(state_dir().parent_path()), fs::weakly_canonical(home_.config_dir()));
    downloads_ = root_ / "offered";
    fs::create_directories(downloads_);
    config::core.file_download_enable = true;
    config::core.file_download_dir = downloads_.string();
  }
  void TearDown() override {
    // The server stops first, while the download settings are still in place; they are cleared
    // afterwards so that they do not carry over into the next test.
    transfer_server_test::TearDown();
    config::core.file_download_enable = false;
    config::core.file_download_dir.clear();
    platf::reset_config_directory_for_test();
  }

  struct answer_t {
    int status = 0;
    nlohmann::json body;
  };

  answer_t send(const std::string &request) {
    client_t client(port_, {true, &client_certs().paired});
    const auto reply = client.exchange(request);
    EXPECT_TRUE(reply.closed);
    // With exceptions turned off, a body that is not JSON becomes a discarded value. The caller
    // can then still report the status it received.
    answer_t a{reply.status(), nlohmann::json::parse(reply.body, nullptr, false)};
    return a;
  }
  answer_t get(const std::string &target) {
    return send("GET /api/transfer/v2/" + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // An empty `json` leaves out the Content-Type but still sends a Content-Length of 0, since
  // commands by POST are refused without a length. The release command is sent this way.
  answer_t post(const std::string &target, const std::string &json) {
    return send("POST /api/transfer/v2/" + target + " HTTP/1.1\r\nHost: t\r\n" +
                (json.empty() ? "" : "Content-Type: application/json\r\n") +
                "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  }

  // The entry of `path` as a browse of its folder lists it.
  nlohmann::json listed(const std::string &folder, const std::string &path) {
    // An empty folder stands for the download root. One page is read, which holds up to 256
    // entries, so the wanted path has to be on the first page of its folder.
    const auto page = get("browse?path=" + folder);
    for (const auto &e : page.body.at("entries")) {
      if (e.at("path") == path) {
        return e;
      }
    }
    ADD_FAILURE() << path << " not in " << page.body.dump();
    return {};
  }
  // Sends back the path and the version exactly as the browse listed them. The version ties the
  // request to the state of the file that the client saw, so a test that changes the file in
  // between has to take a new entry.
  answer_t download(const std::string &request_id, const nlohmann::json &entry) {
    return post("download", nlohmann::json{{"request_id", request_id}, {"path", entry.at("path")},
                                          {"version", entry.at("version")}}.dump());
  }

  fs::path state_dir() const { return file_transfer::download_state_path(); }

  fs::path downloads_;
};

TEST_F(download_server_test, a_client_browses_downloads_reads_every_offset_and_releases_across_a_restart) {
  run();
  // 300 files do not fit into one page of 256, so the second page holds 300 - 256 = 44. The name
  // with a colon is not listed, but it is counted as omitted in the browse and in the manifest.
  fs::create_directory(downloads_ / "many");
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    std::ofstream(downloads_ / "many" / name) << i;
  }
  std::ofstream(downloads_ / "many" / "bad:name") << "x";
  const auto content = random_bytes(1000000);
  std::ofstream(downloads_ / "data.bin", std::ios::binary) << content;

  auto page = get("browse?path=many");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.body.at("entries").size(), 256U);
  EXPECT_EQ(page.body.at("next"), 256);
  EXPECT_EQ(page.body.at("omitted"), 1);
  page = get("browse?path=many&offset=256");
  // `next` of the first page is the offset to ask for here, and null marks the last page. An
  // offset of 301 lies beyond the 300 entries and is an error, not an empty page.
  EXPECT_EQ(page.body.at("entries").size(), 44U);
  EXPECT_TRUE(page.body.at("next").is_null());
  EXPECT_EQ(get("browse?path=many&offset=301").body, nlohmann::json::parse(error_json("Invalid directory cursor")));
  const auto manifest = get("manifest");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body.at("entries").size(), 302U);  // data.bin, many and its 300 files
  EXPECT_EQ(manifest.body.at("omitted"), 1);

  const auto made = download("req-1", listed("", "data.bin"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body.at("state"), "ready");
  EXPECT_EQ(made.body.at("sha256"), sha256_text(content));
  const auto id = made.body.at("id").get<std::string>();

  struct row_t {
    std::uint64_t offset;
    std::string count;
    std::size_t length;
  };
  // Without a count a read returns up to 262144 bytes. Offset 737856 is exactly that far from the
  // end, 737856 + 262144 = 1000000; offset 999999 leaves a single byte; and 1000000, the end
  // itself, is a valid read of nothing, while 1000001 below is refused.
  const std::vector<row_t> rows = {
    {0, "", 262144}, {0, "1", 1}, {1, "262144", 262144}, {999999, "", 1}, {1000000, "", 0}, {737856, "", 262144}};
  for (const auto &row : rows) {
    const auto chunk = get(id + "/read?offset=" + std::to_string(row.offset) +
                           (row.count.empty() ? "" : "&count=" + row.count));
    ASSERT_EQ(chunk.status, 200) << row.offset << " " << chunk.body.dump();
    const auto bytes = content.substr(row.offset, row.length);
    EXPECT_EQ(from_base64(chunk.body.at("data")), bytes) << row.offset;
    EXPECT_EQ(chunk.body.at("chunk_sha256"), sha256_text(bytes)) << row.offset;
    EXPECT_EQ(chunk.body.at("offset"), row.offset);
  }
  EXPECT_EQ(get(id + "/read?offset=1000001").status, 400);
  EXPECT_EQ(get(id + "/read?offset=0&count=262145").body,
            nlohmann::json::parse(error_json("Invalid download chunk size")));

  // The snapshot outlives the host, even with the source gone.
  finish();
  // The source is removed while the server is down, so the bytes read after the restart can only
  // come from the snapshot.
  fs::remove(downloads_ / "data.bin");
  run();
  std::string whole;
  while (whole.size() < content.size()) {
    // The next offset is the number of bytes received so far, so the client needs no knowledge of
    // the chunk size. Three full chunks make 786432 bytes and the fourth read brings the remaining
    // 213568.
    const auto chunk = get(id + "/read?offset=" + std::to_string(whole.size()));
    ASSERT_EQ(chunk.status, 200) << chunk.body.dump();
    whole += from_base64(chunk.body.at("data"));
  }
  EXPECT_EQ(whole, content);

  const auto released = post(id + "/release", "");
  EXPECT_EQ(released.status, 200) << released.body.dump();
  EXPECT_EQ(released.body.at("state"), "released");
  EXPECT_FALSE(fs::exists(state_dir() / (id + ".data")));
  // Releasing twice succeeds both times, so a client that lost the first answer can simply ask
  // again.
  EXPECT_EQ(post(id + "/release", "").status, 200);
  EXPECT_EQ(get(id + "/read?offset=0").body, nlohmann::json::parse(error_json("Download snapshot is not available")));
}

TEST_F(download_server_test, changed_sources_replaced_roots_and_the_quota_are_refused) {
  run();
  std::ofstream(downloads_ / "f.txt") << "first";
  // Lists the file before it is changed. Appending takes it from 5 bytes to 14, so the version in
  // this entry no longer matches and the download is refused.
  const auto before = listed("", "f.txt");
  std::ofstream(downloads_ / "f.txt", std::ios::app) << " and more";
  EXPECT_EQ(download("changed", before).body,
            nlohmann::json::parse(error_json("Source changed since selection; refresh the browser")));

  const auto entry = listed("", "f.txt");
  std::string first;
  // Fills the quota with r0 to r31. Each request has its own id and gets its own snapshot although
  // the source is the same, and the refused request above has not used up any of the 32 places.
  for (int i = 0; i < 32; ++i) {
    const auto made = download("r" + std::to_string(i), entry);
    ASSERT_EQ(made.status, 200) << i << made.body.dump();
    first = i == 0 ? made.body.at("id").get<std::string>() : first;
  }
  const auto refused = download("r32", entry);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, nlohmann::json::parse(error_json("Download snapshot quota reached")));
  EXPECT_EQ(post(first + "/release", "").status, 200);
  // The same request id that was refused goes through once a place is free, so a refusal for the
  // quota is not remembered against it.
  EXPECT_EQ(download("r32", entry).status, 200);

  finish();
  // Puts a new directory with the same path, file name and content in place of the old one.
  // Comparing paths or contents would not notice the swap, yet request r1, which succeeded before,
  // must now be refused because the root is another directory.
  fs::rename(downloads_, root_ / "old");
  fs::create_directories(downloads_);
  std::ofstream(downloads_ / "f.txt") << "first and more";
  run();
  EXPECT_EQ(get(first + "/read?offset=0").status, 404);
  const auto second = download("r1", entry);
  EXPECT_EQ(second.body, nlohmann::json::parse(error_json("Download root changed")));
  // The version is left out, so the request fails on a missing field. The wording after the prefix
  // is not compared.
  const auto bad = post("download", R"({"request_id":"x","path":"f.txt"})");
  EXPECT_EQ(bad.status, 409);
  EXPECT_TRUE(bad.body.at("error").get<std::string>().starts_with("Download unavailable: ")) << bad.body.dump();
}

TEST_F(download_server_test, the_sweep_expires_old_snapshots_and_creates_nothing_without_a_store) {
  run();
  // A sweep with no store yet must not create one, so a host that has never served a download gets
  // no store directory from its maintenance.
  file_transfer::sweep_downloads(*server_);
  EXPECT_FALSE(fs::exists(state_dir()));
  std::ofstream(downloads_ / "f.txt") << "x";
  const auto entry = listed("", "f.txt");
  const auto old_id = download("old", entry).body.at("id").get<std::string>();
  const auto new_id = download("new", entry).body.at("id").get<std::string>();
  finish();
  // The server is stopped before its record is edited, so the change cannot collide with a write
  // of its own and is read afresh after the restart.
  const auto record_path = state_dir() / (old_id + ".json");
  auto record = nlohmann::json::parse(std::ifstream(record_path));
  // Moves the time stamp back by 604800, which is enough for the next sweep to expire this
  // snapshot. The other record keeps its stamp and shows that the sweep removes by age and not
  // everything it finds.
  record["touched"] = record["touched"].get<std::int64_t>() - 604800;
  std::ofstream(record_path) << record.dump();
  run();
  file_transfer::sweep_downloads(*server_);
  EXPECT_FALSE(fs::exists(record_path));
  EXPECT_FALSE(fs::exists(state_dir() / (old_id + ".data")));
  EXPECT_TRUE(fs::exists(state_dir() / (new_id + ".data")));
  EXPECT_EQ(get(old_id + "/read?offset=0").status, 404);
  EXPECT_EQ(get(new_id + "/read?offset=0").status, 200);

  // A store that cannot open is only reset; it opens again once repaired.
  std::ofstream(state_dir() / "format") << "foreign";
  finish();
  run();
  file_transfer::sweep_downloads(*server_);
  EXPECT_FALSE(server_->downloads.is_open());
  std::ofstream(state_dir() / "format") << "quellaris-downloads-1";
  // The sweep itself opens the store again once its format file is readable, so a repaired store
  // needs no restart of the host.
  file_transfer::sweep_downloads(*server_);
  EXPECT_TRUE(server_->downloads.is_open());
}

} // namespace

// Every kind of transfer request, admitted and refused, each on a connection
// of its own, many times over: the whole reply arrives, says that the
// connection closes, and the stream then ends cleanly (never a reset, which
// can take a reply the client has not read yet with it). Asked to close by
// the client or not, the answer is the same: a client that kept the
// connection would send its next request into a connection that closes.
TEST_F(download_server_test, every_transfer_reply_arrives_whole_says_close_and_ends_the_stream) {
  run();
  std::ofstream(downloads_ / "offered.txt") << "offered";
  struct row_t {
    const char *what;
    std::string head;  // request line and header fields but the connection's
    std::string body;
    int status;
  };
  // Hides the fixture's post() inside this test. It returns just the head, without the blank line,
  // because the loop still has to add the connection header; the length is taken from the body
  // that the row sends separately.
  const auto post = [](const std::string &target, const std::string &type, const std::string &body) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  };
  // All rounds send the same request id and metadata, so from the second round on this is a
  // repeated create, which must be answered with 200 as well.
  const std::string create = nlohmann::json{{"request_id", "close-1"}, {"name", "c.bin"}, {"bytes", 3},
                                            {"sha256", sha256_text("abc")}}.dump();
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Heads end after their last header line. upload_head closes its head with a blank line, so the
  // one-shot row cuts off the final two characters to leave room for the connection header.
  const std::vector<row_t> rows = {
    {"capabilities", "GET /api/transfer/capabilities HTTP/1.1\r\nHost: t\r\n", "", 200},
    {"capabilities with Origin", "GET /api/transfer/capabilities HTTP/1.1\r\nHost: t\r\nOrigin: https://x\r\n", "",
     400},
    {"one-shot upload", upload_head("close.bin", 5).substr(0, upload_head("close.bin", 5).size() - 2), "hello", 200},
    // Refused on its header while its body is on the way, unread.
    {"one-shot upload as text", post("/api/transfer/upload?name=t.bin", "text/plain", "hello"), "hello", 415},
    {"resumable create", post("/api/transfer/v2/create", "application/json", create), create, 200},
    {"resumable status by POST", "POST /api/transfer/v2/" + id + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n", "",
     405},
    {"download browse", "GET /api/transfer/v2/browse HTTP/1.1\r\nHost: t\r\n", "", 200},
    {"download browse with an empty offset", "GET /api/transfer/v2/browse?offset= HTTP/1.1\r\nHost: t\r\n", "", 400},
    {"clipboard gate", "GET /api/clipboard/v1 HTTP/1.1\r\nHost: t\r\n", "", 400},
  };
  for (const std::string connection : {"Connection: close\r\n", ""}) {
    // Two connection headers, 50 rounds and 9 rows make 900 connections. A reset that overtakes
    // the reply depends on timing and would easily be missed by a single try.
    for (int round = 0; round < 50; ++round) {
      for (const auto &row : rows) {
        const auto what = std::string(row.what) + (connection.empty() ? " (kept alive)" : " (close)") + ", round " +
                          std::to_string(round);
        client_t client(port_, {true, &client_certs().paired});
        ASSERT_TRUE(client.connected()) << what;
        const auto reply = client.exchange(row.head + connection + "\r\n" + row.body);
        ASSERT_EQ(reply.status(), row.status) << what << "\n" << reply.head;
        // The search starts with the line break before the header, so it matches a whole header
        // line and not the end of a longer name.
        EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos) << what << "\n" << reply.head;
        if (reply.head.find("application/json") != std::string::npos) {
          // A body cut short would not parse, so this also checks that the JSON arrived to its
          // end.
          EXPECT_FALSE(nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) << what << reply.body;
        }
        EXPECT_TRUE(reply.closed) << what;
        // Either a TLS close_notify or a plain end of the stream is accepted; any other end, such
        // as a reset, fails the row.
        EXPECT_TRUE(reply.end == nvhttp::testing::end_e::close_notify || reply.end == nvhttp::testing::end_e::eof)
          << what << ": ended " << static_cast<int>(reply.end);
        if (testing::Test::HasFailure()) {
          return;  // one row's failure, not thousands
        }
      }
    }
  }
}
