#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"

namespace qv::archive {
namespace {

ByteSink stringSink(std::string& out) {
  return [&out](const char* d, size_t n) -> Status {
    out.append(d, n);
    return {};
  };
}

ByteSource stringSource(const std::string& s, size_t step = 777) {
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos, step](char* b, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, s.size() - *pos});
    std::memcpy(b, s.data() + *pos, k);
    *pos += k;
    return k;
  };
}

struct File {
  std::string name;
  std::string data;
  int64_t mtime;
};

std::string makeTar(const std::vector<File>& files) {
  std::string out;
  TarWriter w(stringSink(out));
  for (const auto& f : files) {
    EXPECT_TRUE(w.begin({f.name, static_cast<int64_t>(f.data.size()), f.mtime}));
    // in two pieces, to exercise partial writes
    size_t half = f.data.size() / 2;
    EXPECT_TRUE(w.write(f.data.data(), half));
    EXPECT_TRUE(w.write(f.data.data() + half, f.data.size() - half));
  }
  EXPECT_TRUE(w.close());
  return out;
}

struct Read {
  TarHeader h;
  std::string data;
};

Result<std::vector<Read>> readAll(ByteSource src) {
  TarReader r(std::move(src));
  std::vector<Read> out;
  for (;;) {
    auto h = r.next();
    if (!h) return std::unexpected(h.error());
    if (!*h) return out;
    Read item{**h, {}};
    char buf[1000];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      item.data.append(buf, *n);
    }
    out.push_back(std::move(item));
  }
}

size_t blocks(size_t n) {
  return (n + 511) / 512 * 512;
}

TEST(ArchiveTar, UstarEntriesAndExactEnd) {
  std::vector<File> files = {
      {"a.txt", "hello", 1700000000},
      {"dir/empty", "", 1700000001},
      {std::string(90, 'p') + "/" + std::string(80, 'n'), std::string(1500, 'x'), 1700000002},
  };
  std::string tar = makeTar(files);
  // ustar only: three headers, data blocks, two end blocks, no padding, no pax header.
  EXPECT_EQ(tar.size(), 3 * 512 + blocks(5) + 0 + blocks(1500) + 1024);
  EXPECT_EQ(tar.substr(257, 5), "ustar");
  EXPECT_EQ(tar[156], '0');                  // typeflag regular
  EXPECT_EQ(tar.substr(100, 7), "000644 ");  // mode
  EXPECT_EQ(tar.find("PaxHeader"), std::string::npos);
  EXPECT_EQ(tar.find("root"), std::string::npos);  // empty owner names

  auto got = readAll(stringSource(tar));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*got)[i].h.name, files[i].name);
    EXPECT_EQ((*got)[i].h.type, TarType::regular);
    EXPECT_EQ((*got)[i].h.size, static_cast<int64_t>(files[i].data.size()));
    EXPECT_EQ((*got)[i].h.mtime, files[i].mtime);
    EXPECT_EQ((*got)[i].data, files[i].data);
  }
}

TEST(ArchiveTar, PaxHeaderForWhatUstarCannotHold) {
  struct Case {
    std::string name;
  } cases[] = {
      {std::string(300, 'l')},
      {"données/été.csv"},
      {std::string(200, 'a') + "/" + std::string(120, 'b')},
  };
  for (const auto& c : cases) {
    std::string tar = makeTar({{c.name, "data", 1700000000}});
    EXPECT_NE(tar.find("PaxHeader"), std::string::npos) << c.name;
    auto got = readAll(stringSource(tar));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].h.name, c.name);
    EXPECT_EQ((*got)[0].data, "data");
  }
}

TEST(ArchiveTar, ThroughZstdBothWays) {
  std::vector<File> files;
  for (int i = 0; i < 200; ++i)
    files.push_back(
        {"f/" + std::to_string(i), std::string(i * 37, char('a' + i % 26)), 1600000000 + i});
  std::string z;
  {
    ZstdEncoder enc(stringSink(z));
    TarWriter w(enc.asSink());
    for (const auto& f : files) {
      ASSERT_TRUE(w.begin({f.name, static_cast<int64_t>(f.data.size()), f.mtime}));
      ASSERT_TRUE(w.write(f.data.data(), f.data.size()));
    }
    ASSERT_TRUE(w.close());
    ASSERT_TRUE(enc.finish());
  }
  ZstdDecoder dec(stringSource(z, 333));
  auto got = readAll(dec.asSource());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*got)[i].h.name, files[i].name);
    EXPECT_EQ((*got)[i].data, files[i].data);
  }
}

TEST(ArchiveTar, EmptyArchive) {
  std::string out;
  TarWriter w(stringSink(out));
  ASSERT_TRUE(w.close());
  EXPECT_EQ(out, std::string(1024, '\0'));
  auto got = readAll(stringSource(out));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(ArchiveTar, WriterChecksDeclaredSizes) {
  std::string out;
  {
    TarWriter w(stringSink(out));
    ASSERT_TRUE(w.begin({"short", 10, 0}));
    ASSERT_TRUE(w.write("abc", 3));
    auto st = w.begin({"next", 0, 0});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("7 bytes short"), std::string::npos)
        << st.error().message();
  }
  {
    TarWriter w(stringSink(out));
    ASSERT_TRUE(w.begin({"short", 10, 0}));
    ASSERT_TRUE(w.write("abc", 3));
    EXPECT_FALSE(w.close());
  }
  {
    TarWriter w(stringSink(out));
    ASSERT_TRUE(w.begin({"long", 2, 0}));
    EXPECT_FALSE(w.write("abc", 3));
  }
}

TEST(ArchiveTar, SinkErrorReachesTheCaller) {
  TarWriter w([](const char*, size_t) -> Status { return std::unexpected(Error("closed pipe")); });
  Status st = w.begin({"a", 20000, 0});
  std::string data(20000, 'x');
  if (st) st = w.write(data.data(), data.size());
  if (st) st = w.close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "closed pipe");
}

TEST(ArchiveTar, ReaderTypesSkipAndGnuFormat) {
  // A GNU-format archive made with libarchive directly: a folder, a long
  // name, a symlink, a hard link and a file whose data is skipped.
  std::string tar;
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_open2(
      a, &tar, nullptr,
      [](struct archive*, void* p, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  auto add = [&](const std::string& name, int type, const std::string& data,
                 const char* link = nullptr, bool hard = false) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (link != nullptr) {
      if (hard) {
        archive_entry_set_hardlink(e, link);
      } else {
        archive_entry_set_symlink(e, link);
      }
    }
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("dir", AE_IFDIR, "");
  add(std::string(150, 'g') + "/file", AE_IFREG, "long-named");
  add("link", AE_IFLNK, "", "dir");
  add("skipme", AE_IFREG, std::string(5000, 's'));
  add("hard", AE_IFREG, "", "skipme", true);
  add("last", AE_IFREG, "end");
  archive_write_close(a);
  archive_write_free(a);

  TarReader r(stringSource(tar));
  std::vector<std::pair<std::string, TarType>> seen;
  std::string lastData;
  for (;;) {
    auto h = r.next();
    ASSERT_TRUE(h) << h.error().message();
    if (!*h) break;
    seen.emplace_back((*h)->name, (*h)->type);
    if ((*h)->name == "skipme") {
      ASSERT_TRUE(r.skip());
    }
    if ((*h)->name == "last") {
      char b[10];
      auto n = r.read(b, sizeof b);
      ASSERT_TRUE(n);
      lastData.assign(b, *n);
    }
  }
  std::vector<std::pair<std::string, TarType>> want = {
      {"dir/", TarType::dir},      {std::string(150, 'g') + "/file", TarType::regular},
      {"link", TarType::symlink},  {"skipme", TarType::regular},
      {"hard", TarType::hardlink}, {"last", TarType::regular},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(lastData, "end");
}

TEST(ArchiveTar, TruncatedArchiveFails) {
  std::string tar = makeTar({{"a", std::string(3000, 'a'), 0}, {"b", "bb", 0}});
  std::string cut = tar.substr(0, 512 + 1024);  // header and part of the data
  auto got = readAll(stringSource(cut));
  EXPECT_FALSE(got);
}

TEST(ArchiveTar, SourceErrorReachesTheReader) {
  TarReader r(
      [](char*, size_t) -> Result<size_t> { return std::unexpected(Error("connection reset")); });
  auto h = r.next();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "connection reset");
}

}  // namespace
}  // namespace qv::archive
