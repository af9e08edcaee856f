/*
 * Turns backend client configurations and workload descriptions into plain lists, and compares,
 * labels and exports them. Option data flows in one direction: WorkloadOptions builds entries
 * without values, updateWorkloadOptionValues fills them from an enabled workload's metadata, and
 * OptionLineTitle and OptionValues then read the result. Nothing is kept between calls, and
 * backend access goes through the NodeAccess passed in, whose errors are handed back to the
 * caller.
 */
#include "control/workloads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "control/plain_text.hpp"

namespace control {

std::vector<std::string> SortChannels(std::vector<std::string> channels) {
  std::sort(channels.begin(), channels.end(), [](const std::string& a, const std::string& b) {
    // The name decides only when exactly one side is "default"; two equal names compare false both
    // ways, as std::sort requires. For example, beta, default, alpha becomes default, alpha, beta.
    const bool ad = a == "default", bd = b == "default";
    if (ad != bd) return ad;
    return a < b;
  });
  return channels;
}

bool channelsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& c : a)
    if (std::find(b.begin(), b.end(), c) == b.end()) return false;
  return true;
}

// Returns the first match, or null. The pointer refers into the caller's vector, so it must not
// outlive that vector or a reallocation of it.
const WorkloadOption* findOption(const std::string& name,
                                 const std::vector<WorkloadOption>& options) {
  for (const auto& o : options)
    if (o.Name == name) return &o;
  return nullptr;
}

bool optionsEqual(const std::vector<WorkloadOption>& a, const std::vector<WorkloadOption>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& o : a) {
    const WorkloadOption* other = findOption(o.Name, b);
    // Compares whole options, so a changed Value or a reordered Enum also counts as a difference.
    if (!other || !(*other == o)) return false;
  }
  return true;
}

std::vector<std::string> enumFromOption(const backend::WorkloadDescriptionOption& option) {
  std::vector<std::string> out;
  // An empty enum list is treated like a missing one, so a boolean still gets its two choices.
  if (option.enumValues && !option.enumValues->empty()) {
    for (const auto& v : *option.enumValues) out.push_back(PlainText(v));
    return out;
  }
  if (option.type && *option.type == "boolean") return {"true", "false"};
  return out;
}

void updateWorkloadOptionValues(std::vector<WorkloadOption>& options, const OptionJson& metadata) {
  for (auto& o : options) {
    if (metadata.is_object() && metadata.contains(o.Name)) {
      o.Value = PlainText(metadata.at(o.Name));
    } else {
      // Clears what an earlier call stored; null metadata therefore empties every option's value.
      o.Value.reset();
    }
  }
}

std::string OptionLineTitle(const WorkloadOption& option) {
  const std::string& t = option.Title ? *option.Title : option.Name;
  // A set value wins even when it equals the default, and then carries no "(default)" mark.
  if (option.Value) return fmt::format("{}: {}", t, *option.Value);
  if (option.Default) return fmt::format("{}: {} (default)", t, PlainText(*option.Default));
  return fmt::format("{}: <not set>", t);
}

core::Result<std::vector<EnabledWorkload>> EnabledWorkloads(NodeAccess& node,
                                                            const config::NodeConfig& cfg) {
  auto cc = node.GetClientConfig(cfg);
  if (!cc) return core::Fail(cc.error());
  std::vector<EnabledWorkload> out;
  for (const auto& r : cc->enabledResources)
    out.push_back({r.name, r.channel, r.version, r.metadata});
  return out;
}

core::Result<std::vector<WorkloadOption>> WorkloadOptions(NodeAccess& node,
                                                          const config::NodeConfig& cfg,
                                                          const std::string& name,
                                                          const std::string& channel) {
  auto desc = node.GetWorkloadDescription(cfg, name, channel);
  if (!desc) return core::Fail(desc.error());
  std::vector<WorkloadOption> out;
  for (const auto& o : desc->configOptions) {
    WorkloadOption w;
    w.Name = o.name;
    w.Title = o.title;
    w.Description = o.description;
    w.Type = o.type;
    w.Default = o.defaultValue;
    w.Enum = enumFromOption(o);
    out.push_back(std::move(w));
  }
  return out;
}

// Options resting on their default are left out; if a name repeats, the later value wins.
std::map<std::string, std::string> OptionValues(const std::vector<WorkloadOption>& options) {
  std::map<std::string, std::string> values;
  for (const auto& o : options)
    if (o.Value) values[o.Name] = *o.Value;
  return values;
}

}  // namespace control
