// The admission rules of the transfer and clipboard hooks as a pure function:
// one table per endpoint, each row a request and the verdict it must get.
// Rows the framework's own parser refuses before the hook (a length beyond
// 64 bits, two different lengths) are judged here.
#include "src/gamestream/transfer_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using nvhttp::transfer::admit;
using nvhttp::transfer::capabilities_document;
using nvhttp::transfer::decision_t;
using nvhttp::transfer::direction_e;
using nvhttp::transfer::peer_t;
using nvhttp::transfer::settings_t;
using nvhttp::transfer::verdict_e;

// Thirty-two lower-case hex digits, a form the resumable paths accept as a transfer id. The same
// digits in upper case are expected to give 404.
const std::string id = "0123456789abcdef0123456789abcdef";

// One request together with the answer it must get. `what` only labels a failed expectation and
// plays no part in the request.
struct row_t {
  const char *what;
  std::string method;
  std::string target;  // path and query
  // A list of pairs and not a map, so that a row can send the same field twice, as the rows with
  // two lengths or two checksums do.
  std::vector<std::pair<std::string, std::string>> header;
  int status;  // 0: passes (or an admitted command / the capabilities reply)
  // Compared exactly, but only by run_table and only when the status is not 0. The clipboard test
  // compares verdict and status and leaves this unread.
  std::string message;
};

// Both directions on, each with a root. pre_auth is left at its default, which must be on: the
// bearer case below expects its token to be asked for with these settings.
settings_t open_settings() {
  settings_t s;
  s.upload_enabled = true;
  s.transfer_dir = "/srv/in";
  // The limit in bytes is 100 * 1048576 = 104857600. The rows at and just over the limit and
  // max_bytes in the capabilities text use that number, so they change together with this one.
  s.max_mb = 100;
  s.download_enabled = true;
  s.download_dir = "/srv/out";
  return s;
}

peer_t paired_peer() {
  peer_t p;
  p.verified = true;
  // As long as the SHA-256 hex digest that certificate_owner yields for a real connection.
  p.owner = std::string(64, 'a');
  // Turns every token down, so whatever this peer is granted rests on its certificate alone.
  p.bearer_accepted = [] { return false; };
  return p;
}

// Builds the request view the way the hook would see it and runs the admission on it. Path, query
// and header are locals that end with this call, so the decision must own every text the tests
// read from it afterwards.
decision_t judge(const row_t &row, const settings_t &s, const peer_t &p) {
  // Without a '?' the search gives npos; substr then keeps the whole target as the path, and the
  // query is parsed from an empty text.
  const auto question = row.target.find('?');
  const std::string path = row.target.substr(0, question);
  const auto query = http_server::parse_query(question == std::string::npos ? "" : row.target.substr(question + 1));
  http_server::header_map_t header;
  for (const auto &[name, value] : row.header) {
    // Both fields of a repeated name have to arrive in the map, or the rows with two lengths would
    // look like valid requests.
    header.emplace(name, value);
  }
  return admit({row.method, path, query, header}, s, p);
}

// Runs each row through judge. Status 0 accepts any of the three admitting verdicts, so a table
// does not tell a pass from a command; tests that care compare the verdict themselves. The
// expectations are not fatal, so one failing row does not hide those after it.
void run_table(const std::vector<row_t> &rows, const settings_t &s, const peer_t &p) {
  for (const auto &row : rows) {
    const auto d = judge(row, s, p);
    if (row.status == 0) {
      EXPECT_TRUE(d.verdict == verdict_e::pass || d.verdict == verdict_e::command ||
                  d.verdict == verdict_e::capabilities)
        << row.what << ": " << d.status << " " << d.message;
    } else {
      EXPECT_EQ(d.status, row.status) << row.what << ": " << d.message;
      EXPECT_EQ(d.message, row.message) << row.what;
    }
  }
}

using h = std::vector<std::pair<std::string, std::string>>;

// The accepted lengths run from 56 to 1048632, which is 56 + 1048576. One byte below gives 400 and
// one above gives 413. Digits that overflow 64 bits count as too large, hence 413, while a sign
// makes the length malformed, hence 400.
TEST(transfer_admission, clipboard_gate_keeps_frames_within_their_size) {
  const std::vector<std::pair<row_t, verdict_e>> rows = {
    {{"smallest frame", "POST", "/api/clipboard/v1", {{"Content-Length", "56"}}, 0, ""}, verdict_e::pass},
    {{"largest frame", "POST", "/api/clipboard/v1", {{"Content-Length", "1048632"}}, 0, ""}, verdict_e::pass},
    {{"one byte short", "POST", "/api/clipboard/v1", {{"Content-Length", "55"}}, 400, ""}, verdict_e::refuse_empty},
    {{"one byte over", "POST", "/api/clipboard/v1", {{"Content-Length", "1048633"}}, 413, ""}, verdict_e::refuse_empty},
    {{"beyond 64 bits", "POST", "/api/clipboard/v1", {{"Content-Length", "99999999999999999999"}}, 413, ""},
     verdict_e::refuse_empty},
    {{"GET", "GET", "/api/clipboard/v1", {{"Content-Length", "60"}}, 400, ""}, verdict_e::refuse_empty},
    {{"no length", "POST", "/api/clipboard/v1", {}, 400, ""}, verdict_e::refuse_empty},
    {{"two lengths", "POST", "/api/clipboard/v1", {{"Content-Length", "60"}, {"Content-Length", "60"}}, 400, ""},
     verdict_e::refuse_empty},
    {{"signed length", "POST", "/api/clipboard/v1", {{"Content-Length", "+60"}}, 400, ""}, verdict_e::refuse_empty},
    {{"chunked", "POST", "/api/clipboard/v1", {{"Content-Length", "60"}, {"Transfer-Encoding", "chunked"}}, 400, ""},
     verdict_e::refuse_empty},
    {{"other path passes", "GET", "/api/clipboard/v2", {}, 0, ""}, verdict_e::pass},
  };
  // Neither a certificate nor the host's readiness matters to the gate.
  peer_t stranger;
  // Elsewhere in these tests a closed gate turns transfer requests into 503; here the smallest
  // frame must still pass.
  stranger.gate_closed = true;
  for (const auto &[row, verdict] : rows) {
    const auto d = judge(row, open_settings(), stranger);
    EXPECT_EQ(d.verdict, verdict) << row.what;
    // Also holds for the passing rows, so a decision that lets a request through must carry status
    // 0.
    EXPECT_EQ(d.status, row.status) << row.what;
  }
}

// Each refused row is the admitted request with one thing changed, so a failure points at a single
// rule.
TEST(transfer_admission, one_shot_upload_rows_in_order) {
  const h ok_header = {{"Content-Type", "application/octet-stream"}, {"Content-Length", "10"}};
  // Appends to a copy of ok_header and replaces nothing: passing another Content-Length of 10
  // yields a request with two lengths, which is refused although both agree.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto all = ok_header;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::string up = "/api/transfer/upload?name=a.txt";
  // 18446744073709551616 is 2^64, the first value that 64 bits cannot hold. It gets 413 with a
  // shorter message than 104857601, which parses and then fails against the limit.
  const std::vector<row_t> rows = {
    {"admitted", "POST", up, ok_header, 0, ""},
    {"framing: Origin", "POST", up, with({{"Origin", "x"}}), 400, "Unsupported upload framing"},
    {"framing: Sec-Fetch-Site", "POST", up, with({{"Sec-Fetch-Site", "x"}}), 400, "Unsupported upload framing"},
    {"framing: Transfer-Encoding", "POST", up, with({{"Transfer-Encoding", "gzip"}}), 400, "Unsupported upload framing"},
    {"method", "PUT", up, ok_header, 405, "Use POST for uploads"},
    {"no content type", "POST", up, {{"Content-Length", "10"}}, 415, "Upload raw application/octet-stream data"},
    {"content type with a parameter", "POST", up,
     {{"Content-Type", "application/octet-stream; charset=binary"}, {"Content-Length", "10"}}, 415,
     "Upload raw application/octet-stream data"},
    {"no length", "POST", up, {{"Content-Type", "application/octet-stream"}}, 400, "Missing or invalid Content-Length"},
    {"two lengths", "POST", up, with({{"Content-Length", "10"}}), 400, "Missing or invalid Content-Length"},
    {"length beyond 64 bits", "POST", up,
     {{"Content-Type", "application/octet-stream"}, {"Content-Length", "18446744073709551616"}}, 413,
     "File exceeds the Host upload size limit"},
    {"length at the limit", "POST", up, {{"Content-Type", "application/octet-stream"}, {"Content-Length", "104857600"}},
     0, ""},
    {"one byte over the limit", "POST", up,
     {{"Content-Type", "application/octet-stream"}, {"Content-Length", "104857601"}}, 413,
     "File exceeds the Host upload size limit or protocol byte-counter range"},
    {"no name", "POST", "/api/transfer/upload", ok_header, 400,
     "Invalid filename; use a portable filename up to 240 UTF-8 bytes"},
    {"two names", "POST", up + "&name=b.txt", ok_header, 400,
     "Invalid filename; use a portable filename up to 240 UTF-8 bytes"},
    {"reserved name", "POST", "/api/transfer/upload?name=CON.txt", ok_header, 400,
     "Invalid filename; use a portable filename up to 240 UTF-8 bytes"},
    {"checksum", "POST", up, with({{"X-File-SHA256", std::string(64, 'f')}}), 0, ""},
    {"upper-case checksum", "POST", up, with({{"X-File-SHA256", std::string(64, 'F')}}), 400,
     "Invalid SHA-256 checksum"},
    {"two checksums", "POST", up,
     with({{"X-File-SHA256", std::string(64, 'f')}, {"X-File-SHA256", std::string(64, 'f')}}), 400,
     "Invalid SHA-256 checksum"},
  };
  run_table(rows, open_settings(), paired_peer());

  // Switched-off uploads answer 404 on this endpoint, whereas the resumable protocol answers 403
  // for a disabled direction.
  auto off = open_settings();
  off.upload_enabled = false;
  run_table({{"uploads off", "POST", up, ok_header, 404,
              "File transfer is disabled on the Host; enable it in the Web UI and restart"}},
            off, paired_peer());

  // With max_mb at 0 the ceiling is 2^53 - 1 = 9007199254740991, the end of the range in which a
  // double holds every integer exactly. One byte more is refused even without a host limit.
  auto unlimited = open_settings();
  unlimited.max_mb = 0;
  run_table({{"2^53 - 1 without a host limit", "POST", up,
              {{"Content-Type", "application/octet-stream"}, {"Content-Length", "9007199254740991"}}, 0, ""},
             {"2^53 without a host limit", "POST", up,
              {{"Content-Type", "application/octet-stream"}, {"Content-Length", "9007199254740992"}}, 413,
              "File exceeds the Host upload size limit or protocol byte-counter range"}},
            unlimited, paired_peer());
}

TEST(transfer_admission, peer_and_readiness_come_before_the_request_itself) {
  // Wrong method, no header fields and no name: several faults at once, so the status shows which
  // check came first. judge ignores the expected status and message of a row, so they are mere
  // fillers here.
  const row_t bad_method = {"PUT", "PUT", "/api/transfer/upload", {}, 0, ""};
  peer_t stranger;
  stranger.bearer_accepted = [] { return false; };
  auto d = judge(bad_method, open_settings(), stranger);
  EXPECT_EQ(d.status, 401);
  EXPECT_EQ(d.message, "Pair with this Host before transferring files");

  bool asked = false;
  peer_t bearer;
  // The assignment is also the return value: the call records that the token was looked at and
  // accepts it. The 405 below then proves that the request got past the peer check to the method
  // check.
  bearer.bearer_accepted = [&] { return asked = true; };
  d = judge(bad_method, open_settings(), bearer);
  EXPECT_TRUE(asked);
  EXPECT_EQ(d.status, 405);

  // Without pre-authentication a token is never looked at.
  auto strict = open_settings();
  // The same peer would still accept the token, so the 401 comes from the setting alone. `asked`
  // has to be cleared first, since the call before set it.
  strict.pre_auth = false;
  asked = false;
  d = judge(bad_method, strict, bearer);
  EXPECT_FALSE(asked);
  EXPECT_EQ(d.status, 401);

  auto starting = paired_peer();
  starting.gate_closed = true;
  // The Origin field alone would give 400 for framing; 503 shows that the host's readiness is
  // judged before that.
  d = judge({"", "POST", "/api/transfer/upload", {{"Origin", "x"}}, 0, ""}, open_settings(), starting);
  EXPECT_EQ(d.status, 503);
  EXPECT_EQ(d.message, "Host is still starting or stopping");

  // The resumable protocol takes no token, and a certificate without an owner
  // digest is not enough.
  d = judge({"", "GET", "/api/transfer/v2/" + id, {}, 0, ""}, open_settings(), bearer);
  EXPECT_EQ(d.status, 401);
  EXPECT_EQ(d.message, "Paired certificate required for resumable transfers");
  auto no_owner = paired_peer();
  // The certificate stays verified, so the refusal rests on the empty owner only.
  no_owner.owner.clear();
  EXPECT_EQ(judge({"", "GET", "/api/transfer/v2/" + id, {}, 0, ""}, open_settings(), no_owner).status, 401);
  EXPECT_EQ(judge({"", "GET", "/api/transfer/v2/" + id, {}, 0, ""}, open_settings(), starting).status, 503);
}

// A body is ruled out by its declared length: none or a single 0 is fine, but two fields are
// refused even when both say 0.
TEST(transfer_admission, capabilities_request_and_document) {
  const std::string cap = "/api/transfer/capabilities";
  run_table(
    {
      {"empty GET", "GET", cap, {}, 0, ""},
      {"length 0", "GET", cap, {{"Content-Length", "0"}}, 0, ""},
      {"length 1", "GET", cap, {{"Content-Length", "1"}}, 400, "Capabilities request must be an empty GET"},
      {"two lengths", "GET", cap, {{"Content-Length", "0"}, {"Content-Length", "0"}}, 400,
       "Capabilities request must be an empty GET"},
      {"POST", "POST", cap, {}, 400, "Capabilities request must be an empty GET"},
      {"Origin from a verified peer", "GET", cap, {{"Origin", "https://x"}}, 400, "Unsupported upload framing"},
    },
    open_settings(), paired_peer());

  auto s = open_settings();
  // The whole text can be compared because nlohmann::json keeps object keys sorted by default. A
  // new key must therefore be added at its alphabetical place here, and the count of 15 below and
  // in the fuzz target raised with it.
  EXPECT_EQ(capabilities_document(s).dump(),
            R"({"bounded_streaming":true,"checksum":"sha256","chunk_bytes":1048576,"conflict":"keep-both",)"
            R"("conflict_policies":["keep-both","skip","replace"],"directory":"/srv/in","downloads":true,)"
            R"("durable_sessions":true,"enabled":true,"folder_uploads":true,"max_bytes":104857600,"protocol":1,)"
            R"("resumable_protocol":2,"session_expiry_seconds":604800,"unlimited_file_size":false})");
  s.max_mb = 0;
  // download_enabled is still true, so an empty directory is enough to report downloads as off.
  s.download_dir.clear();
  const auto doc = capabilities_document(s);
  EXPECT_EQ(doc["max_bytes"], 9007199254740991ULL);
  EXPECT_EQ(doc["unlimited_file_size"], true);
  EXPECT_EQ(doc["downloads"], false);
  // Settings change the values but never the set of keys.
  EXPECT_EQ(doc.size(), 15U);
}

TEST(transfer_admission, resumable_rows_in_order) {
  const std::string v2 = "/api/transfer/v2/";
  const h json_body = {{"Content-Length", "2"}, {"Content-Type", "application/json"}};
  const h octets = {{"Content-Length", "1048576"}, {"Content-Type", "application/octet-stream"}};
  // The body bound depends on the command: complete takes 0 bytes, chunk up to 1048576, and 4097
  // are too many for plan. Lookup takes its id from the query and ignores the segment before it,
  // while plan below a segment is unknown. A length of 2^64 gives 400 here, not the 413 of the
  // one-shot upload.
  const std::vector<row_t> rows = {
    {"framing", "GET", v2 + id, {{"Sec-Fetch-Site", "none"}}, 400, "Unsupported transfer framing"},
    {"status", "GET", v2 + id, {}, 0, ""},
    {"status by name", "GET", v2 + id + "/status", {}, 0, ""},
    {"upper-case id", "GET", v2 + "0123456789ABCDEF0123456789ABCDEF", {}, 404, "Unknown transfer endpoint"},
    {"empty rest", "GET", v2, {}, 404, "Unknown transfer endpoint"},
    {"lookup below any segment", "GET", v2 + "anything/lookup?request_id=r-1", {}, 0, ""},
    {"lookup without id", "GET", v2 + "lookup", {}, 400, "Invalid request identity"},
    {"lookup with a bad id", "GET", v2 + "lookup?request_id=a_b", {}, 400, "Invalid request identity"},
    {"plan below a segment", "POST", v2 + "anything/plan", json_body, 404, "Unknown transfer endpoint"},
    {"unknown command", "POST", v2 + id + "/unknown", {{"Content-Length", "0"}}, 404, "Unknown transfer endpoint"},
    {"browse", "GET", v2 + "browse", {}, 0, ""},
    {"browse with an empty offset", "GET", v2 + "browse?offset=", {}, 400, "Invalid chunk offset"},
    {"browse with two paths", "GET", v2 + "browse?path=a&path=b", {}, 400, "Invalid browse path"},
    {"browse with a long path", "GET", v2 + "browse?path=" + std::string(1025, 'a'), {}, 400, "Invalid browse path"},
    {"wrong method", "POST", v2 + id, {{"Content-Length", "0"}}, 405, "Invalid transfer method"},
    {"complete without length", "POST", v2 + id + "/complete", {}, 400, "Invalid Content-Length"},
    {"complete", "POST", v2 + id + "/complete", {{"Content-Length", "0"}}, 0, ""},
    {"complete with a body", "POST", v2 + id + "/complete", {{"Content-Length", "1"}}, 413,
     "Transfer request exceeds its bounded size"},
    {"two lengths", "GET", v2 + id, {{"Content-Length", "0"}, {"Content-Length", "0"}}, 400, "Invalid Content-Length"},
    {"length beyond 64 bits", "GET", v2 + id, {{"Content-Length", "18446744073709551616"}}, 400,
     "Invalid transfer length or offset"},
    {"chunk without offset", "POST", v2 + id + "/chunk", octets, 400, "Invalid chunk offset"},
    {"chunk offset beyond 64 bits", "POST", v2 + id + "/chunk?offset=18446744073709551616", octets, 400,
     "Invalid transfer length or offset"},
    {"largest chunk", "POST", v2 + id + "/chunk?offset=0", octets, 0, ""},
    {"chunk one byte over", "POST", v2 + id + "/chunk?offset=0",
     {{"Content-Length", "1048577"}, {"Content-Type", "application/octet-stream"}}, 413,
     "Transfer request exceeds its bounded size"},
    {"empty chunk", "POST", v2 + id + "/chunk?offset=0",
     {{"Content-Length", "0"}, {"Content-Type", "application/octet-stream"}}, 400, "Invalid transfer body"},
    {"plan", "POST", v2 + "plan", json_body, 0, ""},
    {"plan as octets", "POST", v2 + "plan", {{"Content-Length", "2"}, {"Content-Type", "application/octet-stream"}},
     400, "Invalid transfer body"},
    {"plan too big", "POST", v2 + "plan", {{"Content-Length", "4097"}, {"Content-Type", "application/json"}}, 413,
     "Transfer request exceeds its bounded size"},
    {"read", "GET", v2 + id + "/read?offset=5&count=262144", {}, 0, ""},
  };
  run_table(rows, open_settings(), paired_peer());

  // The same unknown command gets 404 in the table above. With uploads off it gets 403, so the
  // direction is checked before the command's name.
  auto uploads_off = open_settings();
  uploads_off.upload_enabled = false;
  run_table({{"unknown command, uploads off", "POST", v2 + id + "/unknown", {{"Content-Length", "0"}}, 403,
              "This transfer direction is disabled or its root is not configured"},
             {"downloads stay on", "GET", v2 + "browse", {}, 0, ""}},
            uploads_off, paired_peer());
  // The direction itself stays enabled; the missing root alone leads to the 403.
  auto no_root = open_settings();
  no_root.download_dir.clear();
  run_table({{"downloads without a root", "GET", v2 + "browse", {}, 403,
              "This transfer direction is disabled or its root is not configured"}},
            no_root, paired_peer());
}

TEST(transfer_admission, admitted_commands_carry_their_parts) {
  const std::string v2 = "/api/transfer/v2/";
  auto d = judge({"", "GET", v2 + id + "/read?offset=42&count=1234567", {}, 0, ""}, open_settings(), paired_peer());
  // Fatal, unlike the other expectations, because the command's fields mean nothing under another
  // verdict.
  ASSERT_EQ(d.verdict, verdict_e::command);
  // An overlong count does not change the verdict. The request is still admitted as a command, and
  // start_command answers it with 400 once it has taken a slot.
  EXPECT_FALSE(d.count_valid);  // seven digits
  EXPECT_EQ(d.command.name, "read");
  EXPECT_EQ(d.command.subject, id);
  EXPECT_EQ(d.command.offset, 42U);
  EXPECT_EQ(d.command.direction, direction_e::download);
  EXPECT_EQ(d.command.owner, std::string(64, 'a'));

  d = judge({"", "GET", v2 + id + "/read?offset=0&count=123456", {}, 0, ""}, open_settings(), paired_peer());
  EXPECT_TRUE(d.count_valid);
  // The count stays text: start_command copies it into the body, which is how a read hands it on
  // to the download side.
  EXPECT_EQ(d.command.count, "123456");

  d = judge({"", "GET", v2 + "x/lookup?request_id=r-1", {}, 0, ""}, open_settings(), paired_peer());
  EXPECT_EQ(d.command.name, "lookup");
  // The subject comes from request_id; the segment "x" leaves no trace.
  EXPECT_EQ(d.command.subject, "r-1");
  EXPECT_EQ(d.command.direction, direction_e::upload);

  d = judge({"", "POST", v2 + "create", {{"Content-Length", "7"}, {"Content-Type", "application/json"}}, 0, ""},
            open_settings(), paired_peer());
  // Create has no id in its path, so its own name fills the subject. The fuzz target relies on
  // this: only browse and manifest may have an empty one.
  EXPECT_EQ(d.command.subject, "create");
  EXPECT_EQ(d.command.length, 7U);

  d = judge({"", "GET", v2 + "browse?path=a/b", {}, 0, ""}, open_settings(), paired_peer());
  EXPECT_EQ(d.command.subject, "a/b");
  // A missing offset counts as 0, while the present but empty "offset=" is refused in the table
  // above.
  EXPECT_EQ(d.command.offset, 0U);
}

// Near misses of the hooked paths: one letter more than the upload path, and the resumable prefix
// without its final slash. The default peer has no certificate, so these requests must pass
// without any pairing.
TEST(transfer_admission, other_paths_pass_untouched) {
  for (const auto *path : {"/serverinfo", "/api/transfer", "/api/transfer/uploads", "/api/transfer/v2"}) {
    EXPECT_EQ(judge({"", "GET", path, {}, 0, ""}, open_settings(), peer_t{}).verdict, verdict_e::pass) << path;
  }
}

} // namespace
