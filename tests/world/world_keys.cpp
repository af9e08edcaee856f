// Makes the NATS trust chain of the test world: an operator, a system account and the node
// account, plus a "commander" user that sends commands to nodes the way the backend does.
// Writes the keys, the JWTs and a nats-server configuration (operator mode, memory resolver)
// into a folder. Seeds go to files readable by the owner only and are never printed.
//
//   vexa-world-keys DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "nkeys/nkeys.hpp"

namespace {

bool writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool writeSeed(const std::string& path, const nkeys::KeyPair& kp) {
  std::string seed = kp.Seed() + "\n";
  bool ok = writeFile(path, seed, 0600);
  nkeys::WipeText(seed);
  return ok;
}

int fail(const char* what) {
  std::fprintf(stderr, "vexa-world-keys: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vexa-world-keys DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  auto op = nkeys::KeyPair::Create(nkeys::PrefixByte::Operator);
  auto sys = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto node = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto commander = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  if (!op || !sys || !node || !commander) return fail("cannot create keys");

  auto opJwt = nkeys::EncodeJwt(nkeys::OperatorClaims(op->PublicKey(), "vexa-world"), *op);
  auto sysJwt = nkeys::EncodeJwt(nkeys::AccountClaims(sys->PublicKey(), "SYS"), *op);
  auto nodeJwt = nkeys::EncodeJwt(nkeys::AccountClaims(node->PublicKey(), "NODES"), *op);
  // The commander publishes commands to any node and reads the replies from its inboxes.
  auto cmdJwt = nkeys::EncodeJwt(
      nkeys::UserClaims(commander->PublicKey(), "commander", {"node.*.command"}, {"_INBOX.>"}),
      *node);
  if (!opJwt || !sysJwt || !nodeJwt || !cmdJwt) return fail("cannot sign JWTs");

  std::string conf;
  conf += "# Written by vexa-world-keys: operator mode with a memory resolver.\n";
  conf += "host: 127.0.0.1\n";
  conf += "port: -1\n";
  conf += "ports_file_dir: \"" + dir + "\"\n";
  conf += "operator: \"" + dir + "/operator.jwt\"\n";
  conf += "system_account: " + sys->PublicKey() + "\n";
  conf += "resolver: MEMORY\n";
  conf += "resolver_preload: {\n";
  conf += "  " + sys->PublicKey() + ": \"" + *sysJwt + "\"\n";
  conf += "  " + node->PublicKey() + ": \"" + *nodeJwt + "\"\n";
  conf += "}\n";

  bool ok = writeFile(dir + "/operator.jwt", *opJwt + "\n", 0644) &&
            writeFile(dir + "/node-account.pub", node->PublicKey() + "\n", 0644) &&
            writeSeed(dir + "/node-account.seed", *node) &&
            writeFile(dir + "/commander.jwt", *cmdJwt + "\n", 0600) &&
            writeSeed(dir + "/commander.seed", *commander) &&
            writeFile(dir + "/nats.conf", conf, 0600);
  if (!ok) return fail("cannot write the key files");
  return 0;
}
