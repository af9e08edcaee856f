#include "workload/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "http_server.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using wltest::RecordingSink;
using wltest::TempDir;
using workload::Resource;

// An empty url leaves the "manifest" key out of Files altogether, which is how the missing-url
// case is reached. The fixed name "web" matters too: it turns up in the expected template errors
// ("template: web:1") and is the name handed to the data path callback.
Resource withManifest(const std::string& url, json metadata = json::object()) {
  Resource r;
  r.Name = "web";
  r.Version = "v1";
  if (!url.empty()) r.Files["manifest"] = url;
  r.Metadata = std::move(metadata);
  return r;
}

// Succeeds with an empty path, so a template that prints WorkloadDataPath gets "" there instead of
// an error.
const workload::DataPathFunc kNoPath = [](const std::string&) -> core::Result<std::string> {
  return std::string();
};

// The text is an argument of its own, so the workload is built without a manifest url and nothing
// is fetched.
core::Result<std::vector<workload::ManifestObject>> render(const std::string& text,
                                                           json metadata = json::object()) {
  auto w = withManifest("", std::move(metadata));
  auto scheme = workload::Scheme::BuiltIn();
  return workload::GetManifestObjects(&w, text, kNoPath, &scheme, logging::Logger());
}

// Success is turned into a text of its own, so a case that renders by mistake fails the comparison
// instead of reading an error that isn't there.
std::string renderError(const std::string& text) {
  auto r = render(text);
  return r ? "no error" : r.error().message();
}

TEST(ManifestTemplate, ReadsLocalFilesAndUrls) {
  TempDir dir;
  wltest::writeFile(dir / "x.yml", "kind: Pod\n");
  wltest::TemplateHost host;
  host.serve("/m.yml", "kind: Service\n");
  auto download = workload::HttpTemplateDownloader();
  auto ctx = core::Context::Background();

  auto missing = workload::GetManifestTemplate(ctx, withManifest(""), dir.path(), download);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing manifest url");

  auto local = workload::GetManifestTemplate(ctx, withManifest("file://" + (dir / "x.yml")),
                                             dir.path(), download);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, "kind: Pod\n");

  auto gone = workload::GetManifestTemplate(ctx, withManifest("file://" + (dir / "nope.yml")),
                                            dir.path(), download);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "reading file " + (dir / "nope.yml") + ": open " +
                                        (dir / "nope.yml") + ": no such file or directory");

  auto remote =
      workload::GetManifestTemplate(ctx, withManifest(host.url("/m.yml")), dir.path(), download);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(*remote, "kind: Service\n");

  auto notFound = workload::GetManifestTemplate(ctx, withManifest(host.url("/other.yml")),
                                                dir.path(), download);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message(),
            "http error status 404 Not Found for url " + host.url("/other.yml"));

  // The context bounds the download.
  auto cancelled = core::Context::WithCancel(ctx);
  cancelled.Cancel();
  int before = host.requests();
  auto stopped = workload::GetManifestTemplate(cancelled, withManifest(host.url("/m.yml")),
                                               dir.path(), download);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::is(stopped.error(), core::ErrCanceled)) << stopped.error().message();
  EXPECT_EQ(host.requests(), before);

  // A body beyond the bound is refused.
  host.serve("/big.yml", std::string(2000, 'x'));
  auto big = workload::GetManifestTemplate(ctx, withManifest(host.url("/big.yml")), dir.path(),
                                           workload::HttpTemplateDownloader(1000));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("response body exceeds 1000 bytes"), std::string::npos);

  // Only http and https are fetched.
  auto ftp =
      workload::GetManifestTemplate(ctx, withManifest("ftp://127.0.0.1/x"), dir.path(), download);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message().rfind("http get manifest template: ", 0), 0u);
}

TEST(ManifestObjects, RendersSplitsAndDecodes) {
  // Mixes YAML and JSON documents and ends in a separator with nothing behind it. The split looks
  // for three dashes even inside a comment, and blank pieces are dropped, so three objects remain.
  const std::string text = R"(# web workload
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Metadata.name }}
  annotations:
    node.vexa.network/clusterPorts: "{{ .Metadata.port }}, 53/udp"
    note: {{ .Metadata.note }}
spec:
  replicas: 2
---
{"apiVersion": "v1", "kind": "Service", "metadata": {"name": "svc", "namespace": "vexa-user"}}
# ------
apiVersion: v1
kind: ConfigMap
metadata:
  name: cfg
  labels: {app: web}
data:
  path: "{{ .NodeOperator.WorkloadDataPath }}"
---
)";
  auto objs = render(text, {{"name", "web"}, {"port", 8080}, {"note", "a+b"}});
  ASSERT_TRUE(objs) << objs.error().message();
  ASSERT_EQ(objs->size(), 3u);
  EXPECT_EQ((*objs)[0].Kind, "Deployment");
  EXPECT_EQ((*objs)[0].Name(), "web");
  EXPECT_EQ((*objs)[0].Annotations().at("node.vexa.network/clusterPorts"), "8080, 53/udp");
  EXPECT_EQ((*objs)[0].Annotations().at("note"), "a&#43;b");  // inserted values are escaped
  EXPECT_EQ((*objs)[0].Object["spec"]["replicas"], 2);
  EXPECT_EQ((*objs)[1].Kind, "Service");
  EXPECT_EQ((*objs)[1].Namespace(), "vexa-user");
  // The comment line of six dashes split the text twice; the pieces between were blank.
  EXPECT_EQ((*objs)[2].Kind, "ConfigMap");
  EXPECT_EQ((*objs)[2].Labels().at("app"), "web");
  // The path from kNoPath is empty, and the quotes in the template keep it a string; a bare empty
  // value would be null in YAML.
  EXPECT_EQ((*objs)[2].Object["data"]["path"], "");

  // Separators need no line of their own: "---  ---" splits twice on one line. Text made only of
  // blanks and separators is a success with no objects.
  auto blank = render("  \n---\n\n---  ---\n");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST(ManifestObjects, RefusesWhatCannotBeDecoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\n",
       "decode resource yml: no kind \"Widget\" is registered for version \"example.com/v1\" in "
       "scheme"},
      {"apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n",
       "decode resource yml: no kind \"CustomResourceDefinition\" is registered for version "
       "\"apiextensions.k8s.io/v1\" in scheme"},
      {"apiVersion: v1\nkind: [unclosed\n",
       "decode resource yml: yaml: line 3, column 1: end of sequence flow not found"},
      {"kind: Pod\n", "decode resource yml: Object 'apiVersion' is missing in"},
      {"- a\n- b\n", "decode resource yml: Object 'Kind' is missing in '[\"a\",\"b\"]'"},
      {"# only a comment\n", "decode resource yml: Object 'Kind' is missing in 'null'"},
      {"# ----\napiVersion: v1\nkind: Pod\n", "decode resource yml: "},
      {"apiVersion: v1\nkind: Pod\nmetadata:\n  annotations:\n    port: 8080\n",
       "decode resource yml: metadata.annotations[port] must be a string, not number"},
      {"apiVersion: v1\nkind: PodList\nitems: []\n", "object is not client object"},
      {"apiVersion: v1\nkind: List\nitems: []\n", "object is not client object"},
      {"{{ .Metadata.x ", "parse yml template: template: web:1: unclosed action"},
      {"{{ index .Metadata 1 }}",
       "execute template: template: web:1:3: executing \"web\" at <index .Metadata 1>: error "
       "calling index: value has type int; should be string"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::string got = renderError(text);
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
  }
}

TEST(ManifestObjects, ChecksArgumentsAndPassesTheDataPath) {
  auto w = withManifest("");
  auto scheme = workload::Scheme::BuiltIn();
  logging::Logger log;
  EXPECT_EQ(workload::GetManifestObjects(nullptr, "", kNoPath, &scheme, log).error().message(),
            "workload cannot be nil");
  EXPECT_EQ(workload::GetManifestObjects(&w, "", nullptr, &scheme, log).error().message(),
            "dpf cannot be nil");
  EXPECT_EQ(workload::GetManifestObjects(&w, "", kNoPath, nullptr, log).error().message(),
            "schema cannot be nil");
  auto failing = [](const std::string&) -> core::Result<std::string> {
    return core::Fail(core::Error::New("no disk"));
  };
  EXPECT_EQ(workload::GetManifestObjects(&w, "", failing, &scheme, log).error().message(),
            "get workload data path: no disk");

  std::string askedFor;
  auto dataPath = [&](const std::string& name) -> core::Result<std::string> {
    askedFor = name;
    return std::string("/data/" + name);
  };
  auto objs = workload::GetManifestObjects(&w,
                                           "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: "
                                           "c}\ndata: {p: {{.NodeOperator.WorkloadDataPath}}}\n",
                                           dataPath, &scheme, log);
  ASSERT_TRUE(objs) << objs.error().message();
  EXPECT_EQ(askedFor, "web");
  EXPECT_EQ((*objs)[0].Object["data"]["p"], "/data/web");
}

// The token has to reach the rendered object in full but must appear in neither log record.
TEST(ManifestObjects, LogsWithTheAccessLeaseMasked) {
  auto sink = std::make_shared<RecordingSink>();
  auto w = withManifest("", {{"image", "nginx"}});
  w.WorkloadAccessLease = json{{"token", "s3cr3t-token"}};
  auto scheme = workload::Scheme::BuiltIn();
  auto objs = workload::GetManifestObjects(
      &w,
      "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\nstringData: {t: "
      "\"{{.WorkloadAccessLease.token}}\", i: {{.Metadata.image}}}\n",
      kNoPath, &scheme, logging::Logger(sink));
  ASSERT_TRUE(objs) << objs.error().message();
  EXPECT_EQ((*objs)[0].Object["stringData"]["t"], "s3cr3t-token");
  const auto* before = sink->find("workload.config.before");
  const auto* after = sink->find("workload.config.after");
  // Both records are read through pointers below, so the test has to stop here if one is null.
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->verbosity, 1);
  std::string values = RecordingSink::value(*before, "values").dump();
  // Searches for the first part of the token only, so a token that was cut short but not masked
  // would fail as well.
  EXPECT_EQ(values.find("s3cr3t"), std::string::npos) << values;
  // Metadata stays readable in the log: masking covers the lease, not the values as a whole.
  EXPECT_NE(values.find("nginx"), std::string::npos);
  std::string yml = RecordingSink::value(*after, "yml").get<std::string>();
  EXPECT_EQ(yml.find("s3cr3t"), std::string::npos) << yml;
  EXPECT_NE(yml.find("[redacted]"), std::string::npos);
}

TEST(ManifestObjects, MissingLeaseOrMetadataReadAsEmptyMaps) {
  struct Case {
    const char* name;
    json metadata;
    // No lease and a lease without a token are separate inputs; both must render as an empty
    // token.
    std::optional<json> lease;
    std::string token;
    std::string image;
  };
  const Case cases[] = {
      {"no lease (a local workload)", {{"image", "nginx"}}, std::nullopt, "", "nginx"},
      {"empty lease", {{"image", "nginx"}}, json::object(), "", "nginx"},
      {"null metadata", nullptr, json{{"token", "t"}}, "t", ""},
      {"both", {{"image", "nginx"}}, json{{"token", "t"}}, "t", "nginx"},
  };
  auto scheme = workload::Scheme::BuiltIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null metadata value is passed on as null; the helper's empty-object default applies only
    // when the argument is left out.
    auto w = withManifest("", c.metadata);
    w.WorkloadAccessLease = c.lease;
    // Both placeholders are quoted because either can come out empty, and an unquoted empty value
    // would decode as null and not equal "".
    auto objs = workload::GetManifestObjects(
        &w,
        "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\nstringData: {t: "
        "\"{{ .WorkloadAccessLease.token }}\", i: \"{{ .Metadata.image }}\"}\n",
        kNoPath, &scheme, logging::Logger());
    ASSERT_TRUE(objs) << objs.error().message();
    EXPECT_EQ((*objs)[0].Object["stringData"]["t"], c.token);
    EXPECT_EQ((*objs)[0].Object["stringData"]["i"], c.image);
  }
}

TEST(ManifestTemplate, AFolderIsNotATemplate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "manifest.yml");
  auto got = workload::GetManifestTemplate(core::Context::Background(),
                                           withManifest("file://" + (dir / "manifest.yml")),
                                           dir.path(), workload::HttpTemplateDownloader());
  ASSERT_FALSE(got);
  const std::string path = dir / "manifest.yml";
  EXPECT_EQ(got.error().message(), "reading file " + path + ": read " + path + ": is a directory");
}

// The backend names the manifest too: a "file://" path is read only inside the local workload
// folder, after every link is resolved, and the refusal says why.
TEST(ManifestTemplate, LocalFilesOnlyFromTheLocalWorkloadFolder) {
  namespace fs = std::filesystem;
  TempDir root, elsewhere;
  // Resolved, so the texts below are the ones the reader compares.
  const std::string base = fs::canonical(root.path()).string();
  const std::string outside = fs::canonical(elsewhere.path()).string();
  const std::string folder = base + "/workloads";
  wltest::writeFile(folder + "/web/files/manifest.yml", "kind: Pod\n");
  const std::string secret = outside + "/secret.txt";
  wltest::writeFile(secret, "api key\n");
  fs::create_symlink(secret, folder + "/web/files/escape.yml");
  fs::create_symlink(folder + "/web/files/manifest.yml", folder + "/web/files/alias.yml");
  fs::create_symlink(outside, folder + "/web/files/out");
  const std::string up = folder + "/../../" + fs::path(outside).filename().string() + "/secret.txt";
  struct Case {
    std::string path;       // after "file://"
    std::string localPath;  // the local workload folder
    std::string wantCause;  // empty: read, giving "kind: Pod\n"
  };
  const Case cases[] = {
      {folder + "/web/files/manifest.yml", folder, ""},
      {folder + "/web/files/alias.yml", folder, ""},
      {folder + "/web/../web/files/manifest.yml", folder, ""},
      {secret, folder, secret + " is outside the local workload folder " + folder},
      {up, folder, up + " is outside the local workload folder " + folder},
      {folder + "/web/files/escape.yml", folder,
       folder + "/web/files/escape.yml leads to " + secret +
           ", outside the local workload folder " + folder},
      {folder + "/web/files/out/secret.txt", folder,
       folder + "/web/files/out/secret.txt leads to " + secret +
           ", outside the local workload folder " + folder},
      {"/etc/passwd", folder, "/etc/passwd is outside the local workload folder " + folder},
      // A missing file outside reads the same as one that exists.
      {outside + "/none.txt", folder,
       outside + "/none.txt is outside the local workload folder " + folder},
      {folder + "/web/files/none.yml", folder,
       "open " + folder + "/web/files/none.yml: no such file or directory"},
      {folder + "/web/files/manifest.yml", "",
       folder + "/web/files/manifest.yml is not in a local workload folder: local files are read "
                "only from there, and none is set"},
      {folder + "/web/files/manifest.yml", base + "/none",
       "local workload folder " + base + "/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.localPath);
    auto got =
        workload::GetManifestTemplate(core::Context::Background(), withManifest("file://" + c.path),
                                      c.localPath, workload::HttpTemplateDownloader());
    if (c.wantCause.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "kind: Pod\n");
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "reading file " + c.path + ": " + c.wantCause);
    }
  }
}

TEST(ManifestPorts, ReadsTheAnnotation) {
  EXPECT_EQ(workload::getPorts(nullptr, "k").error().message(), "nil resource");
  workload::ManifestObject o;
  o.Object =
      json::parse(R"({"metadata": {"annotations": {"k": " 8080, ,9000/udp ", "bad": "1:2:3:4"}}})");
  auto ports = workload::getPorts(&o, "k");
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[1].String(), "9000:9000/udp");
  auto none = workload::getPorts(&o, "absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(workload::getPorts(&o, "bad").error().message(),
            "parse ping ports: parse network port 1:2:3:4: too many colon-separated pieces from "
            "text 1:2:3:4");
}

}  // namespace
