#pragma once
// The workloads of the requirements benchmarks: a manifest template of three objects (a
// deployment with port annotations, a service, a configuration map) and the metadata it is
// rendered with, different for every workload index.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "workload/requirements.hpp"

namespace benchwl {

using nlohmann::json;

inline std::string manifestTemplate(int i) {
  return fmt::format(R"(# workload {i}
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{{{ .Metadata.name | lower | trunc 40 }}}}
  labels:
{{{{- range $k, $v := .Metadata.labels }}}}
    {{{{ $k }}}}: "{{{{ $v }}}}"
{{{{- end }}}}
  annotations:
    {key}: "{{{{ .Metadata.port }}}}:80,{{{{ add .Metadata.port 1000 }}}}/udp"
spec:
  replicas: {{{{ default 1 .Metadata.replicas }}}}
  template:
    spec:
      containers:
{{{{- range $i, $c := .Metadata.containers }}}}
        - name: {{{{ printf "%s-%d" $c $i }}}}
          image: {{{{ $.Metadata.image }}}}
          env:
            - name: DATA
              value: "{{{{ $.NodeOperator.WorkloadDataPath | default "/data" }}}}"
{{{{- end }}}}
---
apiVersion: v1
kind: Service
metadata:
  name: svc-{i}
spec:
  ports:
    - port: {{{{ .Metadata.port }}}}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: cfg-{i}
data:
  settings.json: "{{{{ toJson .Metadata.labels }}}}"
)",
                     fmt::arg("i", i), fmt::arg("key", workload::PortAnnotationKey()));
}

inline json metadataFor(int i) {
  return {
      {"name", fmt::format("Bench-Workload-{}", i)},
      {"port", 20000 + i},
      {"replicas", 1 + i % 3},
      {"image", "registry.local/bench:1.0"},
      {"labels", {{"app", fmt::format("w{}", i)}, {"tier", "bench"}, {"index", std::to_string(i)}}},
      {"containers", {"main", "sidecar", "exporter"}}};
}

}  // namespace benchwl
