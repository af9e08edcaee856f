#pragma once
// A client of the container engine's HTTP API, spoken over the engine's Unix socket.
//
//  - The socket comes from DOCKER_HOST ("unix:///path") or the standard /var/run/docker.sock.
//  - The API version is negotiated once per client: the engine's /_ping answers with the
//    newest version it speaks (header "API-Version"), and the client uses the lower of that and
//    the newest it knows itself (kMaxApiVersion). DOCKER_API_VERSION pins a version instead.
//  - Every call takes a core::Context; cancelling it ends the call (and any stream) at once.
//  - An answer with status 400 or above becomes an error reading "Error response from daemon:
//    <engine's message>", carrying an ApiError payload with the status (see IsNotFound).
//  - Streams (pull progress, image save, archive copy) are pulled by the caller through a
//    ReadStream; the transfer runs on its own thread and waits when the reader falls behind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/http.hpp"

namespace docker {

inline constexpr std::string_view kMaxApiVersion = "1.41";
inline constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";

// Payload of errors answered by the engine.
struct ApiError {
  int status = 0;
  std::string message;
};
bool IsNotFound(const core::Error& err);
bool IsConflict(const core::Error& err);

// "key" -> values, e.g. {"label", {"app=k3d"}}; sent as the engine's JSON filter argument.
using Filters = std::map<std::string, std::vector<std::string>>;
using Labels = std::map<std::string, std::string>;

struct Port {
  std::string ip;
  int privatePort = 0;
  int publicPort = 0;
  std::string type;  // "tcp" or "udp"
};

// A container as the list call describes it.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // with the engine's leading "/"
  std::string image;
  std::string imageId;
  std::string state;   // "running", "exited", "created"...
  std::string status;  // "Up 3 minutes"
  Labels labels;
  std::vector<Port> ports;
};

// What inspect tells about a container; the whole answer stays in `raw`.
struct ContainerInfo {
  std::string id;
  std::string name;         // with the leading "/"
  std::string image;        // image id
  std::string configImage;  // the reference the container was created from
  bool running = false;
  std::string status;  // "running", "exited"...
  int exitCode = 0;
  bool tty = false;
  std::string hostname;
  std::vector<std::string> env;
  std::vector<std::string> cmd;
  Labels labels;
  std::map<std::string, std::string> networkIps;  // network name -> IPv4 address
  nlohmann::json raw;
};

struct PortBinding {
  std::string containerPort;  // "6443/tcp"
  std::string hostIp;
  std::string hostPort;  // empty: the engine chooses
};

// What a new container is made of (the subset the cluster library and the tests need).
struct ContainerConfig {
  std::string image;
  std::vector<std::string> cmd;
  std::optional<std::vector<std::string>> entrypoint;
  std::vector<std::string> env;
  Labels labels;
  std::string hostname;
  std::string user;
  bool tty = false;
  bool openStdin = false;
  // host config
  bool privileged = false;
  std::map<std::string, std::string> tmpfs;  // path -> mount options
  std::vector<PortBinding> portBindings;
  std::vector<std::string> binds;  // "source:target[:mode]"
  std::string restartPolicy;       // "", "unless-stopped", ...
  std::vector<std::string> extraHosts;
  std::string networkMode;  // network to join first
  std::vector<std::string> networkAliases;
  std::string init;  // unused when empty
};

struct StopOptions {
  std::optional<int> timeoutSeconds;
};
struct RemoveOptions {
  bool force = false;
  bool removeVolumes = false;
};

struct LogsOptions {
  bool stdoutStream = true;
  bool stderrStream = true;
  bool follow = false;
  bool timestamps = false;
  std::string since;  // Unix time in seconds, or empty
  std::string tail;   // "all" when empty
};

// Receives a piece of one output stream.
using OutputSink = std::function<core::Error(std::string_view chunk)>;

struct ExecConfig {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string user;
  bool attachStdin = false;
  bool attachStdout = true;
  bool attachStderr = true;
};

struct ExecInfo {
  bool running = false;
  int exitCode = 0;
};

struct ImageInfo {
  std::string id;
  std::vector<std::string> repoTags;
  std::vector<std::string> repoDigests;
  nlohmann::json raw;
};

struct NetworkEndpoint {
  std::string name;  // container name
  std::string ipv4;  // "172.18.0.2/16"
};

struct NetworkInfo {
  std::string id;
  std::string name;
  std::string driver;
  Labels labels;
  std::map<std::string, NetworkEndpoint> containers;  // container id -> endpoint
};

struct VolumeInfo {
  std::string name;
  std::string mountpoint;
  Labels labels;
};

struct VersionInfo {
  std::string version;
  std::string apiVersion;
  std::string minApiVersion;
  std::string platformName;
  std::string os;
  std::string arch;
};

// A response body pulled by the caller. The transfer runs on a thread of its own; Close (or the
// destructor) stops it and waits for that thread. A stream must end before its Client does.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual void Close() = 0;
  // Reads everything that is left (up to maxBytes).
  core::Result<std::string> ReadAll(std::size_t maxBytes = 64u << 20);
};

// Where the engine is: the socket path and a pinned API version, if any.
// Marks a failure of a container log after its stream began.
struct LogStreamFailure {};

struct ClientOptions {
  std::string socketPath = std::string(kDefaultSocket);
  std::string apiVersion;  // empty: negotiate
};

// Reads DOCKER_HOST and DOCKER_API_VERSION. Only unix:// hosts are accepted: the engine's
// API is never spoken over TCP here.
core::Result<ClientOptions> OptionsFromEnv();

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client configured from the environment with version negotiation.
  static core::Result<std::unique_ptr<Client>> FromEnv();

  // Drops the connection cache; later calls fail with core::ErrClosed.
  void Close();

  // The API version in use, negotiating it on first use.
  core::Result<std::string> ApiVersion(const core::Context& ctx);

  core::Result<VersionInfo> ServerVersion(const core::Context& ctx);

  // containers
  core::Result<std::vector<ContainerSummary>> ContainerList(const core::Context& ctx, bool all,
                                                            const Filters& filters = {});
  core::Result<ContainerInfo> ContainerInspect(const core::Context& ctx, const std::string& id);
  // Returns the new container's id.
  core::Result<std::string> ContainerCreate(const core::Context& ctx, const std::string& name,
                                            const ContainerConfig& config);
  core::Error ContainerStart(const core::Context& ctx, const std::string& id);
  core::Error ContainerStop(const core::Context& ctx, const std::string& id,
                            StopOptions options = {});
  core::Error ContainerRemove(const core::Context& ctx, const std::string& id,
                              RemoveOptions options = {});
  // Sends the log to the two sinks, split by stream (a TTY container has only stdout). A
  // failure after the engine accepted the request (the stream breaks, a frame is malformed, a
  // sink fails) carries LogStreamFailure.
  core::Error ContainerLogs(const core::Context& ctx, const std::string& id,
                            const LogsOptions& options, const OutputSink& out,
                            const OutputSink& err);
  // The path in the container as a tar stream.
  core::Result<std::unique_ptr<ReadStream>> CopyFromContainer(const core::Context& ctx,
                                                              const std::string& id,
                                                              const std::string& path);
  // Unpacks a tar archive into the folder dir of the container (which may be stopped).
  core::Error CopyToContainer(const core::Context& ctx, const std::string& id,
                              const std::string& dir, std::string tarBytes);

  // exec
  core::Result<std::string> ExecCreate(const core::Context& ctx, const std::string& container,
                                       const ExecConfig& config);
  // Starts the exec attached: stdin (when given) is streamed to the process and then closed;
  // its output goes to the sinks. Returns when the process's output ends.
  core::Error ExecStartAttached(const core::Context& ctx, const std::string& execId,
                                const http::BodyReader& stdinReader, const OutputSink& out,
                                const OutputSink& err);
  core::Result<ExecInfo> ExecInspect(const core::Context& ctx, const std::string& execId);

  // images
  // Pulls one reference; the stream carries the engine's progress, one JSON object a line.
  // registryAuth is the encoded credentials record (X-Registry-Auth), empty for none.
  core::Result<std::unique_ptr<ReadStream>> ImagePull(const core::Context& ctx,
                                                      const std::string& ref,
                                                      const std::string& registryAuth);
  core::Result<ImageInfo> ImageInspect(const core::Context& ctx, const std::string& ref);
  // The images as one tar stream (the engine's save format).
  core::Result<std::unique_ptr<ReadStream>> ImageSave(const core::Context& ctx,
                                                      const std::vector<std::string>& refs);
  core::Error ImageTag(const core::Context& ctx, const std::string& source,
                       const std::string& target);
  core::Error ImageRemove(const core::Context& ctx, const std::string& ref, bool force);

  // networks
  core::Result<std::string> NetworkCreate(const core::Context& ctx, const std::string& name,
                                          const Labels& labels);
  core::Result<NetworkInfo> NetworkInspect(const core::Context& ctx, const std::string& id);
  core::Result<std::vector<NetworkInfo>> NetworkList(const core::Context& ctx,
                                                     const Filters& filters = {});
  core::Error NetworkConnect(const core::Context& ctx, const std::string& network,
                             const std::string& container,
                             const std::vector<std::string>& aliases = {});
  core::Error NetworkDisconnect(const core::Context& ctx, const std::string& network,
                                const std::string& container, bool force);
  core::Error NetworkRemove(const core::Context& ctx, const std::string& id);

  // volumes
  core::Result<VolumeInfo> VolumeCreate(const core::Context& ctx, const std::string& name,
                                        const Labels& labels);
  core::Result<std::vector<VolumeInfo>> VolumeList(const core::Context& ctx,
                                                   const Filters& filters = {});
  core::Error VolumeRemove(const core::Context& ctx, const std::string& name, bool force);

  const ClientOptions& options() const { return options_; }

  // One call of the API: path without the version prefix ("/containers/json"), query already
  // encoded. Answers of 400 and above become errors.
  core::Result<http::Response> Call(const core::Context& ctx, const std::string& method,
                                    const std::string& path, const std::string& query = {},
                                    const std::optional<nlohmann::json>& body = std::nullopt,
                                    http::Headers headers = {});

 private:
  // Call, with the answer decoded as JSON; `what` names the call in a decoding error.
  core::Result<nlohmann::json> callJson(const core::Context& ctx, std::string_view what,
                                        const std::string& method, const std::string& path,
                                        const std::string& query = {},
                                        const std::optional<nlohmann::json>& body = std::nullopt);
  core::Result<std::string> url(const core::Context& ctx, const std::string& path,
                                const std::string& query);
  core::Result<std::unique_ptr<ReadStream>> openStream(const core::Context& ctx,
                                                       const std::string& method,
                                                       const std::string& path,
                                                       const std::string& query,
                                                       http::Headers headers);

  ClientOptions options_;
  http::Client http_;
  std::mutex mu_;
  std::string version_;  // negotiated (or pinned) version, empty until known
  std::atomic<bool> closed_{false};
};

// The error of an engine answer (status >= 400).
core::Error ApiErrorFrom(const http::Response& resp);

// Splits the engine's multiplexed stream (8-byte frame headers: stream byte, three zero bytes,
// big-endian length) into stdout and stderr. Feed it chunks as they arrive.
class Demuxer {
 public:
  Demuxer(OutputSink out, OutputSink err) : out_(std::move(out)), err_(std::move(err)) {}
  core::Error Feed(std::string_view chunk);
  // True when no frame is cut short.
  bool Complete() const { return head_.empty() && left_ == 0; }

 private:
  OutputSink out_, err_;
  std::string head_;
  std::uint32_t left_ = 0;
  int stream_ = 0;
};

}  // namespace docker
