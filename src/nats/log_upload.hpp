#pragma once
// Log upload on request of the backend: a job collects one log, compresses it into a private
// temporary file, reports its progress to the backend and uploads the file under the log id.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/node_config.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "nats/config.hpp"
#include "nats/envelope.hpp"

namespace natsclient {

// Receives a log piece by piece.
using LogWriter = std::function<core::Error(std::string_view chunk)>;

struct LogOptions {
  bool Follow = false;
  bool Previous = false;
  std::optional<core::Duration> Since;
  std::optional<std::string> SinceTime;  // RFC 3339
  bool Timestamps = false;
  std::optional<std::int64_t> TailLines;
  std::optional<std::int64_t> LimitBytes;
  friend bool operator==(const LogOptions&, const LogOptions&) = default;
};

struct LogRequest : LogOptions {
  std::string Namespace;
  std::string PodName;
  std::string ContainerName;
  friend bool operator==(const LogRequest&, const LogRequest&) = default;
};

Json ToJson(const LogRequest& r);

// The arguments of UPLOAD_LOG.
struct UploadLogRequest {
  std::string LogId;
  std::string Namespace;
  std::string PodName;
  std::string ContainerName;
  bool Previous = false;
  std::optional<std::int64_t> LimitBytes;
  std::optional<std::int64_t> TailLines;
  std::optional<core::Duration> Since;
  std::optional<std::string> SinceTime;
  bool Timestamps = false;
  std::optional<core::Duration> Timeout;
};

// The arguments of UPLOAD_SYSTEM_LOG.
struct UploadSystemLogRequest {
  std::string LogId;
  std::string Source;
  std::optional<core::Duration> Timeout;
};

// Decoding (keys without regard to case) and validation; failures name the fields.
core::Result<UploadLogRequest> DecodeUploadLogRequest(const Json& args);
core::Result<UploadSystemLogRequest> DecodeUploadSystemLogRequest(const Json& args);
// The LogRequest of an UPLOAD_LOG: limits below 1 are dropped.
LogRequest ToLogRequest(const UploadLogRequest& r);

// A log source.
class LogProcessor {
 public:
  virtual ~LogProcessor() = default;
  // The file name recorded inside the compressed stream.
  virtual std::string GetCompressedFilename() const = 0;
  virtual core::Error GetLog(const core::Context& ctx, const LogWriter& out) = 0;
};

// The node's log sources outside this module (Kubernetes and Docker).
class LogSources {
 public:
  virtual ~LogSources() = default;
  // Whether a client of the cluster can be made for pod logs; asked when an upload is admitted,
  // so that a node without a cluster answers at once. Default: it can.
  virtual core::Error CheckKubeClient() { return {}; }
  // A pod container's log through the Kubernetes API.
  virtual core::Error RetrieveLog(const core::Context& ctx, const LogRequest& request,
                                  const LogWriter& out) = 0;
  // A file inside the cluster's server container, copied out through Docker.
  virtual core::Error CopyServerFile(const core::Context& ctx, const std::string& path,
                                     const LogWriter& out) = 0;
  // The Docker log of the cluster's server container, both streams in arrival order.
  virtual core::Error ServerContainerLog(const core::Context& ctx, const LogWriter& out) = 0;
};

class WorkloadLogRetriever : public LogProcessor {
 public:
  WorkloadLogRetriever(std::shared_ptr<LogSources> sources, LogRequest request)
      : sources_(std::move(sources)), request_(std::move(request)) {}
  std::string GetCompressedFilename() const override;
  core::Error GetLog(const core::Context& ctx, const LogWriter& out) override;

 private:
  std::shared_ptr<LogSources> sources_;
  LogRequest request_;
};

class ClusterLogRetriever : public LogProcessor {
 public:
  ClusterLogRetriever(std::shared_ptr<LogSources> sources, std::string path, std::string name)
      : sources_(std::move(sources)), Path(std::move(path)), CompressedFileName(std::move(name)) {}
  std::string GetCompressedFilename() const override { return CompressedFileName; }
  core::Error GetLog(const core::Context& ctx, const LogWriter& out) override;

 private:
  std::shared_ptr<LogSources> sources_;

 public:
  std::string Path;
  std::string CompressedFileName;
};

class ContainerLogRetriever : public LogProcessor {
 public:
  ContainerLogRetriever(std::shared_ptr<LogSources> sources, std::string name)
      : sources_(std::move(sources)), CompressedFileName(std::move(name)) {}
  std::string GetCompressedFilename() const override { return CompressedFileName; }
  core::Error GetLog(const core::Context& ctx, const LogWriter& out) override;

 private:
  std::shared_ptr<LogSources> sources_;

 public:
  std::string CompressedFileName;
};

class HostLogRetriever : public LogProcessor {
 public:
  HostLogRetriever(std::string path, std::string name)
      : Path(std::move(path)), CompressedFileName(std::move(name)) {}
  std::string GetCompressedFilename() const override { return CompressedFileName; }
  core::Error GetLog(const core::Context& ctx, const LogWriter& out) override;

  std::string Path;
  std::string CompressedFileName;
};

// Where a log upload finds what it needs.
struct LogUploadDeps {
  std::shared_ptr<LogSources> Sources;
  // Reads "config.json" afresh (default: the user's configuration).
  std::function<core::Result<config::NodeConfig>()> GetNodeConfig;
  // The node service's own log file (default: "service.log" in the log folder).
  std::function<core::Result<std::string>()> ServiceLogPath;
  // Folder of the temporary files (default: $TMPDIR, else /tmp).
  std::string TempDir;
};

// The table of running uploads and the three command handlers.
class LogUploads {
 public:
  LogUploads(logging::Logger log, LogUploadDeps deps);
  // Cancels the running jobs and waits for them to clean up.
  ~LogUploads();
  LogUploads(const LogUploads&) = delete;
  LogUploads& operator=(const LogUploads&) = delete;

  core::Result<NatsReply> UploadLog(const NatsConfig& cfg, const std::optional<Json>& args);
  core::Result<NatsReply> UploadSystemLog(const NatsConfig& cfg, const std::optional<Json>& args);
  core::Result<NatsReply> CancelLogUpload(const std::optional<Json>& args);

  // Cancels and removes the entry of logId when it exists and (if given) bears token.
  bool cancelLogUploadInternal(const std::string& logId, std::optional<std::uint64_t> token);
  std::size_t Running() const;

 private:
  struct Entry {
    std::uint64_t token = 0;
    core::Context ctx;  // cancel function: ctx.Cancel()
  };
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  core::Result<NatsReply> uploadLogCommon(const std::string& logId, const NatsConfig& cfg,
                                          const config::NodeConfig& nodeCfg, core::Duration timeout,
                                          std::shared_ptr<LogProcessor> processor,
                                          logging::Logger log);
  void uploadLogAsync(core::Context ctx, std::uint64_t token, std::string logId, NatsConfig cfg,
                      config::NodeConfig nodeCfg, int fd, std::string path,
                      std::shared_ptr<LogProcessor> processor, logging::Logger log);
  core::Result<config::NodeConfig> nodeConfig() const;
  void reapJobs();

  logging::Logger log_;
  LogUploadDeps deps_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> uploads_;
  std::uint64_t nextToken_ = 0;
  std::mutex jobsMu_;
  std::vector<Job> jobs_;
};

}  // namespace natsclient
