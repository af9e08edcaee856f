#include "control/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/node_config.hpp"
#include "control/desktop.hpp"
#include "core/bounded_read.hpp"
#include "core/process.hpp"
#include "core/semver.hpp"
#include "core/strings.hpp"

namespace control {

// DownloadAndRun wraps these values or attaches them as the cause, so that a caller can test for
// the case rather than compare message texts.
const core::Error ErrChecksumMismatch =
    core::Error::New("the downloaded image does not match the release checksum");
const core::Error ErrDownloadStalled = core::Error::New("download stalled");
const core::Error ErrNoChecksum =
    core::Error::New("the release publishes no checksum, so its image cannot be checked");

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a+b%2F%C3%A9".
// Escaping the slash keeps a name within one segment of the path. The loop variable is unsigned
// because isalnum is undefined for negative values.
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string DefaultUpdatesUrl() {
  return config::getEnvValueOrDefault(
      "VEXA_NODE_UPDATES_URL", std::string(platform::DefaultStaticUrl()) + "/vexa-net/updates");
}

namespace {

// Runs an opener and waits for it; a non-zero status is an error carrying its error output.
core::Error runOpener(const std::vector<std::string>& argv) {
  // argv must hold at least the program, since both error texts start with its first element.
  auto r = core::RunProcess(argv);
  if (!r) return core::Error::Wrap(argv.front(), r.error());
  if (r->exitCode != 0)
    return core::Errorf("{} exited with status {}: {}", argv.front(), r->exitCode,
                        core::TrimSpace(r->err));
  return {};
}

}  // namespace

// client_ is built from o_.http, not from the moved-from parameter, so o_ has to be declared
// before client_ in the class.
Updater::Updater(Options options) : o_(std::move(options)), client_(o_.http) {
  if (o_.imageExtension.empty()) o_.imageExtension = o_.platformName == "darwin" ? "dmg" : "deb";
  // An opener given by the caller is kept. Otherwise the environment is read once, here, and
  // captured by value because the function outlives this constructor. A configured opener wins
  // over the platform's own way of opening a file.
  if (!o_.openImage) {
    const bool mac = o_.platformName == "darwin";
    std::string opener = config::getEnvValueOrDefault("VEXA_NODE_OPENER", "");
    o_.openImage = [mac, opener = std::move(opener)](const std::string& path) -> core::Error {
      if (!opener.empty()) return runOpener({opener, path});
      if (!mac) return OpenTarget(path);
      return runOpener({"open", "-n", path});
    };
  }
}

// The base address is used as it stands, so a trailing slash in it would be doubled.
std::string Updater::ReleaseInfoUrl() const {
  return fmt::format("{}/{}/{}", o_.apiUrl, QueryEscape(o_.appName),
                     fmt::format("{}_{}_release.json", QueryEscape(o_.platformName),
                                 platform::EnvironmentString(o_.env)));
}

// The version is a folder of its own and is escaped: "1.2.0+3" is requested as "1.2.0%2B3", while
// the temporary file's name keeps the plain text.
std::string Updater::ImageUrl(const std::string& version) const {
  return fmt::format("{}/{}/{}/{}", o_.binUrl, QueryEscape(o_.appName), QueryEscape(version),
                     fmt::format("{}_{}.{}", QueryEscape(o_.platformName),
                                 platform::EnvironmentString(o_.env), o_.imageExtension));
}

// Returns a copy made under the lock, so a later check cannot change what the caller holds.
ReleaseInfo Updater::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

core::Result<std::string> Updater::fetch(const std::string& url, const core::Context& ctx) const {
  http::Request req;
  req.url = url;
  // The time limit is added to the caller's context, so whichever ends first stops the request.
  req.ctx = core::Context::WithTimeout(ctx, o_.checkTimeout);
  auto res = client_.Do(std::move(req));
  if (!res) return core::Fail(res.error());
  // Only 200 counts as success; other 2xx answers fail too.
  if (res->statusCode != 200)
    return core::Fail(core::Errorf("error fetching from {}: {}", url, res->status));
  return std::move(res->body);
}

core::Error Updater::fetchReleaseInfo(const core::Context& ctx) {
  auto body = fetch(ReleaseInfoUrl(), ctx);
  if (!body) return body.error();
  auto read = core::ReadJson(*body);
  if (!read) return read.error();
  const nlohmann::json& j = *read;
  if (!j.is_object()) return core::Error::New("release information is not a JSON object");
  std::lock_guard lk(mu_);
  ReleaseInfo next = info_;
  bool sumRead = false;
  // Keys that are absent keep the previous reading; names match without regard to case.
  for (const auto& [k, v] : j.items()) {
    std::string* field = nullptr;
    if (core::EqualFold(k, "version")) field = &next.version;
    if (core::EqualFold(k, "checkSum")) field = &next.checkSum;
    if (core::EqualFold(k, "signature")) field = &next.signature;
    if (!field || v.is_null()) continue;
    if (!v.is_string()) return core::Errorf("release information: \"{}\" is not a text", k);
    *field = v.get<std::string>();
    if (field == &next.checkSum) sumRead = true;
  }
  info_ = next;
  if (sumRead) checkSumOf_ = next.version;
  return {};
}

core::Result<std::pair<bool, std::string>> Updater::CheckRelease(const core::Context& ctx) {
  auto offer = CheckOffer(ctx);
  if (!offer) return core::Fail(offer.error());
  return std::make_pair(offer->newer, offer->release.version);
}

core::Result<ReleaseOffer> Updater::CheckOffer(const core::Context& ctx) {
  if (o_.env == platform::EnvironmentType::Unknown) return ReleaseOffer{};
  if (auto err = fetchReleaseInfo(ctx)) return core::Fail(err);
  ReleaseOffer offer;
  {
    std::lock_guard lk(mu_);
    offer.release = info_;
    offer.checkable = !core::TrimSpace(info_.checkSum).empty() && checkSumOf_ == info_.version;
  }
  const std::string& v = offer.release.version;
  offer.newer = !core::SemVer::IsValid(v) || core::CompareVersionTexts(v, o_.currentVersion) > 0;
  return offer;
}

namespace {

// Lets a unique_ptr own the digest context, so each return path frees it.
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The version becomes part of a file name: it must not name another folder.
bool safeFileNamePart(const std::string& s) {
  // A NUL matters because the name is passed on as a C string, which would end there and lose the
  // rest of the suffix.
  return s.find('/') == std::string::npos && s != "." && s != ".." &&
         s.find('\0') == std::string::npos;
}

// Cancels a transfer's context when no progress was reported for the bound. One thread per
// download, ended by Stop.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock starts at construction, so the bound also covers connecting and waiting for the
  // response head. A bound of zero or less starts no thread and turns the watch off.
  StallWatch(core::Context transfer, std::chrono::milliseconds bound)
      : transfer_(std::move(transfer)),
        bound_(bound),
        last_(Clock::now().time_since_epoch().count()),
        done_(core::Context::WithCancel(core::Context::Background())) {
    if (bound_.count() <= 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        // Sleeps until the bound after the last progress seen, then reads the time again, since
        // data may have come meanwhile. With a bound of 30 s and progress at 0 and 20 s, it wakes
        // at 30 s, finds the limit is now 50 s and sleeps on.
        const auto due = Clock::time_point(Clock::duration(last_.load())) + bound_;
        if (done_.WaitUntilDone(due)) return;
        if (Clock::now() >= Clock::time_point(Clock::duration(last_.load())) + bound_) {
          stalled_ = true;
          transfer_.Cancel();
          return;
        }
      }
    });
  }
  // Covers returns that skip the explicit Stop: destroying a thread that is still joinable would
  // end the program.
  ~StallWatch() { Stop(); }
  // The thread holds this object's address, so the object must stay where it is.
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void Progress() { last_ = Clock::now().time_since_epoch().count(); }
  // Ends the watch; true when it found the transfer stalled.
  bool Stop() {
    // Joining before the flag is read makes the answer final. A second call finds no joinable
    // thread and returns the same answer, which is what happens when the destructor follows Stop.
    done_.Cancel();
    if (thread_.joinable()) thread_.join();
    return stalled_;
  }

 private:
  core::Context transfer_;
  std::chrono::milliseconds bound_;
  std::atomic<Clock::rep> last_;
  core::Context done_;
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

}  // namespace

core::Result<std::string> Updater::DownloadAndRun(const ReleaseInfo& info,
                                                  const std::function<core::Error()>& preRun,
                                                  const logging::Logger* log,
                                                  const core::Context& ctx,
                                                  const DownloadProgress& progress) {
  if (!log) return core::Fail(core::Error::New("log cannot be nil"));
  // Downloaded code is never run unchecked: without a published sum there is nothing to hold
  // the image against, so it is not even fetched.
  if (core::TrimSpace(info.checkSum).empty()) {
    log->Error(ErrNoChecksum, "release image refused", "version", info.version);
    return core::Fail(core::Error::Wrap("download and run", ErrNoChecksum));
  }
  if (!safeFileNamePart(info.version))
    return core::Fail(
        core::Error::Wrap("download and run, create temp",
                          core::Errorf("invalid release version \"{}\"", info.version)));

  std::string dir = o_.tempDir;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = (t && *t) ? t : "/tmp";
  }
  const std::string suffix = fmt::format(".vexa-node.{}.{}", info.version, o_.imageExtension);
  std::string pattern = core::PathJoin({dir, "XXXXXX" + suffix});
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkstemps creates the file with mode 0600: only this user can read or replace it.
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0)
    return core::Fail(
        core::Error::Wrap("download and run, create temp", core::Error::New(std::strerror(errno))));
  const std::string path(buf.data());
  bool closed = false;
  auto closeFile = [&]() -> core::Error {
    if (closed) return {};
    closed = true;
    if (::close(fd) != 0) return core::Error::New(std::strerror(errno));
    return {};
  };

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    closeFile();
    ::unlink(path.c_str());
    return core::Fail(core::Error::New("download and run: sha256 unavailable"));
  }

  // The stall watchdog cancels this context when nothing arrives for the stall bound.
  const core::Context transfer = core::Context::WithCancel(ctx);
  StallWatch stall(transfer, o_.stallTimeout);

  http::Request req;
  req.url = ImageUrl(info.version);
  req.ctx = transfer;
  std::string badStatus;
  core::Error writeErr;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  req.onHead = [&](const http::Response& head) -> core::Result<http::BodyWriter> {
    stall.Progress();
    if (head.statusCode != 200) {
      badStatus = head.status;
      return http::BodyWriter{};
    }
    if (auto len = head.headers.Get("Content-Length")) {
      try {
        total = std::stoull(*len);
      } catch (const std::exception&) {
        total = 0;  // a size the server garbled is as good as none
      }
    }
    if (progress) progress(0, total);
    return http::BodyWriter([&](std::string_view chunk) -> core::Error {
      stall.Progress();
      received += chunk.size();
      if (progress) progress(received, total);
      EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
      std::size_t off = 0;
      while (off < chunk.size()) {
        const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          writeErr = core::Error::New(std::strerror(errno));
          return writeErr;
        }
        off += static_cast<std::size_t>(n);
      }
      return {};
    });
  };
  auto res = client_.Do(std::move(req));
  const bool stalled = stall.Stop();
  auto discard = [&] { ::unlink(path.c_str()); };
  if (!res) {
    closeFile();
    discard();
    if (writeErr) return core::Fail(core::Error::Wrap("download and run, io copy", writeErr));
    if (stalled)
      return core::Fail(core::Error::Wrap(
          "download and run, http get",
          core::Error::WithCause(
              fmt::format("download stalled: no data for {} ms", o_.stallTimeout.count()),
              ErrDownloadStalled)));
    return core::Fail(core::Error::Wrap("download and run, http get", res.error()));
  }
  if (res->statusCode != 200) {
    closeFile();
    discard();
    return core::Fail(core::Errorf("download and run, bad status: {}", res->status));
  }
  if (auto err = closeFile()) {
    discard();
    return core::Fail(core::Error::Wrap("download and run, io copy", err));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string sum =
      core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  // An image that is not the published one is never run; without a published sum the
  // download can only be taken as it is.
  if (!core::EqualFold(sum, core::TrimSpace(info.checkSum))) {
    log->Error(ErrChecksumMismatch, "release image rejected", "sha256", sum, "checkSum",
               info.checkSum, "file", path);
    ::unlink(path.c_str());
    return core::Fail(core::Error::Wrap("download and run, checksum", ErrChecksumMismatch));
  }
  // Cancelled once the last byte was in: nothing is removed or opened.
  if (auto err = ctx.Err()) {
    discard();
    return core::Fail(core::Error::Wrap("download and run", err));
  }

  if (preRun) {
    if (auto err = preRun()) return core::Fail(core::Error::Wrap("download and run, preRun", err));
  }
  if (auto err = o_.openImage(path))
    return core::Fail(core::Errorf("error opening {} file: {}", o_.imageExtension, err.message()));
  return path;
}

}  // namespace control
