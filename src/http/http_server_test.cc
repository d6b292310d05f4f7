// The HTTP server layer on loopback, driven by curl and by raw (TLS) sockets.
//
// Time-outs are set to a few hundred milliseconds so that the tests see a
// slow client cut; they assert that the cut happens, not how fast.

#include "src/http/http_server.h"
#include "src/http/http_server_testing.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace http_server;
using namespace http_server::testing;

// ---- small pure helpers ------------------------------------------------------

TEST(HttpServerQuery, DecodesNamesAndValues) {
  struct case_t {
    std::string query, name, value;
  } cases[] = {
      {"a=1", "A", "1"},
      {"b=x+y%21", "b", "x y!"},
      {"c", "c", ""},
      {"c=", "C", ""},
      {"%41b=%2", "ab", "%2"},     // a truncated escape stays as it is
      {"k=%zz%4", "k", "%zz%4"},   // not hex digits
      {"n%20m=v%3D1", "N M", "v=1"},
      {"&&x=1&", "x", "1"},
  };
  // The name looked up differs from the query's spelling on purpose: "a=1" is found under "A", so
  // names compare without regard to case. "%41b=%2" shows both sides of decoding: "%41" becomes
  // "A", which then matches "ab", while "%2" has too few digits and is kept as text.
  for (const auto &c : cases) {
    const auto query = http_server::parse_query(c.query);
    const auto it = query.find(c.name);
    ASSERT_NE(it, query.end()) << c.query;
    EXPECT_EQ(it->second, c.value) << c.query;
  }
  // Names that differ only in case are equal keys, and a repeated name adds an entry instead of
  // replacing the first, so "id" and "ID" count as two.
  const auto repeated = http_server::parse_query("id=1&ID=2");
  EXPECT_EQ(repeated.count("Id"), 2u);
  EXPECT_EQ(repeated.find("id")->second, "1");  // arrival order among equal names
}

TEST(HttpServerQuery, ReasonPhrases) {
  EXPECT_EQ(http_server::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_server::reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(http_server::reason_phrase(799), "Unknown");
}

// ---- routing -----------------------------------------------------------------

class HttpServer : public ::testing::Test {
protected:
  // Routes, hook and time-outs are all set before start(), because from then on the server's own
  // thread uses them.
  void SetUp() override {
    auto &s = server_.server;
    // The order of these two registrations matters. Both patterns match "/item/42", and the
    // earlier one answers with its first capture group, giving "item 42"; swapped, the request
    // would end as "any item".
    s.resource("^/item/(\\d+)$", "GET", [](auto res, auto req) { reply_text(res, "item " + req->path_match()[1]); });
    s.resource("^/item/.*$", "GET", [](auto res, auto) { reply_text(res, "any item"); });
    s.resource("^/echo$", "GET", [](auto res, auto req) {
      const auto query = req->parse_query();
      std::string text;
      for (const auto &[name, value] : query) {
        text += name + "=" + value + ";";
      }
      // find_header() gives a pointer that is null when the field is absent, hence the test before
      // it is read. The lower-case name also finds a field sent as "X-TEST".
      const auto *h = req->find_header("x-test");
      text += "h=" + (h ? *h : std::string("none"));
      reply_text(res, text);
    });
    s.resource("^/echo$", "POST", [](auto res, auto req) { reply_text(res, std::to_string(req->content().size())); });
    // The first option is the largest body the route takes, the bound itself included:
    // BodyLimitsPerRoute gets 1048632 bytes through and a 413 for one more.
    s.resource("^/clip$", "POST", [](auto res, auto req) { reply_text(res, std::to_string(req->content().size())); },
               {1048632, false});
    // The second option admits a chunked body, which a POST route registered without options
    // refuses with 411. With it set, the 0 in front does not shut out a body that comes in chunks.
    s.resource("^/chunked$", "POST", [](auto res, auto req) { reply_text(res, req->content()); }, {0, true});
    http_server::route_options_t keyed;
    // Runs once the header is in and before the body is read. A refusal must write its own reply
    // before it returns false; on true the body is read and the route's handler runs.
    keyed.admit = [](const response_ptr &res, const std::shared_ptr<request_t> &req) {
      const auto *key = req->find_header("X-Key");
      if (key && *key == "yes") {
        return true;
      }
      res->write(401, "no key");
      return false;
    };
    s.resource("^/keyed$", "POST", [](auto res, auto req) { reply_text(res, std::to_string(req->content().size())); },
               keyed);
    // The close is asked for before the write, so that the head can already say "Connection:
    // close" and leave out Content-Length.
    s.resource("^/close$", "GET", [](auto res, auto) {
      res->close_connection_after_response();
      res->write(200, "closing body");
    });
    // Throws before anything is written, which leaves the layer free to answer 500 in the
    // handler's place.
    s.resource("^/throw$", "GET", [](auto, auto) -> void { throw std::runtime_error("handler failure"); });
    s.resource("^/silent$", "GET", [](auto, auto) {});  // drops the response: no reply
    // The same three parts go out in two framings. With "?length" the handler declares 9 bytes,
    // which must equal the sum of its parts, 3 + 3 + 3; without it the layer sends chunks.
    s.resource("^/stream$", "GET", [](auto res, auto req) {
      header_map_t header;
      if (req->query_string() == "length") {
        header.emplace("Content-Length", "9");
      }
      res->write_head(200, header);
      res->write_part("abc");
      res->write_part("def");
      res->write_part("ghi");
      res->end();
    });
    s.default_resource("GET", [](auto res, auto) { res->write(404, "not found"); });
    // A hook that answers by itself, as the transfer hooks do.
    s.headers_hook = [](const std::shared_ptr<connection_t> &c) {
      if (c->request()->path() != "/taken") {
        return true;
      }
      // Returning false after this reply means that the hook has dealt with the request, so
      // neither a route nor a default resource runs. The connection closes after such a reply.
      reply_text(c->make_response(), "taken");
      return false;
    };
    // This also bounds the wait for the next request on a kept-alive connection, so a test that
    // reuses a connection has 300 ms to send again.
    server_.server.config().header_timeout = 300ms;
    server_.server.config().content_timeout = 500ms;
    server_.start();
  }

  std::uint16_t port() const { return server_.port(); }

  // gtest builds the fixture anew for each test, so each has its own server and port. No TearDown
  // is needed, as the destructor of running_t stops the server and joins its thread.
  plain_t server_;
};

TEST_F(HttpServer, RoutesInOrderWithDefaultsPerMethod) {
  struct case_t {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/item/42"), 200, "item 42"},              // the first route that matches wins
      {get("/item/x"), 200, "any item"},
      {get("/item/42?q=1"), 200, "item 42"},          // the query is not part of the path
      {get("/item"), 404, "not found"},               // whole-path match only
      {get("/nothing/item/42"), 404, "not found"},
  };
  // A connection per case keeps the cases apart: a reply that was wrongly framed or closed would
  // otherwise spoil the one after it.
  for (const auto &c : cases) {
    client_t client(port());
    client.send(c.request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
  }
  // A method with neither a route nor a default resource gets no reply.
  client_t client(port());
  client.send("DELETE /item/42 HTTP/1.1\r\nHost: t\r\n\r\n");
  // An empty result means that the server closed without sending a byte. If it merely stayed
  // silent, the read would time out and throw, so a hang cannot pass for a close.
  EXPECT_EQ(client.read_all(), "");
}

TEST_F(HttpServer, RouteTableKeepsPatternTextInOrder) {
  const auto &routes = server_.server.routes();
  // Fatal on purpose, since the next lines index the first two routes.
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes[0].pattern, "^/item/(\\d+)$");
  EXPECT_EQ(routes[1].pattern, "^/item/.*$");
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(server_.server.default_resources().count("GET"), 1u);
}

TEST_F(HttpServer, QueryAndHeadersThroughCurl) {
  const auto r = curl({"-H", "X-TEST: Value", url(port(), "/echo?Name=a+b%26c&x")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The query is split before it is decoded, so the "%26" in "a+b%26c" becomes an "&" inside the
  // value and does not start a new pair. "x" without a "=" is kept with an empty value.
  EXPECT_EQ(r.out, "Name=a b&c;x=;h=Value");
}

TEST_F(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  client_t client(port());
  // Two requests sent at once (pipelined), then one more after the replies.
  client.send(get("/item/1") + get("/item/2"));
  // The replies have to come in the order of the requests. Both may arrive in one read;
  // read_reply() takes the first and leaves the rest in the client's buffer for the next round.
  for (const auto *expected : {"item 1", "item 2"}) {
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, expected);
    EXPECT_EQ(reply->header.find("Content-Length")->second, std::to_string(std::strlen(expected)));
  }
  client.send(get("/item/3", "Connection: close\r\n"));
  const auto last = client.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "item 3");
  EXPECT_TRUE(client.closed());

  // Two addresses in one curl run let curl keep its connection for the second. Only its -v log on
  // stderr shows the reuse, so the check relies on curl's own wording there.
  const auto r = curl({"-v", url(port(), "/item/1"), url(port(), "/item/2")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "item 1item 2");
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
}

TEST_F(HttpServer, CloseSemanticsAndContentLength) {
  {
    // Close after the reply: no Content-Length, the body ends with the connection.
    client_t client(port());
    client.send(get("/close"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    // With neither a length nor chunks to go by, read_reply() takes all bytes up to the end of the
    // stream as the body.
    EXPECT_EQ(reply->header.count("Content-Length"), 0u);
    EXPECT_EQ(reply->body, "closing body");
  }
  {
    // HTTP/1.0 without keep-alive closes after its reply.
    client_t client(port());
    client.send("GET /item/7 HTTP/1.0\r\n\r\n");
    const auto all = client.read_all();
    // Unlike /close, this reply still carries its length, 6 for "item 7", although the connection
    // ends after it: here the client's version causes the close, not the handler.
    EXPECT_NE(all.find("Content-Length: 6\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("item 7"), std::string::npos);
  }
  // With -i curl prints the head in front of the body, so the text is searched for and not
  // compared as a whole.
  const auto r = curl({"-i", url(port(), "/close")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("closing body"), std::string::npos);
}

// A reply says "Connection: close" exactly when the connection closes after
// it; a client that took it for kept alive would send its next request into
// a closing connection and never get an answer.
TEST_F(HttpServer, EveryReplyBeforeACloseSaysSo) {
  struct case_t {
    const char *what;
    std::string request;
    int status;
    bool closes;
  } cases[] = {
      {"kept alive", get("/item/1"), 200, false},
      {"streamed, kept alive", get("/stream?length"), 200, false},
      {"the client asks to close", get("/item/1", "Connection: close\r\n"), 200, true},
      {"the handler closes", get("/close"), 200, true},
      {"streamed, the client asks to close", get("/stream", "Connection: close\r\n"), 200, true},
      {"HTTP/1.0", "GET /item/7 HTTP/1.0\r\n\r\n", 200, true},
      {"a hook answers", get("/taken"), 200, true},
      {"a default resource with a body left unread", "GET /nothing HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       404, true},
      {"admission refused, body unread", "POST /keyed HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 401,
       true},
      {"the layer's own error", "GET /item/1 HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400, true},
  };
  // The closing cases end for different reasons: the client's wish, the handler's, the protocol
  // version, a hook's answer, a body left unread, a malformed header. All must give the client the
  // same signal.
  for (const auto &c : cases) {
    client_t client(port());
    client.send(c.request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    const auto [first, last] = reply->header.equal_range("Connection");
    // A kept-alive reply carries no Connection field at all, and a closing one carries just one.
    // The check is fatal because the code below reads through `first`, which is valid only if a
    // field was found.
    ASSERT_EQ(std::distance(first, last), c.closes ? 1 : 0) << c.what << "\n" << reply->head;
    if (!c.closes) {
      // The missing field alone proves little, so a second request shows that the connection
      // really still serves.
      client.send(get("/item/2"));
      const auto next = client.read_reply();
      ASSERT_TRUE(next) << c.what;
      EXPECT_EQ(next->body, "item 2") << c.what;
      continue;
    }
    EXPECT_EQ(first->second, "close") << c.what;
    EXPECT_TRUE(client.closed()) << c.what;
  }
}

TEST_F(HttpServer, StreamedRepliesChunkedOrWithLength) {
  // The client must see the same nine bytes either way; only the framing differs. An empty query
  // still reaches the route, because "/stream?" has the path "/stream".
  for (const std::string query : {"", "length"}) {
    client_t client(port());
    client.send(get("/stream?" + query));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "abcdefghi");
    EXPECT_EQ(reply->header.count("Transfer-Encoding"), query.empty() ? 1u : 0u);
    // The connection stays usable after a streamed reply.
    client.send(get("/item/5"));
    EXPECT_EQ(client.read_reply()->body, "item 5");
  }
  const auto r = curl({url(port(), "/stream")});
  EXPECT_EQ(r.out, "abcdefghi");
}

TEST_F(HttpServer, BadRequestsAreRefusedAndTheServerGoesOn) {
  // At 40 KiB this one field is larger than the header bound, which the server answers with 431.
  // The same amount put into the request line gets 414 instead, as the table below shows.
  const std::string big_header = "X-Big: " + std::string(40 * 1024, 'a') + "\r\n";
  struct case_t {
    std::string name, request;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"absolute target", "GET http://t/item/1 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unsupported version", "GET /item/1 HTTP/1.2\r\nHost: t\r\n\r\n", 400},
      {"header flood", get("/item/1", big_header), 431},
      {"request line too long", get("/item/" + std::string(8200, 'a')), 414},
      {"request line beyond the header bound", get("/item/" + std::string(40 * 1024, 'a')), 414},
      {"a body where the route takes none", "GET /item/1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"duplicate Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 400},
      {"listed Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", 400},
      {"conflicting lengths", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400},
      {"length and chunks", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab", 400},
      {"chunks where not taken", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 411},
      {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk", "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"handler throws", get("/throw"), 500},
  };
  for (const auto &c : cases) {
    client_t client(port());
    // The result of send() is not checked, because the server may refuse and close before it has
    // taken the whole request. What counts is the reply.
    client.send(c.request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    // The layer's own refusals: nothing to sniff or frame.
    EXPECT_EQ(reply->header.count("X-Content-Type-Options"), 1u) << c.name;
    EXPECT_EQ(reply->header.count("X-Frame-Options"), 1u) << c.name;
    // After a refusal the connection has to end: where the next request would start is not certain
    // once the framing was rejected, and leftover bytes could be read as one.
    EXPECT_TRUE(client.closed()) << c.name;
  }
  // A new connection shows that none of the refusals, nor the handler's exception, stopped the
  // server itself.
  client_t client(port());
  client.send(get("/item/9"));
  EXPECT_EQ(client.read_reply()->body, "item 9");
}

TEST_F(HttpServer, LongAndOddPathsAreMatchedInOnePass) {
  // The whole request line comes to 4 + 8006 + 9 = 8019 bytes and passes, while the 8200 letters
  // in the test of bad requests make 8219 bytes and get a 414.
  const std::string long_item = "/item/" + std::string(8000, 'x');  // within the request line's bound
  // Only the first entry spells out its type. The compiler takes the list's element type from it,
  // and the bare braces after it convert to that type. The last path must come back whole through
  // the capture group, as a body of 4005 bytes.
  for (const auto &[path, body] : {std::pair<std::string, std::string>{long_item, "any item"},
                                   {"/item/\xff\xfe%00", "any item"},
                                   {"/item/" + std::string(4000, '7'), "item " + std::string(4000, '7')}}) {
    client_t client(port());
    client.send(get(path));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }
}

TEST_F(HttpServer, AdmissionComesBeforeTheBody) {
  const std::size_t size = 256 * 1024;  // beyond the receive buffer, quick within the fixture's content time-out
  // Sends head and body without waiting for an answer in between, so that with a wrong key the
  // body is already on its way when the refusal is written.
  const auto post = [&](const std::string &key) {
    client_t client(port());
    client.send("POST /keyed HTTP/1.1\r\nHost: t\r\nX-Key: " + key + "\r\nContent-Length: " + std::to_string(size) +
                "\r\n\r\n");
    client.send(std::string(size, 'x'));  // the server drains a refused body before it closes
    auto reply = client.read_reply();
    // Were the connection kept open after a refusal, the server would parse the x's as the next
    // request line. With the right key the body is used up and the connection may stay.
    if (key != "yes") {
      EXPECT_TRUE(client.closed()) << "the unread body must not be taken for a request";
    }
    return reply;
  };
  const auto refused = post("no");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The right key lets the whole body through to the handler, which answers with its size, 262144.
  EXPECT_EQ(post("yes")->body, std::to_string(size));
  // A default resource answers without the body, then the connection ends.
  client_t client(port());
  client.send("GET /nothing-here HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.read_reply()->body, "not found");
  EXPECT_TRUE(client.closed());
}

// A reply the handler keeps for later, on a server of its own: the fixture's
// short reply deadline would close a parked reply on a loaded machine before
// the test writes it.
TEST(HttpServerPending, APendingReplyHearsWhenItsClientLeaves) {
  // Declared before the server, which stops before they go.
  std::mutex parked_mutex;
  response_ptr parked;
  // Atomic because the callback that counts runs on the server's side while the test's thread
  // reads it.
  std::atomic<int> closed_while_parked{0};
  plain_t server;
  // The handler returns without writing, and its copy of the response is what keeps the reply
  // pending. Compare /silent, where the last copy goes away unwritten and the connection closes.
  server.server.resource("^/park$", "GET", [&](auto res, auto) {
    std::lock_guard lock(parked_mutex);
    parked = res;
    res->connection()->watch_close([&] { ++closed_while_parked; });
  });
  // Far longer than the test can wait: each polling loop gives up after 1000 rounds of 10 ms,
  // about 10 s, so this deadline never closes the parked reply first.
  server.server.config().content_timeout = 60s;
  server.start();
  const auto wait_parked = [&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(parked_mutex);
        if (parked) {
          return true;
        }
      }
      // The lock is released before the sleep; held across it, it would keep the handler from
      // storing its response for most of the time.
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  {
    client_t client(server.port());
    client.send(get("/park"));
    // The client may leave only after the handler has parked its reply. Leaving sooner could end
    // the connection before a watcher is set.
    ASSERT_TRUE(wait_parked());
  }  // leaves without a reply
  // The server notices the close on its own thread some time after the client has gone, so the
  // count is polled for.
  for (int i = 0; i < 1000 && closed_while_parked == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(closed_while_parked, 1);
  {
    std::lock_guard lock(parked_mutex);
    // Clears the first, dead reply. Otherwise the next wait_parked() would find it and return
    // before the second request had arrived.
    parked.reset();
  }
  // A reply written in time is no close: the watcher stays quiet.
  client_t client(server.port());
  client.send(get("/park"));
  ASSERT_TRUE(wait_parked());
  {
    std::lock_guard lock(parked_mutex);
    parked->write(200, "late");
    parked.reset();
  }
  EXPECT_EQ(client.read_reply()->body, "late");
  // Still 1, the count from the first client: the written reply must not have set off the second
  // watcher.
  EXPECT_EQ(closed_while_parked, 1);
}

// Bounds on connections and on a body that stops flowing, on a server of their own.
TEST(HttpServerBounds, ConnectionsPerPeerAndListenerAndStalledBodies) {
  plain_t server;
  server.server.resource("^/echo$", "POST", [](auto res, auto req) { reply_text(res, req->content()); });
  server.server.resource("^/ping$", "GET", [](auto res, auto) { reply_text(res, "pong"); });
  auto &c = server.server.config();
  // Followed through: the first address gets two connections and its third is refused; the second
  // address takes the last free place. The third address holds none, so it pushes out a1. After
  // that the three addresses hold one each.
  c.max_connections = 3;
  c.max_connections_per_peer = 2;
  // This is the bound that ends the stalled body below. The content time-out of 30 s is longer
  // than the client's receive time-out of 10 s, so it could not be what closes the connection
  // within the test.
  c.idle_timeout = 200ms;
  c.content_timeout = 30s;
  server.start();
  // A refused client can still connect, since the kernel completes the handshake before the server
  // decides. The refusal then shows as a failed send, an end of stream without a reply, or an
  // exception, and all of these count as not served.
  const auto served = [&](client_t &client) {
    if (!client.send(get("/ping"))) {
      return false;
    }
    try {
      const auto reply = client.read_reply();
      return reply && reply->body == "pong";
    } catch (const std::exception &) {
      return false;
    }
  };
  client_t a1(server.port(), false, 10s, 1), a2(server.port(), false, 10s, 1);
  EXPECT_TRUE(served(a1));
  EXPECT_TRUE(served(a2));
  client_t a3(server.port(), false, 10s, 1);
  EXPECT_FALSE(served(a3)) << "beyond the address's share: closed at once";
  client_t b1(server.port(), false, 10s, 2);
  EXPECT_TRUE(served(b1)) << "another address still gets in";
  // At the listener's bound the address holding the most gives up its oldest
  // connection to a newcomer; a newcomer whose address holds as many as any
  // other is closed.
  client_t c1(server.port(), false, 10s, 3);
  EXPECT_TRUE(served(c1)) << "a newcomer with fewer connections than another address";
  EXPECT_TRUE(a1.closed()) << "the oldest connection of the address that held the most";
  EXPECT_TRUE(served(a2));
  client_t c2(server.port(), false, 10s, 3);
  // The listener is full with a2, b1 and c1. This address already holds one, as many as any other,
  // so the newcomer goes and no one is pushed out.
  EXPECT_FALSE(served(c2)) << "beyond the listener's bound, from an address that holds its share";

  // A body that stops flowing ends its connection long before the content time-out.
  b1.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(b1.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Its slot is free again.
  client_t b2(server.port(), false, 10s, 2);
  // If the place of b1 were still taken, the listener would be full with one connection per
  // address and b2 would be refused like c2.
  EXPECT_TRUE(served(b2));
}

TEST_F(HttpServer, BodyLimitsPerRoute) {
  const auto post = [&](const std::string &path, std::size_t size) {
    client_t client(port());
    client.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    client.send(std::string(size, 'x'));
    return client.read_reply();
  };
  // The bound is inclusive. The body is sent even when the announced size is already too large,
  // and the 413 must reach the client all the same.
  EXPECT_EQ(post("/clip", 1048632)->body, "1048632");
  EXPECT_EQ(post("/clip", 1048633)->status, 413);
  EXPECT_EQ(post("/echo", 3)->body, "3");

  // curl does the chunking itself because of the header given here; the handler must see the plain
  // text without any chunk sizes.
  const auto r = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "chunked body", url(port(), "/chunked")});
  EXPECT_EQ(r.out, "chunked body") << r.err;
  // curl asks "Expect: 100-continue" for a large body and waits for it.
  const auto big = curl({"-H", "Expect: 100-continue", "--expect100-timeout", "10", "--data-binary", "0123456789",
                         url(port(), "/echo")});
  // The answer counts the ten bytes sent. curl holds them back for up to 10 s while it waits for
  // the interim reply, far beyond the fixture's 500 ms content time-out, so the body arrives only
  // if the server asks for it.
  EXPECT_EQ(big.out, "10") << big.err;
}

TEST_F(HttpServer, SilentHandlerClosesWithoutReply) {
  client_t client(port());
  client.send(get("/silent"));
  EXPECT_EQ(client.read_all(), "");
}

TEST_F(HttpServer, HeaderTimeoutCutsSlowClients) {
  {
    client_t client(port());
    client.send("GET /item/1 HTTP/1.1\r\nHost:");  // never finishes the header
    // A header that comes too late is cut without an error reply, so nothing at all is read before
    // the end of the stream.
    EXPECT_EQ(client.read_all(), "");
  }
  {
    // An idle keep-alive connection is cut the same way.
    client_t client(port());
    client.send(get("/item/1"));
    ASSERT_TRUE(client.read_reply());
    // No second request follows, and the same 300 ms that bound a header also bound this wait.
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(HttpServer, ContentTimeoutCutsSlowBodies) {
  client_t client(port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly a little");
  // Of the 100 bytes announced only 13 arrive. As with a slow header, the connection ends without
  // a reply.
  EXPECT_EQ(client.read_all(), "");
}

TEST(HttpServerThreads, ReplyWrittenLaterFromAnotherThread) {
  plain_t server;
  std::mutex mutex;
  std::vector<std::thread> writers;
  server.server.resource("^/later/(\\d+)$", "GET", [&](auto res, auto req) {
    std::lock_guard lock(mutex);
    // The writer takes copies of the response and of the captured number, so it needs nothing from
    // the handler's frame after that has returned. The lock guards the vector, which several
    // requests may grow at once.
    writers.emplace_back([res, n = req->path_match()[1]] {
      std::this_thread::sleep_for(20ms);
      res->write(200, "later " + n);
      res->write(500, "ignored");  // the first write wins
    });
  });
  server.server.resource("^/hop$", "GET", [&](auto res, auto) {
    // Work elsewhere, then back onto the connection's strand to answer.
    std::lock_guard lock(mutex);
    writers.emplace_back([res] {
      const auto connection = res->connection();
      // The posted task holds the response too; without that copy it would be dropped as soon as
      // the writer thread ends, and a response dropped unwritten closes the connection.
      connection->post([res] { res->write(200, "hopped"); });
    });
  });
  server.server.resource("^/never$", "GET", [&](auto res, auto) {
    std::lock_guard lock(mutex);
    writers.emplace_back([res] { std::this_thread::sleep_for(50ms); });  // keeps it, then drops it unwritten
  });
  server.start();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      client_t client(server.port());
      for (int j = 0; j < 3; ++j) {
        // The numbers are unique across clients: client 3 asks for 30, 31 and 32. A reply that
        // went to the wrong connection would therefore be noticed.
        client.send(get("/later/" + std::to_string(i * 10 + j)));
        const auto reply = client.read_reply();
        good += reply && reply->body == "later " + std::to_string(i * 10 + j);
      }
    });
  }
  for (auto &c : clients) {
    c.join();
  }
  // Eight clients with three requests each on one connection make 24. The clients are joined
  // before this, so the count is final.
  EXPECT_EQ(good, 24);
  {
    client_t client(server.port());
    client.send(get("/hop"));
    EXPECT_EQ(client.read_reply()->body, "hopped");
  }
  client_t client(server.port());
  client.send(get("/never"));
  EXPECT_EQ(client.read_all(), "");
  // The server is stopped first, so that no handler adds a writer while the vector is walked. Each
  // writer must then be joined, because destroying a thread that is still joinable ends the
  // program.
  server.stop();
  std::lock_guard lock(mutex);
  for (auto &w : writers) {
    w.join();
  }
}

TEST(HttpServerThreads, StopClosesOpenConnectionsAndReturns) {
  plain_t server;
  server.server.resource("^/$", "GET", [](auto res, auto) { res->write(200, "ok"); });
  server.start();
  // Kept alive and idle after its reply: stop() must close such a connection itself and not wait
  // for the client to leave.
  client_t idle(server.port());
  idle.send(get("/"));
  ASSERT_TRUE(idle.read_reply());
  server.stop();
  // Set only when the server's start() came back without an exception; stop() has joined that
  // thread, so the value is final.
  EXPECT_TRUE(server.returned());
  EXPECT_TRUE(idle.closed());
}

TEST(HttpServerThreads, BindFailureThrows) {
  plain_t first;
  first.start();
  // Started directly on the test's thread. start() blocks while it serves, so the exception has to
  // come from binding the port that `first` already holds.
  http_server::server_t second;
  second.config().address = "127.0.0.1";
  second.config().port = first.port();
  second.config().reuse_address = false;
  EXPECT_THROW(second.start(), boost::system::system_error);
}

// ---- hooks -------------------------------------------------------------------

TEST(HttpServerHooks, HeaderHookRefusesBeforeTheBodyIsSent) {
  plain_t server;
  std::atomic<bool> handler_ran{false};
  std::mutex mutex;
  std::string seen_length;
  server.server.resource("^/upload$", "POST", [&](auto res, auto) {
    handler_ran = true;
    res->write(200);
  });
  server.server.headers_hook = [&](const std::shared_ptr<connection_t> &c) {
    if (c->request()->path() != "/upload") {
      return true;
    }
    {
      std::lock_guard lock(mutex);
      // Copied out under the lock, because the hook runs on the server's thread and the test reads
      // the text later.
      seen_length = *c->request()->find_header("Content-Length");
    }
    auto res = c->make_response();
    res->write(413, "too big", {{"Connection", "close"}});
    return false;
  };
  server.start();
  client_t client(server.port());
  // The announced 10000000000 bytes do not fit in 32 bits, and none of them is sent. The reply can
  // arrive only if the server answers on the header alone.
  client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n");
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "too big");
  EXPECT_TRUE(client.closed());
  EXPECT_FALSE(handler_ran);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_length, "10000000000");
  }

  // curl sending a real body (that the server never reads) still sees the reply.
  vt::test::temp_dir_t dir;
  const auto body = dir.write("body", std::string(200000, 'x'));
  // The body goes to /dev/null and -w prints the status, so the output is the code alone. curl's
  // own exit code is shown in the message but not asserted, as its upload is broken off.
  const auto r = curl({"-w", "%{http_code}", "-o", "/dev/null", "--data-binary", "@" + body.string(),
                       url(server.port(), "/upload")});
  EXPECT_EQ(r.out, "413") << r.err << " code " << r.code;
}

// Reads a body of known length through the connection in small pieces and
// answers with the count, like an upload streamed to disk.
struct sink_t : std::enable_shared_from_this<sink_t> {
  // The sink keeps the connection, and each pending read keeps the sink through its callback, so
  // neither goes away in the middle of a body.
  std::shared_ptr<connection_t> connection;
  // `remaining` counts down while `total` counts up, and their sum stays the announced length. The
  // other two are high-water marks that the test compares with its memory bounds.
  std::size_t remaining = 0, total = 0, largest_read = 0, largest_buffered = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  // A loop made of callbacks: each finished read calls next() again until nothing remains, and
  // then the count is sent. An empty body is answered at once with "0". The sink must be held by a
  // shared_ptr before this is called, or shared_from_this() throws.
  void next() {
    largest_buffered = std::max(largest_buffered, connection->buffered_bytes());
    if (remaining == 0) {
      connection->make_response()->write(200, std::to_string(total));
      return;
    }
    // The piece is capped by what remains of the body, so a read cannot run into bytes that follow
    // it. A full buffer takes 64 KiB, which makes at least 16384 reads for a gigabyte.
    connection->read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), remaining)),
                          [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
                            // On an error no further read is started, so the callback's hold on
                            // the sink ends here and no reply is written.
                            if (ec) {
                              return;
                            }
                            self->total += n;
                            self->remaining -= n;
                            self->largest_read = std::max(self->largest_read, n);
                            self->next();
                          });
  }
};

// Shared by the plain and the TLS test. It returns void because the ASSERT macros of gtest leave
// the function with a bare return.
template <class S>
void stream_through_content_hook(S &server, bool tls, std::size_t size) {
  std::shared_ptr<sink_t> sink;
  std::atomic<int> framework_bodies{0};
  // The route exists so that the path is a valid upload target, but its handler must not run once
  // the hook has taken the body; the counter proves that.
  server.server.resource("^/upload$", "POST", [&](auto res, auto) {
    ++framework_bodies;
    res->write(400);
  });
  // False leaves the body to the layer. True means that the hook now owns the reading and the
  // reply; the sink has started its first read by then.
  server.server.content_hook = [&](const std::shared_ptr<connection_t> &c, std::size_t length) {
    if (c->request()->path() != "/upload") {
      return false;
    }
    sink = std::make_shared<sink_t>();
    sink->connection = c;
    sink->remaining = length;
    sink->next();
    return true;
  };
  // Long enough for the largest transfer on a slow machine, so that a cut cannot be taken for a
  // fault in streaming.
  server.server.config().content_timeout = 600s;
  server.start();

  client_t client(server.port(), tls, 120s);
  client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  const std::string block(256 * 1024, '\0');
  // The last piece is trimmed to what is left. For one gigabyte this makes 4096 blocks of 256 KiB,
  // while the client holds only one block of its own.
  for (std::size_t sent = 0; sent < size; sent += block.size()) {
    ASSERT_TRUE(client.send(std::string_view(block).substr(0, std::min(block.size(), size - sent))));
  }
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(size));
  EXPECT_TRUE(client.closed());  // a taken-over connection ends with its reply
  EXPECT_EQ(framework_bodies, 0);
  // The sink's counters are plain fields written on the server's side. They are read only after
  // stop() has joined that thread.
  server.stop();
  EXPECT_EQ(sink->total, size);
  EXPECT_LE(sink->largest_read, 64u * 1024);
  // Memory stays flat: the framework never held more than its header buffer
  // plus one read ahead, whatever the body's size.
  const auto limit = server.server.config().max_header_bytes + 64 * 1024;
  // The first bound is on the server's own record of its peak, the second on what the sink saw
  // before each read. Neither limit contains the body's size, so buffering the upload would break
  // both.
  EXPECT_LE(server.server.peak_buffer_bytes_for_test(), limit);
  EXPECT_LE(sink->largest_buffered, limit);
}

TEST(HttpServerHooks, ContentHookStreamsAGigabyteWithoutBuffering) {
  plain_t server;
  stream_through_content_hook(server, false, std::size_t{1} << 30);
}

TEST(HttpServerHooks, HookFailureAnswers500AndServingGoesOn) {
  plain_t server;
  server.server.resource("^/$", "GET", [](auto res, auto) { res->write(200, "fine"); });
  server.server.headers_hook = [](const std::shared_ptr<connection_t> &c) -> bool {
    if (c->request()->query_string() == "boom") {
      throw std::runtime_error("hook failure");
    }
    return true;
  };
  server.start();
  // The exception costs only this request: it is answered with 500, and the next client, without
  // "boom", passes the same hook and reaches its route.
  client_t bad(server.port());
  bad.send(get("/?boom"));
  EXPECT_EQ(bad.read_reply()->status, 500);
  client_t good(server.port());
  good.send(get("/"));
  EXPECT_EQ(good.read_reply()->body, "fine");
}

// ---- TLS -----------------------------------------------------------------------

using tls_running_t = running_t<hooked_t<http_server::tls_server_t>>;

TEST(HttpServerTls, ServesOverTlsWithCurlAndRawSockets) {
  tls_running_t server(certs().cert, certs().key);
  server.server.resource("^/hello$", "GET", [](auto res, auto req) {
    reply_text(res, std::string("tls ") + (req->tls() ? "yes" : "no"));
  });
  server.start();
  // -k is needed because the certificate is self-signed. The two requests share one run, so the
  // expected output is both bodies with nothing between them.
  const auto r = curl({"-k", "--tlsv1.2", url(server.port(), "/hello", true), url(server.port(), "/hello", true)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tls yestls yes");
  // TLS 1.1 is refused.
  const auto old = curl({"-k", "--tlsv1.1", "--tls-max", "1.1", url(server.port(), "/hello", true)});
  EXPECT_NE(old.code, 0);

  client_t client(server.port(), true);
  client.send(get("/hello"));
  EXPECT_EQ(client.read_reply()->body, "tls yes");
}

TEST(HttpServerTls, AcceptsAnyClientCertificateAndChecksItAfterTheHandshake) {
  tls_running_t server(certs().cert, certs().key);
  auto &ctx = server.server.tls_context();
  // verify_peer makes the server ask for a certificate, but without the flag that demands one a
  // client with none still completes the handshake. The callback below then accepts whatever is
  // presented, which leaves the decision to connected_hook.
  ctx.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_client_once);
  ctx.set_verify_callback([](bool, boost::asio::ssl::verify_context &) { return true; });
  std::atomic<int> refused{0};
  server.server.connected_hook = [&](const std::shared_ptr<connection_t> &c) {
    // The result is null for a client without a certificate; the name then stays empty and the
    // client is refused. Otherwise the call hands over a reference of its own, which X509_free()
    // must give back.
    X509 *peer = SSL_get1_peer_certificate(c->tls());
    char name[256] = {};
    if (peer) {
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof(name));
      X509_free(peer);
    }
    if (std::string(name).find("test-client") != std::string::npos) {
      return true;
    }
    ++refused;
    // Answer without reading the request, then close.
    c->make_response()->write(401, "who are you", {{"Connection", "close"}});
    // False ends the connection after the reply, so the client's request is never routed and
    // "/who" does not run.
    return false;
  };
  server.server.resource("^/who$", "GET", [](auto res, auto) { reply_text(res, "paired"); });
  server.start();

  const auto with_cert = curl({"-k", "--cert", certs().client_cert, "--key", certs().client_key,
                               url(server.port(), "/who", true)});
  EXPECT_EQ(with_cert.out, "paired") << with_cert.err;
  const auto without = curl({"-k", "-w", " %{http_code}", url(server.port(), "/who", true)});
  // The body comes first and then the text from -w with its leading space. That the client reads a
  // 401 at all shows that the refusal happens after the handshake and not within it.
  EXPECT_EQ(without.out, "who are you 401") << without.err;
  EXPECT_EQ(refused, 1);
}

TEST(HttpServerTls, ContentHookStreamsAnUpload) {
  tls_running_t server(certs().cert, certs().key);
  // 64 MiB instead of a gigabyte, as encryption makes each byte dearer; the memory bounds checked
  // are the same.
  stream_through_content_hook(server, true, std::size_t{64} << 20);
}

TEST(HttpServerTls, SilentTcpClientIsCutByTheHandshakeTimeout) {
  tls_running_t server(certs().cert, certs().key);
  // The header time-out covers the handshake as well, so a client that connects and says nothing
  // cannot hold its place.
  server.server.config().header_timeout = 300ms;
  server.start();
  client_t raw(server.port());  // plain TCP: never sends a ClientHello
  EXPECT_EQ(raw.read_all(), "");
}

} // namespace
