// Request building of the real command-server parts, without a cluster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "nats/adapters.hpp"
#include "unit/docker/fake_engine.hpp"

using natsclient::LogRequest;
using nlohmann::json;

namespace {

// Gives the value of the first query entry named key, or "<absent>" when there is none. The marker
// keeps a parameter that was never sent apart from one sent with an empty value, so tests can
// check absence with a plain string comparison.
std::string queryValue(const kube::Call& c, const std::string& key) {
  for (const auto& [k, v] : c.query) {
    if (k == key) return v;
  }
  return "<absent>";
}

}  // namespace

// Each accepted path must come out below ".../proxy", and each path that could climb out of it
// must give an error. A percent sign is itself escaped: "/%2e%2e/x" becomes "%252e%252e", which
// decodes once to the literal text "%2e%2e" and not to "..".
TEST(NatsAdapters, ServiceProxyPathStaysInsideTheProxy) {
  struct Case {
    std::string path;
    std::string want;  // "" means refused
  } cases[] = {
      {"/api/status", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/api/status"},
      {"/", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/"},
      // Characters that would end the path or start a query are escaped, not interpreted.
      {"/a b/c?d#e", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/a%20b/c%3Fd%23e"},
      {"/%2e%2e/x", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/%252e%252e/x"},
      {"/../../pods", ""},
      {"/a/./b", ""},
      {"relative", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = natsclient::ServiceProxyPath("vexa-user", "http", "mon", "8080", c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(p) << c.path << " -> " << (p ? *p : "");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences p. A failure here also skips
      // the remaining cases.
      ASSERT_TRUE(p) << c.path << ": " << p.error().message();
      EXPECT_EQ(*p, c.want) << c.path;
    }
  }
  // Names are single segments.
  EXPECT_FALSE(natsclient::ServiceProxyPath("..", "http", "mon", "8080", "/"));
  // A slash in the name would add a path segment.
  EXPECT_FALSE(natsclient::ServiceProxyPath("ns", "http", "a/b", "8080", "/"));
  // The colon separates scheme, name and port, so "http:x" would shift the fields to
  // "http:x:mon:8080".
  EXPECT_FALSE(natsclient::ServiceProxyPath("ns", "http:x", "mon", "8080", "/"));
}

TEST(NatsAdapters, PodLogCallCarriesTheOptions) {
  LogRequest r;
  r.Namespace = "vexa-user";
  r.PodName = "web-1";
  r.ContainerName = "main";
  // With just the names set, "container" is the sole parameter: options left at their defaults are
  // omitted, not sent as "false" or "0".
  auto plain = natsclient::PodLogCall(r);
  EXPECT_EQ(plain.path, "/api/v1/namespaces/vexa-user/pods/web-1/log");
  EXPECT_EQ(plain.query.size(), 1u);
  EXPECT_EQ(queryValue(plain, "container"), "main");

  r.Previous = r.Timestamps = true;
  r.TailLines = 20;
  r.LimitBytes = 4096;
  r.SinceTime = "2026-01-02T03:04:05Z";
  auto full = natsclient::PodLogCall(r);
  EXPECT_EQ(queryValue(full, "previous"), "true");
  EXPECT_EQ(queryValue(full, "timestamps"), "true");
  EXPECT_EQ(queryValue(full, "tailLines"), "20");
  EXPECT_EQ(queryValue(full, "limitBytes"), "4096");
  EXPECT_EQ(queryValue(full, "sinceTime"), "2026-01-02T03:04:05Z");
  // Neither option was set on r, so neither may appear, even though the other options are now
  // filled in.
  EXPECT_EQ(queryValue(full, "follow"), "<absent>");
  EXPECT_EQ(queryValue(full, "sinceSeconds"), "<absent>");

  // Whole seconds, the fraction cut off.
  struct Since {
    std::chrono::nanoseconds span;
    const char* want;
  } spans[] = {{std::chrono::seconds(90), "90"},
               {std::chrono::milliseconds(90999), "90"},
               {std::chrono::milliseconds(500), "0"}};
  // A fresh request for each span, so nothing carries over. 90999 ms is 90.999 s and gives "90",
  // not a rounded "91". 500 ms gives "0" and is still sent, unlike an unset Since, which leaves
  // the parameter out.
  for (const auto& s : spans) {
    LogRequest q;
    q.Namespace = "n";
    q.PodName = "p";
    q.ContainerName = "c";
    q.Since = core::Duration(s.span);
    EXPECT_EQ(queryValue(natsclient::PodLogCall(q), "sinceSeconds"), s.want);
  }
}

TEST(NatsAdapters, PodsFromListKeepsSpecContainersOnly) {
  // The first pod has labels, an init container and two ordinary containers; the second has no
  // labels and an empty spec. json::array is spelled out because nlohmann::json would otherwise
  // turn nested braces holding string-first pairs into an object.
  json list = {
      {"items",
       json::array(
           {{{"metadata", {{"name", "a"}, {"namespace", "x"}, {"labels", {{"app", "a"}}}}},
             {"spec",
              {{"initContainers", json::array({{{"name", "init"}}})},
               {"containers", json::array({{{"name", "one"}}, {{"name", "two"}}})}}}},
            {{"metadata", {{"name", "b"}, {"namespace", "y"}}}, {"spec", json::object()}}})}};
  auto pods = natsclient::PodsFromList(list);
  ASSERT_EQ(pods.size(), 2u);
  EXPECT_EQ(pods[0].Name, "a");
  EXPECT_EQ(pods[0].Namespace, "x");
  ASSERT_TRUE(pods[0].Labels);
  EXPECT_EQ(pods[0].Labels->at("app"), "a");
  EXPECT_EQ(pods[0].Containers, (std::vector<std::string>{"one", "two"}));
  // Missing labels leave the field unset, so callers must test Labels before dereferencing it.
  EXPECT_FALSE(pods[1].Labels);
  EXPECT_TRUE(pods[1].Containers.empty());
  // A document without "items" yields an empty list instead of an exception.
  EXPECT_TRUE(natsclient::PodsFromList(json::object()).empty());
}

TEST(NatsAdapters, FactoryRefusesMissingParts) {
  natsclient::NatsConfig cfg = natsclient::NewNatsConfig("key", "node");
  natsclient::NodeNatsServerOptions o;
  // Both cfg and the controller are missing here, and the error names cfg, so cfg is checked
  // first. The next call supplies cfg and gets as far as the controller check.
  EXPECT_EQ(natsclient::NewNodeNatsServer(nullptr, o).error().message(), "cfg cannot be nil");
  EXPECT_EQ(natsclient::NewNodeNatsServer(&cfg, o).error().message(), "ctrl cannot be nil");
  auto services = natsclient::NewNodeServices(o);
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message(), "sendMetaData cannot be nil");
}

// "nodeAge" counts from the start of the program, not from when the server's parts were made
// (which happens after the engine query, the backend call and the tray are up).
TEST(NatsAdapters, NodeAgeCountsFromTheProcessStart) {
  // Taken before the options exist, so a start time read while building them could not be earlier
  // than this and would fail the EXPECT_LT below.
  const auto made = std::chrono::steady_clock::now();
  natsclient::NodeNatsServerOptions o;
  natsclient::NatsServerServices bare;
  EXPECT_EQ(o.ProcessStart, core::ProcessStartTime());
  EXPECT_EQ(bare.ProcessStart, core::ProcessStartTime());
  EXPECT_LT(o.ProcessStart, made);
  // NewNodeServices refuses options without this callback. An empty Error means success.
  o.SendMetaData = [](const config::NodeConfig&) { return core::Error(); };
  auto services = natsclient::NewNodeServices(o);
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(services->ProcessStart, core::ProcessStartTime());
  // The same instant on every call.
  EXPECT_EQ(core::ProcessStartTime(), core::ProcessStartTime());
}

namespace {

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive the change.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty when the variable was not set before, in which case the destructor removes it instead of
  // leaving an empty value behind.
  std::optional<std::string> old_;
};

}  // namespace

// The server container's Docker log: a refused request is "container logs: ...", while a stream
// that breaks after it began, or holds a malformed frame, is "std copy: ..." like a failing
// writer. What arrived before the break is written.
TEST(NatsAdapters, ServerContainerLogFailuresMidStreamAreStdCopy) {
  using dockertest::FakeEngine;
  const std::string listed =
      R"([{"Id":"c1","Names":["/k3d-vexa-node-server-0"],"State":"running",)"
      R"("Labels":{"app":"k3d","k3d.cluster":"vexa-node","k3d.role":"server"}}])";
  // Stream 1 is stdout and stream 2 is stderr; the log source is expected to pass on both, in
  // order of arrival.
  const std::string hello = FakeEngine::Frame(1, "hello\n");
  const std::string stderrLine = FakeEngine::Frame(2, "warn\n");
  struct Case {
    std::string name;
    std::string logs;                  // the raw answer to the log request
    std::string wantPrefix, wantTail;  // of the error's text; both empty: no error
    std::string written;
  };
  // A frame is an 8-byte header plus its payload. "stream breaks" announces 4096 bytes but sends
  // just the 14 of the hello frame. In "bad frame" the extra 14 are the 13-byte frame for stream 7
  // plus the one "x", so the announced length is met and the failure comes from the stream number,
  // not from a short body.
  const Case cases[] = {
      {"whole log",
       FakeEngine::Head(200, hello.size() + stderrLine.size(),
                        "application/vnd.docker.multiplexed-stream") +
           hello + stderrLine,
       "", "", "hello\nwarn\n"},
      {"stream breaks",
       FakeEngine::Head(200, 4096, "application/vnd.docker.multiplexed-stream") + hello,
       "std copy: ", "", "hello\n"},
      {"bad frame",
       FakeEngine::Head(200, hello.size() + 14, "application/vnd.docker.multiplexed-stream") +
           hello + FakeEngine::Frame(7, "oops\n") + std::string(1, 'x'),
       "std copy: ", "unrecognised output stream 7 in multiplexed answer", "hello\n"},
      {"refused", FakeEngine::Reply(500, R"({"message":"boom"})"),
       "container logs: ", "Error response from daemon: boom", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plays the engine for one case: the listing yields container c1, the inspection says it has
    // no TTY, so its log is framed, and the log request gets the case's raw bytes. Any other path
    // gets a 404.
    FakeEngine engine([&](const std::string&, const std::string& path, const std::string&) {
      if (path == "/containers/json") return FakeEngine::Reply(200, listed);
      if (path == "/containers/c1/json")
        return FakeEngine::Reply(200, R"({"Id":"c1","Config":{"Tty":false}})");
      if (path == "/containers/c1/logs") return c.logs;
      return FakeEngine::Reply(404, R"({"message":"page not found"})");
    });
    // Must be set before the log source contacts the engine. Being declared after engine, it is
    // restored before the engine is destroyed.
    ScopedEnv host("DOCKER_HOST", engine.DockerHost());
    ScopedEnv version("DOCKER_API_VERSION", "1.41");
    natsclient::NodeLogSources sources;
    std::string written;
    auto err = sources.ServerContainerLog(core::Context::Background(), [&](std::string_view s) {
      written.append(s);
      return core::Error();
    });
    if (c.wantPrefix.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // An empty wantTail matches any text, so "stream breaks" pins the prefix alone.
      EXPECT_TRUE(err.message().starts_with(c.wantPrefix)) << err.message();
      EXPECT_TRUE(err.message().ends_with(c.wantTail)) << err.message();
    }
    // Checked for failing cases too: the hello line must survive a later break, while a refused
    // request must write nothing.
    EXPECT_EQ(written, c.written);
  }
}
