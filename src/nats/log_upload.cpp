/*
 * Runs log uploads in the background. UploadLog and UploadSystemLog decode the arguments, pick a
 * LogProcessor and pass it to uploadLogCommon, which registers the upload and starts a thread.
 * There uploadLogAsync pulls the log through GzipFile into a temporary file and sends that file to
 * the backend. uploads_, guarded by mu_, holds the registered uploads by logId; jobs_, guarded by
 * jobsMu_, holds the threads. A successful reply only says that the upload was started; later
 * failures are logged or reported to the backend.
 */
#include "nats/log_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "backend/client.hpp"
#include "config/json_read.hpp"
#include "core/strings.hpp"

namespace natsclient {

namespace jr = config::jsonread;

namespace {

core::Error errnoError(std::string_view what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

// The value goes through its text form because core::DurationFromJson is given an nlohmann::json,
// while the arguments are an ordered_json. A bad duration is thrown like other decode errors, so
// the calling decoder wraps it; null clears the field.
void readDuration(const Json& v, std::string_view field, std::optional<core::Duration>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  auto d = core::DurationFromJson(nlohmann::json::parse(v.dump()));
  if (!d) throw jr::JsonReadError(fmt::format("{}: {}", field, d.error().message()));
  out = *d;
}

void readOptInt(const Json& v, std::string_view field, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  std::int64_t x = 0;
  jr::readInt(v, field, x);
  out = x;
}

bool isRfc3339(const std::string& s) {
  // Matches the layout only. A zone is required: "2024-05-01T10:00:00Z" and
  // "2024-05-01T10:00:00+02:00" match, the same time without a zone does not.
  static const std::regex re(
      R"(^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  return std::regex_match(s, re);
}

// Arguments as the handlers read them: absent arguments read like an empty object.
Json argsOrEmpty(const std::optional<Json>& args) { return args ? *args : Json::object(); }

}  // namespace

Json ToJson(const LogRequest& r) {
  Json j = Json::object();
  j["namespace"] = r.Namespace;
  j["podName"] = r.PodName;
  j["containerName"] = r.ContainerName;
  j["follow"] = r.Follow;
  j["previous"] = r.Previous;
  j["since"] = r.Since ? Json(r.Since->String()) : Json(nullptr);
  j["sinceTime"] = r.SinceTime ? Json(*r.SinceTime) : Json(nullptr);
  j["timestamps"] = r.Timestamps;
  j["tailLines"] = r.TailLines ? Json(*r.TailLines) : Json(nullptr);
  j["limitBytes"] = r.LimitBytes ? Json(*r.LimitBytes) : Json(nullptr);
  return j;
}

core::Result<UploadLogRequest> DecodeUploadLogRequest(const Json& args) {
  UploadLogRequest r;
  try {
    if (!args.is_object() && !args.is_null()) {
      jr::typeMismatch(jr::kindName(args), "UploadLogRequest", "object");
    }
    jr::forFields(
        args, "UploadLogRequest",
        {"logId", "namespace", "podName", "containerName", "previous", "limitBytes", "tailLines",
         "since", "sinceTime", "timestamps", "timeout"},
        [&](std::string_view f, const Json& v) {
          if (f == "logId") jr::readString(v, "UploadLogRequest.logId", r.LogId);
          if (f == "namespace") {
            jr::readString(v, "UploadLogRequest.namespace", r.Namespace);
          }
          if (f == "podName") jr::readString(v, "UploadLogRequest.podName", r.PodName);
          if (f == "containerName") {
            jr::readString(v, "UploadLogRequest.containerName", r.ContainerName);
          }
          if (f == "previous") jr::readBool(v, "UploadLogRequest.previous", r.Previous);
          if (f == "limitBytes") {
            readOptInt(v, "UploadLogRequest.limitBytes", r.LimitBytes);
          }
          if (f == "tailLines") readOptInt(v, "UploadLogRequest.tailLines", r.TailLines);
          if (f == "since") readDuration(v, "UploadLogRequest.since", r.Since);
          if (f == "sinceTime") {
            jr::readOptString(v, "UploadLogRequest.sinceTime", r.SinceTime);
            if (r.SinceTime && !isRfc3339(*r.SinceTime)) {
              throw jr::JsonReadError(fmt::format(
                  "UploadLogRequest.sinceTime: {:?} is not an RFC 3339 time", *r.SinceTime));
            }
          }
          if (f == "timestamps") {
            jr::readBool(v, "UploadLogRequest.timestamps", r.Timestamps);
          }
          if (f == "timeout") readDuration(v, "UploadLogRequest.timeout", r.Timeout);
        });
  } catch (const jr::JsonReadError& e) {
    return core::Fail(core::Error::Wrap("unmarshal UploadLogRequest", core::Error::New(e.what())));
  } catch (const Json::exception& e) {
    // readDuration prints and reparses the value, and the JSON library can throw there too.
    return core::Fail(core::Error::Wrap("unmarshal UploadLogRequest", core::Error::New(e.what())));
  }
  // Problems are collected rather than returned one at a time, so the sender sees them together:
  // for {} the text lists logId, namespace, podName and containerName as required, joined by "; ".
  std::vector<std::string> problems;
  if (r.LogId.empty()) problems.push_back("logId is required");
  if (r.Namespace.empty()) problems.push_back("namespace is required");
  if (r.PodName.empty()) problems.push_back("podName is required");
  if (r.ContainerName.empty()) problems.push_back("containerName is required");
  // The Kubernetes log API accepts only one of sinceSeconds and sinceTime.
  if (r.Since && r.SinceTime) problems.push_back("since and sinceTime cannot both be given");
  if (!problems.empty()) {
    return core::Fail(
        core::Error::Wrap("request validation", core::Error::New(core::Join(problems, "; "))));
  }
  return r;
}

core::Result<UploadSystemLogRequest> DecodeUploadSystemLogRequest(const Json& args) {
  UploadSystemLogRequest r;
  try {
    if (!args.is_object() && !args.is_null()) {
      jr::typeMismatch(jr::kindName(args), "UploadSystemLogRequest", "object");
    }
    jr::forFields(args, "UploadSystemLogRequest", {"logId", "source", "timeout"},
                  [&](std::string_view f, const Json& v) {
                    if (f == "logId") jr::readString(v, "UploadSystemLogRequest.logId", r.LogId);
                    if (f == "source") {
                      jr::readString(v, "UploadSystemLogRequest.source", r.Source);
                    }
                    if (f == "timeout") {
                      readDuration(v, "UploadSystemLogRequest.timeout", r.Timeout);
                    }
                  });
  } catch (const jr::JsonReadError& e) {
    return core::Fail(
        core::Error::Wrap("unmarshal UploadSystemLogRequest", core::Error::New(e.what())));
  } catch (const Json::exception& e) {
    return core::Fail(
        core::Error::Wrap("unmarshal UploadSystemLogRequest", core::Error::New(e.what())));
  }
  std::vector<std::string> problems;
  if (r.LogId.empty()) problems.push_back("logId is required");
  if (r.Source.empty()) problems.push_back("source is required");
  if (!problems.empty()) {
    return core::Fail(
        core::Error::Wrap("request validation", core::Error::New(core::Join(problems, "; "))));
  }
  return r;
}

LogRequest ToLogRequest(const UploadLogRequest& u) {
  LogRequest r;
  // A followed log has no end of its own, so its upload could run until the timeout.
  r.Follow = false;
  r.Previous = u.Previous;
  r.SinceTime = u.SinceTime;
  r.Timestamps = u.Timestamps;
  r.Namespace = u.Namespace;
  r.PodName = u.PodName;
  r.ContainerName = u.ContainerName;
  r.Since = u.Since;
  // A count below 1 is left unset, which means no limit: TailLines 0 does not restrict the lines,
  // 100 asks for the last 100. LimitBytes works the same way.
  if (u.TailLines && *u.TailLines >= 1) r.TailLines = u.TailLines;
  if (u.LimitBytes && *u.LimitBytes >= 1) r.LimitBytes = u.LimitBytes;
  return r;
}

// ---- retrievers ----

std::string WorkloadLogRetriever::GetCompressedFilename() const {
  return request_.PodName + "_" + request_.ContainerName + ".log";
}

core::Error WorkloadLogRetriever::GetLog(const core::Context& ctx, const LogWriter& out) {
  if (!sources_) return core::Error::New("log sources are not available");
  return sources_->RetrieveLog(ctx, request_, out);
}

core::Error ClusterLogRetriever::GetLog(const core::Context& ctx, const LogWriter& out) {
  // UploadSystemLog starts the job without testing the sources, so missing ones are found here and
  // reported to the backend, not in the reply.
  if (!sources_) return core::Error::New("log sources are not available");
  return sources_->CopyServerFile(ctx, Path, out);
}

core::Error ContainerLogRetriever::GetLog(const core::Context& ctx, const LogWriter& out) {
  if (!sources_) return core::Error::New("log sources are not available");
  return sources_->ServerContainerLog(ctx, out);
}

// Copies the file in pieces of at most 64 KiB until read returns 0, testing the context before
// each read. Errors inside the loop leave it by break, not by return, so the descriptor is closed
// on those paths too.
core::Error HostLogRetriever::GetLog(const core::Context& ctx, const LogWriter& out) {
  int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::Wrap("open file", errnoError(Path, errno));
  char buf[64 * 1024];
  core::Error err;
  for (;;) {
    if (auto e = ctx.Err()) {
      err = core::Error::Wrap("file copy", e);
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = core::Error::Wrap("file copy", errnoError("read", errno));
      break;
    }
    if (n == 0) break;
    if (auto e = out(std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = core::Error::Wrap("file copy", e);
      break;
    }
  }
  ::close(fd);
  return err;
}

// ---- the table and the handlers ----

LogUploads::LogUploads(logging::Logger log, LogUploadDeps deps)
    : log_(std::move(log)), deps_(std::move(deps)) {
  if (!deps_.GetNodeConfig) deps_.GetNodeConfig = [] { return config::GetConfig(); };
  if (!deps_.ServiceLogPath) {
    deps_.ServiceLogPath = [] { return config::MakeLogFilePath({"service.log"}); };
  }
  if (deps_.TempDir.empty()) {
    const char* t = std::getenv("TMPDIR");
    deps_.TempDir = (t && *t) ? t : "/tmp";
  }
}

LogUploads::~LogUploads() {
  {
    // Cancel first, then join; otherwise the joins would wait for the uploads to run to their end.
    // mu_ is released before joining, because a finishing job takes it in cancelLogUploadInternal
    // and would deadlock with this thread.
    std::lock_guard lk(mu_);
    for (auto& [id, e] : uploads_) e.ctx.Cancel();
  }
  std::vector<Job> jobs;
  {
    std::lock_guard lk(jobsMu_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) {
    if (j.thread.joinable()) j.thread.join();
  }
}

std::size_t LogUploads::Running() const {
  std::lock_guard lk(mu_);
  return uploads_.size();
}

void LogUploads::reapJobs() {
  std::lock_guard lk(jobsMu_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // done is set as the last step of the thread's function, so this join waits only for the
    // thread to exit. It cannot be left out: erasing a joinable std::thread ends the program.
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

core::Result<config::NodeConfig> LogUploads::nodeConfig() const {
  auto cfg = deps_.GetNodeConfig();
  if (!cfg) return core::Fail(core::Error::Wrap("opening config", cfg.error()));
  if (cfg->ApiKey.empty()) return core::Fail(config::ErrApiKeyNeeded);
  return cfg;
}

core::Result<NatsReply> LogUploads::UploadLog(const NatsConfig& cfg,
                                              const std::optional<Json>& args) {
  auto nodeCfg = nodeConfig();
  if (!nodeCfg) return core::Fail(nodeCfg.error());
  auto req = DecodeUploadLogRequest(argsOrEmpty(args));
  if (!req) return core::Fail(req.error());
  LogRequest lr = ToLogRequest(*req);
  logging::Logger log =
      log_.WithValues("logId", req->LogId, "request", ToJson(lr), "type", "container-log");
  core::Duration timeout = cfg.DefaultUploadTimeout;
  if (req->Timeout) {
    timeout = *req->Timeout;
    log.V(1).Info("log upload timeout", "timeout", timeout.String());
  }
  if (!deps_.Sources) {
    return core::Fail(core::Error::Wrap("creating kubernetes client",
                                        core::Error::New("log sources are not available")));
  }
  // Tested before the job starts so that this failure is part of the reply; inside the job it
  // could only be reported to the backend.
  if (auto err = deps_.Sources->CheckKubeClient()) {
    return core::Fail(core::Error::Wrap("creating kubernetes client", err));
  }
  return uploadLogCommon(req->LogId, cfg, *nodeCfg, timeout,
                         std::make_shared<WorkloadLogRetriever>(deps_.Sources, lr), log);
}

core::Result<NatsReply> LogUploads::UploadSystemLog(const NatsConfig& cfg,
                                                    const std::optional<Json>& args) {
  auto nodeCfg = nodeConfig();
  if (!nodeCfg) return core::Fail(nodeCfg.error());
  auto req = DecodeUploadSystemLogRequest(argsOrEmpty(args));
  if (!req) return core::Fail(req.error());
  logging::Logger log = log_.WithValues("logId", req->LogId, "type", "kube-api-log");
  core::Duration timeout = cfg.DefaultUploadTimeout;
  if (req->Timeout) {
    timeout = *req->Timeout;
    log.V(1).Info("log upload timeout", "timeout", timeout.String());
  }
  // The source chooses the processor and the file name stored in the gzip header. An unknown
  // source or a failing service log path is refused in the reply, before an upload is registered.
  std::shared_ptr<LogProcessor> processor;
  if (req->Source == "kubeApi") {
    processor = std::make_shared<ClusterLogRetriever>(
        deps_.Sources, "/var/log/vexa/audit/audit.log", "kube_api_audit.log");
  } else if (req->Source == "vexaNodeService") {
    auto path = deps_.ServiceLogPath();
    if (!path) return core::Fail(core::Error::Wrap("service log file path", path.error()));
    processor = std::make_shared<HostLogRetriever>(*path, "vexa_node_service.log");
  } else if (req->Source == "k3dNodeServer") {
    processor = std::make_shared<ContainerLogRetriever>(deps_.Sources, "k3d_vexa_node_server.log");
  } else {
    return core::Fail(core::Errorf("unsupported source: {}", req->Source));
  }
  return uploadLogCommon(req->LogId, cfg, *nodeCfg, timeout, processor, log);
}

core::Result<NatsReply> LogUploads::CancelLogUpload(const std::optional<Json>& args) {
  // contains must come first: on a const JSON object, operator[] with an absent key is undefined.
  // The match is exact, so "LogId" counts as missing.
  if (!args || !args->contains("logId")) {
    return core::Fail(core::Error::New("request is missing logId"));
  }
  const Json& id = (*args)["logId"];
  if (!id.is_string()) return core::Fail(core::Errorf("logId is not string, {}", ValueText(id)));
  if (!cancelLogUploadInternal(id.get<std::string>(), std::nullopt)) {
    return core::Fail(core::Error::New("logId not found"));
  }
  return NatsReply(Json::object());
}

// The token tells two uploads with the same logId apart. Suppose upload 1 is cancelled and its
// logId is used again by upload 2 while the first thread is still ending: that thread calls with
// token 1, finds 2 in the entry and leaves it alone. Without a token, whichever upload holds the
// logId is cancelled.
bool LogUploads::cancelLogUploadInternal(const std::string& logId,
                                         std::optional<std::uint64_t> token) {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(logId);
  if (it == uploads_.end()) return false;
  if (token && *token != it->second.token) return false;
  it->second.ctx.Cancel();
  // Erasing frees the logId and the slot at once, even though the job's thread may still be
  // running.
  uploads_.erase(it);
  return true;
}

core::Result<NatsReply> LogUploads::uploadLogCommon(const std::string& logId, const NatsConfig& cfg,
                                                    const config::NodeConfig& nodeCfg,
                                                    core::Duration timeout,
                                                    std::shared_ptr<LogProcessor> processor,
                                                    logging::Logger log) {
  reapJobs();
  std::size_t running = 0;
  bool exists = false;
  {
    std::lock_guard lk(mu_);
    running = uploads_.size();
    exists = uploads_.contains(logId);
  }
  // The comparison is signed, so a negative limit refuses uploads just as 0 does; an unsigned one
  // would turn -1 into a huge limit. With a limit of 10, a request is refused once 10 are
  // registered.
  if (static_cast<std::int64_t>(running) >= cfg.MaxConcurrentUploads) {
    return core::Fail(core::Error::New("too many upload requests"));
  }
  if (exists) return core::Fail(core::Error::New("duplicate logId"));

  // A private file (mode 0600) with a name nobody can guess in advance.
  std::string path = core::PathJoin({deps_.TempDir, "vexa-node-log-upload-XXXXXX.tmp"});
  // mkstemps replaces the six X in place, so path then holds the real name that the job later
  // unlinks. The 4 is the length of the ".tmp" suffix, which has to stay.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return core::Fail(core::Error::Wrap("creating temp file", errnoError(path, errno)));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  // The timeout starts here and covers the whole job: status messages, collecting and upload. It
  // is based on the background context, since the job goes on after the command has been answered.
  core::Context ctx = core::Context::WithTimeout(core::Context::Background(), timeout.chrono());
  std::uint64_t token;
  {
    // The entry must exist before the thread starts. A quick job could otherwise finish first,
    // find nothing to remove, and the entry added afterwards would keep its logId and a slot
    // taken.
    std::lock_guard lk(mu_);
    token = ++nextToken_;
    uploads_[logId] = Entry{token, ctx};
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The values are captured by copy because this function returns while the job runs; this stays
  // valid because the destructor joins the thread.
  std::thread t([this, ctx, token, logId, cfg, nodeCfg, fd, path, processor, log, done] {
    uploadLogAsync(ctx, token, logId, cfg, nodeCfg, fd, path, processor, log);
    done->store(true);
  });
  {
    std::lock_guard lk(jobsMu_);
    jobs_.push_back(Job{std::move(t), done});
  }
  return NatsReply(Json::object());
}

namespace {

// gzip at the best compression into a file descriptor, with a file name in the header.
class GzipFile {
 public:
  // Calls go in the order Open, Write as often as needed, Close once. The descriptor is borrowed:
  // neither Close nor the destructor closes it, and uploadLogAsync still needs it for the upload.
  GzipFile(int fd, const std::string& name) : fd_(fd), name_(name) {}
  ~GzipFile() {
    if (open_) deflateEnd(&zs_);
  }

  core::Error Open() {
    // Window bits 15 select the largest window, 32 KiB; the added 16 asks zlib for a gzip header
    // and trailer instead of its own format.
    if (deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return core::Error::New("gzip: cannot initialise the compressor");
    }
    open_ = true;
    // zlib keeps pointers to header_ and the name and reads them when it writes the header during
    // a later deflate, so both are members and must neither move nor change until then.
    header_.name = reinterpret_cast<Bytef*>(name_.data());
    header_.os = 255;
    if (deflateSetHeader(&zs_, &header_) != Z_OK) {
      return core::Error::New("gzip: cannot set the header");
    }
    return {};
  }

  core::Error Write(std::string_view data) { return pump(data, Z_NO_FLUSH); }
  core::Error Close() {
    // Z_FINISH writes out what zlib still holds and the trailer with checksum and length; without
    // it the file is not a complete gzip stream. The state is freed even when this fails.
    core::Error err = pump({}, Z_FINISH);
    deflateEnd(&zs_);
    open_ = false;
    return err;
  }

 private:
  core::Error pump(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    unsigned char out[64 * 1024];
    for (;;) {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      int rc = deflate(&zs_, flush);
      // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as when the
      // previous round used up the input and exactly filled out.
      if (rc == Z_STREAM_ERROR) return core::Error::New("gzip: stream error");
      std::size_t have = sizeof out - zs_.avail_out;
      if (auto err = writeAll(out, have)) return err;
      // Finishing is done only at Z_STREAM_END. For ordinary data a full output buffer means that
      // more may be waiting, so the loop ends once the input is used up and room is left in out.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
      } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
        return {};
      }
    }
  }
  core::Error writeAll(const unsigned char* p, std::size_t n) {
    // write may take fewer bytes than asked: of 65536 it might store 40000, and the loop then goes
    // on with the other 25536.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errnoError("write", errno);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  int fd_;
  std::string name_;
  z_stream zs_{};
  gz_header header_{};
  bool open_ = false;
};

}  // namespace

void LogUploads::uploadLogAsync(core::Context ctx, std::uint64_t token, std::string logId,
                                NatsConfig cfg, config::NodeConfig nodeCfg, int fd,
                                std::string path, std::shared_ptr<LogProcessor> processor,
                                logging::Logger log) {
  log.Info("uploadLogAsync");
  // Uses the key from the node's configuration, not cfg.ApiKey.
  backend::NodeApiClient api(cfg.NodeUrl, nodeCfg.ApiKey, cfg.NodeVersion);
  auto report = [&](const core::Error& err, std::string_view step) {
    log.Error(err, step);
    if (auto e = api.SetUploadLogError(ctx, logId, err)) log.Error(e, "set error message");
  };

  // The steps sit in a lambda so that an early return leaves only them; closing and deleting the
  // file and removing the entry still follow. It also destroys gz before the descriptor is closed.
  [&] {
    GzipFile gz(fd, processor->GetCompressedFilename());
    if (auto err = gz.Open()) return report(err, "new compressor");
    log.V(1).Info("setting collecting state");
    // A failure of this first message ends the job before a log is collected, while a failure of
    // "Uploading" below is only logged.
    if (auto err = api.SetUploadLogMessage(ctx, logId, "Retrieving")) {
      log.Error(err, "set log message");
      return;
    }
    log.V(1).Info("retrieving log");
    if (auto err =
            processor->GetLog(ctx, [&](std::string_view chunk) { return gz.Write(chunk); })) {
      return report(err, "retrieve log");
    }
    log.V(1).Info("setting uploading status message");
    if (auto err = api.SetUploadLogMessage(ctx, logId, "Uploading")) {
      log.Error(err, "set log message");
    }
    log.V(1).Info("closing compressor");
    // Closing comes before the size is taken, because the last compressed bytes and the trailer
    // are written only now.
    if (auto err = gz.Close()) return report(err, "compressor close");
    log.V(1).Info("sync file");
    if (::fsync(fd) != 0) return report(errnoError("fsync", errno), "file sync");
    log.V(1).Info("seek to file begin");
    // The writes left the file offset at the end; without the seek the reader below would find
    // nothing to send.
    if (::lseek(fd, 0, SEEK_SET) < 0) return report(errnoError("lseek", errno), "file seek");
    struct stat st {};
    // A failed fstat does not stop the upload; -1 is then passed as the size.
    std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    log.V(1).Info("start upload to heartbeat api");
    http::BodyReader reader = [fd](char* buf, std::size_t len) -> core::Result<std::size_t> {
      for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::Fail(errnoError("read", errno));
        return static_cast<std::size_t>(n);
      }
    };
    if (auto err = api.UploadLog(ctx, logId, reader, size)) return report(err, "upload log");
    log.Info("log upload complete");
  }();

  if (::close(fd) != 0)
    log.Error(errnoError("close", errno), "failed to close temp file", "path", path);
  if (::unlink(path.c_str()) != 0) {
    log.Error(errnoError("unlink", errno), "failed to remove temporary file", "path", path);
  }
  // Comes last, so an upload that was not cancelled keeps its logId and slot until the file has
  // been dealt with. The result is false when CancelLogUpload has already removed the entry.
  bool removed = cancelLogUploadInternal(logId, token);
  log.V(1).Info("log cancel result", "removed", removed);
}

}  // namespace natsclient
