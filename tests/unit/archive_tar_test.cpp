#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/tar_header.h"
#include "archive/tar_reader.h"
#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "archive_known_tars.h"
#include "support/archive_data.h"

namespace qv::archive {
namespace {

// Long names here are built through fmt: GCC 12 at -O1 warns (falsely) on
// std::string temporaries joined with +.

using qvtest::readTar;
using qvtest::stringSink;
using qvtest::stringSource;
using qvtest::TarFile;
using qvtest::tarOf;
using qvtest::unzstd;

// Rounds up to whole 512-byte tar blocks: 0 stays 0, 5 becomes 512 and 1500 becomes 1536.
size_t blocks(size_t n) {
  return (n + 511) / 512 * 512;
}

TEST(ArchiveTar, UstarEntriesAndExactEnd) {
  // The third name has 171 bytes, more than the 100 of the ustar name field. It still fits without
  // a pax header because it can be split at its slash into a prefix of 90 and a name of 80.
  std::vector<TarFile> files = {
      {"a.txt", "hello", 1700000000},
      {"dir/empty", "", 1700000001},
      {fmt::format("{}/{}", std::string(90, 'p'), std::string(80, 'n')), std::string(1500, 'x'),
       1700000002},
  };
  std::string tar = tarOf(files);
  // ustar only: three headers, data blocks, two end blocks, no padding, no pax header.
  EXPECT_EQ(tar.size(), 3 * 512 + blocks(5) + 0 + blocks(1500) + 1024);
  // The fixed offsets below are those of the first header, which starts at byte 0 of the archive.
  EXPECT_EQ(tar.substr(257, 5), "ustar");
  EXPECT_EQ(tar[156], '0');                  // typeflag regular
  EXPECT_EQ(tar.substr(100, 7), "000644 ");  // mode
  EXPECT_EQ(tar.find("PaxHeader"), std::string::npos);
  EXPECT_EQ(tar.find("root"), std::string::npos);  // empty owner names

  auto got = readTar(stringSource(tar));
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
  // Three ways to miss the ustar fields: 300 bytes with no slash to split at, a name that is not
  // ASCII, and a name with a slash whose halves of 200 and 120 bytes exceed the 155 of the prefix
  // and the 100 of the name.
  struct Case {
    std::string name;
  } cases[] = {
      {std::string(300, 'l')},
      {"données/été.csv"},
      {fmt::format("{}/{}", std::string(200, 'a'), std::string(120, 'b'))},
  };
  for (const auto& c : cases) {
    std::string tar = tarOf({{c.name, "data", 1700000000}});
    EXPECT_NE(tar.find("PaxHeader"), std::string::npos) << c.name;
    auto got = readTar(stringSource(tar));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].h.name, c.name);
    EXPECT_EQ((*got)[0].data, "data");
  }
}

// One 512-byte ustar header, checksum filled in.
std::string ustarHeader(const std::string& name, char type, size_t size) {
  // Starting from zeros ends each shorter field with a NUL and leaves the unused ones empty. A
  // name over 100 bytes is cut, not split.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  // Numbers in the header are octal text: 11 digits, with the twelfth byte left as NUL. A size of
  // 27 is written as 00000000033.
  const std::string sz = fmt::format("{:011o}", size);
  std::memcpy(h.data() + 124, sz.data(), 11);
  std::memcpy(h.data() + 136, "14525426400", 11);  // 1700000000
  h[156] = type;
  // The literal is in two pieces because "\000" in one would be read as a single octal escape, and
  // the version digits would be lost.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field counted as spaces, so this comes
  // after all other fields are set and before the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits go in, then a NUL at 154; byte 155 keeps the space from the fill above.
  const std::string ck = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, ck.data(), 6);
  h[154] = '\0';
  return h;
}

TEST(ArchiveTar, PaxPathInUtf8AsOtherWritersMakeIt) {
  // The usual pax form: a "path" record in UTF-8, no hdrcharset record.
  // The name must come back as those bytes on every system, whatever the
  // locale's code page, and not recomposed: "e" + U+0301 stays two
  // characters (names made on some systems come decomposed).
  for (const std::string name :
       {"données/été.csv", "名前 テスト/ファイル.txt", "e\xcc\x81te\xcc\x81/😀 – €.csv"}) {
    const std::string rec = fmt::format(" path={}\n", name);
    std::string records = fmt::format("{}{}", rec.size() + 2, rec);
    ASSERT_EQ(records.size(), rec.size() + 2);
    std::string tar = ustarHeader("PaxHeader/x", 'x', records.size());
    tar += records;
    tar.resize(blocks(tar.size()), '\0');
    tar += ustarHeader("x", '0', 4);
    tar += "data";
    tar.resize(blocks(tar.size()) + 1024, '\0');
    auto got = readTar(stringSource(tar));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].h.name, name);
    EXPECT_EQ((*got)[0].data, "data");
  }
}

std::string unhex(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

// The entries of the known archive: every way a name, a size or a time
// reaches the headers. Each name beyond Latin-1 is a case that the C
// runtime's locale on Windows cannot convert.
std::vector<TarFile> knownEntries() {
  struct Row {
    std::string name;
    size_t size;
    int64_t mtime;
  };
  const std::vector<Row> rows = {
      {"a.txt", 5, 1700000000},
      {"empty", 0, 1700000001},
      {std::string(100, 'n'), 3, 1700000002},  // fills the name field
      {fmt::format("{}/{}", std::string(90, 'p'), std::string(80, 'n')), 700,
       1700000003},                            // prefix and name
      {std::string(300, 'l'), 4, 1700000004},  // no "/" to split at: pax path
      {fmt::format("{}/{}", std::string(200, 'a'), std::string(120, 'b')), 4,
       1700000005},  // last element over 100: pax path
      {"données/été.csv", 4, 1700000006},
      {"名前 テスト/ファイル.txt", 4, 1700000007},
      {"Polski/Łódź – raport €.txt", 4, 1700000008},
      // Over 100 bytes: the ustar name is cut, in the middle of a character.
      {"Отчёт/Отчёт/Отчёт/Отчёт/Отчёт/Отчёт/Отчёт/Отчёт/Отчёт/Отчёт/😀 e\xcc\x81t\xc3\xa9 – €.txt",
       4, 1700000009},
      {"old.txt", 1, -1},                      // before 1970: pax mtime
      {"late.txt", 1, 0x7fffffff},             // 2038: pax mtime
      {"far.txt", 1, (int64_t{1} << 33) + 5},  // beyond octal: base-256
  };
  std::vector<TarFile> files;
  for (const auto& s : rows) {
    std::string data(s.size, '\0');
    for (size_t i = 0; i < s.size; ++i) data[i] = static_cast<char>('d' + i);
    files.push_back({s.name, data, s.mtime});
  }
  return files;
}

// Where two archives first differ, for a failure that can be read.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "equal";
  return fmt::format("sizes {} and {}, first difference at byte {} (block {}, offset {})",
                     got.size(), want.size(), i, i / 512, i % 512);
}

TEST(ArchiveTar, WritesTheKnownArchiveBytes) {
  auto want = unzstd(unhex(qvtest::kKnownTarZstdHex));
  ASSERT_TRUE(want) << want.error().message();
  const std::string got = tarOf(knownEntries());
  EXPECT_TRUE(got == *want) << firstDifference(got, *want);

  // Header of an 8 GiB file with a non-ASCII name and a time before 1970:
  // hdrcharset, path, mtime and size records, a 12-digit size.
  auto big = unzstd(unhex(qvtest::kKnownBigTarZstdHex));
  ASSERT_TRUE(big) << big.error().message();
  const std::string h = tarHeaderBytes({"大/файл.bin", int64_t{1} << 33, -5, 0644});
  ASSERT_EQ(h.size(), 3 * 512u);
  EXPECT_TRUE(h == big->substr(0, h.size())) << firstDifference(h, big->substr(0, h.size()));
}

TEST(ArchiveTar, ReadsTheKnownArchiveNames) {
  auto tar = unzstd(unhex(qvtest::kKnownTarZstdHex));
  ASSERT_TRUE(tar) << tar.error().message();
  auto got = readTar(stringSource(*tar));
  ASSERT_TRUE(got) << got.error().message();
  const auto want = knownEntries();
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].h.name, want[i].name);
    EXPECT_EQ((*got)[i].h.mtime, want[i].mtime) << want[i].name;
    EXPECT_EQ((*got)[i].data, want[i].data) << want[i].name;
  }
}

TEST(ArchiveTar, ThroughZstdBothWays) {
  std::vector<TarFile> files;
  // Sizes run from 0 to 7363 bytes in steps of 37, so the data ends at many different places
  // within a block.
  for (int i = 0; i < 200; ++i)
    files.push_back(
        {"f/" + std::to_string(i), std::string(i * 37, char('a' + i % 26)), 1600000000 + i});
  const std::string z = qvtest::zstdTarOf(files);
  ZstdDecoder dec(stringSource(z, 333));
  auto got = readTar(dec.asSource());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*got)[i].h.name, files[i].name);
    EXPECT_EQ((*got)[i].data, files[i].data);
  }
}

TEST(ArchiveTar, EmptyArchive) {
  std::string out;
  // With no entry written, close alone produces the two zero blocks, and the reader takes them for
  // an archive without entries.
  TarWriter w(stringSink(out));
  ASSERT_TRUE(w.close());
  EXPECT_EQ(out, std::string(1024, '\0'));
  auto got = readTar(stringSource(out));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(ArchiveTar, WriterChecksDeclaredSizes) {
  std::string out;
  {
    TarWriter w(stringSink(out));
    // Ten bytes are declared and three written, so the next begin is refused and names the 7 that
    // are missing. The same gap is caught by close in the second block; in the third, a write
    // beyond the declared 2 bytes fails at once.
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
  // Which call first reaches the sink depends on buffering, so the test accepts the error from
  // begin, write or close. Each step runs only if the one before succeeded, which keeps the first
  // error.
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
  // libarchive calls this for each piece of output and takes the returned count as the bytes
  // accepted, so the whole piece is appended and reported.
  archive_write_open2(
      a, &tar, nullptr,
      [](struct archive*, void* p, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  // Adds one entry: header first, then data if there is any. With a link target it becomes a
  // symbolic link, or a hard link when hard is set.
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
  add(fmt::format("{}/file", std::string(150, 'g')), AE_IFREG, "long-named");
  add("link", AE_IFLNK, "", "dir");
  add("skipme", AE_IFREG, std::string(5000, 's'));
  add("hard", AE_IFREG, "", "skipme", true);
  add("last", AE_IFREG, "end");
  // The end of the archive is written on close, so tar is complete only after this.
  archive_write_close(a);
  archive_write_free(a);

  TarReader r(stringSource(tar));
  std::vector<std::pair<std::string, TarType>> seen;
  std::string lastData;
  for (;;) {
    auto h = r.next();
    ASSERT_TRUE(h) << h.error().message();
    // A good result without an entry is the end of the archive, distinct from the error checked
    // above.
    if (!*h) break;
    seen.emplace_back((*h)->name, (*h)->type);
    // This entry is skipped explicitly. The long-named file has data too, but nothing reads or
    // skips it, and next still has to find the header after it.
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
  // The folder comes back with a trailing slash, though it was added as "dir".
  std::vector<std::pair<std::string, TarType>> want = {
      {"dir/", TarType::dir},
      {fmt::format("{}/file", std::string(150, 'g')), TarType::regular},
      {"link", TarType::symlink},
      {"skipme", TarType::regular},
      {"hard", TarType::hardlink},
      {"last", TarType::regular},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(lastData, "end");
}

TEST(ArchiveTar, TruncatedArchiveFails) {
  std::string tar = tarOf({{"a", std::string(3000, 'a'), 0}, {"b", "bb", 0}});
  // Leaves 1024 of the 3000 data bytes of the first file, so the archive ends in the middle of an
  // entry.
  std::string cut = tar.substr(0, 512 + 1024);  // header and part of the data
  auto got = readTar(stringSource(cut));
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
