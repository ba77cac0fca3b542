#pragma once
// Tar archives and zstd streams made and read in memory: bodies as the
// client or the bridge would send them, and the archive code's own tests.
// Failures while making one fail the test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_reader.h"
#include "archive/zstd_stream.h"
#include "core/bytes.h"

namespace qvtest {

// A sink appending to `out`, which must outlive it.
qv::ByteSink stringSink(std::string& out);
// A source over `s` (which must outlive it) that hands out at most `step`
// bytes per call, so that readers see short reads.
qv::ByteSource stringSource(const std::string& s, size_t step = 777);

// One zstd frame of `data`, fed to the encoder `step` bytes at a time.
std::string zstdOf(std::string_view data, qv::archive::ZstdSettings s = {}, size_t step = 7777);
// What a zstd stream (one or more frames) holds; the decoder's error when it
// is damaged. Read through a source of `step` bytes per call.
qv::Result<std::string> unzstd(const std::string& z, size_t step = 1000);

struct TarFile {
  std::string name;
  std::string data;
  int64_t mtime = 1700000000;
};

// A tar of the files, written by the archive code; each file's data goes in
// two pieces.
std::string tarOf(const std::vector<TarFile>& files);
// The same tar compressed on the fly, as a batch upload or a batch download
// carries it.
std::string zstdTarOf(const std::vector<TarFile>& files, qv::archive::ZstdSettings s = {});

struct TarEntry {
  qv::archive::TarHeader h;
  std::string data;
};
// Every entry of a tar with its data; the reader's error when it is damaged.
qv::Result<std::vector<TarEntry>> readTar(qv::ByteSource src);
// The files of a zstd tar (name, data, modification time), read to the end
// of the frame and its checksum; an error when it is damaged.
qv::Result<std::vector<TarFile>> unZstdTar(const std::string& body);

}  // namespace qvtest
