// Paths and names that only Windows treats in its own way: folder arguments
// beyond the ANSI code page, drive roots, network-share names in a
// manifest. Run under Windows (or Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "local/local_path.h"
#include "platform/fs.h"
#include "platform/trust.h"
#include "platform/win_text.h"
#include "support/tempdir.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace qv {
namespace {

std::string currentFolder() {
  wchar_t buf[4096];
  const DWORD n = GetCurrentDirectoryW(4096, buf);
  std::string s = win::narrow(std::wstring_view(buf, n));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Runs in a folder of its own and goes back to the one before.
class InFolder {
 public:
  explicit InFolder(const std::string& utf8) : before_(currentFolder()) {
    ok_ = SetCurrentDirectoryW(win::widen(utf8).c_str()) != FALSE;
  }
  ~InFolder() { SetCurrentDirectoryW(win::widen(before_).c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string before_;
  bool ok_ = false;
};

// A folder argument is UTF-8 (from the UTF-16 command line); made absolute it
// must still name that folder, relative or absolute, whatever the ANSI code
// page can hold.
TEST(WindowsPathsArgs, FolderArgumentsBeyondTheCodePage) {
  qvtest::TempDir t;
  const std::string base = t.str();
  for (const std::string name :
       {"Données été", "名前 テスト", "Łódź – raport €", "Отчёт", "😀 e\xcc\x81"}) {
    const std::string folder = base + "/" + name;
    ASSERT_TRUE(localFileSystem().makeFolders(folder)) << name;
    InFolder in(base);
    ASSERT_TRUE(in.ok());
    const std::string want = currentFolder() + "/" + name;
    EXPECT_EQ(absolutePath(name), want) << name;
    EXPECT_EQ(absolutePath(want), want) << name;
    std::string back = want;
    std::replace(back.begin(), back.end(), '/', '\\');
    EXPECT_EQ(absolutePath(back + "\\sub\\..\\"), want) << name;
    auto at = localFileSystem().statFollow(absolutePath(name));
    EXPECT_TRUE(at && at->type == FileType::folder) << name;
    EXPECT_EQ(remotePrefix("", absolutePath(name), true), name);
  }
}

// A drive root has no last element: pushed without --to, no prefix.
TEST(WindowsPathsArgs, ADriveRootHasNoPrefix) {
  for (const char* root : {"Q:\\", "Q:/", "q:\\"}) {
    const std::string abs = absolutePath(root);
    EXPECT_EQ(abs.substr(1), ":/") << root;
    EXPECT_EQ(remotePrefix("", abs, true), "") << root;
    EXPECT_EQ(remotePrefix("inbox", abs, true), "inbox") << root;
  }
  EXPECT_EQ(remotePrefix("", absolutePath("Q:\\data"), true), "data");
}

Entry entry(std::string path, int64_t size) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  return e;
}

// "//srv/share" is a volume name here: such an entry would land outside
// the destination folder's meaning (as srv\share\b.txt at best).
TEST(WindowsPathsArgs, VolumeNamesInAManifestAreRefused) {
  qvtest::TempDir t;
  const Listing manifest = Listing::of({
      entry("ok.txt", 1),
      entry("//srv/share/b.txt", 1),
      entry("//./C:/x.txt", 1),
      entry("//?/C:/y.txt", 1),
  });
  Limits limits;
  limits.LargeFile = 100;
  const LocalPath local(t.str("dest"), "");
  const PullPlan plan = planPull(localFileSystem(), manifest, local, {}, false, limits);
  std::vector<std::string> refused;
  for (const auto& r : plan.refused) refused.emplace_back(manifest.path(r.entry));
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused,
            (std::vector<std::string>{"//./C:/x.txt", "//?/C:/y.txt", "//srv/share/b.txt"}));
  EXPECT_EQ(plan.small.size(), 1u);
}

// A certificate file named in the environment comes as UTF-8, whatever the
// ANSI code page holds.
TEST(WindowsPathsArgs, CertificateFileFromTheEnvironmentInUtf8) {
  const std::wstring file = L"C:\\Users\\Jos\u00e9\\\u540d\u524d \u20ac\\ca.pem";
  ASSERT_EQ(_wputenv_s(L"SSL_CERT_FILE", file.c_str()), 0);
  const TrustStore t = trustStore();
  _wputenv_s(L"SSL_CERT_FILE", L"");
  EXPECT_EQ(t.caFile, "C:\\Users\\José\\名前 €\\ca.pem");
  EXPECT_FALSE(t.native);
}

}  // namespace
}  // namespace qv
