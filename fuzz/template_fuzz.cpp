// Manifest templates come from the network: parsing, executing (with data taken from the input
// too) and decoding the result must end with output or an error, never a crash or a hang.
// Input: template text, optionally followed by a NUL byte and a JSON object used as metadata.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bounded_read.hpp"
#include "workload/manifest.hpp"
#include "workload/tmpl/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input;
  nlohmann::json metadata = {{"image", "nginx"},
                             {"port", 8080},
                             {"ratio", 0.5},
                             {"tags", {"a", "b"}},
                             {"labels", {{"app", "web"}, {"tier", "front"}}},
                             {"on", true},
                             {"none", nullptr}};
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    text = input.substr(0, nul);
    std::string_view rest = input.substr(nul + 1);
    // Data reaches templates through the bounded reader, as the product's does.
    auto j = core::ReadJson(rest);
    if (j && j->is_object()) metadata = std::move(*j);
  }
  // Smaller bounds than the product's keep each run quick; the code paths are the same.
  workload::tmpl::Limits limits;
  limits.maxOutputBytes = 1 << 20;
  limits.maxSteps = 200'000;
  limits.maxValueBytes = 4 << 20;

  workload::tmpl::ExecOptions opts;
  opts.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  // No lookup leaves the machine: the fuzzer makes up host names.
  opts.resolve = [](const std::string& name) {
    return name == "localhost" ? std::string("127.0.0.1") : std::string();
  };
  auto t = workload::tmpl::Template::Parse("fuzz", text, limits);
  if (t) {
    nlohmann::json all = {{"Metadata", metadata}, {"WorkloadAccessLease", nullptr}};
    (void)t->Execute(all, opts);
  }

  // The whole path of a manifest: render, split, decode.
  workload::Resource w;
  w.Name = "fuzz";
  w.Metadata = metadata;
  auto scheme = workload::Scheme::BuiltIn();
  auto noPath = [](const std::string&) -> core::Result<std::string> { return std::string(); };
  (void)workload::GetManifestObjects(&w, text, noPath, &scheme, logging::Logger(), limits, opts);
  return 0;
}
