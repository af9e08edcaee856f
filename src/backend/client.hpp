#pragma once
// NodeApiClient: one operation per backend REST endpoint. It is stateless after construction
// and cheap to build, so callers normally build one per use from the API key, the program
// version and the backend base URL.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors.hpp"
#include "backend/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/http.hpp"

namespace backend {

// Values fixed at build time plus the knobs tests turn.
struct ClientOptions {
  std::string os = DefaultOs();      // "darwin", "linux"
  std::string arch = DefaultArch();  // "amd64", "arm64"
  // Bounds each whole exchange, uploads included.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  // Successful answers larger than this fail rather than fill memory.
  std::size_t maxBodyBytes = 8u << 20;

  static std::string DefaultOs();
  static std::string DefaultArch();
};

// The path of the account's workload list that WorkLoads calls.
inline constexpr std::string_view kWorkLoadsPath = "/api/v3/account/workloads";

// The HTTP client every operation uses: user agent, JSON content type and the API key (sent
// even when empty), the whole-exchange timeout, and redirects that never carry the API key to
// another origin.
http::Client createHttpClient(std::string_view apiKey, std::string_view version,
                              const ClientOptions& options = {});
// "vexa-net/<version without its first v> (<os>; unknown; <arch>)".
std::string UserAgent(std::string_view version, std::string_view os, std::string_view arch);

class NodeApiClient {
 public:
  // host: the backend base URL (scheme and host; a trailing slash is dropped).
  NodeApiClient(std::string host, std::string_view apiKey, std::string_view version,
                ClientOptions options = {});

  const std::string& Host() const { return host_; }

  // ctx (optional on the calls the desktop shell makes) cancels an exchange under way.
  core::Result<std::vector<Workloads>> WorkLoads(const core::Context& ctx = {}) const;
  core::Result<std::vector<Workloads>> GetAllWorkloads(const core::Context& ctx = {}) const;
  core::Result<WorkloadDescription> GetWorkloadDescription(std::string_view workloadName,
                                                           std::string_view nodeVersion,
                                                           std::string_view channel,
                                                           const core::Context& ctx = {}) const;
  core::Result<ClientConfig> GetClientConfig(const core::Context& ctx, std::string_view nodeId,
                                             std::string_view nodeVersion) const;
  core::Error AddWorkload(std::string_view nodeId, std::string_view workloadName,
                          std::optional<std::map<std::string, std::string>> metadata,
                          std::string_view nodeVersion, std::string_view channel) const;
  core::Error RemoveWorkload(std::string_view nodeId, std::string_view workloadName) const;
  core::Result<RunStateResponse> SetRunState(std::string_view nodeId,
                                             const RunStateRequest& request,
                                             const core::Context& ctx = {}) const;
  core::Error SetStartOptions(std::string_view nodeId, const PersistedStartOptions& options) const;
  core::Error UpdateNodeMetadata(const NodeMetadataPayload& payload) const;
  core::Error AssociateNodeIdToApiKey(std::string_view nodeId) const;
  // The "token" of the answer.
  core::Result<std::string> GetNatsJwt(const PublicKeyPayload& payload) const;

  // Uploads a gzip stream as the multipart form field "file" named "upload.zip". The file is
  // streamed, never read into memory as a whole.
  core::Error UploadLog(const core::Context& ctx, std::string_view logId,
                        const std::filesystem::path& file) const;
  // The same from a stream of `size` bytes; -1 when unknown (then sent chunked).
  core::Error UploadLog(const core::Context& ctx, std::string_view logId, http::BodyReader reader,
                        std::int64_t size = -1) const;
  core::Error SetUploadLogStatus(const core::Context& ctx, std::string_view logId,
                                 const UploadLogStatus& status) const;
  core::Error SetUploadLogMessage(const core::Context& ctx, std::string_view logId,
                                  std::string message) const;
  core::Error SetUploadLogError(const core::Context& ctx, std::string_view logId,
                                const core::Error& err) const;

  core::Result<ServerHealth> Health() const;
  core::Error DeleteClientConfig(std::string_view nodeId) const;
  core::Result<NodeMetadataPayload> GetNodeMetadata(std::string_view nodeId) const;

 private:
  struct Call;
  // Runs one exchange and maps failures; the answer's body is returned only when the status
  // is 2xx (not 204) and the content type is JSON and wantBody is set.
  core::Result<std::optional<std::string>> exchange(Call call) const;
  template <class T>
  core::Result<T> get(Call call) const;

  std::string host_;
  ClientOptions options_;
  http::Client http_;
};

// The cause chain of err as nested records, outermost first.
UploadLogError ToUploadLogError(const core::Error& err);

// handleError for an answer of status 400 or above.
core::Error HandleError(const http::Response& answer);
// The error of a 400 answer; no error for other statuses.
core::Error HandleBadRequestResponse(const http::Response& answer);

}  // namespace backend
