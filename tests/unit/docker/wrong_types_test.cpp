// Answers of the container engine with values of an unexpected kind: every read the node makes
// returns an error naming what was wrong, and none ends the process.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "docker/client.hpp"
#include "fake_engine.hpp"
#include "k3d/k3d.hpp"

namespace {

using dockertest::FakeEngine;

// One row of the table below. Rows are written as positional braces, so the order of these fields
// is part of the contract: a field inserted in the middle shifts every row.
struct Case {
  std::string name;
  // Keys must match a path exactly, after the engine has cut the version prefix and the query: a
  // request for "/v1.41/containers/json?all=1" looks up "/containers/json". A call that makes
  // several requests needs an entry for each, as the NodeList rows have for the list and for the
  // inspect of c1.
  std::map<std::string, std::string> answers;  // path → JSON body (200)
  std::function<std::string(docker::Client&)> call;
  // Compared whole, so the wording counts. A wrong body gives "<what>: want K, got K"; a wrong
  // field puts its own name before that, without its parents: State.Running appears as "Running".
  // The NodeList row expects the longer "HostConfig.Binds".
  std::string want;  // the error's text, or "ok"
};

// Brings both kinds of result to one text that a row can compare. The value of a successful call
// is dropped, so "ok" says only that the answer was accepted, not what was read from it.
template <class R>
std::string outcome(const R& r) {
  // The two kinds convert to bool in opposite senses: a core::Error is true when something failed,
  // the other results are true when they hold a value. Without this branch a plain error would be
  // reported as "ok".
  if constexpr (std::is_same_v<R, core::Error>) {
    return r ? r.message() : "ok";
  } else {
    return r ? std::string("ok") : r.error().message();
  }
}

// At namespace scope so that the captureless lambdas in the table can use it.
const auto bg = core::Context::Background();

std::string list(docker::Client& c) { return outcome(c.ContainerList(bg, true, {})); }
// The id is fixed, so rows that use this must answer at "/containers/c1/json"; under another key
// they would get the 404 instead.
std::string inspect(docker::Client& c) { return outcome(c.ContainerInspect(bg, "c1")); }

// A container of a k3d cluster as the list names it.
const std::string kListed = R"([{"Id":"c1","Names":["/k3d-x-server-0"],"State":"running",)"
                            R"("Labels":{"app":"k3d","k3d.cluster":"x","k3d.role":"server"}}])";

// Three rows expect "ok" (a well formed list, nulls, readable bind mounts), so a client that
// rejected everything would fail here too.
TEST(DockerWrongTypes, EveryAnswerOfAnotherKindIsAnError) {
  const std::string ok = "ok";
  const Case cases[] = {
      {"list is an object",
       {{"/containers/json", R"({"Id":"c1"})"}},
       list,
       "decode container list answer: want array, got object"},
      {"list entry is a number",
       {{"/containers/json", "[5]"}},
       list,
       "decode container list answer: want object, got integer"},
      {"port number is text",
       {{"/containers/json", R"([{"Id":"c1","Ports":[{"PrivatePort":"80"}]}])"}},
       list,
       "decode container list answer: PrivatePort: want integer, got string"},
      {"port number beyond int",
       {{"/containers/json", R"([{"Ports":[{"PublicPort":9e99}]}])"}},
       list,
       "decode container list answer: PublicPort: want integer, got float"},
      {"names and labels of other kinds",
       {{"/containers/json", R"([{"Id":"c1","Names":"x"}])"}},
       list,
       "decode container list answer: Names: want array, got string"},
      {"labels are a list",
       {{"/containers/json", R"([{"Id":"c1","Labels":[1]}])"}},
       list,
       "decode container list answer: Labels: want object, got array"},
      {"well formed list", {{"/containers/json", kListed}}, list, ok},
      {"inspect is a list",
       {{"/containers/c1/json", "[1]"}},
       inspect,
       "decode container inspect answer: want object, got array"},
      {"running is text",
       {{"/containers/c1/json", R"({"State":{"Running":"yes"}})"}},
       inspect,
       "decode container inspect answer: Running: want bool, got string"},
      {"state is text",
       {{"/containers/c1/json", R"({"State":"running"})"}},
       inspect,
       "decode container inspect answer: State: want object, got string"},
      {"exit code is a float",
       {{"/containers/c1/json", R"({"State":{"ExitCode":1.5}})"}},
       inspect,
       "decode container inspect answer: ExitCode: want integer, got float"},
      {"tty is a number",
       {{"/containers/c1/json", R"({"Config":{"Tty":1}})"}},
       inspect,
       "decode container inspect answer: Tty: want bool, got integer"},
      {"networks are a list",
       {{"/containers/c1/json", R"({"NetworkSettings":{"Networks":["x"]}})"}},
       inspect,
       "decode container inspect answer: Networks: want object, got array"},
      {"host config is text",
       {{"/containers/c1/json", R"({"HostConfig":"x"})"}},
       inspect,
       "decode container inspect answer: HostConfig: want object, got string"},
      {"nulls read as absent",
       {{"/containers/c1/json", R"({"State":null,"Config":{"Tty":null,"Env":null}})"}},
       inspect,
       ok},
      {"exec running is text",
       {{"/exec/e1/json", R"({"Running":"no","ExitCode":0})"}},
       [](docker::Client& c) { return outcome(c.ExecInspect(bg, "e1")); },
       "decode exec inspect answer: Running: want bool, got string"},
      {"image inspect is text",
       {{"/images/img:1/json", R"("img")"}},
       [](docker::Client& c) { return outcome(c.ImageInspect(bg, "img:1")); },
       "decode image inspect answer: want object, got string"},
      {"repo tags are an object",
       {{"/images/img:1/json", R"({"RepoTags":{"a":1}})"}},
       [](docker::Client& c) { return outcome(c.ImageInspect(bg, "img:1")); },
       "decode image inspect answer: RepoTags: want array, got object"},
      {"network list is an object",
       {{"/networks", R"({"Id":"n"})"}},
       [](docker::Client& c) { return outcome(c.NetworkList(bg, {})); },
       "decode network list answer: want array, got object"},
      {"network containers are a list",
       {{"/networks/n1", R"({"Containers":[1]})"}},
       [](docker::Client& c) { return outcome(c.NetworkInspect(bg, "n1")); },
       "decode network inspect answer: Containers: want object, got array"},
      {"volumes are an object",
       {{"/volumes", R"({"Volumes":{"a":1}})"}},
       [](docker::Client& c) { return outcome(c.VolumeList(bg, {})); },
       "decode volume list answer: Volumes: want array, got object"},
      {"volume list is a list",
       {{"/volumes", "[]"}},
       [](docker::Client& c) { return outcome(c.VolumeList(bg, {})); },
       "decode volume list answer: want object, got array"},
      {"version platform is text",
       {{"/version", R"({"Version":"1","Platform":"x"})"}},
       [](docker::Client& c) { return outcome(c.ServerVersion(bg)); },
       "decode version answer: Platform: want object, got string"},
      {"engine error message is a number",
       {},
       [](docker::Client& c) { return outcome(c.ContainerInspect(bg, "missing")); },
       "Error response from daemon: 404 Error"},
      // The cluster library reads the inspect answer's bind mounts.
      {"bind mount is a number",
       {{"/containers/json", kListed}, {"/containers/c1/json", R"({"HostConfig":{"Binds":[7]}})"}},
       [](docker::Client& c) { return outcome(k3d::NodeList(bg, c)); },
       "list nodes: container c1: HostConfig.Binds: want string, got integer"},
      {"bind mounts read",
       {{"/containers/json", kListed},
        {"/containers/c1/json", R"({"HostConfig":{"Binds":["a:/b"]}})"}},
       [](docker::Client& c) { return outcome(k3d::NodeList(bg, c)); },
       ok},
  };
  for (const auto& c : cases) {
    // The checks share one line of code, so the row's name is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // A new engine for each row. It calls this lambda on its connection threads, which read the
    // row by reference; its destructor joins them at the end of the iteration, while the row is
    // still alive.
    FakeEngine engine([&](const std::string&, const std::string& path, const std::string&) {
      auto it = c.answers.find(path);
      // The message is deliberately a number. The row without answers lands here and expects "404
      // Error", the text of the status line, in place of the unusable message.
      if (it == c.answers.end()) return FakeEngine::Reply(404, R"({"message":404})");
      return FakeEngine::Reply(200, it->second);
    });
    docker::Client client(engine.Options());
    // A mismatch does not stop the loop, so one run reports every failing row.
    EXPECT_EQ(c.call(client), c.want);
  }
}

}  // namespace
