/*
 * Inflates a gzip string held in memory, 4096 bytes of output at a time, and returns the data, the
 * name from the header and whether the stream reached its end.
 */
#pragma once
// Unpacks an uploaded gzip member and reports the file name kept in its header.
#include <zlib.h>

#include <string>

namespace nats_test {

struct Gunzipped {
  std::string name;
  std::string data;
  bool ok = false;
};

inline Gunzipped Gunzip(const std::string& gz) {
  Gunzipped g;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return g;
  gz_header h{};
  char name[256] = {0};
  h.name = reinterpret_cast<Bytef*>(name);
  // The spare byte keeps a name cut at 255 bytes zero-terminated.
  h.name_max = sizeof name - 1;
  inflateGetHeader(&zs, &h);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char out[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    g.data.append(out, sizeof out - zs.avail_out);
  }
  inflateEnd(&zs);
  // Truncated or corrupt input leaves the loop with another code, so ok is false while data holds
  // what was unpacked so far.
  g.ok = rc == Z_STREAM_END;
  g.name = name;
  return g;
}

}  // namespace nats_test
