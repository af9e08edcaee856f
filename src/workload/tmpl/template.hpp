#pragma once
// A text template engine for manifest templates: literal text with actions in double braces.
//
//   {{ .Metadata.image }}            field and map access by dotted paths
//   {{- ... -}}                      trim white space before / after the action
//   {{/* comment */}}
//   {{ .x | upper | quote }}         pipelines; the value of a stage is the last argument of the next
//   {{ printf "%s-%d" .a (len .b) }} function calls, parenthesised sub-pipelines
//   {{ $v := .x }} {{ $v = 2 }}      variables and assignment; $ is the data root
//   {{ if p }}..{{ else if q }}..{{ else }}..{{ end }}
//   {{ range $i, $v := .list }}..{{ else }}..{{ end }}   lists in order, maps by sorted key
//   {{ with p }}..{{ end }}  {{ define "n" }}..{{ end }}  {{ template "n" . }}  {{ block "n" . }}..{{ end }}
//   {{ break }} {{ continue }}
//
// Templates and their data come from the network, so parsing and execution are bounded (Limits):
// a template that would loop too long, nest too deep or produce too much fails with an error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace workload::tmpl {

struct Limits {
  std::size_t maxSourceBytes = 1 << 20;    // template text
  int maxParseDepth = 100;                 // nested blocks and parentheses
  int maxCallDepth = 50;                   // nested {{template}} calls
  int maxExecDepth = 300;                  // nested blocks, calls and sub-pipelines while running
  std::size_t maxOutputBytes = 16 << 20;   // rendered text
  std::uint64_t maxSteps = 2'000'000;      // evaluated commands, range iterations, value nodes walked
  std::size_t maxValueBytes = 64 << 20;    // text and list/map entries made by functions, in total
  int maxValueDepth = 100;                 // nesting of lists and maps (data included)
};

struct ExecOptions {
  // Escape every inserted value for HTML text (& < > " ' + and NUL); literal text is copied.
  bool escapeHtml = true;
  // Clock of the `now` function; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Address lookup of `getHostByName`: the first address of a name, empty when it has none. When
  // empty, the system resolver, waited for at most a quarter of a second a name. A program that
  // renders templates of unknown origin away from any network (the fuzz target) gives its own.
  std::function<std::string(const std::string& name)> resolve;
};

class Template {
 public:
  // Parses `text`; `name` appears in error messages ("template: name:line: ...").
  static core::Result<Template> Parse(std::string name, std::string_view text, Limits limits = {});

  // Renders with `data` as the initial dot. Maps of the data are copied, so the caller's value
  // is never changed by `set`.
  core::Result<std::string> Execute(const nlohmann::json& data, const ExecOptions& opts = {}) const;

  const std::string& Name() const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace workload::tmpl
