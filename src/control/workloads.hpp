#pragma once
// The workloads as the node's users see them: the ones enabled in the backend's client
// configuration, the options a workload version describes, and the rules the menu and the
// command line share for channels and option values.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.hpp"
#include "config/node_config.hpp"
#include "control/node_access.hpp"
#include "core/error.hpp"

namespace control {

using OptionJson = nlohmann::ordered_json;

// One workload enabled for this node in the backend's client configuration.
struct EnabledWorkload {
  std::string Name;
  std::string Channel;
  std::string Version;
  OptionJson Metadata;  // option values by option name: an object, or null
};

// One option of a workload version.
struct WorkloadOption {
  std::string Name{};
  std::optional<std::string> Title{};
  std::optional<std::string> Description{};
  std::optional<std::string> Type{};
  std::optional<OptionJson> Default{};
  std::optional<std::string> Value{};
  std::vector<std::string> Enum{};
  bool operator==(const WorkloadOption&) const = default;
};

// "default" first, then the other channels in ascending byte order.
std::vector<std::string> SortChannels(std::vector<std::string> channels);
// Same length and every channel of a found in b.
bool channelsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Same length and every option of a has an equal option of the same name in b (any order).
bool optionsEqual(const std::vector<WorkloadOption>& a, const std::vector<WorkloadOption>& b);
const WorkloadOption* findOption(const std::string& name,
                                 const std::vector<WorkloadOption>& options);
// The choices of an option: its "enum" as plain texts, else "true"/"false" for a boolean.
std::vector<std::string> enumFromOption(const backend::WorkloadDescriptionOption& option);
// Value = the metadata entry of the option's name as plain text ("<nil>" for null), or absent.
void updateWorkloadOptionValues(std::vector<WorkloadOption>& options, const OptionJson& metadata);
// The option line: "T: value", "T: default (default)" or "T: <not set>".
std::string OptionLineTitle(const WorkloadOption& option);

// The workloads enabled in the backend's client configuration, in its order. Unlike the
// menu, which shows no workloads while the backend cannot be read, a failure is returned.
core::Result<std::vector<EnabledWorkload>> EnabledWorkloads(NodeAccess& node,
                                                            const config::NodeConfig& cfg);
// The options of a workload on a channel, without values.
core::Result<std::vector<WorkloadOption>> WorkloadOptions(NodeAccess& node,
                                                          const config::NodeConfig& cfg,
                                                          const std::string& name,
                                                          const std::string& channel);
// The option values to send with AddWorkload: every option that has a value.
std::map<std::string, std::string> OptionValues(const std::vector<WorkloadOption>& options);

}  // namespace control
