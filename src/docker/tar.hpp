#pragma once
// Tar archives as the engine sends and takes them (archive copy out and in), read and written
// with libarchive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "docker/client.hpp"

namespace docker {

struct TarHeader {
  std::string name;
  char typeflag = '0';  // the tar type byte: '0' file, '5' directory, '2' symlink, '1' link...
  std::int64_t size = 0;
  int mode = 0;
};

// Reads a tar archive from a stream, entry by entry.
class TarReader {
 public:
  explicit TarReader(ReadStream& in);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry's header; ErrTarEnd at the end of the archive.
  core::Result<TarHeader> Next();
  // Up to n bytes of the current entry's content; 0 at its end.
  core::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern const core::Error ErrTarEnd;  // "EOF"

struct TarFile {
  std::string name;
  std::string content;
  int mode = 0644;
};

// A tar archive in memory holding these regular files.
core::Result<std::string> MakeTar(const std::vector<TarFile>& files);

}  // namespace docker
