#pragma once
// Manifest rendering: fetch a workload's manifest template, render it with the workload's values,
// split the result into documents and decode each into a Kubernetes object of a known kind.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "workload/catalogue.hpp"
#include "workload/port.hpp"
#include "workload/tmpl/template.hpp"

namespace workload {

// A decoded Kubernetes object: its kind and its whole content as JSON.
struct ManifestObject {
  std::string ApiVersion;
  std::string Kind;
  nlohmann::json Object;

  std::string Name() const;
  std::string Namespace() const;
  std::map<std::string, std::string> Labels() const;
  std::map<std::string, std::string> Annotations() const;
};

// The kinds a decoder knows, by apiVersion ("v1", "apps/v1", ...) and kind. Kinds whose objects
// carry no object metadata (the list kinds) decode but are refused afterwards.
class Scheme {
 public:
  // The standard built-in kinds of Kubernetes (core, apps, batch, networking, policy, rbac,
  // autoscaling, storage and the other built-in groups), without custom resources.
  static Scheme BuiltIn();

  void Add(std::string apiVersion, std::string kind, bool hasObjectMeta = true);
  bool Knows(const std::string& apiVersion, const std::string& kind) const;
  bool HasObjectMeta(const std::string& apiVersion, const std::string& kind) const;

 private:
  std::map<std::pair<std::string, std::string>, bool> kinds_;
};

// Decodes one YAML or JSON document into an object of a kind the scheme knows.
core::Result<ManifestObject> DecodeObject(std::string_view document, const Scheme& scheme);

struct HttpAnswer {
  int Status = 0;
  std::string StatusText;  // "404 Not Found"
  std::string Body;
};
// Performs a GET of a template URL under the context (no API key, no extra headers).
using TemplateDownloader =
    std::function<core::Result<HttpAnswer>(const core::Context&, const std::string& url)>;
// The downloader over the HTTP client: redirects followed (http and https only), the context
// bounds the transfer, a body beyond maxBodyBytes fails.
TemplateDownloader HttpTemplateDownloader(std::size_t maxBodyBytes = tmpl::Limits{}.maxSourceBytes);

// The text of the workload's "manifest" file: a URL, or a "file://" path. The backend names the
// files too, so a local path is read only when it lies inside the local workload folder
// (localWorkloadPath) once every link in it is resolved; with no such folder none is read.
core::Result<std::string> GetManifestTemplate(const core::Context& ctx, const Workload& workload,
                                              const std::string& localWorkloadPath,
                                              const TemplateDownloader& download);

// Maps a workload name to the data path given to its template.
using DataPathFunc = std::function<core::Result<std::string>(const std::string& workloadName)>;

// Renders the template with the workload's metadata and access lease and decodes every
// document; the objects come back in document order.
core::Result<std::vector<ManifestObject>> GetManifestObjects(
    const Workload* workload, std::string_view templateText, const DataPathFunc& dpf,
    const Scheme* scheme, const logging::Logger& log, const tmpl::Limits& limits = {},
    const tmpl::ExecOptions& opts = {});

// The ports in the object's annotation `annotationKey`; none when it has no such annotation.
core::Result<std::vector<config::Port>> getPorts(const ManifestObject* resource,
                                                 const std::string& annotationKey);

}  // namespace workload
