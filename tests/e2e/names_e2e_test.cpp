// Names beyond Latin-1 in every place a name travels, through the built
// client as a user runs it: the pushed folder's own path (absolute and
// relative), batch and part uploads and downloads, --to and --from, verify.
// With the Windows client (under Wine) these are the names that the C
// runtime's code page cannot hold; the same test runs with the Linux client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "devbridge/server.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using devbridge::Box;
using qvtest::readFile;
using qvtest::writeFile;

constexpr const char* kToken = "qvb_names_e2e_77aa";
constexpr int64_t kPart = 64 * 1024;

// A file of 3 parts and small files that share one batch, in folders whose
// names need more than one byte per character.
std::map<std::string, std::string> namedFiles() {
  return {
      {"ファイル.txt", "kana"},
      {"Polski/Łódź – raport €.txt", "polish"},
      {"Ελληνικά/Türkçe ğış/Čeština ř.txt", "greek"},
      {"e\xcc\x81te\xcc\x81/😀 emoji.txt", "combining marks"},
      {"大きい файл.bin", qvtest::bytesOf(2 * kPart + 123, 5)},
  };
}

class NamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    devbridge::Account a;
    a.token = kToken;
    a.label = "names";
    a.share.ID = "names";
    a.share.Direction = "both";
    a.share.Limits.PartSize = kPart;
    a.share.Limits.LargeFile = 2 * kPart;
    srv = qvtest::TestBridge(tmp.path() / "bridge").accounts({a}).start();
    ASSERT_TRUE(srv);
    opts.env = {{"QUORVEL_URL", srv->url()},
                {"QUORVEL_TOKEN", kToken},
                {"HOME", tmp.str()},
                {"XDG_CONFIG_HOME", tmp.str()}};
  }

  qvtest::RunResult q(const std::vector<std::string>& args, qvtest::RunOptions o) {
    auto r = qvtest::runProgram(qvtest::clientPath(), args, o);
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
    return r;
  }
  qvtest::RunResult q(const std::vector<std::string>& args) { return q(args, opts); }

  // What the bridge holds under `prefix` of a box, for the given names.
  std::map<std::string, std::string> held(Box box, const std::string& prefix) {
    std::map<std::string, std::string> got;
    for (const auto& [rel, data] : namedFiles()) {
      std::error_code ec;
      const fs::path p = srv->filePath(kToken, box, prefix + "/" + rel);
      if (fs::exists(p, ec)) got[rel] = readFile(p);
    }
    return got;
  }

  qvtest::TempDir tmp;
  std::shared_ptr<devbridge::Server> srv;
  qvtest::RunOptions opts;
};

TEST_F(NamesE2E, PushAndVerifyFromAFolderWhosePathIsNotLatin1) {
  // The pushed folder sits in a parent that is not ASCII either, as a
  // profile folder such as C:\Users\José\ would.
  const fs::path parent = tmp.path() / "Données été – 名前";
  const std::string folder = "Отчёт 2024 €";
  for (const auto& [rel, data] : namedFiles()) writeFile(parent / folder / rel, data);
  const std::string abs = (parent / folder).string();

  auto r = q({"push", abs});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(held(Box::in, folder), namedFiles());
  r = q({"verify", abs});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.err.ends_with("5 verified, 0 differ, 0 missing on the bridge, 0 on the bridge only\n"))
      << r.err;

  // --to with such names, and the folder given relative to the current one.
  const std::string to = "Входящие/€ – 受信";
  qvtest::RunOptions inParent = opts;
  inParent.cwd = parent.string();
  r = q({"push", folder, "--to", to}, inParent);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(held(Box::in, to), namedFiles());
  r = q({"verify", folder, "--to", to}, inParent);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // A changed file is named as the bridge keys it.
  writeFile(parent / folder / "ファイル.txt", "KANA");
  r = q({"verify", abs});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "differs: Отчёт 2024 €/ファイル.txt\n");
}

TEST_F(NamesE2E, PullWithAndWithoutANonLatin1Prefix) {
  for (const auto& [rel, data] : namedFiles()) {
    ASSERT_TRUE(srv->putFile(kToken, Box::out, "Résultats 名前/" + rel, data));
    ASSERT_TRUE(srv->putFile(kToken, Box::out, "Wyniki – Łódź/" + rel, data));
  }
  // Only the prefix is beyond ASCII: every local name is plain.
  ASSERT_TRUE(srv->putFile(kToken, Box::out, "Ausgabe – 出力/a.txt", "plain"));
  ASSERT_TRUE(
      srv->putFile(kToken, Box::out, "Ausgabe – 出力/big.bin", qvtest::bytesOf(2 * kPart + 9, 3)));

  const fs::path dest = tmp.path() / "Ziel – 目的地";
  auto r = q({"pull", (dest / "plain").string(), "--from", "Ausgabe – 出力"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvtest::readTree(dest / "plain"),
            (std::map<std::string, std::string>{{"a.txt", "plain"},
                                                {"big.bin", qvtest::bytesOf(2 * kPart + 9, 3)}}));

  r = q({"pull", (dest / "named").string(), "--from", "Résultats 名前"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvtest::readTree(dest / "named"), namedFiles());
  r = q({"verify", (dest / "named").string(), "--from", "Résultats 名前"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Without --from the names keep their first folder.
  r = q({"pull", (dest / "all").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto all = qvtest::readTree(dest / "all");
  for (const auto& [rel, data] : namedFiles()) {
    EXPECT_EQ(all.at("Wyniki – Łódź/" + rel), data) << rel;
    EXPECT_EQ(all.at("Résultats 名前/" + rel), data) << rel;
  }
}

// A local path in a message is written with the system's separator; the
// Windows client shows "\" where the program keeps "/".
TEST_F(NamesE2E, ALocalPathInAnErrorUsesTheSystemSeparator) {
  const std::string name = "Données manquantes – 名前";
  auto r = q({"push", (tmp.path() / name).string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_TRUE(r.err.starts_with("error: stat ")) << r.err;
  const std::string shown = r.err.substr(12, r.err.find(": ", 12) - 12);
  const char sep = qvtest::clientIsWindows() ? '\\' : '/';
  EXPECT_TRUE(shown.ends_with(sep + name)) << r.err;
  EXPECT_EQ(shown.find(sep == '/' ? '\\' : '/'), std::string::npos) << r.err;
}

// A manifest entry that names a network share ("//srv/share/b.txt") is
// refused, not written under the folder as srv/share/b.txt.
TEST_F(NamesE2E, AManifestEntryWithAVolumeNameIsRefused) {
  // Large, so that it travels apart from the hostile batch (whose "/abs"
  // the bridge refuses to send).
  const std::string ok = qvtest::bytesOf(2 * kPart, 1);
  ASSERT_TRUE(srv->putFile(kToken, Box::out, "ok.bin", ok));
  srv->faults().hostileManifest();
  const fs::path dest = tmp.path() / "dest";
  auto r = q({"pull", dest.string()});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("  failed: //srv/share/b.txt: refused: the path leads outside the "
                       "destination folder\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(dest / "ok.bin"), ok);
  EXPECT_FALSE(fs::exists(dest / "srv"));
}

// A drive's root pushed without --to has no last element, so no prefix. A
// drive letter is a Windows thing: under Wine the test maps one onto a
// folder in the Wine prefix it runs in.
TEST_F(NamesE2E, ADriveRootHasNoPrefix) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (!qvtest::clientIsWindows() || prefix == nullptr)
    GTEST_SKIP() << "drive letters need the Windows client under Wine";
  const fs::path drive = fs::path(prefix) / "dosdevices" / "q:";
  std::error_code ec;
  fs::remove(drive, ec);
  const fs::path root = tmp.path() / "drive root";
  writeFile(root / "a.txt", "A");
  writeFile(root / "Папка/b – €.txt", "B");
  fs::create_directory_symlink(root, drive, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto r = q({"push", "Q:\\"});
  fs::remove(drive, ec);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(srv->filePath(kToken, Box::in, "a.txt")), "A");
  EXPECT_EQ(readFile(srv->filePath(kToken, Box::in, "Папка/b – €.txt")), "B");
}

}  // namespace
