#include "node/node_start.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "config/options.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "k3d/k3d.hpp"
#include "kube/node_status.hpp"
#include "kube/operator_resources.hpp"
#include "kube/quantity.hpp"
#include "workload/manifest.hpp"
#include "workload/requirements.hpp"

namespace node {

namespace {

// Fills what the caller left unset; values already given win. The order matters: Version and
// Environment must be settled before StartFileSource copies them into its closure, and
// OperatorImage takes its tag from Version.
StartEnv fillDefaults(StartEnv env) {
  if (!env.GetConfig) env.GetConfig = [] { return config::GetConfig(); };
  if (!env.SaveConfig) env.SaveConfig = [](const NodeConfig& c) { return config::SaveConfig(c); };
  if (!env.BackendUrl) env.BackendUrl = BackendUrlFromEnv;
  if (env.Version.empty()) env.Version = std::string(platform::Version());
  if (!env.Environment) env.Environment = platform::Environment();
  if (!env.StartFileSource) {
    env.StartFileSource = [version = env.Version, environment = *env.Environment] {
      return backend::StartFileSource{std::string(platform::DefaultStaticUrl()),
                                      platform::EnvironmentString(environment), version};
    };
  }
  if (!env.GetNetworkRequirements) {
    env.GetNetworkRequirements =
        [](const core::Context& ctx, const NodeConfig& cfg, const std::string& localPath,
           const logging::Logger& log) -> core::Result<std::vector<config::NetworkRequirements>> {
      auto reqs = workload::GetNetworkRequirements(ctx, &cfg, localPath, log);
      if (!reqs) return core::Fail(reqs.error());
      return std::move(*reqs);
    };
  }
  if (!env.ConfigBaseDir) env.ConfigBaseDir = [] { return config::GetConfigBaseDir(); };
  if (!env.NewClients) env.NewClients = [] { return kube::NewClients(); };
  if (!env.Pause) env.Pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (env.OperatorImage.empty()) {
    env.OperatorImage =
        std::string(platform::MakerRegistryHost()) + "/vexa/node-operator:" + env.Version;
  }
  // At least one attempt, so that the loop in sendHardwareInfo runs and a failure has a message to
  // report.
  if (env.HardwareAttempts < 1) env.HardwareAttempts = 1;
  return env;
}

// Capacity of the Kubernetes node as a number (cores or bytes); 0 when missing or unreadable.
double capacity(const kube::Object& kubeNode, std::string_view name) {
  const std::string text = kube::NestedString(kubeNode, {"status", "capacity", name});
  if (text.empty()) return 0;
  auto q = kube::ParseQuantity(text);
  // A bad quantity becomes 0 like a missing one, so the hardware report still goes out, with 0 in
  // that field, instead of failing as a whole.
  if (!q || q->Negative()) return 0;
  return q->AsApproximateFloat64();
}

// A line of kubectl's output without any "\r" or "\n".
std::string cleanLine(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// The pointer refers into the map and is good while that entry lives; null means the name is not
// there.
const backend::StartFilePath* findFile(const backend::StartFilePathMap& files,
                                       const std::string& name) {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

// The system's reason in our lower-case style; a missing file keeps core::ErrNotExist.
core::Error fileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold when the system's text is not ASCII.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  if (err == ENOENT) return core::Error::WithCause(std::move(text), core::ErrNotExist);
  return core::Error::New(std::move(text));
}

// The whole file, or why not: permission denied is not "no such file".
core::Result<std::string> readManifest(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes, such as a kubectl started by another
  // thread while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(fileError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing, so it is repeated and what was
    // gathered so far stays valid.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return core::Fail(fileError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Removes downloaded start files when the start leaves, whatever the outcome.
struct StartFileCleanup {
  const backend::StartFilePathMap* files = nullptr;
  const logging::Logger* log = nullptr;
  ~StartFileCleanup() {
    if (files) backend::RemoveStartFiles(*files, *log);
  }
};

}  // namespace

std::string BackendUrlFromEnv() {
  return config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl());
}

// Drops ASCII letters and hyphens and keeps the rest, so digits on both sides of a suffix run
// together: "v1.4.0-rc2" becomes "1.4.02". Bytes from 0x80 up are kept whatever the locale says
// about them.
std::string NumericVersion(std::string_view version) {
  std::string out;
  for (char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '-' || (u < 0x80 && std::isalpha(u))) continue;
    out += c;
  }
  return out;
}

backend::NodeMetadataPayload MetaDataPayload(const NodeConfig& cfg, std::string_view version) {
  backend::NodeMetadataPayload p;
  p.nodeId = cfg.NodeId;
  p.os = std::string(platform::OsName());
  p.arch = std::string(platform::ArchName());
  p.version = NumericVersion(version);
  return p;
}

backend::NodeMetadataPayload HardwarePayload(const NodeConfig& cfg, std::string_view version,
                                             const kube::Object& kubeNode) {
  constexpr double MiB = 1048576.0;
  backend::NodeMetadataPayload p = MetaDataPayload(cfg, version);
  // Cores round up and sizes round down to whole MiB. A cpu capacity of "3500m" is 3.5 and gives
  // 4; a memory capacity of "8000000Ki" is 7812.5 MiB and gives 7812.
  p.processorCores = static_cast<std::int64_t>(std::ceil(capacity(kubeNode, "cpu")));
  p.ramMb = static_cast<std::int64_t>(std::floor(capacity(kubeNode, "memory") / MiB));
  p.diskSizeMb =
      static_cast<std::int64_t>(std::floor(capacity(kubeNode, "ephemeral-storage") / MiB));
  return p;
}

core::Error RegistryImagePullError(const std::string& image, const core::Error& cause) {
  return core::Error::WithPayload(
      fmt::format("pull image registry image {}: {}", image, cause.message()),
      RegistryImagePull{image}, cause);
}

// The defaults go in once, here, so the methods below can call the functions that fillDefaults
// sets without testing them for null.
NodeStart::NodeStart(std::shared_ptr<ClusterDriver> cluster, StartEnv env)
    : cluster_(std::move(cluster)), env_(fillDefaults(std::move(env))) {}

// Builds a new client per call and asks BackendUrl each time, so a changed address takes effect
// with the next request.
backend::NodeApiClient NodeStart::client(const std::string& apiKey) const {
  return backend::NodeApiClient(env_.BackendUrl(), apiKey, env_.Version, env_.ClientOptions);
}

core::Error NodeStart::Start(const StartOptions& options, const logging::Logger& log) {
  return Start(&options, log);
}

core::Error NodeStart::Start(const core::Context& ctx, const StartProgressFn& progress,
                             const StartOptions& options, const logging::Logger& log) {
  return start(namedScope(ctx, progress, options), &options, log);
}

// Runs with an empty scope, so no progress is reported. A null pointer is accepted here and comes
// back from start as an error.
core::Error NodeStart::Start(const StartOptions* options, const logging::Logger& log) {
  return start(StartScope{}, options, log);
}

// Wraps the caller's progress function so that image references are shown as readable names: a
// Subject equal to the operator image reads "operator image", and a Subject not in the table
// passes unchanged. Without a progress function the scope's stays empty, which is why bootstrap
// tests it before calling.
StartScope NodeStart::namedScope(const core::Context& ctx, const StartProgressFn& progress,
                                 const StartOptions& options) const {
  StartScope scope{.Ctx = ctx, .Progress = {}};
  if (!progress) return scope;
  std::map<std::string, std::string> names = {
      {std::string(platform::K3sClusterImage()), "node image"},
      {options.ImageRegistryImage, "registry image"},
      {env_.OperatorImage, "operator image"},
  };
  scope.Progress = [progress, names = std::move(names)](const StartProgress& p) {
    StartProgress named = p;
    if (auto it = names.find(p.Subject); it != names.end()) named.Subject = it->second;
    progress(named);
  };
  return scope;
}

// The shared body of the Start overloads. The driver is not called until the options, the
// configuration, the key and the network requirements have passed, so a failure in those leaves
// the cluster as it was.
core::Error NodeStart::start(const StartScope& scope, const StartOptions* options,
                             const logging::Logger& log) {
  log.Info("starting vexa node");
  if (!options) return core::Error::New("StartOptions cannot be nil");
  auto cfg = env_.GetConfig();
  if (!cfg) return cfg.error();
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;

  // The workload list is only asked for to learn whether the backend takes the key.
  if (auto probe = client(cfg->ApiKey).WorkLoads(); !probe) {
    return core::Error::Wrap("assuming invalid api-key", probe.error());
  }

  std::vector<config::NetworkRequirements> requirements;
  {
    const auto ctx = core::Context::WithTimeout(core::Context::Background(),
                                                options->NetworkRequirementTimeout.chrono());
    auto reqs =
        env_.GetNetworkRequirements(ctx, *cfg, options->WorkloadLocalPath.value_or(""), log);
    // Releases the context as soon as the result is in, on success and failure alike, instead of
    // leaving its timer until the deadline.
    ctx.Cancel();
    if (!reqs) return core::Error::Wrap("get network requirements", reqs.error());
    requirements = std::move(*reqs);
  }

  auto versions = bootstrap(*cfg, *options, requirements, log, scope);
  if (!versions) return versions.error();

  // The hardware report is a side matter: its failure is logged and the start goes on, because the
  // node is already up.
  if (auto err = sendHardwareInfo(*cfg)) log.Error(err, "error sending hardware info");

  // Read afresh: a key set while the cluster was being built must not be written back over.
  auto latest = env_.GetConfig();
  if (!latest) return core::Error::Wrap("failed to save start options in config", latest.error());
  // Written after bootstrap succeeded, so a failed start keeps the previous record.
  // StartFileVersions is what bootstrap compares an existing cluster with next time, so the three
  // fields must describe the same start. If saving fails, the start counts as failed although the
  // cluster runs.
  latest->LastStartOptions = *options;
  latest->StartFileVersions = *versions;
  latest->StartNetworkRequirements = requirements;
  if (auto err = env_.SaveConfig(*latest)) {
    return core::Error::Wrap("failed to save start options in config", err);
  }
  return {};
}

core::Result<config::FileVersionMap> NodeStart::bootstrap(
    const NodeConfig& cfg, const StartOptions& options,
    const std::vector<config::NetworkRequirements>& requirements, const logging::Logger& log,
    const StartScope& scope) {
  auto started = startClusterIfExists(log);
  if (!started) return core::Fail(core::Error::Wrap("start existing cluster", started.error()));

  auto desiredImage = docker::ParseSpec(platform::K3sClusterImage());
  if (!desiredImage) {
    return core::Fail(core::Error::Wrap("parse cluster image spec", desiredImage.error()));
  }

  backend::StartFilePathMap files;
  StartFileCleanup cleanup;
  if (options.BootstrapLocalPath) {
    auto local = backend::LocalStartFilePaths(backend::StartFiles(), *options.BootstrapLocalPath);
    if (!local) {
      return core::Fail(core::Error::New("local file paths: " + local.error().message()));
    }
    files = std::move(*local);
  } else {
    auto downloaded =
        backend::DownloadStartFiles(env_.StartFileSource(), backend::StartFiles(), log);
    if (!downloaded) {
      const std::string hint = *env_.Environment == platform::EnvironmentType::Production
                                   ? ""
                                   : std::string(" (did you intend to use --") +
                                         std::string(config::BootstrapLocalPathFlag) + "?)";
      return core::Fail(core::Error::Wrap("download files" + hint, downloaded.error()));
    }
    files = std::move(*downloaded);
    cleanup.files = &files;
    cleanup.log = &log;
  }

  config::FileVersionMap versions;
  for (const auto& [name, f] : files) versions[name] = f.Version();
  auto pathOf = [&files](const char* name) {
    const auto* f = findFile(files, name);
    return f ? f->Path : std::string();
  };

  // Local start files name an operator image that the cluster takes from this engine: it comes
  // with the others rather than after the server's start.
  std::vector<std::string> images;
  if (options.BootstrapLocalPath) images.push_back(env_.OperatorImage);
  if (auto err =
          cluster_->Configure(pathOf("cluster.yml"), options, requirements, images, log, scope)) {
    // The proxies' image comes while the configuration is read; its failure is its own.
    if (core::as<RegistryImagePull>(err)) return core::Fail(err);
    return core::Fail(core::Error::Wrap("create cluster configuration", err));
  }
  if (!options.DisableProxies) {
    if (auto id = cluster_->LatestImageId(options.ImageRegistryImage, log); !id) {
      return core::Fail(RegistryImagePullError(options.ImageRegistryImage, id.error()));
    }
  }

  if (*started) {
    if (auto err = cluster_->UpdateKubeconfig(log)) {
      return core::Fail(NewErrExistingClusterTest(core::Error::Wrap("update kubeconfig", err)));
    }
    if (versions != cfg.StartFileVersions) {
      nlohmann::ordered_json previous, current;
      for (const auto& [k, v] : cfg.StartFileVersions) config::to_json(previous[k], v);
      for (const auto& [k, v] : versions) config::to_json(current[k], v);
      log.V(1).Info("config file version mismatch", "previous", previous, "current", current);
      return core::Fail(ErrNodeOperatorOutdated);
    }
    auto op = cluster_->IsOperatorOutdated(log);
    if (!op)
      return core::Fail(
          NewErrExistingClusterTest(core::Error::Wrap("test current operator", op.error())));
    if (*op) return core::Fail(ErrNodeOperatorOutdated);
    auto nodeOutdated = cluster_->IsNodeOutdated(*desiredImage, log);
    if (!nodeOutdated) {
      return core::Fail(
          NewErrExistingClusterTest(core::Error::Wrap("test current node", nodeOutdated.error())));
    }
    if (*nodeOutdated) return core::Fail(ErrNodeOperatorOutdated);
    auto proxies = cluster_->IsProxyOutdated(options, log);
    if (!proxies) {
      return core::Fail(
          NewErrExistingClusterTest(core::Error::Wrap("test current proxies", proxies.error())));
    }
    if (*proxies) return core::Fail(ErrNodeOperatorOutdated);
  }

  // Local start files name an operator image that goes into the node from this engine.
  std::optional<core::Error> imported;
  auto importOperator = [&] {
    if (options.BootstrapLocalPath) imported = cluster_->ImportImages({env_.OperatorImage}, log);
  };
  auto installOperator = [&] {
    if (scope.Progress)
      scope.Progress(StartProgress{.Step = "operator", .Subject = {}, .Done = 0, .Total = 0});
    if (!imported) importOperator();
    if (imported && *imported) return *imported;
    return ensureOperatorExists(pathOf("operator.yml"), log);
  };
  // A new cluster takes the operator's image as soon as its server answers, beside the
  // kubeconfig update, and the operator once the kubeconfig names the server, while its
  // registry proxies still come up; the creation's own outcome comes first all the same.
  bool installed = false;
  core::Error installErr;
  if (!*started) {
    if (auto err = setupAuditPolicy(pathOf("audit-policy.yml"))) {
      return core::Fail(core::Error::Wrap("setup audit policy", err));
    }
    auto onServerReady = [&] {
      if (installed) return;
      installed = true;
      installErr = installOperator();
    };
    if (auto err = cluster_->Create(log, importOperator, onServerReady))
      return core::Fail(core::Error::Wrap("create cluster", err));
  }
  if (!installed) installErr = installOperator();
  if (installErr) return core::Fail(core::Error::Wrap("process operator", installErr));
  if (auto err = ensureVexaNodeResourceExists(pathOf("vexanode.yml"), cfg, requirements, log)) {
    return core::Fail(core::Error::Wrap("process vexanode", err));
  }
  log.Info("vexa node created");
  return versions;
}

// Failing to look for the cluster and failing to start it give different errors. Start is called
// on any existing cluster, without asking first whether it already runs.
core::Result<bool> NodeStart::startClusterIfExists(const logging::Logger& log) {
  auto exists = cluster_->Exists(log);
  if (!exists) return core::Fail(core::Error::Wrap("cluster exists", exists.error()));
  if (!*exists) return false;
  if (auto err = cluster_->Start(log)) return core::Fail(NewErrExistingClusterStart(err));
  return true;
}

// The target name is fixed whatever the source file is called, since a downloaded start file may
// lie under another name.
core::Error NodeStart::setupAuditPolicy(const std::string& path) {
  auto base = env_.ConfigBaseDir();
  if (!base) return core::Error::Wrap("config base dir", base.error());
  if (auto err = backend::Copy(path, core::PathJoin({*base, "audit-policy.yml"}))) {
    return core::Error::Wrap("copy files", err);
  }
  return {};
}

core::Error NodeStart::ensureOperatorExists(const std::string& path, const logging::Logger& log) {
  auto clients = env_.NewClients();
  if (!clients) return clients.error();
  auto deployment = clients->first.GetDeployment(kube::OperatorNamespace, kube::OperatorDeployment);
  if (deployment) return {};
  if (!kube::IsNotFound(deployment.error())) return deployment.error();
  log.Info("creating operator", "operatorCfgPath", path);
  return applyKubectl(path, log);
}

// Logs kubectl's output line by line while it runs. The callbacks hold a reference to log, which
// is fine because RunProcess returns the finished result before this method leaves.
core::Error NodeStart::applyKubectl(const std::string& path, const logging::Logger& log) {
  core::ProcessOptions opts;
  opts.onStdoutLine = [&log](const std::string& line) {
    const std::string text = cleanLine(line);
    if (!text.empty()) log.Info("kubectl apply", "stdout", text);
  };
  opts.onStderrLine = [&log](const std::string& line) {
    const std::string text = cleanLine(line);
    if (!text.empty()) log.Info("kubectl apply", "stderr", text);
  };
  auto result = core::RunProcess({env_.Kubectl, "apply", "-f", path}, opts);
  if (!result) return core::Error::Wrap("applyKubectl, cmd start", result.error());
  if (result->exitCode != 0) {
    // Tells the two endings apart in the message: an exit code of 1 reads "exit status 1", a
    // process ended by signal 9 reads "signal: 9".
    const core::Error status = result->signal != 0
                                   ? core::Errorf("signal: {}", result->signal)
                                   : core::Errorf("exit status {}", result->exitCode);
    return core::Error::Wrap("applyKubectl, cmd wait", status);
  }
  return {};
}

// Uses the manifest as a template: its spec.config receives this node's identity, key and backend
// address, and the result is applied to the cluster. The namespace is ensured first because the
// resource lives in it.
core::Error NodeStart::ensureVexaNodeResourceExists(
    const std::string& path, const NodeConfig& cfg,
    const std::vector<config::NetworkRequirements>& requirements, const logging::Logger& log) {
  const std::string ns(kube::UserNamespace);
  if (auto err = kube::EnsureNamespace(ns, &log)) return err;

  kube::Object obj;
  {
    auto text = readManifest(path);
    if (!text) return text.error();
    // Untyped: the node resource's kind is the operator's, not a built-in one.
    workload::Scheme scheme = workload::Scheme::BuiltIn();
    scheme.Add(std::string(config::NodeApiGroup) + "/" + std::string(config::NodeApiVersion),
               "VexaNode");
    auto decoded = workload::DecodeObject(*text, scheme);
    if (!decoded) return decoded.error();
    obj = std::move(decoded->Object);
  }
  const std::string name = kube::NestedString(obj, {"metadata", "name"});

  auto clients = env_.NewClients();
  if (!clients) return clients.error();
  const auto resources = clients->second.Resource(config::VexaNodeGvr).Namespace(ns);
  // The lookup decides the log line and catches real errors; the Apply below serves creation and
  // update alike.
  if (auto existing = resources.Get(name); existing) {
    log.Info("updating resource", "namespace", ns, "name", name);
  } else if (kube::IsNotFound(existing.error())) {
    log.Info("creating resource", "namespace", ns, "name", name);
  } else {
    return existing.error();
  }

  // Points into obj, so the writes below change what Apply sends. obj must not be reassigned or
  // moved while conf is in use.
  kube::Object* conf = nullptr;
  if (auto spec = obj.find("spec"); spec != obj.end() && spec->is_object()) {
    if (auto c = spec->find("config"); c != spec->end() && c->is_object()) conf = &*c;
  }
  // A manifest without this map is refused; the map is not created here.
  if (!conf) {
    return core::Error::Wrap("unable to get resource config",
                             core::Error::New("spec.config is missing or not a map"));
  }
  (*conf)["nodeId"] = cfg.NodeId;
  (*conf)["apiKey"] = cfg.ApiKey;
  (*conf)["nodeServerBaseUrl"] = env_.BackendUrl();
  (*conf)["environment"] = platform::EnvironmentString(*env_.Environment);
  (*conf)["nodeVersion"] = env_.Version;
  (*conf)["dataPath"] = std::string(NodeDataPath);
  if (!requirements.empty()) {
    // The ports of the requirements are flattened into one list, in order and with duplicates
    // kept, then stored as JSON text in a single string. Two requirements with one and two ports
    // give an array of three strings. Without requirements the manifest's own clusterPorts, if
    // present, stays.
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& r : requirements) {
      for (const auto& p : r.Ports) ports.push_back(p.String());
    }
    (*conf)["clusterPorts"] = ports.dump();
  }

  kube::ApplyOptions apply;
  apply.FieldManager = std::string(NodeFieldManager);
  // Force takes over fields that another field manager owns; without it, server-side apply would
  // stop with a conflict.
  apply.Force = true;
  if (auto applied = resources.Apply(name, obj, apply); !applied) return applied.error();
  return {};
}

// Reads the first server node's capacity and sends it to the backend. The node may not be
// registered right after a start, so the lookup is retried with growing pauses.
core::Error NodeStart::sendHardwareInfo(const NodeConfig& cfg) {
  auto clients = env_.NewClients();
  if (!clients) return core::Error::Wrap("error create kube client", clients.error());
  const std::string nodeName = k3d::ServerNodeName(std::string(NodeClusterName), 0);
  std::mt19937_64 rng(std::random_device{}());
  // The range includes both ends and stays the same while the base delay grows. HardwareDelay must
  // not be negative, or the range would be invalid.
  std::uniform_int_distribution<int> jitter(0, static_cast<int>(env_.HardwareDelay.count()));
  auto delay = env_.HardwareDelay;
  std::vector<std::string> failures;
  std::optional<kube::Object> kubeNode;
  // With a HardwareDelay of 1000 ms and 3 attempts, the pauses are 1000 to 2000 ms and then 2000
  // to 3000 ms. The last failure leaves the loop without a pause, since no attempt follows it.
  for (int attempt = 1; attempt <= env_.HardwareAttempts; ++attempt) {
    auto got = clients->first.GetNode(nodeName);
    if (got) {
      kubeNode = std::move(*got);
      break;
    }
    failures.push_back(got.error().message());
    if (attempt == env_.HardwareAttempts) break;
    env_.Pause(delay + std::chrono::milliseconds(jitter(rng)));
    delay *= 2;
  }
  if (!kubeNode) {
    // Joins the messages of the attempts in order, so a cause that changed between tries remains
    // visible.
    return core::Error::Wrap("error getting hardware info",
                             core::Error::New(core::Join(failures, "; ")));
  }
  return client(cfg.ApiKey).UpdateNodeMetadata(HardwarePayload(cfg, env_.Version, *kubeNode));
}

// Sends the node's id, system, architecture and version without capacities, so it needs no running
// cluster.
core::Error NodeStart::SendMetaData(const NodeConfig& cfg) const {
  return client(cfg.ApiKey).UpdateNodeMetadata(MetaDataPayload(cfg, env_.Version));
}

// A missing cluster counts as stopped, so calling this again after a removal succeeds.
core::Error NodeStart::Stop(const logging::Logger& log) {
  log.Info("stopping vexa node");
  auto exists = cluster_->Exists(log);
  if (!exists) return exists.error();
  if (*exists) {
    if (auto err = cluster_->Stop(log)) return err;
  }
  log.Info("vexa node stopped");
  return {};
}

// As with Stop, a missing cluster is a success, so a removal can be repeated after one that
// already went through.
core::Error NodeStart::Remove(bool isDevContainer, const logging::Logger& log) {
  log.Info("removing vexa node");
  auto exists = cluster_->Exists(log);
  if (!exists) return core::Error::Wrap("cluster exists", exists.error());
  if (*exists) {
    if (auto err = cluster_->Delete(isDevContainer, log)) {
      return core::Error::Wrap("cluster delete", err);
    }
  }
  log.Info("vexa node removed", "clusterName", NodeClusterName);
  return {};
}

// Each probe call is bounded: an engine or API server that takes connections and never answers
// must not stop the monitor (pulls and starts keep their own, longer waits).
constexpr std::chrono::seconds kProbeTimeout{10};

core::Error RealNodeProbe::EngineVersion(const logging::Logger& log) {
  auto v = docker::DockerServerVersion(
      core::Context::WithTimeout(core::Context::Background(), kProbeTimeout));
  if (!v) return v.error();
  // Locked after the query, so LastEngineVersion does not wait behind a slow engine for up to the
  // probe timeout. Comparing with the stored version logs a change once instead of at each probe.
  // A failed query returns earlier and keeps the last version.
  std::lock_guard lk(mu_);
  if (version_ != v->first) log.V(1).Info("container engine answers", "version", v->first);
  version_ = v->first;
  return {};
}

core::Result<std::string> RealNodeProbe::NodeStatusCode(const logging::Logger&) {
  kube::RestClientOptions o;
  // Sets the time limit on the request itself. The returned code is the text that
  // ControllerMonitor maps, for example "running" to the run state.
  o.ctx = core::Context::WithTimeout(core::Context::Background(), kProbeTimeout);
  return kube::NodeStatusCode(o);
}

std::string RealNodeProbe::LastEngineVersion() const {
  // The string is copied under the lock, because a probe on another thread may be replacing it.
  std::lock_guard lk(mu_);
  return version_;
}

}  // namespace node
