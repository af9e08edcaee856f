/*
 * Runs the backend client against HTTP servers inside the test process and checks both directions:
 * the requests that arrive and the results or errors made from the answers. Most tests set an
 * answer per path on a recording server, call the client, then compare its return value with the
 * recorded requests. The server's threads and the test thread share the answers and the record, so
 * both sit behind one mutex. Tests that need a blocking handler, a second server or the raw header
 * text use the lower-level servers directly.
 */
#include "backend/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "unit/http/local_server.hpp"

namespace {

using backend::Json;
using testing_http::Gate;
using testing_http::LocalServer;

// What the fake server sends for one path. For status 302 the body is not sent but used as the
// redirect's Location, and the type is ignored.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::string type = "application/json";
};

// A copy of the request parts the tests compare, kept because the request object belongs to the
// server and is gone once the handler returns. For a multipart form the parts are in files.
struct Received {
  std::string method;
  std::string target;
  std::string body;
  std::string contentType;
  httplib::MultipartFormDataMap files;
};

// A backend on 127.0.0.1 answering every path with the answer set for it (default: 200 "{}").
class FakeBackend {
 public:
  FakeBackend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        // The request is recorded before its answer goes out, so it is already in the list when
        // the client call returns. The target keeps the query and the escapes as they were sent.
        received_.push_back(
            {req.method, req.target, req.body, req.get_header_value("Content-Type"), req.files});
        // The lookup uses the path without the query: a request for
        // "/api/v3/workloads/wl?nodeVersion=v1.4.2&channel=beta" is answered by an entry for
        // "/api/v3/workloads/wl".
        auto it = answers_.find(req.path);
        // Copying the answer lets the lock go before the response is written.
        if (it != answers_.end()) a = it->second;
      }
      res.status = a.status;
      if (a.status == 302) {
        res.set_header("Location", a.body);
      } else {
        res.set_content(a.body, a.type);
      }
    };
    // Handlers are registered before the server starts, one per method that the client uses.
    server.svr.Get(".*", handler);
    server.svr.Post(".*", handler);
    server.svr.Patch(".*", handler);
    server.svr.Delete(".*", handler);
    server.Start();
  }
  // The server's workers use the members below, so they stop before those are destroyed.
  ~FakeBackend() { server.Stop(); }
  // The handler holds this object's address, so a copy would have a server that still records into
  // the original.
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  // Replaces an earlier answer for the same path. The server may be running, which lets table
  // tests change the answer between calls of one client.
  void Set(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  // Returns a copy in order of arrival, so callers can go through it without the lock while the
  // server goes on recording.
  std::vector<Received> Received_() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  // The system and architecture are overwritten whatever the caller passes, so the User-Agent and
  // the arch query parameter are the same on every machine. The other options go through
  // unchanged.
  backend::NodeApiClient Client(std::string apiKey = "key-1", backend::ClientOptions o = {}) {
    o.os = "darwin";
    o.arch = "amd64";
    return backend::NodeApiClient(server.Url(), apiKey, "v1.4.2", o);
  }

  LocalServer server;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Received> received_;
};

TEST(BackendClient, UserAgentDropsTheFirstV) {
  EXPECT_EQ(backend::UserAgent("v1.4.2", "darwin", "amd64"),
            "vexa-net/1.4.2 (darwin; unknown; amd64)");
  EXPECT_EQ(backend::UserAgent("1.4.2", "darwin", "amd64"),
            "vexa-net/1.4.2 (darwin; unknown; amd64)");
  // Without a leading v, the first one found anywhere is dropped: "1.4.2-dev" loses the last
  // letter of "dev" and becomes "1.4.2-de".
  EXPECT_EQ(backend::UserAgent("1.4.2-dev", "linux", "arm64"),
            "vexa-net/1.4.2-de (linux; unknown; arm64)");
}

TEST(BackendClient, EveryOperationSendsItsMethodPathAndBody) {
  FakeBackend b;
  b.Set(std::string(backend::kWorkLoadsPath), {200, "[]"});
  // This call decodes a list, which the default answer "{}" is not, so an empty array is set.
  b.Set("/api/v3/workloads", {200, "[]"});
  auto c = b.Client();
  core::Context ctx;
  struct Case {
    std::function<core::Error()> call;
    std::string method, target;
    std::string body;  // expected JSON text, "" for none
  };
  // Reduces a call with a result to its error, empty on success, so that all operations fit the
  // one function type in the table.
  auto err = [](auto r) { return r ? core::Error() : r.error(); };
  // Bodies are compared as text, so key order and left-out fields count. An absent workload
  // metadata map is sent as null, while unset node metadata fields and the empty second field of
  // the JWT request are omitted. 2400.5 has an exact float value, so it prints without extra
  // digits.
  std::vector<Case> cases = {
      {[&] { return err(c.WorkLoads()); }, "GET", std::string(backend::kWorkLoadsPath), ""},
      {[&] { return err(c.GetAllWorkloads()); }, "GET", "/api/v3/workloads", ""},
      {[&] { return err(c.GetWorkloadDescription("wl", "v1.4.2", "beta")); }, "GET",
       "/api/v3/workloads/wl?nodeVersion=v1.4.2&channel=beta", ""},
      {[&] { return err(c.GetClientConfig(ctx, "n1", "v1.4.2")); }, "GET",
       "/api/v3/client-config/n1/node/v1.4.2?arch=amd64", ""},
      {[&] { return c.AddWorkload("n1", "wl", std::nullopt, "v1.4.2", "stable"); }, "POST",
       "/api/v3/client-config/n1/workload/wl",
       R"({"nodeVersion":"v1.4.2","metadata":null,"channel":"stable"})"},
      {[&] {
         return c.AddWorkload("n1", "wl", std::map<std::string, std::string>{{"k", "v"}}, "v1", "");
       },
       "POST", "/api/v3/client-config/n1/workload/wl",
       R"({"nodeVersion":"v1","metadata":{"k":"v"},"channel":""})"},
      {[&] { return c.RemoveWorkload("n1", "wl"); }, "DELETE",
       "/api/v3/client-config/n1/workload/wl", ""},
      {[&] {
         return err(c.SetRunState("n1", {"RUN", ""}));
       },
       "POST", "/api/v3/client-config/n1/run-state",
       R"({"runState":"RUN","runStateCondition":""})"},
      {[&] { return c.SetStartOptions("n1", {false}); }, "POST",
       "/api/v3/client-config/n1/start-options", R"({"disableProxies":false})"},
      {[&] {
         backend::NodeMetadataPayload p;
         p.nodeId = "n1";
         p.processorSpeedMhz = 2400.5f;
         return c.UpdateNodeMetadata(p);
       },
       "PATCH", "/api/v3/node-metadata", R"({"nodeId":"n1","processorSpeedMhz":2400.5})"},
      {[&] { return c.AssociateNodeIdToApiKey("n1"); }, "POST",
       "/api/v3/association/node-to-api-key/n1", ""},
      {[&] {
         return err(c.GetNatsJwt({"UABC", ""}));
       },
       "POST", "/api/v3/nats-jwt", R"({"publicKey":"UABC"})"},
      {[&] { return c.SetUploadLogMessage(ctx, "log1", "started"); }, "POST",
       "/api/v1/log/log1/status", R"({"message":"started"})"},
      {[&] { return err(c.Health()); }, "GET", "/health", ""},
      {[&] { return c.DeleteClientConfig("n1"); }, "DELETE", "/api/v3/client-config/n1", ""},
      {[&] { return err(c.GetNodeMetadata("n1")); }, "GET", "/api/v3/node-metadata/n1", ""},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    auto e = cases[i].call();
    EXPECT_FALSE(e) << i << ": " << e.message();
  }
  auto got = b.Received_();
  // The calls ran one after another, so entry i belongs to case i. Equal sizes also show that no
  // call sent a second request, and they guard the indexing below.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(got[i].method, cases[i].method) << i;
    EXPECT_EQ(got[i].target, cases[i].target) << i;
    if (cases[i].body.empty()) {
      EXPECT_EQ(got[i].body, "") << i;
    } else {
      EXPECT_EQ(got[i].body, cases[i].body) << i;
    }
  }
  // Every request carries the fixed headers.
  for (const auto& s : b.server.Requests()) {
    EXPECT_EQ(s.Header("User-Agent"), "vexa-net/1.4.2 (darwin; unknown; amd64)");
    // The content type is expected on requests without a body too, such as GET and DELETE.
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    EXPECT_EQ(s.Header("X-API-KEY"), "key-1");
  }
}

TEST(BackendClient, ResultsAreDecoded) {
  FakeBackend b;
  // The upper-case "ENABLEDRESOURCES" must still fill enabledResources, so key matching ignores
  // case here, and keys the client does not know, such as "extra" and "unknown", must not cause an
  // error.
  b.Set("/api/v3/client-config/n1/node/v1",
        {200, R"({"ENABLEDRESOURCES":[{"name":"a","version":"1","files":{"manifest":"u"},
                 "metadata":{"x":1},"extra":true}],"runState":"RUN",
                 "startOptions":{"disableProxies":true},"unknown":[1,2]})"});
  b.Set("/api/v3/nats-jwt", {200, R"({"token":"jwt-text"})"});
  // A 201 with a charset parameter after the media type must be decoded just like a plain 200
  // answer.
  b.Set("/api/v3/client-config/n1/run-state",
        {201, R"({"oldRunState":"STOP","newRunState":"RUN"})", "application/json; charset=utf-8"});
  b.Set("/api/v3/workloads", {200, R"([{"name":"a","displayName":"A","channels":["s"],"x":1}])"});
  auto c = b.Client();
  auto cfg = c.GetClientConfig(core::Context(), "n1", "v1");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->enabledResources.size(), 1u);
  EXPECT_EQ(cfg->enabledResources[0].name, "a");
  EXPECT_EQ(cfg->enabledResources[0].files.at("manifest"), "u");
  EXPECT_EQ(cfg->enabledResources[0].metadata["x"], 1);
  EXPECT_EQ(cfg->runState, "RUN");
  ASSERT_TRUE(cfg->startOptions);
  EXPECT_TRUE(cfg->startOptions->disableProxies);
  EXPECT_EQ(*c.GetNatsJwt({}), "jwt-text");
  auto rs = c.SetRunState("n1", {"RUN", "x"});
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->newRunState, "RUN");
  auto wl = c.GetAllWorkloads();
  ASSERT_TRUE(wl);
  ASSERT_EQ(wl->size(), 1u);
  EXPECT_EQ((*wl)[0].channels, std::vector<std::string>{"s"});
}

TEST(BackendClient, AnswersThatDoNotFitFailAsClientErrors) {
  struct Case {
    Answer answer;
    bool ok;
  };
  // An answer declared as JSON must parse and have the right shape: the failing rows are plain
  // words, a number for the token, an array, and an object without its closing brace. Other
  // content types are not decoded at all, so the last row succeeds although its valid token is
  // ignored.
  const Case cases[] = {
      {{200, "not json", "application/json"}, false},
      {{200, R"({"token": 5})", "application/json"}, false},
      {{200, R"(["token"])", "application/json"}, false},
      {{200, R"({"token": "t")", "application/json"}, false},
      {{200, "not json", "text/plain"}, true},  // not declared JSON: left empty
      {{204, "", "application/json"}, true},    // no content
      {{202, R"({"token":"t"})", "text/html"}, true},
  };
  FakeBackend b;
  auto c = b.Client();
  for (const auto& cs : cases) {
    b.Set("/api/v3/nats-jwt", cs.answer);
    auto r = c.GetNatsJwt({});
    EXPECT_EQ(r.has_value(), cs.ok) << cs.answer.body;
    if (!r) {
      EXPECT_TRUE(core::is(r.error(), backend::ErrHttpClient)) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("http client error: ")) << r.error().message();
    } else {
      // In each accepted row nothing was decoded, so the token stays empty, even where the body
      // held "t".
      EXPECT_EQ(*r, "");
    }
  }
}

TEST(BackendClient, ErrorAnswersMapToTheirErrors) {
  struct Case {
    Answer answer;
    std::string text;
    // Points to the fixed error that the answer must match, or is null when it must match none of
    // them.
    const core::Error* sentinel;
    bool badRequest;
    bool badConfiguration;
  };
  // For 400 the text comes from "message": a list is joined with commas, a missing one leaves the
  // text empty, and a number shows the whole body. A body that is not JSON is used as it is. 401,
  // 404 and 500 have fixed texts that drop the body, while 403 and 503 keep it.
  const Case cases[] = {
      {{400, R"({"message":"name taken"})"}, "bad request: name taken", nullptr, true, false},
      {{400, R"({"message":["a","b"]})"}, "bad request: a, b", nullptr, true, false},
      {{400, R"({"message":"x Bad configuration: port 80 in use"})"},
       "bad request: x Bad configuration: port 80 in use",
       nullptr,
       true,
       true},
      {{400, "plain words", "text/plain"}, "bad request: plain words", nullptr, true, false},
      {{400, R"({"other":1})"}, "bad request: ", nullptr, true, false},
      {{400, R"({"message":5})"}, R"(bad request: {"message":5})", nullptr, true, false},
      {{401, "nope", "text/plain"},
       "401 Unauthorized: unauthorized",
       &backend::ErrUnauthorized,
       false,
       false},
      {{403, "not yours", "text/plain"}, "403 Forbidden: not yours", nullptr, false, false},
      {{404, "", "text/plain"},
       "404 Not Found: route not found",
       &backend::ErrRouteNotFound,
       false,
       false},
      {{500, "boom", "text/plain"},
       "500 Internal Server Error: internal server error",
       &backend::ErrInternalServer,
       false,
       false},
      {{503, "later", "text/plain"}, "503 Service Unavailable: later", nullptr, false, false},
  };
  const core::Error* all[] = {&backend::ErrUnauthorized, &backend::ErrRouteNotFound,
                              &backend::ErrInternalServer, &backend::ErrHttpClient};
  FakeBackend b;
  auto c = b.Client();
  for (const auto& cs : cases) {
    b.Set("/api/v3/client-config/n1/start-options", cs.answer);
    auto e = c.SetStartOptions("n1", {true});
    ASSERT_TRUE(e) << cs.text;
    EXPECT_EQ(e.message(), cs.text);
    // Each fixed error is tried, not just the expected one, so an error that matches two of them
    // fails. With a null sentinel all four comparisons must be false.
    for (auto* s : all) EXPECT_EQ(core::is(e, *s), s == cs.sentinel) << cs.text;
    EXPECT_EQ(core::as<backend::ErrBadRequest>(e) != nullptr, cs.badRequest) << cs.text;
    // A bad configuration is a special bad request: in the third row both types are found in the
    // same error, and the inner message comes without the "bad request: " prefix.
    auto* conf = core::as<backend::ErrBadConfiguration>(e);
    EXPECT_EQ(conf != nullptr, cs.badConfiguration) << cs.text;
    if (conf) {
      EXPECT_EQ(conf->message, "x Bad configuration: port 80 in use");
    }
  }
}

TEST(BackendClient, RedirectsAreFollowedWithoutLeakingTheKey) {
  // A second server on its own port, the target of a redirect that leaves the backend.
  LocalServer other;
  other.svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"elsewhere"})", "application/json");
  });
  other.Start();
  FakeBackend b;
  b.Set("/health", {302, "/moved"});
  b.Set("/moved", {200, R"({"status":"ok"})"});
  auto c = b.Client("secret-key");
  auto h = c.Health();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, "ok");
  // The last recorded request is the one for "/moved". The redirect stayed on the same server, so
  // the key has to go along.
  EXPECT_EQ(b.server.Requests().back().Header("X-API-KEY"), "secret-key");

  // An absolute Location now leads to the other server. The call must still succeed, but the
  // request that arrives there must not carry the key.
  b.Set("/health", {302, other.Url() + "/health"});
  auto h2 = c.Health();
  ASSERT_TRUE(h2) << h2.error().message();
  EXPECT_EQ(h2->status, "elsewhere");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("X-API-KEY"));
}

TEST(BackendClient, EmptyApiKeyIsStillSent) {
  // A fixed raw answer, used because this test needs the request head as text; the length 15 is
  // that of {"status":"ok"}.
  testing_http::RawServer raw(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
      "Connection: close\r\n\r\n{\"status\":\"ok\"}");
  backend::NodeApiClient c(raw.Url(), "", "v1.0.0");
  auto h = c.Health();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, "ok");
  auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 1u);
  // The leading line break ties the match to the start of a header line, and the one right after
  // the colon demands an empty value. The appended line break lets the header match even as the
  // last line of the head.
  EXPECT_NE((heads[0] + "\r\n").find("\r\nX-API-KEY:\r\n"), std::string::npos) << heads[0];
}

TEST(BackendClient, TenCallsOnOneThreadOpenOneConnection) {
  FakeBackend b;
  auto c = b.Client();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(c.Health());
  EXPECT_EQ(b.server.Count(), 10u);
  // Ten requests from a single client port mean that the connection was kept open and reused.
  EXPECT_EQ(b.server.Ports().size(), 1u);
}

TEST(BackendClient, ExchangeBoundAndCancellation) {
  LocalServer s;
  // The handler opens one gate when a request arrives and then waits at the other before it
  // answers, so a call can end early through its time limit or its context.
  Gate release, entered;
  s.svr.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    entered.Open();
    release.Wait();
    res.set_content("{}", "application/json");
  });
  s.Start();

  backend::ClientOptions o;
  // The limit covers a call whose answer is held back, so it has to end with a timeout after about
  // 200 ms.
  o.timeout = std::chrono::milliseconds(200);
  backend::NodeApiClient quick(s.Url(), "k", "v1", o);
  auto r = quick.Health();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), backend::ErrHttpClient));
  // The error has two layers: the outer one says that the HTTP client failed, and HttpClientCause
  // gives the inner reason, here the timeout and further down the cancellation.
  EXPECT_TRUE(core::is(backend::HttpClientCause(r.error()), http::ErrTimeout))
      << r.error().message();

  backend::NodeApiClient c(s.Url(), "k", "v1");
  auto ctx = core::Context::WithCancel(core::Context());
  // The call below blocks this thread, so the context has to be cancelled from another one.
  std::thread canceller([&] {
    if (entered.Wait()) ctx.Cancel();
  });
  auto cfg = c.GetClientConfig(ctx, "n1", "v1");
  // The join comes before the assertions, because a failed one returns from the test and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  // Opened only after both calls have returned, so neither can have got its answer through this
  // gate; handlers still waiting there can then finish.
  release.Open();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(core::is(cfg.error(), backend::ErrHttpClient));
  EXPECT_TRUE(core::is(backend::HttpClientCause(cfg.error()), core::ErrCanceled));
  EXPECT_TRUE(cfg.error().message().starts_with("http client error: "));
  EXPECT_TRUE(cfg.error().message().ends_with("context canceled")) << cfg.error().message();
}

TEST(BackendClient, PathParametersCannotLeaveTheirSegment) {
  struct Case {
    std::string id, target;
  };
  // An id must stay one path segment. A bare ".." has its dots escaped because it would otherwise
  // mean the parent; in "../../health" escaping the slashes is enough. "?" and "#" would end the
  // path and "%" would start an escape, so they are encoded too, while "=" stays.
  const Case cases[] = {
      {"node-7f3a", "/api/v3/node-metadata/node-7f3a"},
      {"..", "/api/v3/node-metadata/%2E%2E"},
      {"../../health", "/api/v3/node-metadata/..%2F..%2Fhealth"},
      {"x?admin=1", "/api/v3/node-metadata/x%3Fadmin=1"},
      {"x#frag", "/api/v3/node-metadata/x%23frag"},
      {"a b%", "/api/v3/node-metadata/a%20b%25"},
  };
  FakeBackend b;
  auto c = b.Client();
  for (const auto& cs : cases) ASSERT_TRUE(c.GetNodeMetadata(cs.id)) << cs.id;
  auto got = b.Received_();
  ASSERT_EQ(got.size(), std::size(cases));
  // The raw target is compared, since a decoded path would hide whether the slashes were escaped.
  for (std::size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].target, cases[i].target);
}

TEST(BackendClient, HugeSuccessfulAnswersAreRefused) {
  FakeBackend b;
  // About 200,000 bytes against a limit of 65,536, so the answer is valid JSON with status 200 and
  // fails by its size alone.
  std::string big = R"({"token":")" + std::string(200000, 'x') + R"("})";
  b.Set("/api/v3/nats-jwt", {200, big});
  backend::ClientOptions o;
  o.maxBodyBytes = 64 << 10;
  auto r = b.Client("k", o).GetNatsJwt({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), backend::ErrHttpClient));
  EXPECT_TRUE(core::is(backend::HttpClientCause(r.error()), http::ErrBodyTooLarge));
  // An operation without a result does not hold the answer at all.
  b.Set("/api/v3/node-metadata", {200, big});
  EXPECT_FALSE(b.Client("k", o).UpdateNodeMetadata({}));
}

TEST(BackendClient, LogUploadStreamsAMultipartForm) {
  FakeBackend b;
  std::string content = "\x1f\x8b\x08";
  content.resize(1 << 20);
  // The product is cut to one byte and, as 7 is odd, runs through all 256 values. The file thus
  // contains zeros and line breaks, which the form has to carry unchanged.
  for (std::size_t i = 3; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
  auto path =
      std::filesystem::temp_directory_path() / ("upload-" + std::to_string(::getpid()) + ".gz");
  { std::ofstream(path, std::ios::binary) << content; }
  backend::ClientOptions o;
  o.maxBodyBytes = 16 << 10;  // far below the file: the upload must not go through memory
  auto c = b.Client("k", o);
  auto e = c.UploadLog(core::Context(), "log-1", path);
  ASSERT_FALSE(e) << e.message();

  // The same from a stream of unknown length.
  std::size_t off = 0;
  // Each call copies at most len bytes and moves the offset on. Once the offset reaches the end,
  // the minimum is 0, and returning 0 ends the stream.
  auto e2 = c.UploadLog(core::Context(), "log-2",
                        [&](char* buf, std::size_t len) -> core::Result<std::size_t> {
                          std::size_t k = std::min(len, content.size() - off);
                          std::memcpy(buf, content.data() + off, k);
                          off += k;
                          return k;
                        });
  ASSERT_FALSE(e2) << e2.message();

  auto got = b.Received_();
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; i++) {
    EXPECT_EQ(got[i].target, i == 0 ? "/api/v1/log/log-1" : "/api/v1/log/log-2");
    EXPECT_TRUE(got[i].contentType.starts_with("multipart/form-data; boundary="));
    // Checked with an assertion because the next line dereferences the result of find.
    ASSERT_EQ(got[i].files.count("file"), 1u);
    const auto& f = got[i].files.find("file")->second;
    // The part has this fixed name for both uploads, whatever the file on disk is called and even
    // when the source is a callback.
    EXPECT_EQ(f.filename, "upload.zip");
    EXPECT_EQ(f.content_type, "application/x-gzip");
    // A plain comparison keeps a failure from printing two strings of 1 MiB each.
    EXPECT_TRUE(f.content == content);
  }
  // A file that cannot be opened gives an error from the call; true means that an error is set.
  EXPECT_TRUE(c.UploadLog(core::Context(), "x", std::filesystem::path("/nonexistent/file.gz")));
  std::filesystem::remove(path);
}

TEST(BackendClient, UploadLogStatusRules) {
  FakeBackend b;
  auto c = b.Client();
  core::Context ctx;
  backend::UploadLogStatus both;
  both.message = "m";
  both.error = backend::UploadLogError{"t", "x", nullptr};
  EXPECT_EQ(c.SetUploadLogStatus(ctx, "l", both).message(),
            "only one of Message or Error should be populated, not both");
  EXPECT_EQ(c.SetUploadLogStatus(ctx, "l", {}).message(),
            "either Message or Error must be populated");
  EXPECT_EQ(c.SetUploadLogError(ctx, "l", core::Error()).message(), "err cannot be nil");
  // The three refusals above were made before anything was sent: a status with both fields, one
  // with neither, and an empty error.
  EXPECT_EQ(b.server.Count(), 0u);

  auto root = core::Error::New("disk full", "PathError");
  auto mid = core::Error::Wrap("write chunk", root);
  // Three levels, of which the middle one is given no type of its own; that level is reported
  // below as "Error".
  auto top = core::Error::Wrap("collect logs", mid, "CollectError");
  ASSERT_FALSE(c.SetUploadLogError(ctx, "l", top));
  auto got = b.Received_();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/log/l/status");
  auto j = Json::parse(got[0].body);
  // Each level of the chain becomes one nested object whose text is the full message from that
  // level down, and the innermost has no "nested" key. Both sides are parsed, so key order and
  // spacing do not matter.
  EXPECT_EQ(j, Json::parse(R"({"error":{"type":"CollectError",
      "text":"collect logs: write chunk: disk full",
      "nested":{"type":"Error","text":"write chunk: disk full",
      "nested":{"type":"PathError","text":"disk full"}}}})"));
}

}  // namespace
