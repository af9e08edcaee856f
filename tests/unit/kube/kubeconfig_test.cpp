/*
 * Checks how kubeconfig text becomes connection settings: which context is picked, where
 * certificates, keys and tokens are read from, and what each broken configuration reports. Text is
 * passed straight to RestConfigFromKubeconfig along with a folder, or written to disk and loaded
 * with RestConfigFromFile. Each test gets its own temporary folder, and no server is started for
 * the addresses used. The last test covers how the default path is found.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/strings.hpp"
#include "kube/kubeconfig.hpp"

namespace {

namespace fs = std::filesystem;

class Kubeconfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. The result is copied into dir_ because the array ends with this function.
    char tmpl[] = "/tmp/kube-kc-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the parent folders on the way, so a name like pki/ca.crt works. The stream is closed
  // before the full path is returned, so the content can be read at once.
  std::string write(const std::string& name, const std::string& text) {
    auto p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string dir_;
};

std::string b64(std::string_view s) { return core::Base64Encode(s); }

TEST_F(Kubeconfig, InlineDataOfTheCurrentContext) {
  // Two clusters, users and contexts, with the second context current: a loader that took the
  // first entry of a list, or mixed the two, would give the wrong host or credentials.
  std::string text = "apiVersion: v1\nkind: Config\ncurrent-context: second\n"
                     "clusters:\n"
                     "- name: one\n  cluster:\n    server: https://127.0.0.1:1111\n"
                     "- name: two\n  cluster:\n    server: https://127.0.0.1:2222/\n"
                     "    certificate-authority-data: " + b64("CA PEM") + "\n"
                     "contexts:\n"
                     "- name: first\n  context: {cluster: one, user: u1}\n"
                     "- name: second\n  context: {cluster: two, user: u2}\n"
                     "users:\n"
                     "- name: u1\n  user: {token: t1}\n"
                     "- name: u2\n  user:\n    client-certificate-data: " + b64("CERT PEM") +
                     "\n    client-key-data: " + b64("KEY PEM") + "\n";
  auto cfg = kube::RestConfigFromKubeconfig(text, dir_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The trailing slash of the configured server is dropped, which keeps a path such as /apis from
  // being joined with two slashes.
  EXPECT_EQ(cfg->Host, "https://127.0.0.1:2222");
  EXPECT_EQ(cfg->CaPem, "CA PEM");
  EXPECT_EQ(cfg->ClientCertPem, "CERT PEM");
  EXPECT_EQ(cfg->ClientKeyPem, "KEY PEM");
  // The token belongs to u1 and must not turn up in the settings of u2.
  EXPECT_EQ(cfg->BearerToken, "");
  EXPECT_FALSE(cfg->Insecure);

  // The third argument overrides current-context: first leads to cluster one and user u1, which
  // has a token and no certificates.
  auto other = kube::RestConfigFromKubeconfig(text, dir_, "first");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Host, "https://127.0.0.1:1111");
  EXPECT_EQ(other->BearerToken, "t1");
  EXPECT_EQ(other->CaPem, "");
}

TEST_F(Kubeconfig, FilePathsAreTakenFromTheKubeconfigFolder) {
  write("pki/ca.crt", "CA FROM FILE");
  write("pki/client.crt", "CERT FROM FILE");
  // This path goes into the kubeconfig in full, while the others are relative, so both kinds are
  // covered in one file.
  std::string keyPath = write("elsewhere/client.key", "KEY FROM FILE");
  // Surrounding blanks and the newline are trimmed from a token file. A newline left in would
  // break the Authorization header.
  write("token", "  secret-token\n");
  std::string path = write(
      "kc.yaml",
      "current-context: c\n"
      "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:6443', "
      "certificate-authority: pki/ca.crt, insecure-skip-tls-verify: false}}]\n"
      "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
      "users: [{name: u, user: {client-certificate: pki/client.crt, client-key: " +
          keyPath + ", tokenFile: token}}]\n");
  auto cfg = kube::RestConfigFromFile(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->CaPem, "CA FROM FILE");
  EXPECT_EQ(cfg->ClientCertPem, "CERT FROM FILE");
  EXPECT_EQ(cfg->ClientKeyPem, "KEY FROM FILE");
  EXPECT_EQ(cfg->BearerToken, "secret-token");
}

TEST_F(Kubeconfig, BrokenConfigurationsFailWithTheirReason) {
  // Most entries supply what the one before lacked, so each reaches a later check. "clusters: []"
  // has content and gets as far as the missing current context, whereas a top-level list is valid
  // YAML but counts as no configuration, like empty text.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "no configuration has been provided"},
      {"current-context: x\n", "context \"x\" does not exist"},
      {"clusters: []\n", "no current context is set"},
      {"current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n",
       "cluster \"k\" does not exist"},
      {"current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {}}]\n",
       "no server found for cluster \"k\""},
      {"current-context: c\ncontexts: [{name: c, context: {cluster: k, user: nobody}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1'}}]\n",
       "user \"nobody\" does not exist"},
      {"current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1', "
       "certificate-authority-data: '***'}}]\n",
       "invalid base64 in certificate-authority-data"},
      {"current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1', "
       "certificate-authority: missing.crt}}]\n",
       "unable to read certificate-authority"},
      {"current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1'}}]\n"
       "users: [{name: u, user: {client-certificate-data: " + b64("x") + "}}]\n",
       "client certificate and key must be given together"},
      {"{ not yaml", "error loading config"},
      {"- a\n- b\n", "no configuration has been provided"},
  };
  for (const auto& c : cases) {
    auto cfg = kube::RestConfigFromKubeconfig(c.text, dir_);
    ASSERT_FALSE(cfg) << c.text;
    // A substring is enough, because messages may add details such as a file path or the parser's
    // own words.
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos)
        << c.text << " -> " << cfg.error().message();
  }
}

TEST_F(Kubeconfig, DefaultPathFollowsKubeconfigThenHome) {
  // The values are copied into strings, since the pointers from getenv may not survive the setenv
  // calls below. An unset variable is stored as empty.
  std::string oldKc = std::getenv("KUBECONFIG") ? std::getenv("KUBECONFIG") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  // KUBECONFIG may be a colon-separated list; the first entry is the default path.
  setenv("KUBECONFIG", "/a/first.yaml:/b/second.yaml", 1);
  EXPECT_EQ(kube::DefaultKubeconfigPath(), "/a/first.yaml");
  // An empty entry is skipped and does not count as a path.
  setenv("KUBECONFIG", ":/b/second.yaml", 1);
  EXPECT_EQ(kube::DefaultKubeconfigPath(), "/b/second.yaml");
  // KUBECONFIG goes before HOME, so it has to be removed before the fallback can be seen.
  unsetenv("KUBECONFIG");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(kube::DefaultKubeconfigPath(), "/home/someone/.kube/config");
  // The checks above are EXPECTs, which do not end the test, so the environment is put back even
  // after a failure. If KUBECONFIG was unset, it simply stays removed.
  if (!oldKc.empty()) setenv("KUBECONFIG", oldKc.c_str(), 1);
  setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
