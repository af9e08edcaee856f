#pragma once
// "Port Status": one line per host port that the workloads publish, with its status.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/shell_context.hpp"
#include "shell/workload_entries.hpp"

namespace shell {

class PortsSection {
 public:
  explicit PortsSection(ShellContext& ctx) : ctx_(ctx) {}

  void Build();
  // The port lines from the pods of the enabled and dependent workloads.
  void Refresh();
  PortStatus* Find(const std::string& key) const;  // "empty": the placeholder

 private:
  ShellContext& ctx_;
  mutable std::mutex mu_;  // written on the processor's thread
  std::map<std::string, std::unique_ptr<PortStatus>> lines_;
};

}  // namespace shell
