/*
 * Reads tar entries from a ReadStream and builds tar archives in memory, both through libarchive
 * callbacks. A reader must be advanced with Next before the content of an entry is read; the first
 * Next also opens the archive, so constructing a reader consumes nothing from the stream. Stream
 * failures are kept aside in the shared Impl so that they reach the caller in place of
 * libarchive's own message.
 */
#include "docker/tar.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace docker {

const core::Error ErrTarEnd = core::Error::New("EOF");

struct TarReader::Impl {
  // Borrowed, so the stream must outlive the reader.
  ReadStream* in = nullptr;
  archive* a = nullptr;
  // libarchive goes on using this memory after readCb returns, until it asks for the next block,
  // so it cannot be a local of the callback.
  std::vector<char> buf = std::vector<char>(64 * 1024);
  core::Error streamErr;  // the stream's own failure, kept over libarchive's text
  bool opened = false;
  core::Error openErr;

  // A count of 0 tells libarchive that the input has ended; -1 marks a failure whose cause waits
  // in streamErr for fail().
  static la_ssize_t readCb(archive*, void* self, const void** out) {
    auto* impl = static_cast<Impl*>(self);
    auto n = impl->in->Read(impl->buf.data(), impl->buf.size());
    if (!n) {
      impl->streamErr = n.error();
      return -1;
    }
    *out = impl->buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  core::Error fail(std::string_view what) {
    if (streamErr) return streamErr;
    const char* msg = archive_error_string(a);
    return core::Errorf("{}: {}", what, msg ? msg : "unknown tar error");
  }
};

TarReader::TarReader(ReadStream& in) : impl_(std::make_unique<Impl>()) {
  impl_->in = &in;
  impl_->a = archive_read_new();
  archive_read_support_format_tar(impl_->a);
}

TarReader::~TarReader() {
  if (impl_->a) archive_read_free(impl_->a);
}

core::Result<TarHeader> TarReader::Next() {
  if (!impl_->opened) {
    // Set before the attempt, so a failed open is not repeated; later calls return the stored
    // openErr.
    impl_->opened = true;
    if (archive_read_open(impl_->a, impl_.get(), nullptr, &Impl::readCb, nullptr) != ARCHIVE_OK) {
      impl_->openErr = impl_->fail("open tar");
    }
  }
  if (impl_->openErr) return core::Fail(impl_->openErr);
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return core::Fail(ErrTarEnd);
  // ARCHIVE_WARN still delivers a usable entry, so it is accepted along with ARCHIVE_OK.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::Fail(impl_->fail("read tar header"));
  TarHeader h;
  const char* name = archive_entry_pathname(e);
  h.name = name ? name : "";
  h.size = archive_entry_size(e);
  h.mode = static_cast<int>(archive_entry_perm(e));
  // Tested before the file type, because libarchive records a hard link as a link target on the
  // entry and not as a type of its own.
  if (archive_entry_hardlink(e)) {
    h.typeflag = '1';
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: h.typeflag = '0'; break;
      case AE_IFLNK: h.typeflag = '2'; break;
      case AE_IFCHR: h.typeflag = '3'; break;
      case AE_IFBLK: h.typeflag = '4'; break;
      case AE_IFDIR: h.typeflag = '5'; break;
      case AE_IFIFO: h.typeflag = '6'; break;
      default: h.typeflag = '0'; break;
    }
  }
  return h;
}

core::Result<std::size_t> TarReader::Read(char* buf, std::size_t n) {
  la_ssize_t k = archive_read_data(impl_->a, buf, n);
  if (k < 0) return core::Fail(impl_->fail("read tar data"));
  return static_cast<std::size_t>(k);
}

core::Result<std::string> MakeTar(const std::vector<TarFile>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Stops libarchive from padding the last block to its full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  auto writeCb = [](archive*, void* self, const void* data, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  };
  core::Error err;
  if (archive_write_open(a, &out, nullptr, writeCb, nullptr) != ARCHIVE_OK) {
    err = core::Errorf("write tar: {}", archive_error_string(a));
  }
  for (const auto& f : files) {
    // Leaves the loop without returning, so the archive is still closed and freed below.
    if (err) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(f.content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, static_cast<mode_t>(f.mode));
    archive_entry_set_mtime(e, time(nullptr), 0);
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, f.content.data(), f.content.size()) < 0) {
      err = core::Errorf("write tar: {}", archive_error_string(a));
    }
    archive_entry_free(e);
  }
  // Closing writes out what is buffered and the end marker, so it can fail too; an earlier error
  // is kept because it is the cause.
  if (archive_write_close(a) != ARCHIVE_OK && !err) {
    err = core::Errorf("write tar: {}", archive_error_string(a));
  }
  archive_write_free(a);
  if (err) return core::Fail(err);
  return out;
}

}  // namespace docker
