/*
 * Exercises the download, versioning, comparison and removal of start files, together with the
 * checksum, download, size and copy helpers beneath them. Remote cases talk HTTP to a StaticHost,
 * which answers from a map in memory, so a test changes what the code sees by putting new content
 * or dropping the ETag header. Local cases write a source tree into a TempDir and version the
 * files by checksum. TempDir also redirects TMPDIR, so downloaded files land where a test can list
 * what is left over. Tests that need both create the TempDir first: the environment then changes
 * before the server starts and is restored after it has stopped.
 */
#include "backend/start_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "unit/http/local_server.hpp"

namespace {

namespace fs = std::filesystem;
using testing_http::LocalServer;

// A folder of its own per test, used as TMPDIR while the test runs.
class TempDir {
 public:
  TempDir() {
    // The parent folder is looked up before TMPDIR is changed below, since temp_directory_path
    // reads that variable. mkdtemp replaces the six X characters in place, so it needs a writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "start-files-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the same variable.
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  // Puts the environment back first, so that nothing is directed to the folder once it is deleted.
  ~TempDir() {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(path_);
  }
  const std::string& Path() const { return path_; }
  // Lists folders as well as files, relative to the root, so an empty download folder left behind
  // also counts as a leftover.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path_)) {
      out.push_back(fs::relative(e.path(), path_).string());
    }
    return out;
  }

 private:
  std::string path_;
  // Empty means TMPDIR was not set at all, which the destructor restores with unsetenv; a variable
  // set to an empty string is kept as such.
  std::optional<std::string> oldTmp_;
};

// Creates missing parent folders and replaces existing content. The temporary stream is closed at
// the end of its statement, so the file is complete when the function returns.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The static host: serves the files it holds under the versioned path, with a quoted ETag.
class StaticHost {
 public:
  StaticHost() {
    // Runs on the server's threads while the test thread may call Put or DropEtags, hence the lock
    // for the whole answer.
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
        return;
      }
      // The tag depends on the length alone: "content of cluster.yml" has 22 bytes and gets
      // "22-tag" in quotes. A test that wants a changed tag must therefore put content of another
      // length.
      if (!noEtag_) res.set_header("ETag", "\"" + std::to_string(it->second.size()) + "-tag\"");
      res.set_content(it->second, "application/x-yaml");
    };
    // The pattern catches every path, so unknown ones reach the 404 branch above. The library
    // routes HEAD requests to GET handlers too, which the version checks rely on.
    server.svr.Get(".*", serve);
    server.Start();
  }
  // The server's workers read the members below, so they stop before those are destroyed.
  ~StaticHost() { server.Stop(); }
  // The handler holds this object's address, so a copy or move would leave it pointing at the
  // wrong host.
  StaticHost(const StaticHost&) = delete;
  StaticHost& operator=(const StaticHost&) = delete;
  // Channel and version must match the path prefix that Put builds, otherwise every lookup ends in
  // a 404.
  backend::StartFileSource Source() const { return {server.Url(), "production", "v3.6.6"}; }
  void Put(const std::string& name, std::string content) {
    std::lock_guard lk(mu_);
    files_["/vexa-net/production/vexa-node/v3.6.6/" + name] = std::move(content);
  }
  // Takes no lock of its own: Put locks for each file, and the mutex is not recursive.
  void PutAll() {
    for (const auto& n : backend::StartFiles()) Put(n, "content of " + n);
  }
  void DropEtags() {
    std::lock_guard lk(mu_);
    noEtag_ = true;
  }
  LocalServer server;

 private:
  // Guards the file map and the ETag switch, both shared with the server's threads.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  bool noEtag_ = false;
};

TEST(StartFiles, LocationsFollowTheirSchemes) {
  EXPECT_EQ(backend::StartFiles(), (std::vector<std::string>{"cluster.yml", "operator.yml",
                                                             "vexanode.yml", "audit-policy.yml"}));
  EXPECT_EQ(
      backend::RemoteStartFileUrl({"https://static.example", "staging", "v3.6.6"}, "cluster.yml"),
      "https://static.example/vexa-net/staging/vexa-node/v3.6.6/cluster.yml");
  // The root is given with a trailing slash on purpose: the result must not contain a double one.
  EXPECT_EQ(backend::LocalStartFilePath("/src/root/", "operator.yml"),
            "/src/root/node-operator/out/staging/config/operator.yml");
}

TEST(StartFiles, DownloadsLandInAPrivateFolderWithTheirEtags) {
  TempDir tmp;
  StaticHost host;
  host.PutAll();
  auto got = backend::DownloadStartFiles(host.Source(), backend::StartFiles(), logging::Logger());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  std::string dir;
  for (const auto& name : backend::StartFiles()) {
    const auto& f = got->at(name);
    EXPECT_EQ(f.Type, "etag");
    EXPECT_EQ(f.Value, "\"" + std::to_string(("content of " + name).size()) + "-tag\"");
    EXPECT_EQ(fs::path(f.Path).filename(), name);
    EXPECT_EQ(readFile(f.Path), "content of " + name);
    // Keeps the folder of the last file; the checks after the loop look at that one.
    dir = fs::path(f.Path).parent_path().string();
  }
  // One fresh folder under TMPDIR that only this user can enter.
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(tmp.Path()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask strips the file type bits from the mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second download does not touch the first one's files.
  auto again = backend::DownloadStartFiles(host.Source(), {"cluster.yml"}, logging::Logger());
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("cluster.yml").Path, got->at("cluster.yml").Path);

  // Each result is removed separately, and the empty listing shows that the download folders go
  // along with their files.
  backend::RemoveStartFiles(*got, logging::Logger());
  backend::RemoveStartFiles(*again, logging::Logger());
  EXPECT_TRUE(tmp.Entries().empty());
}

// Error records only, by message.
class ErrorSink final : public logging::Sink {
 public:
  // Accepts every level, so the choice of what to keep is made by record kind in Write.
  bool Enabled(int) const override { return true; }
  void Write(logging::Record r) override {
    if (r.kind == logging::Record::Kind::Error) messages.push_back(r.message);
  }
  std::vector<std::string> messages;
};

// A downloaded file that cannot be removed (here a folder stands where the file was) is
// reported as "remove temp config"; the other files still go.
TEST(StartFiles, AFailedRemovalIsLoggedAsRemoveTempConfig) {
  TempDir tmp;
  StaticHost host;
  host.PutAll();
  auto got = backend::DownloadStartFiles(host.Source(), backend::StartFiles(), logging::Logger());
  ASSERT_TRUE(got) << got.error().message();
  const std::string stuck = got->at("cluster.yml").Path;
  fs::remove(stuck);
  // The folder gets a child because an empty one could still be deleted by a plain remove call; a
  // filled one fails even for a privileged user.
  fs::create_directories(fs::path(stuck) / "inside");
  auto sink = std::make_shared<ErrorSink>();
  backend::RemoveStartFiles(*got, logging::Logger(sink));
  // Exactly one message: the enclosing folder, which has to stay as well, adds no second error.
  EXPECT_EQ(sink->messages, std::vector<std::string>{"remove temp config"});
  EXPECT_FALSE(fs::exists(got->at("operator.yml").Path));
  fs::remove_all(fs::path(stuck).parent_path());
}

TEST(StartFiles, AFailedDownloadRemovesEarlierOnes) {
  TempDir tmp;
  StaticHost host;
  host.Put("cluster.yml", "cluster");  // operator.yml is missing
  auto got = backend::DownloadStartFiles(host.Source(), backend::StartFiles(), logging::Logger());
  ASSERT_FALSE(got);
  std::string url = backend::RemoteStartFileUrl(host.Source(), "operator.yml");
  EXPECT_EQ(got.error().message(),
            "download " + url + ": unexpected status code 404, 404 Not Found");
  // cluster.yml had already arrived when operator.yml failed, so both that file and the folder
  // made for it must be gone.
  EXPECT_TRUE(tmp.Entries().empty());
  // vexanode.yml was never asked for.
  EXPECT_EQ(host.server.Count(), 2u);
}

TEST(StartFiles, VersionsComeFromHeadRequests) {
  StaticHost host;
  host.PutAll();
  auto v =
      backend::DownloadStartFileVersions(host.Source(), backend::StartFiles(), logging::Logger());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 4u);
  EXPECT_EQ(v->at("vexanode.yml"),
            (backend::StartFileVersion{
                "etag",
                "\"" + std::to_string(std::string("content of vexanode.yml").size()) + "-tag\""}));
  // Versions are read from headers alone; a GET here would mean that whole files are transferred
  // just to compare them.
  for (const auto& s : host.server.Requests()) EXPECT_EQ(s.method, "HEAD");

  // The files are still served with status 200, so the missing header is the sole reason for the
  // failure. The error names cluster.yml, the first in the list.
  host.DropEtags();
  auto missing =
      backend::DownloadStartFileVersions(host.Source(), backend::StartFiles(), logging::Logger());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "etag " + backend::RemoteStartFileUrl(host.Source(), "cluster.yml") +
                ": etag header missing");

  // ETags are still switched off here, yet the error is about the status: it is checked before the
  // header. Called directly, Etag adds no "etag" prefix with the URL; that comes from
  // DownloadStartFileVersions.
  auto notFound = backend::Etag(host.server.Url() + "/nothing");
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message(), "unexpected status code 404, 404 Not Found");
}

TEST(StartFiles, NewStartFilesAreDetected) {
  StaticHost host;
  host.PutAll();
  auto current =
      backend::DownloadStartFileVersions(host.Source(), backend::StartFiles(), logging::Logger());
  ASSERT_TRUE(current);
  // Baseline for the next two checks, which must reach their verdict without contacting the host.
  std::size_t before = host.server.Count();

  // Never started: no verdict needed, nothing asked.
  auto never =
      backend::IsNewStartFileAvailable(false, {}, std::nullopt, host.Source(), logging::Logger());
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  // Three stored versions against four files: changed, without any request.
  auto three = *current;
  three.erase("audit-policy.yml");
  auto counted =
      backend::IsNewStartFileAvailable(true, three, std::nullopt, host.Source(), logging::Logger());
  ASSERT_TRUE(counted);
  EXPECT_TRUE(*counted);
  EXPECT_EQ(host.server.Count(), before);

  auto same = backend::IsNewStartFileAvailable(true, *current, std::nullopt, host.Source(),
                                               logging::Logger());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // This text has 22 bytes where "content of operator.yml" had 23, so the tag moves from 23 to 22
  // and the change is visible.
  host.Put("operator.yml", "a longer operator file");
  auto changed = backend::IsNewStartFileAvailable(true, *current, std::nullopt, host.Source(),
                                                  logging::Logger());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);

  // A failed lookup must come back as an error, not as a verdict of "changed" or "unchanged".
  host.DropEtags();
  auto failed = backend::IsNewStartFileAvailable(true, *current, std::nullopt, host.Source(),
                                                 logging::Logger());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("get operator file versions: etag "));
}

TEST(StartFiles, LocalFilesAreVersionedByContent) {
  TempDir root;
  for (const auto& n : backend::StartFiles()) {
    writeFile(backend::LocalStartFilePath(root.Path(), n), "local " + n);
  }
  auto paths = backend::LocalStartFilePaths(backend::StartFiles(), root.Path());
  ASSERT_TRUE(paths) << paths.error().message();
  backend::FileVersionMap stored;
  for (const auto& [n, f] : *paths) {
    EXPECT_EQ(f.Type, "checksum");
    EXPECT_EQ(f.Path, backend::LocalStartFilePath(root.Path(), n));
    // Version() leaves out the path, so what is stored for later comparison is the type and value.
    stored[n] = f.Version();
  }
  // With a local root given, the verdict comes from the files below it and this source merely
  // fills the parameter.
  backend::StartFileSource unused{"http://127.0.0.1:9", "production", "v0"};
  auto same =
      backend::IsNewStartFileAvailable(true, stored, root.Path(), unused, logging::Logger());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Touching a file's time changes nothing; changing its content does.
  auto cluster = backend::LocalStartFilePath(root.Path(), "cluster.yml");
  fs::last_write_time(cluster, fs::last_write_time(cluster) + std::chrono::hours(1));
  EXPECT_FALSE(
      *backend::IsNewStartFileAvailable(true, stored, root.Path(), unused, logging::Logger()));
  writeFile(cluster, "changed");
  EXPECT_TRUE(
      *backend::IsNewStartFileAvailable(true, stored, root.Path(), unused, logging::Logger()));

  // Same values under the other type count as a change.
  auto asEtags = stored;
  for (auto& [n, v] : asEtags) v.Type = "etag";
  // Restores the original content, so the checksums match again and the type is the one remaining
  // difference.
  writeFile(cluster, "local cluster.yml");
  EXPECT_TRUE(
      *backend::IsNewStartFileAvailable(true, asEtags, root.Path(), unused, logging::Logger()));

  fs::remove(cluster);
  auto missing =
      backend::IsNewStartFileAvailable(true, stored, root.Path(), unused, logging::Logger());
  ASSERT_FALSE(missing);
  // The message shows the whole chain: the check's own prefix, the checksum step with its path,
  // then the system's reason for the failed open.
  EXPECT_EQ(missing.error().message(), "local file paths: checksum " + cluster + ": open " +
                                           cluster + ": No such file or directory");
}

TEST(StartFiles, ChecksumIsLowercaseSha256) {
  TempDir d;
  struct Case {
    std::string content, sum;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    // Both cases use the same path; writeFile truncates it, so the second sum covers "abc" alone.
    auto p = fs::path(d.Path()) / "f";
    writeFile(p, c.content);
    auto sum = backend::Checksum(p.string());
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, c.sum);
  }
  auto missing = backend::Checksum(d.Path() + "/none");
  ASSERT_FALSE(missing);
  // The cause stays recognisable through the wrapped error, so callers can tell a missing file
  // from other failures without reading the text.
  EXPECT_TRUE(core::is(missing.error(), core::ErrNotExist));
}

TEST(FileHelpers, DownloadAppendsAndReportsItsEtag) {
  TempDir d;
  StaticHost host;
  host.Put("cluster.yml", "new");
  auto dest = d.Path() + "/out.yml";
  writeFile(dest, "old-");
  auto [etag, err] =
      backend::Download(backend::RemoteStartFileUrl(host.Source(), "cluster.yml"), dest);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(etag, "\"3-tag\"");
  // The body is added after the existing "old-", while the ETag describes the three downloaded
  // bytes. A caller that wants the download alone must pass a path that does not exist yet.
  EXPECT_EQ(readFile(dest), "old-new");
  struct stat st {};
  auto fresh = d.Path() + "/fresh.yml";
  auto [etag2, err2] =
      backend::Download(backend::RemoteStartFileUrl(host.Source(), "cluster.yml"), fresh);
  ASSERT_FALSE(err2);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Ignores write permission for group and others, which depends on the umask: 0644 and 0664 both
  // pass.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // The destination cannot be opened: the ETag comes back with the error.
  auto [etag3, err3] = backend::Download(backend::RemoteStartFileUrl(host.Source(), "cluster.yml"),
                                         d.Path() + "/no/such/dir");
  EXPECT_TRUE(err3);
  EXPECT_EQ(etag3, "\"3-tag\"");
}

TEST(FileHelpers, ExistsDirSizeAndCopy) {
  TempDir d;
  fs::path root(d.Path());
  EXPECT_TRUE(backend::Exists(d.Path()));
  EXPECT_FALSE(backend::Exists(d.Path() + "/none"));

  auto [missingSize, missingErr] = backend::DirSize(d.Path() + "/none");
  EXPECT_TRUE(missingErr);
  EXPECT_EQ(missingSize, 0);
  fs::create_directories(root / "tree" / "empty");
  auto [emptySize, emptyErr] = backend::DirSize((root / "tree" / "empty").string());
  EXPECT_FALSE(emptyErr);
  EXPECT_EQ(emptySize, 0);

  writeFile(root / "tree" / "a", std::string(100, 'a'));
  writeFile(root / "tree" / "sub" / "b", std::string(20, 'b'));
  // Lies outside "tree" and is reachable from there solely through the link below, so following
  // the link would add its 5000 bytes to the size.
  writeFile(root / "big", std::string(5000, 'x'));
  // The link counts as its own small entry; what it points to is not walked.
  fs::create_directory_symlink(root, root / "tree" / "loop");
  // The size of a symbolic link is the length of its target path. With a root of 28 characters the
  // expected total is 100 + 20 + 28 = 148; folders add nothing.
  auto linkSize = static_cast<std::int64_t>(root.string().size());
  auto [size, err] = backend::DirSize((root / "tree").string());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(size, 120 + linkSize);

  // A false result means no error. The parent "copy" does not exist yet, so Copy has to create it.
  EXPECT_FALSE(backend::Copy((root / "tree").string(), (root / "copy" / "tree").string()));
  EXPECT_EQ(readFile(root / "copy" / "tree" / "sub" / "b"), std::string(20, 'b'));
  // The link must be copied as a link: it points to the root, which contains the destination, so
  // following it would copy the tree into itself.
  EXPECT_TRUE(fs::is_symlink(root / "copy" / "tree" / "loop"));
  EXPECT_FALSE(backend::Copy((root / "big").string(), (root / "copy" / "big").string()));
  EXPECT_EQ(fs::file_size(root / "copy" / "big"), 5000u);
  EXPECT_TRUE(backend::Copy((root / "none").string(), (root / "copy" / "none").string()));
}

}  // namespace
