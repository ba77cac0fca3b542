// A batch answer crafted to do harm: links, folders, devices, names that
// climb out or are absolute or very long. Only requested regular files may
// be written, and only where the requested name maps to.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "integration/pull_fixture.h"
#include "support/archive_data.h"
#include "support/scripted_server.h"

namespace pulltest {
namespace {

struct TarItem {
  std::string name;
  mode_t type;  // AE_IFREG, AE_IFLNK, ...
  std::string data;
  std::string link;  // symlink target or hardlink source
};

// A zstd-compressed tar of the items, written by libarchive directly so
// that it may hold what our own tar writer never makes.
std::string hostileTar(const std::vector<TarItem>& items) {
  std::string tar;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &tar, nullptr,
      [](struct archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& it : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.type);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, 1700000000, 0);
    if (it.type == AE_IFLNK) archive_entry_set_symlink(e, it.link.c_str());
    if (it.type == AE_IFCHR) archive_entry_set_rdev(e, 0x0103);
    if (it.type == AE_IFREG && !it.link.empty()) {
      archive_entry_set_hardlink(e, it.link.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_size(e, it.type == AE_IFREG ? static_cast<la_int64_t>(it.data.size()) : 0);
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << it.name << archive_error_string(a);
    if (!it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return qvtest::zstdOf(tar, {.workers = 0});
}

TEST(PullHostileTar, OnlyRequestedRegularFilesAreWrittenWhereTheyBelong) {
  qvtest::TempDir tmp;
  const std::string dest = (tmp.path() / "dest").string();
  const std::string outside = (tmp.path() / "outside").string();
  qvtest::writeFile(outside, "precious");
  const std::string longName(300, 'n');

  const std::string body = hostileTar({
      {"a.txt", AE_IFLNK, "", outside},             // requested name as a link
      {"b.txt", AE_IFREG, "", "../outside"},        // requested name as a hard link
      {"c.txt", AE_IFDIR, "", ""},                  // requested name as a folder
      {"e.txt", AE_IFCHR, "", ""},                  // requested name as a device
      {"../outside", AE_IFREG, "overwritten", ""},  // not requested, climbs out
      {outside, AE_IFREG, "overwritten", ""},       // not requested, absolute
      {longName + "/x", AE_IFREG, "long", ""},      // not requested, very long
      {"sub/../../outside", AE_IFREG, "overwritten", ""},
      {"d.txt", AE_IFREG, "good", ""},  // the one real file
  });
  std::atomic<int> posts{0};
  qvtest::ScriptedServer svr;
  svr.post("/api/download/batch",
           [&](const devbridge::http::Request&, devbridge::http::Response& res) {
             ++posts;
             res.setContent(body, "application/zstd");
           });
  svr.start();

  qv::Client client(qv::Config{svr.url(), "qvb_x", ""});
  qvtest::FakeClock clock;
  qv::Pause pause(clock);
  CaptureOut console;
  qv::Progress rep(false, clock, console);
  const qv::LocalPath local(dest, "");
  std::vector<qv::Entry> batch;
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    qv::Entry e;
    e.Path = n;
    e.Size = std::string(n) == "d.txt" ? 4 : 0;
    batch.push_back(e);
  }
  auto st = qv::pullBatch({{}, client, rep, pause, qv::localFileSystem()}, batch, local);
  svr.stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a.txt missing from batch");
  EXPECT_EQ(posts.load(), 5);
  EXPECT_EQ(rep.failed(), 5);
  EXPECT_EQ(rep.done(), 1);  // d.txt, once across five attempts
  EXPECT_EQ(rep.bytes(), 4);

  EXPECT_EQ(qvtest::readFile(outside), "precious");
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"dest", "outside"}));
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"d.txt"}));
  EXPECT_EQ(qvtest::readFile(dest + "/d.txt"), "good");
}

}  // namespace
}  // namespace pulltest
