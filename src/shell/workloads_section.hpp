#pragma once
// The node's workloads in the menu: their status lines below "Workload Status", and the
// entries below "Select Workloads", "Select Release Channels" and "Set Workload Options" that
// follow the backend's catalogue and the node's client configuration.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_context.hpp"
#include "shell/workload_entries.hpp"

namespace shell {

class WorkloadsSection final : public WorkloadActions {
 public:
  explicit WorkloadsSection(ShellContext& ctx) : ctx_(ctx) {}
  ~WorkloadsSection() override;

  // "Workload Status" with its placeholder line (near the top of the menu).
  void BuildStatus();
  // The three workload selectors (below the node settings).
  void BuildSelectors();

  // The status lines from the pods of the enabled workloads.
  void RefreshStatusLines();
  // The entries' enabled state, channel, version and options from the client configuration.
  void RefreshEntries();
  // Creates the entries and status lines of workloads the catalogue offers for the first time.
  void InitEntries();
  core::Result<std::vector<EnabledWorkload>> getEnabledWorkloads();
  core::Result<std::vector<WorkloadOption>> getWorkloadOptions(const std::string& name,
                                                               const std::string& channel);

  WorkloadItem* FindItem(const std::string& name) const;
  WorkloadStatus* FindStatus(const std::string& name) const;  // "empty": the placeholder
  const WorkloadMenus& Menus() const { return *menus_; }
  // Ends the entries' click listeners.
  void StopListening();

  // WorkloadActions.
  core::Error AddWorkload(const std::string& name,
                          const std::map<std::string, std::string>& metadata,
                          const std::string& channel) override;
  core::Error RemoveWorkload(const std::string& name) override;
  void RefreshWorkloadMenu() override { ctx_.refresher.RefreshWorkloadMenu(); }
  void ErrorInfo(const std::string& text) override { ctx_.ErrorInfo(text); }
  core::Result<std::optional<std::string>> OptionDialog(
      const std::string& workloadName, const std::string& optionName, const std::string& current,
      const std::vector<std::string>& choices) override;
  void Go(std::function<void()> fn) override { ctx_.Go(std::move(fn)); }

 private:
  ShellContext& ctx_;
  std::unique_ptr<WorkloadMenus> menus_;
  mutable std::mutex mu_;  // the tables: written on the processor's thread
  std::map<std::string, std::unique_ptr<WorkloadItem>> items_;
  std::map<std::string, std::unique_ptr<WorkloadStatus>> statusLines_;
  std::map<std::string, std::string> displayNames_;
};

}  // namespace shell
