/*
 * Checks the HTTP client over real loopback connections, and its header list and URL escaping
 * without a server. The client tests mostly start a LocalServer, send requests through Client::Do
 * and compare the result with what the handlers received or the server recorded. Do gives an error
 * result for timeouts, cancellation, refused redirects, size limits and failing callbacks, while
 * an HTTP status such as 404 is still a successful result. Handlers run on the server's threads,
 * so state they change is atomic, locked or a Gate.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "unit/http/local_server.hpp"

namespace {

using testing_http::Gate;
using testing_http::LocalServer;

// Makes repeatable binary data that includes zero bytes: 7, 138, 18 and so on. As 251 is prime the
// pattern runs through 251 different values before it repeats, and that period does not line up
// with power-of-two buffers, so a lost, doubled or swapped block changes the content.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(HttpHeaders, LookupIgnoresCaseAndSetReplaces) {
  http::Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Thing", "1");
  h.Add("x-thing", "2");
  EXPECT_EQ(h.Value("content-type"), "a");
  // Add keeps both X-Thing entries, and Value gives the first of them.
  EXPECT_EQ(h.Value("X-THING"), "1");
  h.Set("X-Thing", "3");
  // Set replaced the two X-Thing entries with one, which leaves that and Content-Type.
  EXPECT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.Value("x-thing"), "3");
  h.Remove("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("missing"), std::nullopt);
}

// A slash in a name must not start a new segment, and a name that is just "." or ".." must not be
// read as a step in the path, so those dots are escaped too. "..." has no such meaning and stays.
// Bytes outside ASCII are escaped one at a time, so the two bytes of a UTF-8 letter give two
// escapes.
TEST(HttpEscape, PathSegmentsStayOneSegment) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"node-1_abc.def~", "node-1_abc.def~"},
      {"3f2a9c0e", "3f2a9c0e"},
      {"a/b", "a%2Fb"},
      {"../../admin", "..%2F..%2Fadmin"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"my workload", "my%20workload"},
      {"x\\y", "x%5Cy"},
      {"\xc3\xa9", "%C3%A9"},
      {"key=v:1@h", "key=v:1@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::EscapePathSegment(c.in), c.out) << c.in;
  // Query encoding differs from path encoding: a space becomes "+" instead of "%20". The pairs
  // keep the order they were given in.
  EXPECT_EQ(http::EncodeQuery({{"nodeVersion", "v1.2.3"}, {"channel", "a b&c"}}),
            "nodeVersion=v1.2.3&channel=a+b%26c");
}

TEST(HttpClient, StatusTextHeadersAndBody) {
  LocalServer s;
  s.svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Reason", "gone");
    res.set_content("nothing here", "text/plain");
  });
  s.Start();
  http::Client c;
  // A 404 must not turn into an error: callers have to look at statusCode themselves.
  auto r = c.Do({.method = "GET", .url = s.Url() + "/missing"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 404);
  EXPECT_EQ(r->status, "404 Not Found");
  EXPECT_EQ(r->headers.Value("x-reason"), "gone");
  EXPECT_EQ(r->body, "nothing here");
}

TEST(HttpClient, TransportFailureNamesMethodAndUrl) {
  // Find a port nobody listens on by binding and closing a server.
  int port;
  {
    LocalServer s;
    s.Start();
    port = s.Port();
  }
  http::Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = c.Do({.method = "POST", .url = url});
  ASSERT_FALSE(r);
  // The method is written with only its first letter in upper case, so "POST" appears as "Post",
  // followed by the quoted URL and then the cause.
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + url + "\": ")) << r.error().message();
}

TEST(HttpClient, SuccessiveCallsOnOneThreadShareOneConnection) {
  LocalServer s;
  s.svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  s.svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  s.Start();
  http::Client c;
  // Alternating GET with POST means that any bytes of a body left unread on the shared connection
  // would spoil the next answer.
  for (int i = 0; i < 10; i++) {
    auto r = (i % 2) ? c.Do({.method = "POST",
                             .url = s.Url() + "/echo",
                             .body = http::Body::FromString("x" + std::to_string(i))})
                     : c.Do({.method = "GET", .url = s.Url() + "/ping"});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(s.Count(), 10u);
  // Ports() collects the client-side port of each request, so one distinct port for ten requests
  // means one connection.
  EXPECT_EQ(s.Ports().size(), 1u);

  // Another thread has a connection of its own.
  std::thread([&] { ASSERT_TRUE(c.Do({.method = "GET", .url = s.Url() + "/ping"})); }).join();
  // The Client object is the same, so it is the calling thread that decides which connection is
  // used.
  EXPECT_EQ(s.Ports().size(), 2u);
}

TEST(HttpClient, WholeExchangeBoundAndCancellation) {
  LocalServer s;
  // Each of the first two requests opens its own gate, so the canceller below waits for the
  // second request to be held rather than seeing the first one's gate already open.
  Gate release, heldFirst, heldSecond;
  // Counts arrivals at the handler. It picks the gate to open, and later shows whether a further
  // request got through.
  std::atomic<int> inside{0};
  s.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    (++inside == 1 ? heldFirst : heldSecond).Open();
    // No answer leaves the server before release opens, so the two calls below can end only by
    // timeout or by cancellation.
    release.Wait();
    res.set_content("late", "text/plain");
  });
  s.Start();

  http::ClientOptions o;
  // The server accepts the request and then stays silent, so this limit has to cover the wait for
  // an answer, not just connecting.
  o.timeout = std::chrono::milliseconds(150);
  auto r = http::Client(o).Do({.method = "GET", .url = s.Url() + "/slow"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), http::ErrTimeout)) << r.error().message();
  // Waiting here also orders the server's first worker before the next request: the server
  // library is built without ThreadSanitizer, so the table its request parser builds on first
  // use would otherwise look unsynchronised to a second worker.
  EXPECT_TRUE(heldFirst.Wait()) << "the first request never reached the handler";

  // Cancellation from another thread, once the server holds the request. The cancel comes
  // even when the request never arrives (bounded wait), so a failure cannot hang the test.
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // A plain bool is enough: the canceller writes it and the test reads it only after join().
  bool held = false;
  std::thread canceller([&] {
    held = heldSecond.Wait();
    ctx.Cancel();
  });
  auto r2 = http::Client().Do({.method = "GET", .url = s.Url() + "/slow", .ctx = ctx});
  canceller.join();
  EXPECT_TRUE(held) << "the second request never reached the handler";
  ASSERT_FALSE(r2);
  // Cancellation has an error of its own in core, distinct from http::ErrTimeout, so callers can
  // tell the two apart.
  EXPECT_TRUE(core::is(r2.error(), core::ErrCanceled)) << r2.error().message();

  // An already cancelled context sends nothing.
  int before = inside.load();
  auto r3 = http::Client().Do({.method = "GET", .url = s.Url() + "/slow", .ctx = ctx});
  EXPECT_FALSE(r3);
  // Compares with the earlier count, so an unchanged number shows that the handler was not entered
  // again.
  EXPECT_EQ(inside.load(), before);
  // Handlers may still be held here. Opening the gate lets them finish now instead of after Gate's
  // 20 second bound, which stopping the server would otherwise have to sit through.
  release.Open();
}

TEST(HttpClient, MemoryBodiesAreCappedAndStreamedBodiesAreNot) {
  const std::string big = bytes(1 << 20);
  LocalServer s;
  s.svr.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  s.Start();
  http::ClientOptions o;
  // 65536 bytes against an answer of 1048576, sixteen times the cap. The call fails instead of
  // returning a shortened body.
  o.maxBodyBytes = 64 << 10;
  http::Client c(o);
  auto r = c.Do({.method = "GET", .url = s.Url() + "/big"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), http::ErrBodyTooLarge)) << r.error().message();

  std::string got;
  // The same capped client now succeeds, because onHead returns a writer and the body goes there
  // in chunks instead of into memory. The chunks can be of any size, so the writer appends.
  auto r2 = c.Do({.method = "GET",
                  .url = s.Url() + "/big",
                  .onHead = [&](const http::Response& head) -> core::Result<http::BodyWriter> {
                    EXPECT_EQ(head.statusCode, 200);
                    return http::BodyWriter([&](std::string_view chunk) -> core::Error {
                      got.append(chunk);
                      return {};
                    });
                  }});
  ASSERT_TRUE(r2) << r2.error().message();
  // Once a writer has taken the body, the response's own body stays empty.
  EXPECT_TRUE(r2->body.empty());
  EXPECT_EQ(got, big);

  // A writer's error ends the exchange with that error in the chain.
  auto stop = core::Error::New("disk full");
  auto r3 = c.Do({.method = "GET",
                  .url = s.Url() + "/big",
                  .onHead = [&](const http::Response&) -> core::Result<http::BodyWriter> {
                    return http::BodyWriter([&](std::string_view) { return stop; });
                  }});
  ASSERT_FALSE(r3);
  EXPECT_TRUE(core::is(r3.error(), stop));
}

TEST(HttpClient, RequestBodiesStreamFromFilesAndReaders) {
  LocalServer s;
  std::mutex mu;
  // Filled on server threads and read by the test at the end, both under mu.
  std::vector<std::pair<std::string, std::string>> received;  // transfer encoding, body
  s.svr.Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    received.emplace_back(req.get_header_value("Transfer-Encoding"), req.body);
    res.status = 201;
  });
  s.Start();

  const std::string content = bytes(3 << 20);
  // The process id keeps test processes that run at the same time from sharing a file.
  auto path =
      std::filesystem::temp_directory_path() / ("http-body-" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(path, std::ios::binary) << content; }
  http::ClientOptions o;
  o.maxBodyBytes = 1024;  // the request body is not held by this cap
  http::Client c(o);
  auto body = http::Body::FromFile(path);
  ASSERT_TRUE(body);
  // The size is known before sending, so this upload goes out with a length and, as checked below,
  // without a Transfer-Encoding header.
  EXPECT_EQ(body->size, static_cast<std::int64_t>(content.size()));
  auto r = c.Do({.method = "PUT", .url = s.Url() + "/up", .body = std::move(*body)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 201);

  // A reader of unknown length goes out chunked.
  std::size_t off = 0;
  http::Body chunked;
  // Copies at most len bytes and moves off forward. When off reaches content.size() the minimum is
  // 0, and returning 0 is what ends the body.
  chunked.reader = [&](char* buf, std::size_t len) -> core::Result<std::size_t> {
    std::size_t k = std::min(len, content.size() - off);
    std::memcpy(buf, content.data() + off, k);
    off += k;
    return k;
  };
  auto r2 = c.Do({.method = "PUT", .url = s.Url() + "/up", .body = std::move(chunked)});
  ASSERT_TRUE(r2) << r2.error().message();

  // A reader's failure ends the exchange with it.
  http::Body broken;
  auto readErr = core::Error::New("read failed");
  // Fails on the first call, before any body byte is produced.
  broken.reader = [&](char*, std::size_t) -> core::Result<std::size_t> {
    return core::Fail(readErr);
  };
  auto r3 = c.Do({.method = "PUT", .url = s.Url() + "/up", .body = std::move(broken)});
  ASSERT_FALSE(r3);
  EXPECT_TRUE(core::is(r3.error(), readErr));

  std::lock_guard lk(mu);
  // Only the two complete uploads are here; the broken one did not get as far as the handler.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, "");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB binary strings.
  EXPECT_TRUE(received[0].second == content);
  EXPECT_EQ(received[1].first, "chunked");
  EXPECT_TRUE(received[1].second == content);
  std::filesystem::remove(path);
}

TEST(HttpClient, RedirectsKeepCredentialsOnTheirOrigin) {
  // Same address as s but another port, which makes it another origin. It is declared first so
  // that it outlives s, whose /away handler reads its URL.
  LocalServer other;
  other.svr.Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("other", "text/plain");
  });
  other.Start();

  LocalServer s;
  s.svr.Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 302);
  });
  s.svr.Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  s.svr.Post("/post-302", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 302);
  });
  s.svr.Post("/post-307", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo", 307);
  });
  s.svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("echo:" + req.body, "text/plain");
  });
  s.svr.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.Url() + "/landing", 302);
  });
  s.svr.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  s.svr.Get("/file-scheme", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  s.Start();

  http::ClientOptions o;
  o.headers.Add("X-API-KEY", "secret");
  o.headers.Add("Authorization", "Bearer t");
  // Marks a custom header as a credential. Authorization is not listed here and yet must be
  // withheld from another origin as well, as the /away case checks.
  o.privateHeaders.push_back("X-API-KEY");
  http::Client c(o);

  auto r = c.Do({.method = "GET", .url = s.Url() + "/same"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->body, "final");
  // The response reports the address that finally answered, with the relative Location resolved
  // against the first one.
  EXPECT_EQ(r->url, s.Url() + "/final");
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Entry 0 is /same and entry 1 is /final: on the same origin the key is sent again.
  EXPECT_EQ(seen[1].Header("X-API-KEY"), "secret");

  auto r2 =
      c.Do({.method = "POST", .url = s.Url() + "/post-302", .body = http::Body::FromString("b")});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "final");
  // A 302 turns the POST into a GET. /final is registered for GET only, so a repeated POST would
  // not have received "final".
  EXPECT_EQ(s.Requests().back().method, "GET");

  auto r3 =
      c.Do({.method = "POST", .url = s.Url() + "/post-307", .body = http::Body::FromString("b")});
  ASSERT_TRUE(r3);
  // A 307 keeps both method and body, so the body has to be sent a second time.
  EXPECT_EQ(r3->body, "echo:b");

  auto r4 = c.Do({.method = "GET", .url = s.Url() + "/away"});
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_EQ(r4->body, "other");
  auto landed = other.Requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].HasHeader("X-API-KEY"));
  EXPECT_FALSE(landed[0].HasHeader("Authorization"));

  // /loop points at itself, so only a limit on redirects can end this call.
  auto r5 = c.Do({.method = "GET", .url = s.Url() + "/loop"});
  ASSERT_FALSE(r5);
  EXPECT_TRUE(core::is(r5.error(), http::ErrRedirect)) << r5.error().message();

  // A redirect to a scheme other than HTTP is refused with the same error as a loop, and the local
  // file is not opened.
  auto r6 = c.Do({.method = "GET", .url = s.Url() + "/file-scheme"});
  ASSERT_FALSE(r6);
  EXPECT_TRUE(core::is(r6.error(), http::ErrRedirect)) << r6.error().message();

  http::ClientOptions manual;
  manual.followRedirects = false;
  auto r7 = http::Client(manual).Do({.method = "GET", .url = s.Url() + "/same"});
  ASSERT_TRUE(r7);
  EXPECT_EQ(r7->status, "302 Found");
  // With following turned off the 302 is an ordinary result, and Location stays relative, just as
  // the server sent it.
  EXPECT_EQ(r7->headers.Value("Location"), "/final");
}

TEST(HttpClient, ReasonPhraseAsReceivedAndEmptyHeaderValuesSent) {
  // The phrase differs from the standard "Not Found", so a client that looked the text up from the
  // code would fail here.
  testing_http::RawServer raw(
      "HTTP/1.1 404 Nothing To See\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  http::ClientOptions o;
  o.headers.Add("X-Empty", "");
  auto r = http::Client(o).Do({.method = "GET", .url = raw.Url() + "/x"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "404 Nothing To See");
  auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 1u);
  // RawServer stores the head without its final line break. Adding one lets the search match even
  // when X-Empty is the last field. The value must be truly empty, with no space after the colon.
  EXPECT_NE((heads[0] + "\r\n").find("\r\nX-Empty:\r\n"), std::string::npos) << heads[0];
}

// httplib answers HEAD from the GET handler, with the same headers but no body. The client must
// not wait for the four bytes that the GET answer would carry.
TEST(HttpClient, Head) {
  LocalServer s;
  s.svr.Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"abc\"");
    res.set_content("body", "text/plain");
  });
  s.Start();
  http::Client c;
  auto r = c.Do({.method = "HEAD", .url = s.Url() + "/h"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headers.Value("etag"), "\"abc\"");
  EXPECT_TRUE(r->body.empty());
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
}

}  // namespace
