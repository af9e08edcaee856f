#pragma once
// "Registry": the registry proxies' switch, their purge, and one disk-usage line per cache.
#include <map>
#include <mutex>
#include <string>

#include "shell/shell_context.hpp"

namespace shell {

class RegistrySection {
 public:
  explicit RegistrySection(ShellContext& ctx) : ctx_(ctx) {}

  void Build();
  // The switch from the start options, the cache lines from the disk.
  void Refresh();
  MenuItem* FindLine(const std::string& name) const;

  // "Enable Proxy": flips the proxies in the stored start options; false when the controller
  // has published none yet (nothing changes then).
  bool OnProxyEnable();
  // "Purge Proxy Storage": asks first, on a thread of its own.
  void OnPurge();
  void openPurgeProxyCacheDialog();

 private:
  ShellContext& ctx_;
  mutable std::mutex mu_;  // written on the processor's thread
  std::map<std::string, MenuItem*> lines_;
};

}  // namespace shell
