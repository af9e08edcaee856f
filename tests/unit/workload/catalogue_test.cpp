#include "workload/catalogue.hpp"

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "test_support.hpp"

namespace {

using wltest::RecordingSink;
using wltest::TempDir;
using wltest::writeFile;
using workload::Resource;
using workload::WorkloadPtr;

Resource res(const std::string& name, const std::string& version = "v1") {
  Resource r;
  r.Name = name;
  r.Version = version;
  return r;
}

std::vector<std::string> names(const std::vector<WorkloadPtr>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w->GetName());
  return out;
}

TEST(Catalogue, RemoteListsEnabledThenDependentAndRefusesDuplicates) {
  workload::ClientConfigRequest seen;
  // Builds a fetch function that returns a fixed answer and notes the request it got. The inner
  // lambda copies cfg, since the parameter is gone once the outer one returns, but refers to seen,
  // which lives as long as the test.
  auto fetch = [&](workload::ClientConfigResources cfg) {
    return [&seen, cfg](const core::Context&, const workload::ClientConfigRequest& req)
               -> core::Result<workload::ClientConfigResources> {
      seen = req;
      return cfg;
    };
  };
  // The first inner list holds the enabled resources and the second the dependent ones; they are
  // joined in that order, giving a, b, c.
  auto ok = workload::GetWorkloadsRemote(core::Context::Background(), "key", "http://b", "v3.6.6",
                                         "node1", logging::Logger(),
                                         fetch({{res("a"), res("b")}, {res("c")}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(names(*ok), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen.ApiKey, "key");
  EXPECT_EQ(seen.NodeId, "node1");
  EXPECT_EQ(seen.NodeVersion, "v3.6.6");
  EXPECT_EQ(seen.BaseUrl, "http://b");

  // The three cases repeat a name across both lists, within the enabled list and within the
  // dependent list, so the check has to span the joined result.
  for (const auto& cfg : {workload::ClientConfigResources{{res("a")}, {res("a")}},
                          workload::ClientConfigResources{{res("x"), res("x")}, {}},
                          workload::ClientConfigResources{{}, {res("d"), res("d")}}}) {
    auto dup = workload::GetWorkloadsRemote(core::Context::Background(), "", "", "", "",
                                            logging::Logger(), fetch(cfg));
    ASSERT_FALSE(dup);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(dup.error().message().rfind("duplicate resource name ", 0), 0u);
  }

  // The backend's error comes back unchanged.
  const core::Error backendErr = core::Error::New("unauthorized");
  auto failed = workload::GetWorkloadsRemote(
      core::Context::Background(), "", "", "", "", logging::Logger(),
      [&](const core::Context&, const workload::ClientConfigRequest&)
          -> core::Result<workload::ClientConfigResources> { return core::Fail(backendErr); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().same(backendErr));
}

TEST(Catalogue, RemoteOverTheBackendClient) {
  wltest::TemplateHost backendHost;
  // The path holds the node id and the node version, so this answer is found only for node1 at
  // v3.6.6.
  backendHost.serve("/api/v3/client-config/node1/node/v3.6.6", R"({
    "enabledResources": [{"name": "web", "version": "1.0", "files": {"manifest": "http://m"},
                          "metadata": {"port": 8080}, "workloadAccessLease": {"token": "t"}}],
    "dependentResources": [{"name": "dns", "version": "2.0"}]})",
                    "application/json");
  auto ws = workload::GetWorkloadsRemote(core::Context::Background(), "key",
                                         backendHost.url(""), "v3.6.6", "node1", logging::Logger());
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_EQ(names(*ws), (std::vector<std::string>{"web", "dns"}));
  EXPECT_EQ((*(*ws)[0]->GetMetadata())["port"], 8080);
  EXPECT_EQ((*(*ws)[0]->GetWorkloadAccessLease())["token"], "t");
  // A missing lease reads as JSON null behind a valid pointer, so callers test is_null rather than
  // the pointer.
  EXPECT_TRUE((*ws)[1]->GetWorkloadAccessLease()->is_null());
  EXPECT_EQ((*ws)[0]->GetFiles().at("manifest"), "http://m");

  // The backend's errors come back as the client reports them.
  auto missing = workload::GetWorkloadsRemote(core::Context::Background(), "key",
                                              backendHost.url(""), "v3.6.6", "other",
                                              logging::Logger());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();
}

TEST(Catalogue, ResourceReadsTheBackendForm) {
  // Key case does not matter here: "Name" fills the name just as "name" does in the test above.
  // The unknown key "other" is ignored.
  auto r = workload::ResourceFromJson(nlohmann::json::parse(R"({
    "Name": "web", "displayName": "Web", "version": "1.2.3", "channel": "stable",
    "files": {"manifest": "http://x/m.yml"}, "metadata": {"image": "nginx"},
    "supportedArchitectures": ["amd64"], "workloadAccessLease": {"token": "t"}, "other": 1})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->GetName(), "web");
  EXPECT_EQ(r->DisplayName, "Web");
  EXPECT_EQ(r->GetFiles().at("manifest"), "http://x/m.yml");
  EXPECT_EQ((*r->GetMetadata())["image"], "nginx");
  EXPECT_EQ((*r->GetWorkloadAccessLease())["token"], "t");
  EXPECT_TRUE(r->GetWorkloadAccessLease()->is_object());
  EXPECT_TRUE(res("n").GetWorkloadAccessLease()->is_null());
  // File entries must be strings; a single number makes the whole resource fail instead of being
  // dropped.
  EXPECT_FALSE(workload::ResourceFromJson(nlohmann::json::parse(R"({"files": {"m": 1}})")));
}

TEST(Catalogue, LocalNameRule) {
  // Letters are lowercased, digits and hyphens kept, and underscores, dots, spaces, punctuation
  // and the umlauts dropped. The result is cut at 63 characters: 64 b's lose one, 63 c's stay
  // whole.
  const std::pair<std::string, std::string> cases[] = {
      {"My_Workload.v2", "myworkloadv2"},
      {"ok-name-9", "ok-name-9"},
      {"ÄÖÜ space!", "space"},
      {std::string(70, 'A'), std::string(63, 'a')},
      {std::string(64, 'b'), std::string(63, 'b')},
      {std::string(63, 'c'), std::string(63, 'c')},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(workload::LocalWorkloadName(dir), want) << dir;
}

class LocalCatalogue : public ::testing::Test {
 protected:
  TempDir root;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  logging::Logger log{sink};

  // Makes the smallest valid workload: a files folder with one manifest. Creating entries stamps
  // the file and its folders with the current time, so all three are set to the given time after
  // the write to make the version predictable.
  void addWorkload(const std::string& dir, long mtime = 1000) {
    writeFile(root / (dir + "/files/manifest.yml"), "kind: Pod\n");
    wltest::setMTime(root / (dir + "/files/manifest.yml"), mtime);
    wltest::setMTime(root / (dir + "/files"), mtime);
    wltest::setMTime(root / dir, mtime);
  }
};

TEST_F(LocalCatalogue, WalksWorkloadFoldersAndSkipsBrokenOnes) {
  addWorkload("My_Workload.v2");
  writeFile(root / "My_Workload.v2/metadata", R"({"image": "nginx", "replicas": 2})");
  wltest::setMTime(root / "My_Workload.v2/metadata", 3000);
  writeFile(root / "My_Workload.v2/files/values.json", "{}");
  wltest::setMTime(root / "My_Workload.v2/files/values.json", 2000);
  // Only files directly in the files folder are listed, so this one must not appear. Its fresh
  // modification time must not count either, or the version below would not be 3000.
  writeFile(root / "My_Workload.v2/files/nested/ignored.yml", "x");
  // Adding the metadata file moved the workload folder's own time to now; this puts it back below
  // 3000.
  wltest::setMTime(root / "My_Workload.v2", 1500);

  addWorkload("disabled");
  writeFile(root / "disabled/disable", "");
  // One folder has no files directory at all and the other has an empty one; they fail at
  // different steps and give the different messages checked at the end.
  std::filesystem::create_directories(root / "nofiles");
  std::filesystem::create_directories(root / "emptyfiles/files");
  addWorkload("badmeta");
  // This is valid JSON, but metadata must be an object, so an array makes the folder count as
  // broken.
  writeFile(root / "badmeta/metadata", "[1, 2]");
  addWorkload("plain", 500);
  writeFile(root / "README.md", "not a workload");

  auto found = workload::GetWorkloadsLocal(root.path(), log);
  ASSERT_FALSE(found.Err) << found.Err.message();
  ASSERT_EQ(names(found.Workloads), (std::vector<std::string>{"myworkloadv2", "plain"}));

  // Version, Channel and the other fields belong to the concrete Resource, hence the cast; on a
  // reference it throws if the type is another.
  auto& w = dynamic_cast<const Resource&>(*found.Workloads[0]);
  EXPECT_EQ(w.DisplayName, "myworkloadv2");
  // The number is the newest of the times set: 1000 for the manifest, 1500 for the folder, 2000
  // for values.json and 3000 for metadata.
  EXPECT_EQ(w.Version, "v0.0.3000");  // the metadata file is the newest
  EXPECT_EQ(w.Channel, "default");
  EXPECT_TRUE(w.SupportedArchitectures.empty());
  EXPECT_TRUE(w.GetWorkloadAccessLease()->is_null());
  EXPECT_EQ((*w.GetMetadata())["replicas"], 2);
  EXPECT_EQ(w.Files, (std::map<std::string, std::string>{
                         {"manifest.yml", "file://" + (root / "My_Workload.v2/files/manifest.yml")},
                         {"values.json", "file://" + (root / "My_Workload.v2/files/values.json")}}));

  auto& plain = dynamic_cast<const Resource&>(*found.Workloads[1]);
  EXPECT_EQ(plain.Version, "v0.0.500");
  // Without a metadata file the value is an empty object, not null.
  EXPECT_TRUE(plain.Metadata.is_object() && plain.Metadata.empty());

  // Each skipped folder says why.
  const auto* disabled = sink->find("found disable file");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(RecordingSink::value(*disabled, "path"), root / "disabled/disable");
  const auto* meta = sink->find("metadata");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, logging::Record::Kind::Error);
  EXPECT_EQ(meta->error.message().rfind("unmarshalling metadata content: ", 0), 0u);
  EXPECT_EQ(RecordingSink::value(*meta, "path"), root / "badmeta");
  // Both folders log under the same message "files", so a single find could not tell them apart;
  // the records are collected by path instead.
  std::map<std::string, std::string> filesErrors;  // folder -> message
  for (const auto& r : sink->records()) {
    if (r.message == "files") {
      filesErrors[RecordingSink::value(r, "path").get<std::string>()] = r.error.message();
    }
  }
  ASSERT_EQ(filesErrors.size(), 2u);
  EXPECT_EQ(filesErrors[root / "emptyfiles"], "no files found");
  EXPECT_EQ(filesErrors[root / "nofiles"].rfind("walk local workload files: ", 0), 0u);
}

TEST_F(LocalCatalogue, EditingAFileGivesANewVersion) {
  addWorkload("app", 1000);
  auto before = workload::GetWorkloadsLocal(root.path(), log);
  ASSERT_EQ(before.Workloads.size(), 1u);
  EXPECT_EQ(before.Workloads[0]->GetVersion(), "v0.0.1000");
  // Rewriting the file sets its time to now, so a fixed time is applied again; 1234 is above the
  // folder's 1000 and becomes the new version.
  writeFile(root / "app/files/manifest.yml", "kind: Service\n");
  wltest::setMTime(root / "app/files/manifest.yml", 1234);
  auto after = workload::GetWorkloadsLocal(root.path(), log);
  ASSERT_EQ(after.Workloads.size(), 1u);
  EXPECT_EQ(after.Workloads[0]->GetVersion(), "v0.0.1234");
}

TEST_F(LocalCatalogue, WalkErrorsAreReturnedWithWhatWasFound) {
  // The result carries a list and an error side by side, so callers must check Err even when they
  // use the workloads.
  auto missing = workload::GetWorkloadsLocal(root / "does-not-exist", log);
  EXPECT_TRUE(missing.Workloads.empty());
  ASSERT_TRUE(missing.Err);
  EXPECT_TRUE(core::is(missing.Err, core::ErrNotExist));
  EXPECT_NE(missing.Err.message().find("no such file or directory"), std::string::npos);
  auto empty = workload::GetWorkloadsLocal("", log);
  EXPECT_TRUE(empty.Err);
}

TEST_F(LocalCatalogue, MetadataAndFilesReaders) {
  // No metadata file: empty map and no time.
  std::filesystem::create_directories(root / "w/files");
  auto none = workload::GetLocalWorkloadMetadata(root / "w", log);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Metadata.empty());
  // An unset time is distinct from time zero and tells the caller that there is no metadata file
  // to date.
  EXPECT_FALSE(none->ModTime);
  writeFile(root / "w/metadata", "not json");
  // A missing file is fine, but one that exists and cannot be parsed is an error.
  auto bad = workload::GetLocalWorkloadMetadata(root / "w", log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("unmarshalling metadata content: ", 0), 0u);
  std::filesystem::create_directories(root / "w/metadata-dir");

  // At this point w/files exists but is empty, so the walk itself succeeds and the lack of files
  // is reported; a missing folder makes the walk fail.
  auto noFiles = workload::GetLocalWorkloadFiles(root / "w", log);
  ASSERT_FALSE(noFiles);
  EXPECT_EQ(noFiles.error().message(), "no files found");
  auto noFolder = workload::GetLocalWorkloadFiles(root / "nothing", log);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message().rfind("walk local workload files: ", 0), 0u);

  // A dangling link is logged and passed over.
  writeFile(root / "w/files/a.yml", "a");
  // The link's target is never created, so looking it up fails; that entry is left out and a.yml
  // alone remains.
  std::filesystem::create_symlink(root / "w/missing-target", root / "w/files/b.yml");
  auto files = workload::GetLocalWorkloadFiles(root / "w", log);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->Files.size(), 1u);
  EXPECT_TRUE(sink->find("stat currentPath"));
}

TEST(Catalogue, CombineReplacesInPlaceAndAppendsNew) {
  auto sink = std::make_shared<RecordingSink>();
  // The version marks where an entry came from, "r" for remote and "l" for local, so the result
  // shows which one won.
  auto mk = [](const std::string& name, const std::string& version) -> WorkloadPtr {
    return std::make_shared<Resource>(res(name, version));
  };
  std::vector<WorkloadPtr> remote{mk("a", "r"), mk("b", "r"), mk("c", "r")};
  // The local b takes over index 1, so the remote order holds, and "new" has no counterpart and
  // goes to the end although it is first here.
  std::vector<WorkloadPtr> local{mk("new", "l"), mk("b", "l")};
  auto combined = workload::CombineWorkloads(local, remote, logging::Logger(sink));
  EXPECT_EQ(names(combined), (std::vector<std::string>{"a", "b", "c", "new"}));
  EXPECT_EQ(combined[1]->GetVersion(), "l");
  EXPECT_EQ(combined[0]->GetVersion(), "r");
  ASSERT_TRUE(sink->find("local-workload.replace"));
  EXPECT_EQ(RecordingSink::value(*sink->find("local-workload.replace"), "name"), "b");
  EXPECT_EQ(RecordingSink::value(*sink->find("local-workload.add"), "name"), "new");
  EXPECT_EQ(remote[1]->GetVersion(), "r");  // the input is left alone
}

}  // namespace
