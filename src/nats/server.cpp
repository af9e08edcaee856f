/*
 * Answers backend commands arriving over NATS and keeps the node's desired state in step with the
 * backend's client configuration. OnMessage picks a handler by command name, and a failure becomes
 * either an error reply or a log line, depending on whether a reply was requested. Configuration
 * updates and workload refreshes are not run by the callers: they are queued under loopMu_ and
 * carried out one at a time by the thread in run(), which also performs the shutdown. cfg_ has its
 * own mutex, cfgMu_, and is handed out as copies. Close must finish before the members are
 * destroyed, because the loop thread uses the server through a raw pointer.
 */
#include "nats/server.hpp"

#include <algorithm>
#include <cctype>

#include "backend/client.hpp"
#include "core/bounded_read.hpp"
#include "core/strings.hpp"
#include "nats/envelope.hpp"

namespace natsclient {

// The answer to a command that OnMessage does not recognise; withError turns it into a reply or a
// log line.
const core::Error ErrNatsMsgNotSupported =
    core::Error::New("not supported", "natsclient.NotSupported");

// Turns an error and its chain of causes into nested JSON, one level per cause. No error gives
// JSON null, so a reply holding "error": null means success. An error without a kind is typed
// "error".
Json ErrorObject(const core::Error& err) {
  if (!err) return nullptr;
  Json o = Json::object();
  o["text"] = err.message();
  o["type"] = err.kind().empty() ? std::string("error") : err.kind();
  if (core::Error cause = err.cause()) o["nested"] = ErrorObject(cause);
  return o;
}

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which percentDecode uses
// to spot malformed escapes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent decoding; malformed escapes stay as they are.
std::string percentDecode(const std::string& s) {
  // Decoding never lengthens the text, so this reservation is enough. Decoded characters are not
  // scanned again within the round: "%2541" becomes "%41" here, and only a further round makes it
  // "A".
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing "%" or "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment then passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Json podStatusJson(const PodStatus& p) {
  return Json{
      {"version", p.Version},      {"status", p.Status}, {"cpu", p.Cpu},
      {"memory", p.Memory},        {"age", p.Age},       {"extendedStatus", p.ExtendedStatus},
      {"portStatus", p.PortStatus}};
}

}  // namespace

// Reduces a requested url to an absolute path without empty, "." or ".." segments, or fails with
// the reason. Decoding comes first because the later checks look at plain characters. For example
// "/api//v1/./x/" gives "/api/v1/x", and an empty url gives "/".
core::Result<std::string> NodeMonitorPath(const std::string& url) {
  auto refuse = [&](std::string_view why) {
    return core::Fail(core::Errorf("url {:?} is not a path of the node monitor: {}", url, why));
  };
  // Decode until stable so that "%252e%252e" cannot come back as ".." further along.
  std::string text = url;
  // At most four rounds, stopping early once a round changes nothing: "%252e" becomes "%2e", then
  // ".", and the third round ends the loop.
  for (int i = 0; i < 4; ++i) {
    std::string next = percentDecode(text);
    if (next == text) break;
    text = std::move(next);
  }
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
    // compare below 0x20 and get non-ASCII text refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("control character");
  }
  // Must precede the host check and the split, so that backslashes count as separators in both.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (core::StartsWith(text, "//")) return refuse("host");
  auto colon = text.find(':');
  // A colon is refused only when it comes before the first slash or when there is no slash:
  // "http:x" fails, while "a/b:c" passes. With no slash find returns npos, which is greater than
  // any position.
  if (colon != std::string::npos && text.find('/') > colon) return refuse("scheme");
  std::vector<std::string> segments;
  for (const auto& seg : core::Split(text, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return refuse("\"..\" segment");
    segments.push_back(seg);
  }
  return "/" + core::Join(segments, "/");
}

// ---- construction and lifecycle ----

NatsServer::NatsServer(const NatsConfig& cfg, std::shared_ptr<NatsController> ctrl,
                       logging::Logger log, std::shared_ptr<NatsHandler> handler,
                       NatsServerServices services)
    : log_(std::move(log)),
      ctrl_(std::move(ctrl)),
      handler_(std::move(handler)),
      services_(std::move(services)),
      cfg_(cfg.Copy()),
      uploads_(std::make_unique<LogUploads>(log_, services_.Logs)) {}

// Builds the server in a fixed order: the object, then the subscriber that needs it as message
// handler, then the loop thread. An update queued before the thread starts stays in updates_ and
// is found by the first wait in run().
core::Result<std::shared_ptr<NatsServer>> NatsServer::NewNatsServer(
    const NatsConfig* cfg, std::shared_ptr<NatsController> ctrl, logging::Logger log,
    std::shared_ptr<NatsHandler> handler, NatsServerServices services) {
  if (!cfg) return core::Fail(core::Error::New("cfg cannot be nil"));
  if (!ctrl) return core::Fail(core::Error::New("ctrl cannot be nil"));
  log.V(1).Info("cfg", "natsCfg", LogView(*cfg));
  std::shared_ptr<NatsServer> s(
      new NatsServer(*cfg, std::move(ctrl), log, std::move(handler), std::move(services)));
  auto sub = NatsSubscriber::NewNatsSubscriber(cfg, log.WithName("nats-subscriber"),
                                               std::static_pointer_cast<NatsMessageHandler>(s));
  // Returning here destroys a server whose loop never started; Close handles that case by not
  // waiting for closeDone_.
  if (!sub) return core::Fail(core::Error::Wrap("failed to create subscriber", sub.error()));
  s->subscriber_ = std::move(*sub);
  // The thread takes a raw pointer because a shared one would keep the server alive for as long as
  // the loop runs, and the destructor that stops the loop would never be reached.
  s->loop_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

NatsServer::~NatsServer() {
  Close();
  uploads_.reset();  // cancels running uploads and waits for their clean-up
}

// Offers the configuration to the subscriber first and stores it only if accepted, so a rejected
// one leaves cfg_ unchanged.
core::Error NatsServer::SetConfig(const NatsConfig* cfg) {
  if (!cfg) return core::Error::New("cfg cannot be nil");
  core::Error err;
  {
    // Held across the subscriber's SetConfig, since run() moves subscriber_ away under the same
    // mutex at shutdown.
    std::lock_guard lk(loopMu_);
    if (!subscriber_ || closing_) return core::Error::Wrap("nats server", core::ErrClosed);
    err = subscriber_->SetConfig(cfg);
  }
  if (!err) {
    std::lock_guard lk(cfgMu_);
    cfg_ = cfg->Copy();
  }
  return err;
}

NatsConfig NatsServer::GetConfig() const {
  std::lock_guard lk(cfgMu_);
  return cfg_.Copy();
}

// Returns without waiting for the outcome; a request that finds another one pending is merged with
// it.
void NatsServer::Update() { queueUpdate(); }

// Asks the loop to shut down and waits until it has closed the subscriber. A repeated call returns
// at once. It must not be called on the loop thread, which would then wait for a closeDone_ that
// only it can set.
void NatsServer::Close() {
  {
    std::lock_guard lk(loopMu_);
    if (closeRequested_) return;
    closeRequested_ = true;
  }
  log_.Info("Close");
  if (!loop_.joinable()) {  // the loop never started (construction failed)
    if (subscriber_) subscriber_->Close();
    return;
  }
  loopCv_.notify_all();
  {
    std::unique_lock lk(loopMu_);
    loopCv_.wait(lk, [&] { return closeDone_; });
  }
  if (loop_.joinable()) loop_.join();
  log_.Info("leave Close");
}

// Each connection queues an update, so changes made at the backend while the node was disconnected
// are picked up.
void NatsServer::OnConnect() {
  log_.Info("OnConnect");
  queueUpdate();
  // A null handler, or one without this interface, casts to null and is skipped. The call gets its
  // own thread so that a slow handler does not hold up the subscriber, and the captured pointer
  // keeps the handler alive meanwhile.
  if (auto h = std::dynamic_pointer_cast<NatsConnectHandler>(handler_)) {
    std::thread([h] { h->OnConnect(); }).detach();
  }
}

void NatsServer::OnDisconnect() {
  log_.Info("OnDisconnect");
  if (auto h = std::dynamic_pointer_cast<NatsDisconnectHandler>(handler_)) {
    std::thread([h] { h->OnDisconnect(); }).detach();
  }
}

// ---- the update queue and the loop ----

void NatsServer::queueUpdate() {
  std::unique_lock lk(loopMu_);
  // One pending update is enough, as it will fetch the configuration later than this call. An
  // update already being carried out has left the queue, so a request arriving during it is queued
  // and not lost.
  if (closing_ || !updates_.empty()) {
    lk.unlock();
    log_.V(1).Info("update already queued");
    return;
  }
  updates_.push_back(UpdateRequest{});
  lk.unlock();
  loopCv_.notify_all();
  log_.V(1).Info("queued updated");
}

// Queues an update and waits for its result. On closing or timeout it returns the controller's
// current desired state together with an error.
UpdateResponse NatsServer::queueUpdateBlocking() {
  log_.Info("begin blocking queue update");
  // Shared with the loop, so the channel outlives a caller that has timed out. Its capacity of one
  // lets the loop leave the answer without a waiting receiver.
  auto response = std::make_shared<core::Channel<UpdateResponse>>(1);
  {
    std::unique_lock lk(loopMu_);
    // Waits for a free slot, which keeps updates_ at no more than one element. Several callers may
    // wake together, but the condition is checked again under the lock, so one of them takes the
    // slot and the others go on waiting.
    loopCv_.wait(lk, [&] { return closing_ || closeRequested_ || updates_.empty(); });
    if (closing_ || closeRequested_) {
      lk.unlock();
      return {ctrl_->GetDesiredState(), core::Error::Wrap("nats server", core::ErrClosed)};
    }
    updates_.push_back(UpdateRequest{response});
  }
  loopCv_.notify_all();
  log_.Info("blocking update queued");
  // The limit counts from here, after queuing; the wait for the slot is not part of it.
  auto r = response->recv_for(GetConfig().PullConfigRespLimit.chrono());
  if (r) {
    log_.Info("queued update response received");
    return *r;
  }
  // Giving up does not withdraw the request: the loop still carries it out, and its answer goes
  // unread.
  log_.Info("queued update response expired");
  return {ctrl_->GetDesiredState(), core::Error::New("respChn timed out")};
}

void NatsServer::queueTriggerWorkloadUpdate() {
  std::unique_lock lk(loopMu_);
  // A flag suffices because a refresh carries no data; triggers arriving before the loop clears it
  // merge into one.
  if (refreshQueued_ || closing_) {
    lk.unlock();
    log_.V(1).Info("workload update trigger already queued");
    return;
  }
  refreshQueued_ = true;
  lk.unlock();
  loopCv_.notify_all();
  log_.V(1).Info("queued workload update trigger");
}

// Queues another update after PullConfigRetryDelay. The sleeping thread holds only a weak pointer,
// so it does not prolong the server's life, and cancelling life_ in run() ends the sleep early.
void NatsServer::retryUpdateLater() {
  std::weak_ptr<NatsServer> self = weak_from_this();
  core::Duration delay = GetConfig().PullConfigRetryDelay;
  core::Context until = life_;
  std::thread([self, delay, until] {
    if (!until.SleepFor(delay.chrono())) return;
    if (auto s = self.lock()) s->queueUpdate();
  }).detach();
}

// Takes one piece of work per round: closing goes before updates, and updates before a workload
// refresh. The choice is made under loopMu_ and the work is done without it, so others can queue
// more in the meantime.
void NatsServer::run() {
  log_.Info("run");
  for (;;) {
    UpdateRequest request;
    bool haveRequest = false;
    bool refresh = false;
    std::deque<UpdateRequest> abandoned;
    {
      std::unique_lock lk(loopMu_);
      loopCv_.wait(lk, [&] { return closeRequested_ || refreshQueued_ || !updates_.empty(); });
      if (closeRequested_) {
        // Set under the same lock as the swap, so no request can enter the queue after its
        // contents were taken for the closing answers.
        closing_ = true;
        abandoned.swap(updates_);
      } else if (!updates_.empty()) {
        request = std::move(updates_.front());
        updates_.pop_front();
        haveRequest = true;
      } else {
        refreshQueued_ = false;
        refresh = true;
      }
    }
    // Wakes callers of queueUpdateBlocking that wait for the slot just freed, or that must now
    // give up because of closing.
    loopCv_.notify_all();

    if (!haveRequest && !refresh) {
      log_.Info("handle close");
      life_.Cancel();
      // Answers the abandoned requests with ErrClosed so that their callers need not wait for the
      // timeout.
      for (auto& r : abandoned) {
        if (r.response) {
          r.response->try_send(
              {ctrl_->GetDesiredState(), core::Error::Wrap("nats server", core::ErrClosed)});
        }
      }
      std::unique_ptr<NatsSubscriber> sub;
      {
        std::lock_guard lk(loopMu_);
        // Moved out under the lock, after which SetConfig finds no subscriber, but closed outside
        // it, so that callbacks that take loopMu_ during the closing are not blocked.
        sub = std::move(subscriber_);
      }
      if (sub) sub->Close();
      sub.reset();
      log_.Info("leaving run");
      {
        std::lock_guard lk(loopMu_);
        // Must come last, since Close waits for this flag before it joins the thread.
        closeDone_ = true;
      }
      loopCv_.notify_all();
      return;
    }
    if (refresh) {
      log_.V(1).Info("handle refresh workloads");
      core::Error err = services_.Workloads
                            ? services_.Workloads->TriggerWorkloadUpdate()
                            : core::Error::New("workload operations are not available");
      if (err) {
        log_.Error(err, "workload update trigger failed");
      } else {
        log_.Info("workload update trigger succeeded");
      }
      continue;
    }
    log_.V(1).Info("handle update", "hasRequest", request.response != nullptr);
    UpdateResponse resp = updateDesiredState();
    if (resp.Err) {
      log_.Error(resp.Err, "update failed");
      // Each failed update schedules a further attempt, so retries go on at the configured delay
      // until one succeeds or the server closes.
      retryUpdateLater();
    }
    if (request.response) {
      log_.V(1).Info("handle update response", "response",
                     Json{{"state", resp.State}, {"error", ErrorObject(resp.Err)}});
      request.response->try_send(resp);
    }
  }
}

// Fetches the client configuration and applies it to the controller. Every failure returns the
// state the controller still has, along with the error.
UpdateResponse NatsServer::updateDesiredState() {
  log_.Info("update desired state");
  NatsConfig cfg = GetConfig();
  backend::NodeApiClient api = NewApiClient(cfg);
  auto cc = api.GetClientConfig(core::Context::Background(), cfg.NodeId, cfg.NodeVersion);
  if (!cc) {
    log_.Error(cc.error(), "failed to retrieve client config");
    return {ctrl_->GetDesiredState(), cc.error()};
  }
  // Applied before the run state, so the new options are in place when the state is set; they stay
  // applied even if the run state then proves missing or unknown.
  if (cc->startOptions) {
    // Starts from the current options and replaces one field, which leaves the other settings as
    // they were.
    auto [options, recommend] = ctrl_->GetStartOptions();
    (void)recommend;
    options.DisableProxies = cc->startOptions->disableProxies;
    auto changed = ctrl_->SetStartOptions(options);
    if (!changed) {
      return {ctrl_->GetDesiredState(),
              core::Error::Wrap("failed to set start options", changed.error())};
    }
  }
  if (!cc->runState) {
    return {ctrl_->GetDesiredState(), core::Error::New("desired state is nil")};
  }
  const std::string& state = *cc->runState;
  // Checked against DesiredStates so that an unknown name from the backend never reaches the
  // controller.
  if (std::find(DesiredStates.begin(), DesiredStates.end(), state) == DesiredStates.end()) {
    return {ctrl_->GetDesiredState(), core::Errorf("unknown desired state: {}", state)};
  }
  auto result = ctrl_->SetDesiredState(state);
  if (!result) return {ctrl_->GetDesiredState(), result.error()};
  return {*result, {}};
}

// ---- commands ----

std::optional<NatsReply> NatsServer::OnMessage(const NatsPayload& payload, bool replyRequested) {
  log_.V(1).Info("OnMessage");
  // A missing command becomes the empty string, matches none of the names below and is answered as
  // unsupported.
  const std::string command = payload.Data.Command.value_or("");
  if (command == "PULL_CONFIG") return pullConfig(replyRequested);
  if (command == "REPORT_STATUS") return reportStatus(replyRequested);
  if (command == "LIST_CONTAINERS")
    return withError(listContainers(replyRequested), replyRequested);
  if (command == "RESTART_WORKLOAD") return restartWorkload(payload.Data.Args, replyRequested);
  if (command == "NODE_MONITOR_REQUEST") {
    return withError(nodeMonitorRequest(payload.Data.Args, replyRequested), replyRequested);
  }
  if (command == "UPLOAD_LOG") {
    return logCommand(uploads_->UploadLog(GetConfig(), payload.Data.Args), replyRequested);
  }
  if (command == "UPLOAD_SYSTEM_LOG") {
    return logCommand(uploads_->UploadSystemLog(GetConfig(), payload.Data.Args), replyRequested);
  }
  if (command == "CANCEL_LOG_UPLOAD") {
    return logCommand(uploads_->CancelLogUpload(payload.Data.Args), replyRequested);
  }
  log_.Info("unsupported command", "command", command);
  return withError(core::Fail(ErrNatsMsgNotSupported), replyRequested);
}

// Adapts the results of the upload table, which always hold a reply on success, to the optional
// reply of OnMessage by dropping it when nobody asked for one.
std::optional<NatsReply> NatsServer::logCommand(core::Result<NatsReply> r, bool replyRequested) {
  if (!r) return withError(core::Fail(r.error()), replyRequested);
  if (!replyRequested) return std::nullopt;
  return *r;
}

std::optional<NatsReply> NatsServer::withError(core::Result<std::optional<NatsReply>> r,
                                               bool replyRequested) {
  // Success passes through unchanged, including an empty optional, which means there is nothing to
  // send.
  if (r) return *r;
  if (replyRequested) return NatsReply{{"error", ErrorObject(r.error())}};
  log_.Error(r.error(), "no error reply");
  return std::nullopt;
}

// Waits for the update before queuing the workload refresh, and queues it even when the update
// failed or timed out. The reply carries the error alone, null on success.
std::optional<NatsReply> NatsServer::pullConfig(bool replyRequested) {
  UpdateResponse resp = queueUpdateBlocking();
  queueTriggerWorkloadUpdate();
  if (!replyRequested) return std::nullopt;
  return NatsReply{{"error", ErrorObject(resp.Err)}};
}

// Collects controller and cluster state in one reply. Cluster failures are placed inside podStatus
// or heartbeatStatus, so one failed query does not hide the other fields.
std::optional<NatsReply> NatsServer::reportStatus(bool replyRequested) {
  if (!replyRequested) {
    log_.Error(core::Error::New("status requested without reply"),
               "status requested without reply");
    return std::nullopt;
  }
  NatsConfig cfg = GetConfig();
  ControllerStatus status = ctrl_->GetStatus();
  bool recommendRestart = ctrl_->GetStartOptions().second;
  const bool running = status.ActualState == "RUN";
  const core::Error notRunning = core::Error::New("node is not running");
  core::Context ctx = core::Context::Background();

  Json podStatus;
  Json heartbeat;
  // The cluster is queried only in state "RUN"; otherwise both fields say that the node is not
  // running.
  if (!running) {
    podStatus = Json{{"error", ErrorObject(notRunning)}};
    heartbeat = Json{{"error", ErrorObject(notRunning)}};
  } else if (!services_.Cluster) {
    auto err = core::Error::New("cluster access is not available");
    podStatus = Json{{"error", ErrorObject(err)}};
    heartbeat = Json{{"error", ErrorObject(err)}};
  } else {
    auto pods = services_.Cluster->PodDeployStatus(ctx);
    if (!pods) {
      podStatus = Json{{"error", ErrorObject(pods.error())}};
    } else {
      Json workloads = Json::object();
      for (const auto& [name, p] : *pods) workloads[name] = podStatusJson(p);
      podStatus = Json{{"workloads", workloads}};
    }
    // Asked regardless of how the pod query went, since the two results are reported separately.
    auto client = services_.Cluster->NewKubeClient();
    if (!client) {
      heartbeat = Json{{"error", ErrorObject(core::Error::Wrap("dynamic client", client.error()))}};
    } else {
      auto hb = (*client)->GetHeartbeatStatus(ctx);
      if (!hb) {
        heartbeat =
            Json{{"error", ErrorObject(core::Error::Wrap("retrieving status", hb.error()))}};
      } else {
        heartbeat = Json{{"status", hb->Status}, {"message", hb->Message}};
      }
    }
  }
  return NatsReply{{"version", cfg.NodeVersion},
                   {"actualState", status.ActualState},
                   {"desiredState", status.DesiredState},
                   {"recommendRestart", recommendRestart},
                   {"monitorError", ErrorObject(status.MonitorError)},
                   {"podStatus", podStatus},
                   {"heartbeatStatus", heartbeat},
                   {"capabilities", Capabilities},
                   {"systemLogs", SystemLogSources}};
}

std::optional<NatsReply> NatsServer::restartWorkload(const std::optional<Json>& args,
                                                     bool replyRequested) {
  core::Error err;
  // The key must be known to exist before the lookups below, because operator[] on a const JSON
  // object requires it.
  if (!args || !args->contains("workloadName")) {
    err = core::Error::New("did not find workloadName in args");
  } else if (!(*args)["workloadName"].is_string()) {
    err = core::Error::New("could not convert workloadName to string");
  } else if (!services_.Workloads) {
    err = core::Error::New("workload operations are not available");
  } else {
    err = services_.Workloads->RestartWorkload((*args)["workloadName"].get<std::string>());
  }
  // The restart has been attempted by now either way; without a reply the log is the only place
  // where a failure shows.
  if (!replyRequested) {
    if (err) log_.Error(err, "no error reply");
    return std::nullopt;
  }
  return NatsReply{{"error", ErrorObject(err)}};
}

core::Result<std::optional<NatsReply>> NatsServer::listContainers(bool replyRequested) {
  // The list has no use beyond the reply, so the cluster is not contacted at all.
  if (!replyRequested) {
    log_.Info("container list requested without reply");
    return std::nullopt;
  }
  if (!services_.Cluster) {
    return core::Fail(
        core::Error::Wrap("new kube client", core::Error::New("cluster access is not available")));
  }
  auto client = services_.Cluster->NewKubeClient();
  if (!client) return core::Fail(core::Error::Wrap("new kube client", client.error()));
  auto pods = (*client)->ListAllPods(core::Context::Background());
  if (!pods) return core::Fail(core::Error::Wrap("failed to retrieve pods", pods.error()));
  Json list = Json::array();
  for (const auto& p : *pods) {
    if (p.Containers.empty()) continue;
    // Absent and empty labels are both sent as null, not as an empty object.
    Json labels = nullptr;
    if (p.Labels && !p.Labels->empty()) labels = *p.Labels;
    list.push_back(Json{{"name", p.Name},
                        {"namespace", p.Namespace},
                        {"labels", labels},
                        {"containers", p.Containers}});
  }
  return NatsReply{{"pods", list}};
}

// Fetches a JSON object from the node monitor through the cluster's service proxy. Arguments are
// checked in full before the cluster is contacted, so a malformed request fails without any
// network traffic.
core::Result<std::optional<NatsReply>> NatsServer::nodeMonitorRequest(
    const std::optional<Json>& args, bool replyRequested) {
  if (!args || !args->contains("url")) return core::Fail(core::Error::New("missing required url"));
  const Json& urlValue = (*args)["url"];
  if (!urlValue.is_string()) {
    return core::Fail(core::Errorf("expected url to be string, found {}", ValueText(urlValue)));
  }
  std::map<std::string, std::string> params;
  // A null params counts as absent; any other non-object, or a value that is not a string, fails
  // the whole request.
  if (args->contains("params") && !(*args)["params"].is_null()) {
    const Json& p = (*args)["params"];
    if (!p.is_object()) {
      return core::Fail(core::Error::New("expected params to be map[string]string"));
    }
    for (auto it = p.begin(); it != p.end(); ++it) {
      if (!it.value().is_string()) {
        return core::Fail(
            core::Errorf("key {} value {} is not a string", it.key(), ValueText(it.value())));
      }
      params[it.key()] = it.value().get<std::string>();
    }
  }
  auto path = NodeMonitorPath(urlValue.get<std::string>());
  if (!path) return core::Fail(path.error());

  NatsConfig cfg = GetConfig();
  // The port lookup and the fetch share this context, so NodeMonitorTimeout limits them together
  // and not one by one.
  core::Context ctx =
      core::Context::WithTimeout(core::Context::Background(), cfg.NodeMonitorTimeout.chrono());
  if (!services_.Cluster) {
    return core::Fail(core::Error::Wrap(
        "new client", core::Error::Wrap("new kubernetes client",
                                        core::Error::New("cluster access is not available"))));
  }
  auto client = services_.Cluster->NewKubeClient();
  if (!client) {
    return core::Fail(core::Error::Wrap(
        "new client", core::Error::Wrap("new kubernetes client", client.error())));
  }
  auto port =
      (*client)->ServicePort(ctx, NodeMonitorNamespace, NodeMonitorService, NodeMonitorPortName);
  if (!port) {
    return core::Fail(core::Error::Wrap(
        "new client",
        core::Error::Wrap("find service port", core::Error::Wrap("get service", port.error()))));
  }
  // Distinct from the failure above: the service was read, but it has no port of the wanted name.
  if (!*port) {
    return core::Fail(core::Error::Wrap(
        "new client", core::Error::Wrap("find service port",
                                        core::Errorf("port {} not found", NodeMonitorPortName))));
  }
  auto body = (*client)->ServiceProxyGet(ctx, NodeMonitorNamespace, "http", NodeMonitorService,
                                         std::to_string(**port), *path, params);
  if (!body) {
    return core::Fail(core::Error::Wrap("call", core::Error::Wrap("request stream", body.error())));
  }
  auto decoded = core::ReadOrderedJson(*body);
  if (!decoded) return core::Fail(core::Error::Wrap("json decode", decoded.error()));
  Json response = std::move(*decoded);
  // Valid JSON of another kind, such as an array or a number, is reported as a decoding failure.
  if (!response.is_object()) {
    return core::Fail(core::Error::Wrap(
        "json decode", core::Errorf("cannot unmarshal {} into an object", response.type_name())));
  }
  // Checked only after the fetch, so failures still reach the log through withError when no reply
  // was requested.
  if (!replyRequested) return std::nullopt;
  auto age = std::chrono::steady_clock::now() - services_.ProcessStart;
  // Adding half a second before the truncating cast rounds to the nearest second: 12.4 s becomes
  // 12.9 and gives 12, while 12.6 s becomes 13.1 and gives 13.
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(age + std::chrono::milliseconds(500));
  return NatsReply{{"nodeVersion", cfg.NodeVersion},
                   {"nodeAge", core::Duration(secs).String()},
                   {"response", response}};
}

}  // namespace natsclient
