/*
 * Builds the list of workloads from two sources and merges them. The remote path fetches the
 * client configuration through a replaceable function, converts it to Resource values and rejects
 * duplicate names. The local path walks a folder, reads each subdirectory's metadata and files,
 * and derives a version from modification times. CombineWorkloads then lays the local list over
 * the remote one. A remote failure yields no list at all, while a fault in a single local workload
 * is logged and only that workload is left out.
 */
#include "workload/catalogue.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/client.hpp"
#include "core/bounded_read.hpp"
#include "core/strings.hpp"
#include "core/sys.hpp"

namespace workload {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The system's error text, lower-cased at the start like the rest of our messages.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Gives texts such as "open /w/web/metadata: no such file or directory". Only ENOENT carries
// ErrNotExist as its cause, so a caller can tell a missing path from other failures without
// reading the text.
core::Error pathError(const char* op, const std::string& path, int err) {
  auto e = core::Errorf("{} {}: {}", op, path, errnoText(err));
  return err == ENOENT ? core::Error::WithCause(e.message(), core::ErrNotExist) : e;
}

// Entry names of a directory in lexical order.
core::Result<std::vector<std::string>> readDirSorted(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::Fail(core::Errorf("open {}: {}", dir, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(core::Errorf("readdirent {}: {}", dir, ec.message()));
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; this check
  // keeps a partial listing from passing as complete.
  if (ec) return core::Fail(core::Errorf("readdirent {}: {}", dir, ec.message()));
  // The iteration order of a directory is unspecified, so sorting is what makes the results
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// An exact match wins over one that differs in case. Among several of the latter the first in key
// order is taken: for "name", an object holding "Name" and "NAME" yields "NAME", as upper-case
// letters sort first. The argument must be a JSON object, and the result points into it, so it is
// valid only as long as that object.
const json* findKey(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (core::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

// A missing key and an explicit null are treated alike and keep the field's default. A value of
// the wrong type fails the whole resource, so no half-filled one is returned.
core::Result<Resource> ResourceFromJson(const json& j) {
  if (!j.is_object()) return core::Fail(core::Errorf("resource must be a JSON object, not {}", j.type_name()));
  Resource r;
  auto text = [&](const char* key, std::string& out) -> core::Error {
    const json* v = findKey(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return core::Errorf("resource {} must be a string", key);
    out = v->get<std::string>();
    return {};
  };
  // Pairs each key with the field it fills, so one loop checks all four and stops at the first bad
  // one. Deduction turns the literals into const char*, which gives the pairs the one common type
  // the list needs.
  for (auto [key, field] : {std::pair{"name", &r.Name}, std::pair{"displayName", &r.DisplayName},
                            std::pair{"version", &r.Version}, std::pair{"channel", &r.Channel}}) {
    if (auto e = text(key, *field)) return core::Fail(e);
  }
  if (const json* f = findKey(j, "files"); f && !f->is_null()) {
    if (!f->is_object()) return core::Fail(core::Error::New("resource files must be an object"));
    for (auto it = f->begin(); it != f->end(); ++it) {
      // Null is tolerated for the files object as a whole but not for a single file, where it
      // counts as a non-string and fails.
      if (!it.value().is_string()) {
        return core::Fail(core::Errorf("resource file {} must be a string", it.key()));
      }
      r.Files[it.key()] = it.value().get<std::string>();
    }
  }
  if (const json* m = findKey(j, "metadata"); m && !m->is_null()) {
    if (!m->is_object()) return core::Fail(core::Error::New("resource metadata must be an object"));
    // Without this assignment the field stays an empty object, so GetMetadata returns an object
    // either way.
    r.Metadata = *m;
  }
  if (const json* a = findKey(j, "supportedArchitectures"); a && !a->is_null()) {
    if (!a->is_array()) return core::Fail(core::Error::New("resource supportedArchitectures must be a list"));
    for (const auto& e : *a) {
      if (!e.is_string()) return core::Fail(core::Error::New("resource supportedArchitectures must hold strings"));
      r.SupportedArchitectures.push_back(e.get<std::string>());
    }
  }
  // When absent or null the optional stays empty, and GetWorkloadAccessLease reports that as JSON
  // null.
  if (const json* l = findKey(j, "workloadAccessLease"); l && !l->is_null()) {
    if (!l->is_object()) return core::Fail(core::Error::New("resource workloadAccessLease must be an object"));
    r.WorkloadAccessLease = *l;
  }
  return r;
}

// The returned function captures nothing and builds a new client for each call, so it can be
// copied and kept freely.
ClientConfigFetcher BackendClientConfigFetcher() {
  return [](const core::Context& ctx,
            const ClientConfigRequest& req) -> core::Result<ClientConfigResources> {
    backend::NodeApiClient client(req.BaseUrl, req.ApiKey, req.NodeVersion);
    auto cfg = client.GetClientConfig(ctx, req.NodeId, req.NodeVersion);
    if (!cfg) return core::Fail(cfg.error());
    auto convert = [](const backend::Resource& b) {
      Resource r;
      r.Name = b.name;
      r.DisplayName = b.displayName;
      r.Version = b.version;
      r.Files = b.files;
      auto md = b.GetMetadata();
      // Falls back to an empty object, which keeps the rule that metadata is an object. The
      // parentheses matter: json{...} may wrap the value in a one-element array.
      r.Metadata = md ? json(*md) : json::object();
      r.Channel = b.channel;
      r.SupportedArchitectures = b.supportedArchitectures;
      if (b.workloadAccessLease.is_object()) {
        r.WorkloadAccessLease = json(b.workloadAccessLease);
      }
      return r;
    };
    ClientConfigResources out;
    for (const auto& b : cfg->enabledResources) out.EnabledResources.push_back(convert(b));
    for (const auto& b : cfg->dependentResources) out.DependentResources.push_back(convert(b));
    return out;
  };
}

core::Result<std::vector<WorkloadPtr>> GetWorkloadsRemote(const core::Context& ctx,
                                                           const std::string& apiKey,
                                                           const std::string& baseUrl,
                                                           const std::string& nodeVersion,
                                                           const std::string& nodeId,
                                                           const logging::Logger& log) {
  return GetWorkloadsRemote(ctx, apiKey, baseUrl, nodeVersion, nodeId, log,
                            BackendClientConfigFetcher());
}

core::Result<std::vector<WorkloadPtr>> GetWorkloadsRemote(const core::Context& ctx,
                                                           const std::string& apiKey,
                                                           const std::string& baseUrl,
                                                           const std::string& nodeVersion,
                                                           const std::string& nodeId,
                                                           const logging::Logger& log,
                                                           const ClientConfigFetcher& fetch) {
  (void)log;
  // Calling an empty std::function would throw, so this case is turned into an ordinary error.
  if (!fetch) return core::Fail(core::Error::New("client configuration fetcher is required"));
  // The four strings are matched to the struct's fields by position; a swapped pair would still
  // compile.
  auto cfg = fetch(ctx, ClientConfigRequest{apiKey, baseUrl, nodeVersion, nodeId});
  if (!cfg) return core::Fail(cfg.error());
  // Shared by both lists, so a name that is enabled and also dependent counts as a duplicate:
  // enabled a, b and dependent b fail with "duplicate resource name b".
  std::set<std::string> seen;
  std::vector<WorkloadPtr> out;
  for (const auto* list : {&cfg->EnabledResources, &cfg->DependentResources}) {
    for (const auto& r : *list) {
      if (!seen.insert(r.Name).second) {
        return core::Fail(core::Errorf("duplicate resource name {}", r.Name));
      }
      out.push_back(std::make_shared<Resource>(r));
    }
  }
  return out;
}

// For example, "My_App 2" becomes "myapp2". Bytes of non-ASCII characters fall outside the ranges
// and are dropped. Different directories can end up with the same name, and a directory name
// without any usable character gives an empty one.
std::string LocalWorkloadName(const std::string& dirName) {
  std::string out;
  for (char c : dirName) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  // A result of 63 characters is kept whole; one of 64 or more is cut to 63.
  if (out.size() >= 64) out.resize(63);
  return out;
}

core::Result<LocalMetadata> GetLocalWorkloadMetadata(const std::string& workloadDir,
                                                     const logging::Logger& log) {
  (void)log;
  LocalMetadata md;
  std::string path = core::PathJoin({workloadDir, "metadata"});
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // A workload without a metadata file is valid: it gets an empty object and no modification
    // time.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return md;
    return core::Fail(core::Error::Wrap("opening metadata file", pathError("open", path, err ? err : EIO)));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return core::Fail(core::Error::Wrap("opening metadata file", pathError("read", path, EIO)));
  }
  auto read = core::ReadJson(buf.str());
  if (!read) return core::Fail(core::Error::Wrap("unmarshalling metadata content", read.error()));
  json parsed = std::move(*read);
  // A file holding just null counts as empty metadata; other non-objects, such as a list, are
  // errors.
  if (parsed.is_null()) {
    parsed = json::object();
  } else if (!parsed.is_object()) {
    return core::Fail(core::Error::Wrap(
        "unmarshalling metadata content",
        core::Errorf("cannot unmarshal {} into an object of metadata values", parsed.type_name())));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // The file vanished after it was read, so the result is the same as if it had never been
    // there.
    if (err == ENOENT) return LocalMetadata{};
    return core::Fail(core::Error::Wrap("metadata file info", pathError("stat", path, err)));
  }
  md.Metadata = std::move(parsed);
  md.ModTime = core::ModTime(st);
  return md;
}

core::Result<LocalFiles> GetLocalWorkloadFiles(const std::string& workloadDir,
                                               const logging::Logger& log) {
  std::string filesPath = core::PathJoin({workloadDir, "files"});
  struct stat rootSt {};
  // Unlike the metadata file, the "files" directory is required: its absence is an error, and
  // GetWorkloadsLocal then skips the workload.
  if (::lstat(filesPath.c_str(), &rootSt) != 0) {
    return core::Fail(core::Error::Wrap("walk local workload files", pathError("lstat", filesPath, errno)));
  }
  log.V(1).Info("currentPath is filesPath", "path", filesPath);
  LocalFiles out;
  if (!S_ISDIR(rootSt.st_mode)) return core::Fail(core::Error::New("no files found"));
  auto names = readDirSorted(filesPath);
  if (!names) return core::Fail(core::Error::Wrap("walk local workload files", names.error()));
  bool any = false;
  for (const auto& name : *names) {
    std::string current = core::PathJoin({workloadDir, "files", name});
    struct stat lst {};
    // Only the top level is used; subdirectories are passed over and not descended into.
    if (::lstat(current.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
      log.V(1).Info("currentPath is directory", "path", current);
      continue;
    }
    struct stat st {};
    // stat follows links, so a linked file counts with its target's time, and a dangling link is
    // logged and skipped.
    if (::stat(current.c_str(), &st) != 0) {
      log.Error(pathError("stat", current, errno), "stat currentPath", "path", current);
      continue;
    }
    auto t = core::ModTime(st);
    // The first file sets the time unconditionally, since comparing with the default time point
    // would ignore files dated before the clock's epoch.
    if (!any || t > out.LatestModTime) out.LatestModTime = t;
    any = true;
    std::string entry = "file://" + current;
    out.Files[name] = entry;
    log.V(1).Info("adding file entry", "entry", entry);
  }
  if (out.Files.empty()) return core::Fail(core::Error::New("no files found"));
  return out;
}

// Failures have two levels. One that concerns the walk itself ends it and sets Err, with the
// workloads found so far kept in the result; one inside a single workload is logged and the walk
// goes on.
LocalWorkloads GetWorkloadsLocal(const std::string& localWorkloadPath, const logging::Logger& log) {
  LocalWorkloads result;
  const std::string& root = localWorkloadPath;
  struct stat rootSt {};
  if (::lstat(root.c_str(), &rootSt) != 0) {
    result.Err = pathError("lstat", root, errno);
    return result;
  }
  log.V(1).Info("walking workload path", "path", root, "name", fs::path(root).filename().string(),
                "isDir", S_ISDIR(rootSt.st_mode));
  if (!S_ISDIR(rootSt.st_mode)) return result;
  auto names = readDirSorted(root);
  if (!names) {
    result.Err = names.error();
    return result;
  }
  for (const auto& name : *names) {
    std::string dir = core::PathJoin({root, name});
    struct stat lst {};
    if (::lstat(dir.c_str(), &lst) != 0) {
      result.Err = pathError("lstat", dir, errno);
      return result;
    }
    bool isDir = S_ISDIR(lst.st_mode);
    log.V(1).Info("walking workload path", "path", dir, "name", name, "isDir", isDir);
    // lstat describes a link itself, so a symbolic link to a workload directory is passed over
    // too.
    if (!isDir) continue;  // plain files next to the workloads are passed over

    std::string disable = core::PathJoin({dir, "disable"});
    struct stat dst {};
    // The mere presence of "disable" switches the workload off; its content is not read.
    if (::stat(disable.c_str(), &dst) == 0) {
      log.Info("found disable file", "path", disable);
      continue;
    }
    log.V(1).Info("disable file error", "error", pathError("stat", disable, errno));

    auto md = GetLocalWorkloadMetadata(dir, log.WithName("metadata"));
    if (!md) {
      log.Error(md.error(), "metadata", "path", dir);
      continue;
    }
    auto files = GetLocalWorkloadFiles(dir, log.WithName("files"));
    if (!files) {
      log.Error(files.error(), "files", "path", dir);
      continue;
    }
    std::string safe = LocalWorkloadName(name);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      log.Error(pathError("stat", dir, errno), "stat directory", "path", dir);
      continue;
    }
    // Touching the directory, the metadata or any file gives the workload a new version.
    auto latest = std::max(core::ModTime(st), files->LatestModTime);
    if (md->ModTime) latest = std::max(latest, *md->ModTime);
    // The fraction is cut off: if the directory dates from second 1700000000, the metadata from
    // 1700000020 and the newest file from 1700000050.9, the version is v0.0.1700000050. Changes
    // within the same second therefore share a version.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(latest.time_since_epoch()).count();

    auto r = std::make_shared<Resource>();
    r->Name = safe;
    r->DisplayName = safe;
    r->Version = fmt::format("v0.0.{}", seconds);
    r->Channel = "default";
    r->Files = std::move(files->Files);
    r->Metadata = std::move(md->Metadata);
    result.Workloads.push_back(std::move(r));
  }
  return result;
}

// Remote a, b with local b, c gives a, the local b, then c. Only pointers are copied, so the
// result shares its workloads with the input lists.
std::vector<WorkloadPtr> CombineWorkloads(const std::vector<WorkloadPtr>& local,
                                          const std::vector<WorkloadPtr>& remote,
                                          const logging::Logger& log) {
  std::vector<WorkloadPtr> out = remote;
  for (const auto& w : local) {
    std::string name = w->GetName();
    // Searches the growing result, not just the remote part, so of two local workloads with the
    // same name the later one replaces the earlier.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const WorkloadPtr& r) { return r->GetName() == name; });
    if (it != out.end()) {
      *it = w;
      log.Info("local-workload.replace", "name", name);
    } else {
      out.push_back(w);
      log.Info("local-workload.add", "name", name);
    }
  }
  return out;
}

}  // namespace workload
