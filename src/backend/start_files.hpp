#pragma once
// Start files: the four files a node installs into its cluster, fetched from the static file
// host for this build's environment and version, or taken from a local checkout. Each carries a
// version tag (the ETag of a download, the SHA-256 of a local file); comparing tag sets tells
// whether a cluster was built from other files. Also the node's small file helpers: download
// with ETag, ETag lookup, existence, directory size and copy.
//
// StartFileVersion and FileVersionMap are the records the node configuration stores; they live
// here until the configuration module takes them over.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "log/logger.hpp"

namespace backend {

// The start file names, in the order they are fetched.
const std::vector<std::string>& StartFiles();

inline constexpr std::string_view StartFileVersionTypeEtag = "etag";
inline constexpr std::string_view StartFileVersionTypeChecksum = "checksum";

struct StartFileVersion {
  std::string Type;   // "etag" or "checksum"
  std::string Value;  // the ETag as received (quotes included) or 64 lowercase hex digits
  bool operator==(const StartFileVersion&) const = default;
};

using FileVersionMap = std::map<std::string, StartFileVersion>;

// A version tag plus where the file lies on this machine.
struct StartFilePath {
  std::string Type;
  std::string Value;
  std::string Path;
  StartFileVersion Version() const { return {Type, Value}; }
  bool operator==(const StartFilePath&) const = default;
};

using StartFilePathMap = std::map<std::string, StartFilePath>;

// Where remote start files come from: the static host's base URL ("https://" + host), the text
// form of the build environment and the program version ("v3.6.6").
struct StartFileSource {
  std::string baseUrl;
  std::string environment;
  std::string version;
};

// <baseUrl>/vexa-net/<environment>/vexa-node/<version>/<name>
std::string RemoteStartFileUrl(const StartFileSource& source, std::string_view name);
// <root>/node-operator/out/staging/config/<name>
std::string LocalStartFilePath(std::string_view bootstrapRoot, std::string_view name);

core::Result<StartFilePathMap> LocalStartFilePaths(const std::vector<std::string>& names,
                                                   std::string_view bootstrapRoot);
// Downloads each file into a fresh private folder under $TMPDIR (or /tmp). On a failure every
// file downloaded so far is removed again. On success the caller owns the files: give them to
// RemoveStartFiles when done.
core::Result<StartFilePathMap> DownloadStartFiles(const StartFileSource& source,
                                                  const std::vector<std::string>& names,
                                                  const logging::Logger& log);
// Removes downloaded start files (never local ones) and their private folder.
void RemoveStartFiles(const StartFilePathMap& files, const logging::Logger& log);
// The ETag of each remote file, by HEAD; nothing is downloaded.
core::Result<FileVersionMap> DownloadStartFileVersions(const StartFileSource& source,
                                                       const std::vector<std::string>& names,
                                                       const logging::Logger& log);
// SHA-256 of the file's content as 64 lowercase hex digits.
core::Result<std::string> Checksum(const std::string& path);

// Whether the start files differ from those of the last successful start. hasLastStartOptions
// and stored come from the node configuration; bootstrapRoot selects local files.
core::Result<bool> IsNewStartFileAvailable(bool hasLastStartOptions, const FileVersionMap& stored,
                                           const std::optional<std::string>& bootstrapRoot,
                                           const StartFileSource& source,
                                           const logging::Logger& log);

// GET url into destination (created 0644, appended to). Returns the ETag ("" when absent)
// together with the error, if any; the ETag is known whenever the answer was a 200.
std::pair<std::string, core::Error> Download(const std::string& url,
                                             const std::string& destination);
// The ETag of url by HEAD; fails when it is missing or empty.
core::Result<std::string> Etag(const std::string& url);
// False only when the path is reported not to exist.
bool Exists(const std::string& path);
// Sum of the sizes of every non-directory entry below path, symbolic links not followed. The
// first error ends the walk and is returned with the sum so far.
std::pair<std::int64_t, core::Error> DirSize(const std::string& path);
// Copies a file or a directory tree (symbolic links copied as links, existing files
// overwritten, missing parent folders created).
core::Error Copy(const std::string& source, const std::string& destination);

}  // namespace backend
