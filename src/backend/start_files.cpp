#include "backend/start_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "config/build_constants.hpp"
#include "core/strings.hpp"
#include "http/http.hpp"

namespace backend {

namespace fs = std::filesystem;

namespace {

// Error for a failed system call on a path, in the usual "op path: reason" form; a missing
// path keeps core::ErrNotExist in the chain.
core::Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return core::Error::WithCause(std::move(text), core::ErrNotExist, "PathError");
  return core::Error::New(std::move(text), "PathError");
}

// Start files travel without timeouts and extra headers; redirects are followed.
const http::Client& fileClient() {
  static const http::Client client{http::ClientOptions{}};
  return client;
}

// An empty TMPDIR counts as unset, so the folder never ends up relative to the working directory
// by accident of an empty value.
std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

logging::Value versionsValue(const FileVersionMap& m) {
  logging::Value o = logging::Value::object();
  for (const auto& [name, v] : m) o[name] = {{"type", v.Type}, {"value", v.Value}};
  return o;
}

// Owns one descriptor and closes it on every way out of a scope; a negative value is left alone.
// Copying is deleted because two owners would close the same number twice, and the second close
// could hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::vector<std::string>& StartFiles() {
  static const std::vector<std::string> names(config::StartFiles.begin(), config::StartFiles.end());
  return names;
}

std::string RemoteStartFileUrl(const StartFileSource& source, std::string_view name) {
  // Trailing slashes are cut from a copy of the base, so one ending in "//" still gives a single
  // slash before "vexa-net". The other parts go in as they are, without escaping.
  std::string base = source.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/vexa-net/{}/vexa-node/{}/{}", base, source.environment, source.version,
                     name);
}

std::string LocalStartFilePath(std::string_view bootstrapRoot, std::string_view name) {
  return core::PathJoin({bootstrapRoot, "node-operator", "out", "staging", "config", name});
}

// The returned paths point into the checkout itself, not at copies. The checksum type set here is
// what later makes RemoveStartFiles leave them alone. One unreadable file fails the whole call.
core::Result<StartFilePathMap> LocalStartFilePaths(const std::vector<std::string>& names,
                                                   std::string_view bootstrapRoot) {
  StartFilePathMap out;
  for (const auto& name : names) {
    std::string path = LocalStartFilePath(bootstrapRoot, name);
    auto sum = Checksum(path);
    if (!sum) return core::Fail(core::Error::Wrap(fmt::format("checksum {}", path), sum.error()));
    out[name] = StartFilePath{std::string(StartFileVersionTypeChecksum), *sum, path};
  }
  return out;
}

core::Result<StartFilePathMap> DownloadStartFiles(const StartFileSource& source,
                                                  const std::vector<std::string>& names,
                                                  const logging::Logger& log) {
  // A private folder of our own: nobody else can plant a file or a link under a name we are
  // about to write.
  std::string pattern = core::PathJoin({tempRoot(), "vexa-start-files-XXXXXX"});
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    return core::Fail(pathError("mkdtemp", pattern, errno));
  }
  const std::string dir(buf.data());

  StartFilePathMap done;
  auto failWith = [&](core::Error err) -> core::Result<StartFilePathMap> {
    for (const auto& [name, f] : done) {
      if (::unlink(f.Path.c_str()) != 0 && errno != ENOENT) {
        log.Error(pathError("remove", f.Path, errno), "remove temp config", "path", f.Path);
      }
    }
    // A partly written file of the failed step goes too, then the folder.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      log.Error(core::Errorf("remove {}: {}", dir, ec.message()), "remove temp config", "path",
                dir);
    }
    return core::Fail(std::move(err));
  };

  for (const auto& name : names) {
    std::string url = RemoteStartFileUrl(source, name);
    std::string path = core::PathJoin({dir, name});
    if (Exists(path) && ::unlink(path.c_str()) != 0) {
      return failWith(
          core::Error::Wrap(fmt::format("remove {}", path), pathError("remove", path, errno)));
    }
    auto [etag, err] = Download(url, path);
    if (err) return failWith(core::Error::Wrap(fmt::format("download {}", url), err));
    done[name] = StartFilePath{std::string(StartFileVersionTypeEtag), etag, path};
  }
  return done;
}

void RemoveStartFiles(const StartFilePathMap& files, const logging::Logger& log) {
  std::vector<std::string> dirs;
  for (const auto& [name, f] : files) {
    if (f.Type != StartFileVersionTypeEtag) continue;  // local files are used where they lie
    if (::unlink(f.Path.c_str()) != 0 && errno != ENOENT) {
      log.Error(pathError("remove", f.Path, errno), "remove temp config", "path", f.Path);
    }
    std::string dir = fs::path(f.Path).parent_path().string();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  for (const auto& d : dirs) {
    // Only our own (now empty) download folders; rmdir refuses anything else that is not empty.
    if (fs::path(d).filename().string().starts_with("vexa-start-files-")) ::rmdir(d.c_str());
  }
}

// Sends one HEAD request after another and stops at the first failure, so a caller gets either a
// tag for every name or an error, never a partial set that would compare as different.
core::Result<FileVersionMap> DownloadStartFileVersions(const StartFileSource& source,
                                                       const std::vector<std::string>& names,
                                                       const logging::Logger& log) {
  (void)log;
  FileVersionMap out;
  for (const auto& name : names) {
    std::string url = RemoteStartFileUrl(source, name);
    auto tag = Etag(url);
    if (!tag) return core::Fail(core::Error::Wrap(fmt::format("etag {}", url), tag.error()));
    out[name] = StartFileVersion{std::string(StartFileVersionTypeEtag), *tag};
  }
  return out;
}

core::Result<std::string> Checksum(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
  Fd guard(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return core::Fail(core::Error::New("sha256 unavailable"));
  }
  // Reading in 64 KiB pieces keeps memory use the same for any file size. A regular file of 150000
  // bytes typically takes reads of 65536, 65536 and 18928 bytes, then a read of 0 that ends the
  // loop.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was consumed, so trying
      // again is correct.
      if (errno == EINTR) continue;
      return core::Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // len is the digest's real length, 32 bytes for SHA-256, which gives 64 hex digits; the buffer
  // is sized for the largest digest OpenSSL has.
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

core::Result<bool> IsNewStartFileAvailable(bool hasLastStartOptions, const FileVersionMap& stored,
                                           const std::optional<std::string>& bootstrapRoot,
                                           const StartFileSource& source,
                                           const logging::Logger& log) {
  // With no earlier start there is nothing to compare with, so the answer is no and neither disk
  // nor network is touched.
  if (!hasLastStartOptions) return false;
  const auto& names = StartFiles();
  // A different number of entries already proves a difference, so the tags need not be fetched.
  if (stored.size() != names.size()) {
    log.V(1).Info("start file count mismatch", "startFiles", names, "startFileVersions",
                  versionsValue(stored));
    return true;
  }
  FileVersionMap fresh;
  // Only the presence of a root counts: even an empty string selects local files.
  if (bootstrapRoot) {
    auto local = LocalStartFilePaths(names, *bootstrapRoot);
    if (!local) return core::Fail(core::Errorf("local file paths: {}", local.error().message()));
    for (const auto& [name, f] : *local) fresh[name] = f.Version();
  } else {
    auto remote = DownloadStartFileVersions(source, names, log);
    if (!remote) return core::Fail(core::Error::Wrap("get operator file versions", remote.error()));
    fresh = std::move(*remote);
  }
  // Map equality covers names, types and values. Switching between local and remote files
  // therefore reports a change even for identical content, since "checksum" never equals "etag".
  return fresh != stored;
}

std::pair<std::string, core::Error> Download(const std::string& url,
                                             const std::string& destination) {
  std::string etag;
  core::Error local;  // our own failure, returned as it is rather than as a transport error
  std::unique_ptr<Fd> file;
  http::Request req;
  req.method = "GET";
  req.url = url;
  // Runs on the response head and picks where the body goes, so the destination is created only
  // for a 200. Both callbacks hold references to locals of this call and must not run after it
  // returns.
  req.onHead = [&](const http::Response& head) -> core::Result<http::BodyWriter> {
    if (head.statusCode != 200) {
      // Only the status matters; the body of a failed answer is skipped.
      return http::BodyWriter([](std::string_view) -> core::Error { return {}; });
    }
    // Taken before the file is opened, so the tag is still returned when opening or writing fails.
    etag = head.headers.Value("ETag");
    int fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      local = pathError("open", destination, errno);
      return core::Fail(local);
    }
    file = std::make_unique<Fd>(fd);
    return http::BodyWriter([&](std::string_view chunk) -> core::Error {
      // write may accept only part of a chunk: if 4096 of 10000 bytes are taken, the remaining
      // 5904 go round again.
      while (!chunk.empty()) {
        ssize_t n = ::write(file->get(), chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          local = pathError("write", destination, errno);
          return local;
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    });
  };
  auto answer = fileClient().Do(std::move(req));
  // Closes the file before any result is returned, so the caller can read, replace or remove it
  // straight away.
  file.reset();
  // Checked before the transport result, so that a full disk, for example, is reported as the
  // write error it is.
  if (local) return {etag, local};
  if (!answer) return {etag, answer.error()};
  if (answer->statusCode != 200) {
    return {"", core::Errorf("unexpected status code {}, {}", answer->statusCode, answer->status)};
  }
  return {etag, {}};
}

core::Result<std::string> Etag(const std::string& url) {
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  auto answer = fileClient().Do(std::move(req));
  if (!answer) return core::Fail(answer.error());
  if (answer->statusCode != 200) {
    return core::Fail(
        core::Errorf("unexpected status code {}, {}", answer->statusCode, answer->status));
  }
  std::string tag = answer->headers.Value("ETag");
  // Unlike Download, a missing tag is an error here: the tag is the only thing asked for, and an
  // empty one would say nothing about the version.
  if (tag.empty()) return core::Fail(core::Error::New("etag header missing"));
  return tag;
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other failures, such as a folder that may not be searched, count as existing. stat follows
  // links, so a link whose target is gone counts as absent.
  return errno != ENOENT;
}

std::pair<std::int64_t, core::Error> DirSize(const std::string& path) {
  std::int64_t total = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, pathError("lstat", path, errno)};
  // A path that is not a folder yields its own size; a symbolic link yields the size of the link,
  // as lstat doesn't follow it.
  if (!S_ISDIR(st.st_mode)) return {static_cast<std::int64_t>(st.st_size), {}};
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return {0, core::Errorf("open {}: {}", path, ec.message())};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) return {total, pathError("lstat", p, errno)};
    // Adds apparent sizes, not disk blocks: a 100-byte file plus a 50-byte file in a subfolder
    // gives 150, with nothing for the folders themselves.
    if (!S_ISDIR(st.st_mode)) total += static_cast<std::int64_t>(st.st_size);
  }
  // A failed increment turns the iterator into the end iterator, so the loop may finish normally
  // and the error shows only here.
  if (ec) return {total, core::Errorf("walk {}: {}", path, ec.message())};
  return {total, {}};
}

core::Error Copy(const std::string& source, const std::string& destination) {
  std::error_code ec;
  // Looks at the link itself rather than its target, which is what lets the link branch below be
  // chosen.
  auto st = fs::symlink_status(source, ec);
  if (ec) return core::Errorf("stat {}: {}", source, ec.message());
  fs::path dst(destination);
  // A bare file name has no parent part, and there is no folder to create for it.
  if (dst.has_parent_path()) {
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return core::Errorf("mkdir {}: {}", dst.parent_path().string(), ec.message());
  }
  auto opts = fs::copy_options::recursive | fs::copy_options::overwrite_existing |
              fs::copy_options::copy_symlinks;
  if (fs::is_symlink(st)) {
    // copy_symlink refuses an existing destination, so the old entry goes first. A failed removal
    // isn't checked on its own, because the next call overwrites ec and fails if the entry is
    // still there.
    fs::remove(dst, ec);
    fs::copy_symlink(source, dst, ec);
  } else {
    // For a folder, the contents go directly into the destination, not into a subfolder named
    // after the source; files found only in the destination stay.
    fs::copy(source, dst, opts, ec);
  }
  if (ec) return core::Errorf("copy {} to {}: {}", source, destination, ec.message());
  return {};
}

}  // namespace backend
