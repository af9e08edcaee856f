// Image import: the local engine's `save` of the images streamed into `ctr image import` run in
// each node, so no tar file lands on disk.
#include "core/strings.hpp"
#include "k3d/k3d.hpp"

namespace k3d {

// Copies images from the local engine into the server and agent nodes of a cluster, one node after
// another. For each node the engine's save stream is fed as standard input to a ctr process
// started there, whose exit code decides success. The first failure ends the call, and nodes
// already done keep their images.
core::Error ImageImportIntoClusterMulti(const core::Context& ctx, docker::Client& cli,
                                        const std::vector<std::string>& images,
                                        const Cluster& cluster, const ImageImportOpts& opts) {
  if (images.empty()) return core::Error::New("no images to import");
  // Found or pulled and found: every image is in the engine once this passes.
  if (auto e = EnsureImages(ctx, cli, images, opts.pull)) return e;
  bool any = false;
  for (const auto& n : cluster.nodes) {
    if (n.role != Role::Server && n.role != Role::Agent) continue;
    if (!n.running)
      return core::Errorf("import images into node {}: the node is not running", n.name);
    any = true;
    Log()->Log(Level::Info, fmt::format("Importing images into node '{}'", n.name));
    // Opened anew for each node, since the stream is used up by one import.
    auto save = cli.ImageSave(ctx, images);
    if (!save) return core::Error::Wrap("save images", save.error());
    docker::ExecConfig ec;
    ec.cmd = {"ctr", "image", "import", "--all-platforms", "-"};
    ec.attachStdin = true;
    auto exec = cli.ExecCreate(ctx, n.name, ec);
    if (!exec)
      return core::Error::Wrap(fmt::format("import images into node {}", n.name), exec.error());
    std::string output;
    auto collect = [&](std::string_view s) -> core::Error {
      // Keeps the first 16 KiB of both output streams for error messages; the rest is dropped
      // without an error, so the import goes on.
      if (output.size() < 16 * 1024) output.append(s.substr(0, 16 * 1024 - output.size()));
      return {};
    };
    docker::ReadStream& in = **save;
    auto err = cli.ExecStartAttached(
        ctx, *exec, [&](char* buf, std::size_t len) { return in.Read(buf, len); }, collect,
        collect);
    // Closed before the error check, so both outcomes release the stream.
    in.Close();
    if (err) return core::Error::Wrap(fmt::format("import images into node {}", n.name), err);
    auto result = cli.ExecInspect(ctx, *exec);
    if (!result)
      return core::Error::Wrap(fmt::format("import images into node {}", n.name), result.error());
    if (result->exitCode != 0) {
      std::string out(core::TrimSpace(output));
      // 127 is the shell convention for a command that was not found.
      if (out.find("executable file not found") != std::string::npos || result->exitCode == 127) {
        return core::Errorf("import images into node {}: the node image has no ctr ({})", n.name,
                            out);
      }
      return core::Errorf("import images into node {}: ctr exited with {}: {}", n.name,
                          result->exitCode, out);
    }
  }
  if (!any) return core::Errorf("cluster {} has no server or agent node", cluster.name);
  return {};
}

}  // namespace k3d
