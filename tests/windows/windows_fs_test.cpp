// The Windows file system and names, run under Windows (or Wine): the cases
// that exist only there. Links and junctions need rights or file-system
// support that not every machine gives; where making one fails, the test
// says so and is skipped.
#include <windows.h>
// aclapi.h needs windows.h first.
#include <aclapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "engine/progress.h"
#include "local/beneath.h"
#include "local/index.h"
#include "local/local_path.h"
#include "platform/fs.h"
#include "platform/fs_windows.h"
#include "platform/paths.h"
#include "platform/win_text.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "transfer/pull.h"

namespace qv {
namespace {

using qvtest::TempDir;

// Wine runs these tests on Linux; it keeps symbolic links and file ACLs its
// own way, and the cases that depend on them say so where they differ.
bool underWine() {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt != nullptr && GetProcAddress(nt, "wine_get_version") != nullptr;
}

std::vector<std::string> indexed(const std::string& root) {
  qvtest::CaptureOut con;
  Progress rep{false, realClock(), con};
  auto got = index(localFileSystem(), {}, root, {}, rep);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  std::vector<std::string> rels;
  if (got)
    for (const LocalFile& f : *got) rels.push_back(f.rel);
  std::sort(rels.begin(), rels.end());
  return rels;
}

// A junction at link naming the folder target (what mklink /J makes).
bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(win::widen(link).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(win::widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring sub = L"\\??\\" + win::widen(target);
  for (wchar_t& c : sub)
    if (c == L'/') c = L'\\';
  const std::wstring print = sub.substr(4);
  // REPARSE_DATA_BUFFER's mount-point form, laid out by hand (mingw's
  // headers do not declare it).
  std::vector<char> buf(8 + 8 + (sub.size() + 1 + print.size() + 1) * 2);
  auto put16 = [&](size_t at, uint16_t v) { memcpy(buf.data() + at, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<uint16_t>(buf.size() - 8));
  put16(8, 0);
  put16(10, static_cast<uint16_t>(sub.size() * 2));
  put16(12, static_cast<uint16_t>((sub.size() + 1) * 2));
  put16(14, static_cast<uint16_t>(print.size() * 2));
  memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * 2);
  memcpy(buf.data() + 16 + (sub.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                  static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

TEST(WindowsIndex, SkipsJunctionsAndSymbolicLinks) {
  TempDir t;
  t.file("tree/a.txt", "a");
  t.file("outside/secret.txt", "s");
  const bool junction = makeJunction(t.str("tree/junction"), t.str("outside"));
  const bool fileLink = CreateSymbolicLinkW(win::widen(t.str("tree/link.txt")).c_str(),
                                            win::widen(t.str("outside/secret.txt")).c_str(),
                                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (!junction && !fileLink) GTEST_SKIP() << "this system makes neither junctions nor links";
  // What the links name is reachable through them: the index must not go there.
  if (junction) {
    EXPECT_TRUE(std::filesystem::exists(t.str("tree/junction/secret.txt")));
  }
  EXPECT_EQ(indexed(t.str("tree")), std::vector<std::string>{"a.txt"});

  // Beneath a folder, a junction on the way is refused like a link.
  if (junction) {
    auto top = localFileSystem().openFolder(t.str("tree"), false);
    ASSERT_TRUE(top);
    auto through = (*top)->openFolder("junction", false);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().sysErrno(), ENOTDIR) << through.error().message();
    auto opened = (*top)->open("junction", OpenMode::read);
    EXPECT_FALSE(opened);
  }
  if (fileLink && underWine()) {
    std::printf(
        "[ NOTE ] Wine makes a symbolic link a Unix one: opening it as itself is not "
        "what Windows does, so that part is checked on Windows only\n");
  } else if (fileLink) {
    auto top = localFileSystem().openFolder(t.str("tree"), false);
    ASSERT_TRUE(top);
    auto f = (*top)->open("link.txt", OpenMode::read);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().sysErrno(), ELOOP) << f.error().message();
    auto w = (*top)->open("link.txt", OpenMode::truncate);
    ASSERT_FALSE(w);
    EXPECT_EQ(qvtest::readFile(t.str("outside/secret.txt")), "s");
  }
}

Entry entry(std::string path, int64_t size) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  return e;
}

// Names Windows cannot hold fail their file with the reason; names that
// differ only in case are one local file, and the second is refused.
TEST(WindowsNames, ManifestNamesWindowsCannotHoldAreRefused) {
  TempDir t;
  const Listing manifest = Listing::of({
      entry("ok.txt", 1),
      entry("trailing.", 1),
      entry("dir./x", 1),
      entry("space ", 1),
      entry("con", 1),
      entry("sub/NUL.txt", 1),
      entry("a<b", 1),
      entry("q?", 1),
      entry("stream:x", 1),
      entry("back\\slash", 1),
      entry("Report.TXT", 1),
      entry("report.txt", 1),
      entry("Ünïcode", 1),
      entry("üNÏCODE", 1),
  });
  Limits limits;
  limits.LargeFile = 100;
  const LocalPath local(t.str("dest"), "");
  const PullPlan plan = planPull(localFileSystem(), manifest, local, {}, false, limits);
  std::map<std::string, std::string> refused;
  for (const auto& r : plan.refused)
    refused[std::string(manifest.path(r.entry))] = refusalText(r, manifest, local);
  const std::string chars = "refused: a name holds one of <>:\"\\|?*, which Windows cannot hold";
  const std::string dot = "refused: a name ends in a dot or a space, which Windows cannot hold";
  const std::string dev =
      "refused: a name is a device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  EXPECT_EQ(refused, (std::map<std::string, std::string>{
                         {"trailing.", dot},
                         {"dir./x", dot},
                         {"space ", dot},
                         {"con", dev},
                         {"sub/NUL.txt", dev},
                         {"a<b", chars},
                         {"q?", chars},
                         {"stream:x", chars},
                         {"back\\slash", chars},
                         {"report.txt",
                          "refused: another entry of the manifest lands on the same local file "
                          "(report.txt)"},
                         {"üNÏCODE",
                          "refused: another entry of the manifest lands on the same local file "
                          "(üNÏCODE)"},
                     }));
  EXPECT_EQ(plan.small.size(), 3u);  // ok.txt, Report.TXT, Ünïcode
}

// The same names are refused by the folders themselves, whatever a caller
// checked before.
TEST(WindowsNames, FoldersRefuseNamesWindowsCannotHold) {
  TempDir t;
  auto top = localFileSystem().openFolder(t.str(), false);
  ASSERT_TRUE(top);
  for (const char* bad : {"x.", "x ", "nul", "COM1.log", "a:b", "a\\b", "..", "a*"}) {
    auto f = (*top)->open(bad, OpenMode::createExclusive);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().sysErrno(), EINVAL) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));
}

// Past 260 characters: folders made beneath, a file written and read, the
// index and a pull's plan reach it.
TEST(WindowsPaths, DeepPathsWork) {
  TempDir t;
  std::string rel;
  for (int i = 0; i < 12; ++i) rel += (rel.empty() ? "" : "/") + std::string(30, 'a' + i);
  ASSERT_GT(t.str(rel).size(), 300u);
  auto top = localFileSystem().openFolder(t.str(), false);
  ASSERT_TRUE(top);
  auto deep = (*top)->openFolder(rel, true);
  ASSERT_TRUE(deep) << deep.error().message();
  auto f = (*deep)->open("file.bin", OpenMode::createExclusive);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->writeAt("tail", 4, 6));
  ASSERT_TRUE((*f)->writeAt("head!!", 6, 0));
  ASSERT_TRUE((*f)->close());

  const std::string abs = t.str(rel + "/file.bin");
  auto r = localFileSystem().open(abs, OpenMode::readRegular);
  ASSERT_TRUE(r) << r.error().message();
  char buf[16] = {};
  auto n = (*r)->readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "head!!tail");
  auto info = (*r)->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 10);
  EXPECT_EQ(info->type, FileType::regular);

  r->reset();  // Windows removes an open file only when its last handle goes
  EXPECT_EQ(indexed(t.str()), std::vector<std::string>{rel + "/file.bin"});
  auto st = localFileSystem().stat(abs);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 10);
  ASSERT_TRUE(localFileSystem().remove(abs));
  EXPECT_FALSE(localFileSystem().stat(abs));
}

// Times set through a file or a path come back as set (to the 100 ns tick
// Windows keeps); a fresh file and a move refuse an existing name.
TEST(WindowsFiles, TimesExclusiveCreateAndMoves) {
  TempDir t;
  t.file("taken", "old");
  t.file("src", "new");
  auto top = localFileSystem().openFolder(t.str(), false);
  ASSERT_TRUE(top);
  auto clash = (*top)->open("taken", OpenMode::createExclusive);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().sysErrno(), EEXIST);

  auto moved = (*top)->moveNew("src", **top, "taken");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().sysErrno(), EEXIST);
  EXPECT_EQ(qvtest::readFile(t.str("taken")), "old");
  ASSERT_TRUE((*top)->moveTo("src", **top, "taken"));
  EXPECT_EQ(qvtest::readFile(t.str("taken")), "new");
  EXPECT_FALSE(std::filesystem::exists(t.str("src")));

  const SysTime when = SysTime(std::chrono::nanoseconds(1'700'000'000'123'456'700));
  ASSERT_TRUE(localFileSystem().setTimes(t.str("taken"), when));
  auto st = localFileSystem().stat(t.str("taken"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtime, when);
  EXPECT_TRUE(st->ownedByMe);
  EXPECT_EQ(st->links, 1u);

  auto f = localFileSystem().open(t.str("taken"), OpenMode::truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->writeAll("xy", 2));
  const SysTime old = SysTime(std::chrono::seconds(-86400));  // before 1970
  ASSERT_TRUE((*f)->setTimes(old));
  ASSERT_TRUE((*f)->close());
  EXPECT_EQ(qvtest::readFile(t.str("taken")), "xy");
  EXPECT_EQ(localFileSystem().stat(t.str("taken"))->mtime, old);

  auto missing = localFileSystem().open(t.str("nope"), OpenMode::read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  // Shown as people write paths here: with "\" between the elements.
  std::string shown = t.str("nope");
  std::replace(shown.begin(), shown.end(), '/', '\\');
  EXPECT_TRUE(missing.error().message().starts_with("open " + shown + ": "))
      << missing.error().message();
}

// Files made by their UTF-8 names through the client's own file system:
// the C++ library's narrow paths are in the ANSI code page here.
void put(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(localFileSystem().makeFolders(path.substr(0, path.rfind('/'))));
  auto f = localFileSystem().open(path, OpenMode::truncate);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->writeAll(bytes.data(), bytes.size()));
}

std::string slurpBeneath(Folder& dir, const std::string& rel) {
  auto f = dir.openBeneath(rel, OpenMode::readRegular);
  if (!f) return "<" + f.error().message() + ">";
  char buf[64];
  auto n = (*f)->read(buf, sizeof buf);
  return n ? std::string(buf, *n) : "<" + n.error().message() + ">";
}

// A file's identity (volume and file index) tells the file a handle was
// opened on from another put under its name since: only the file written
// takes the final name. And files beneath a folder are reached through no
// junction.
TEST(WindowsFiles, IdentityAndFilesBeneathAFolder) {
  TempDir t;
  const std::string dest = t.str("dest €");
  put(dest + "/f.txt.quorvel-part", "mine");
  put(dest + "/sub – 子/g.txt", "beneath");
  put(t.str("outside/g.txt"), "secret");
  // Made before the folder is held open: Wine makes a junction by replacing
  // the folder made for it.
  const bool junction = makeJunction(dest + "/junction", t.str("outside"));
  auto top = localFileSystem().openFolder(dest, false);
  ASSERT_TRUE(top) << top.error().message();
  Folder& dir = **top;

  FileInfo mine;
  {
    auto f = dir.open("f.txt.quorvel-part", OpenMode::readNoFollow);
    ASSERT_TRUE(f);
    auto i = (*f)->info();
    ASSERT_TRUE(i);
    mine = *i;
  }
  auto named = dir.stat("f.txt.quorvel-part");
  ASSERT_TRUE(named);
  EXPECT_TRUE(sameFile(*named, mine));
  auto byPath = localFileSystem().stat(dest + "/f.txt.quorvel-part");
  ASSERT_TRUE(byPath);
  EXPECT_TRUE(sameFile(*byPath, mine));

  // Someone else's file under the side file's name.
  put(dest + "/theirs", "theirs");
  ASSERT_TRUE(dir.replace("theirs", "f.txt.quorvel-part"));
  auto swapped = dir.stat("f.txt.quorvel-part");
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(sameFile(*swapped, mine));
  Status s = replaceWritten(dir, "f.txt.quorvel-part", "f.txt", mine);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::local);
  EXPECT_FALSE(dir.stat("f.txt"));
  auto theirs = dir.stat("f.txt.quorvel-part");
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(replaceWritten(dir, "f.txt.quorvel-part", "f.txt", *theirs));
  EXPECT_EQ(slurpBeneath(dir, "f.txt"), "theirs");

  EXPECT_EQ(slurpBeneath(dir, "sub – 子/g.txt"), "beneath");
  if (junction) {
    auto through = dir.openBeneath("junction/g.txt", OpenMode::readRegular);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().sysErrno(), ENOTDIR) << through.error().message();
  } else {
    std::printf("[ NOTE ] no junction could be made: the refusal of one is not checked\n");
  }
}

// The configuration lives in %AppData%\quorvel\config.json and only its
// user may open it.
TEST(WindowsConfig, LocationAndAccess) {
  TempDir t;
  const std::string appData = t.str("AppData/Roaming");
  std::filesystem::create_directories(appData);
  const char* before = std::getenv("APPDATA");
  const std::string saved = before ? before : "";
  _putenv_s("APPDATA", appData.c_str());
  EXPECT_EQ(configPath(), appData + "/quorvel/config.json");
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://bridge.example", "qvb_test_token", ""));
  _putenv_s("APPDATA", saved.c_str());
  const std::string path = appData + "/quorvel/config.json";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(qvtest::readFile(path).find("bridge.example") != std::string::npos, true);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (underWine()) {
    // Wine gives a new file an ACL of its own making, whatever the creator
    // asked: the descriptor the file is made with is checked instead.
    std::printf(
        "[ NOTE ] Wine does not keep the ACL a file is made with: checking the "
        "descriptor that createTemp passes\n");
    SECURITY_ATTRIBUTES* sa = win::ownerOnly();
    ASSERT_NE(sa, nullptr);
    sd = sa->lpSecurityDescriptor;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
  } else {
    ASSERT_EQ(
        GetNamedSecurityInfoW(win::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd),
        static_cast<DWORD>(ERROR_SUCCESS));
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &rev));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited from the folder
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE tok = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
  char user[256];
  DWORD n = sizeof user;
  ASSERT_TRUE(GetTokenInformation(tok, TokenUser, user, n, &n));
  CloseHandle(tok);
  EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &ace->SidStart));
  if (!underWine()) LocalFree(sd);
}

}  // namespace
}  // namespace qv
