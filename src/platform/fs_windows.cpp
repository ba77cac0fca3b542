// The Windows file system: handles opened with CreateFileW on long-form
// paths, positional I/O through OVERLAPPED offsets, and links (symbolic
// links and junctions) opened as themselves and refused wherever POSIX
// would refuse a symbolic link.
#include "platform/fs_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/shown_path.h"
#include "platform/win_text.h"

namespace qv {
namespace win {
namespace {

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000;

// One call moves at most this much: ReadFile and WriteFile count in DWORD.
constexpr size_t kMaxIo = size_t{1} << 30;

// Splits a 64-bit offset into the two DWORD halves OVERLAPPED holds. Offset 0x180000010 becomes
// Offset 0x80000010 and OffsetHigh 1. The unsigned cast comes first so that the shift and mask
// work on plain bits.
OVERLAPPED at(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

// The process's user and its default owner (an administrator's files are
// owned by the Administrators group): a file owned by either is ours.
struct Me {
  // Each is a SID copied out as raw bytes. An empty vector means the SID could not be read, and
  // the comparisons treat it as matching nobody.
  std::vector<char> user, owner;
};

// Read from the process token on the first call and kept for the life of the process. A SID that
// cannot be read leaves its vector empty rather than failing, so callers must test for empty
// before they use the bytes.
const Me& me() {
  static const Me m = [] {
    Me out;
    HANDLE tok = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return out;
    auto take = [&](TOKEN_INFORMATION_CLASS cls, std::vector<char>& into) {
      DWORD n = 0;
      // Called with no buffer only to learn the size: the call fails but sets n. The second call
      // then fills a buffer of exactly that size.
      GetTokenInformation(tok, cls, nullptr, 0, &n);
      std::vector<char> buf(n);
      if (n == 0 || !GetTokenInformation(tok, cls, buf.data(), n, &n)) return;
      PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
      // The SID pointer leads into buf, which is gone when take returns, so the SID's bytes are
      // copied out instead of the pointer being kept.
      into.assign(static_cast<char*>(sid), static_cast<char*>(sid) + GetLengthSid(sid));
    };
    take(TokenUser, out.user);
    take(TokenOwner, out.owner);
    CloseHandle(tok);
    return out;
  }();
  return m;
}

// Compares the owner in the file's security descriptor with both SIDs of me(). The handle needs
// READ_CONTROL for this, which is why statHow and openFolder ask for it. An owner that cannot be
// read counts as not ours.
bool ownedByMe(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS)
    return false;
  const Me& m = me();
  auto same = [&](const std::vector<char>& sid) {
    return !sid.empty() && EqualSid(owner, const_cast<char*>(sid.data()));
  };
  const bool mine = owner != nullptr && (same(m.user) || same(m.owner));
  // GetSecurityInfo allocates sd, and owner points into it, so it is freed only after the
  // comparisons are done.
  LocalFree(sd);
  return mine;
}

// An open file that owns its handle. read and writeAll go through readAt and writeAt at pos_ and
// then advance it. readAt and writeAt take their offset from the caller and leave pos_ alone.
// Nothing guards pos_, so sequential calls on one object from several threads need a lock of the
// caller's. path_ serves path() and the error texts; no call reopens the file by it.
class WinFile final : public File {
 public:
  WinFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  // Sequential reads and writes keep their own position: a positional call
  // moves the handle's, which must not disturb them.
  Result<size_t> read(char* buf, size_t n) override {
    // Advances by what was really read: asking for 100 bytes with 30 left moves pos_ by 30, and
    // the next call returns 0.
    auto r = readAt(buf, n, pos_);
    if (r) pos_ += static_cast<int64_t>(*r);
    return r;
  }

  // May return fewer bytes than asked, and at most kMaxIo in one call, so a caller that needs all
  // n must loop until it has them or gets 0.
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    OVERLAPPED ov = at(off);
    DWORD got = 0;
    if (!ReadFile(h_.get(), buf, static_cast<DWORD>(std::min(n, kMaxIo)), &got, &ov)) {
      const DWORD e = GetLastError();
      // With an offset given, ReadFile reports the end of the file as an error instead of a count
      // of 0, and a pipe whose writer has gone reports a broken pipe. Both become the usual 0 for
      // "no more data".
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
      return err(winError("read " + shownPath(path_), e));
    }
    return static_cast<size_t>(got);
  }

  // pos_ moves only when all n bytes are written. After a failure it stays at the old place, even
  // if writeAt had already written some of the data.
  Status writeAll(const char* data, size_t n) override {
    Status s = writeAt(data, n, pos_);
    if (s) pos_ += static_cast<int64_t>(n);
    return s;
  }

  // Loops because one WriteFile takes at most kMaxIo and may write less than asked. For 2.5 GiB it
  // asks for 1 GiB, 1 GiB and then 0.5 GiB, moving data and off along each time. With n of 0 it
  // succeeds without a call.
  Status writeAt(const char* data, size_t n, int64_t off) override {
    while (n > 0) {
      OVERLAPPED ov = at(off);
      DWORD put = 0;
      if (!WriteFile(h_.get(), data, static_cast<DWORD>(std::min(n, kMaxIo)), &put, &ov))
        return err(lastError("write " + shownPath(path_)));
      // A successful write of no bytes would leave n unchanged and the loop would never end, so it
      // is reported as a full disk.
      if (put == 0) return err(winError("write " + shownPath(path_), ERROR_DISK_FULL));
      data += put;
      n -= put;
      off += put;
    }
    return {};
  }

  Result<FileInfo> info() override { return infoOfHandle(h_.get(), path_); }

  // Cuts or extends the file through the handle. pos_ is not changed, so after a cut it can lie
  // beyond the new end.
  Status setLength(int64_t n) override {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = n;
    if (!SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &eof, sizeof eof))
      return err(lastError("set length of " + shownPath(path_)));
    return {};
  }

  // Windows keeps no mode bits: who may read a file is its ACL's business,
  // set when the file is made (createTemp makes owner-only files).
  Status setPermissions(int) override { return {}; }

  // FlushFileBuffers needs a handle with write access, so this gives an error on a file opened in
  // one of the read modes.
  Status sync() override {
    if (!FlushFileBuffers(h_.get())) return err(lastError("sync " + shownPath(path_)));
    return {};
  }

  Status setTimes(SysTime mtime) override {
    const FILETIME ft = toFileTime(mtime);
    // The null argument leaves the creation time as it is; last access and last write both become
    // mtime.
    if (!SetFileTime(h_.get(), nullptr, &ft, &ft))
      return err(lastError("set times of " + shownPath(path_)));
    return {};
  }

  // The handle is released from h_ first, so the destructor cannot close it a second time, whether
  // or not CloseHandle succeeds. A second close() finds null and reports an invalid handle.
  Status close() override {
    HANDLE h = h_.release();
    if (h == nullptr) return err(winError("close " + shownPath(path_), ERROR_INVALID_HANDLE));
    if (!CloseHandle(h)) return err(lastError("close " + shownPath(path_)));
    return {};
  }

  const std::string& path() const override { return path_; }

  // Attributes live in alternate data streams here, which other tools drop
  // on copy; the callers treat ENOTSUP as "none kept".
  Result<std::string> attribute(const std::string& name) override {
    return err(errnoError("get attribute " + name + " of " + shownPath(path_), ENOTSUP));
  }
  Status setAttribute(const std::string& name, std::string_view) override {
    return err(errnoError("set attribute " + name + " of " + shownPath(path_), ENOTSUP));
  }

 private:
  Handle h_;
  const std::string path_;
  // Starts at 0 whatever the file holds: writeAll on an existing file opened with readWrite
  // overwrites from the beginning and does not append.
  int64_t pos_ = 0;
};

// How to open something only to ask what it is. READ_CONTROL is for the owner lookup in ownedByMe,
// and folder is set because CreateFileW otherwise refuses to open folders. refuseLink is off,
// since a link is to be described here, not rejected.
OpenHow statHow(bool follow) {
  OpenHow how;
  how.access = FILE_READ_ATTRIBUTES | READ_CONTROL;
  how.openLink = !follow;
  how.refuseLink = false;
  how.folder = true;
  return how;
}

// Serves both stat and statFollow. With follow false a link is opened itself and reported as
// FileType::link; with follow true the handle is that of its target, and a link whose target is
// missing gives an error.
Result<FileInfo> statPath(const std::string& path, bool follow) {
  std::wstring lp;
  if (!longPath(path, lp)) return err(errnoError("stat " + shownPath(path), EINVAL));
  auto h = openHandle(lp, statHow(follow));
  if (!h) return err(winError("stat " + shownPath(path), h.error()));
  return infoOfHandle(h->get(), path);
}

class WinFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, int) override {
    std::wstring lp;
    if (!longPath(path, lp)) return err(errnoError("open " + shownPath(path), EINVAL));
    return openFile(lp, path, mode);
  }

  // Puts six random characters after prefix and tries to create that name, up to 100 times. The
  // caller learns the chosen name from File::path().
  Result<std::unique_ptr<File>> createTemp(const std::string& prefix) override {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = prefix;
      // The size of kChars counts its closing NUL, so 1 is taken off to draw from the 62 letters
      // and digits only.
      for (int i = 0; i < 6; ++i) name.push_back(kChars[rd() % (sizeof kChars - 1)]);
      std::wstring lp;
      if (!longPath(name, lp))
        return err(errnoError("open " + shownPath(prefix) + "XXXXXX", EINVAL));
      OpenHow how;
      how.access = GENERIC_READ | GENERIC_WRITE;
      // CREATE_NEW checks for the name and creates the file in one step, so two processes that
      // draw the same name cannot both get it.
      how.disposition = CREATE_NEW;
      how.security = ownerOnly();
      auto h = openHandle(lp, how);
      if (h) return makeFileOf(std::move(*h), std::move(name));
      // Only a name already taken is worth another draw. Other errors, such as a missing folder,
      // would come back for every name, so they end the loop at once.
      if (h.error() != ERROR_FILE_EXISTS && h.error() != ERROR_ALREADY_EXISTS)
        return err(winError("open " + shownPath(prefix) + "XXXXXX", h.error()));
    }
    return err(winError("open " + shownPath(prefix) + "XXXXXX", ERROR_FILE_EXISTS));
  }

  Result<FileInfo> stat(const std::string& path) override { return statPath(path, false); }
  Result<FileInfo> statFollow(const std::string& path) override { return statPath(path, true); }

  // Opens the path with links followed and asks the handle for its final name, so the path must
  // exist. The long-form prefix is then taken off: "\\?\C:\a\b" becomes "C:/a/b", and
  // "\\?\UNC\srv\share\a" becomes "//srv/share/a".
  Result<std::string> resolve(const std::string& path) override {
    std::wstring lp;
    if (!longPath(path, lp)) return err(errnoError("resolve " + shownPath(path), EINVAL));
    auto h = openHandle(lp, statHow(true));
    if (!h) return err(winError("resolve " + shownPath(path), h.error()));
    std::wstring buf(512, L'\0');
    for (;;) {
      DWORD n = GetFinalPathNameByHandleW(h->get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return err(lastError("resolve " + shownPath(path)));
      // On success n is the length without the closing NUL; when the buffer is too small it is the
      // size needed, NUL included. A name of 600 characters returns 601 for the first 512, and the
      // second round fits. It is a loop because the name may grow between two calls.
      if (n < buf.size()) {
        buf.resize(n);
        break;
      }
      buf.resize(n + 1);
    }
    // The UNC prefix must be tested first, as it also begins with the shorter prefix tested next.
    if (buf.starts_with(LR"(\\?\UNC\)"))
      buf = LR"(\\)" + buf.substr(8);
    else if (buf.starts_with(LR"(\\?\)"))
      buf = buf.substr(4);
    // One separator inside the program, as the rest of it joins with "/";
    // every call here takes either.
    std::string out = narrow(buf);
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  }

  Result<std::vector<DirEntry>> list(const std::string& dir) override {
    auto f = openFolder(dir, true);
    if (!f) return std::unexpected(f.error());
    return (*f)->list();
  }

  // Without followLink, openHandle refuses a link as the last element. With it, the handle is that
  // of the link's target, which must then be a folder.
  Result<std::unique_ptr<Folder>> openFolder(const std::string& dir, bool followLink) override {
    std::wstring lp;
    if (!longPath(dir, lp)) return err(errnoError("open " + shownPath(dir), EINVAL));
    OpenHow how;
    how.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    // FILE_SHARE_DELETE is left out on purpose: makeFolderOf relies on nobody renaming or removing
    // the folder while it is open.
    how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    how.folder = true;
    how.openLink = !followLink;
    how.refuseLink = !followLink;
    auto h = openHandle(lp, how);
    if (!h) return err(winError("open " + shownPath(dir), h.error()));
    auto i = infoOfHandle(h->get(), dir);
    if (!i) return std::unexpected(i.error());
    // The flag that lets folders be opened does not shut files out, so the type is checked on the
    // open handle.
    if (i->type != FileType::folder) return err(errnoError("open " + shownPath(dir), ENOTDIR));
    return makeFolderOf(std::move(*h), dir, std::move(lp));
  }

  Status makeFolder(const std::string& dir, int) override {
    std::wstring lp;
    if (!longPath(dir, lp)) return err(errnoError("mkdir " + shownPath(dir), EINVAL));
    if (!CreateDirectoryW(lp.c_str(), nullptr)) return err(lastError("mkdir " + shownPath(dir)));
    return {};
  }

  Status makeFolders(const std::string& dir, int) override {
    if (dir.empty()) return {};
    std::wstring lp;
    if (!longPath(dir, lp)) return err(errnoError("mkdir " + shownPath(dir), EINVAL));
    return makeAll(lp, dir);
  }

  // MOVEFILE_REPLACE_EXISTING lets an existing file at to be replaced. Copying is not allowed for,
  // so a move to another volume fails instead of turning into a copy. Write-through makes the call
  // wait until the move is on disk.
  Status replace(const std::string& from, const std::string& to) override {
    std::wstring a, b;
    if (!longPath(from, a) || !longPath(to, b))
      return err(errnoError("rename " + shownPath(from), EINVAL));
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return err(lastError("rename " + shownPath(from)));
    return {};
  }

  Status remove(const std::string& path) override {
    std::wstring lp;
    if (!longPath(path, lp)) return err(errnoError("remove " + shownPath(path), EINVAL));
    if (DeleteFileW(lp.c_str())) return {};
    // Saved before GetFileAttributesW and RemoveDirectoryW, which can overwrite the last error;
    // the caller is told why the delete itself failed.
    const DWORD e = GetLastError();
    // A link to a folder (a junction too) is removed as a folder would be,
    // which takes the link and leaves what it names.
    const DWORD a = GetFileAttributesW(lp.c_str());
    // Both attributes are required, so an ordinary folder is never removed here, not even an empty
    // one; that is left to removeFolder.
    if (e == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES &&
        (a & FILE_ATTRIBUTE_REPARSE_POINT) && (a & FILE_ATTRIBUTE_DIRECTORY) &&
        RemoveDirectoryW(lp.c_str()))
      return {};
    return err(winError("remove " + shownPath(path), e));
  }

  Status setTimes(const std::string& path, SysTime mtime) override {
    std::wstring lp;
    if (!longPath(path, lp)) return err(errnoError("set times of " + shownPath(path), EINVAL));
    // Changes the times of a link itself, not of its target. Only the right to write attributes is
    // requested, so the contents need not be writable.
    OpenHow how = statHow(false);
    how.access = FILE_WRITE_ATTRIBUTES;
    auto h = openHandle(lp, how);
    if (!h) return err(winError("set times of " + shownPath(path), h.error()));
    const FILETIME ft = toFileTime(mtime);
    if (!SetFileTime(h->get(), nullptr, &ft, &ft))
      return err(lastError("set times of " + shownPath(path)));
    return {};
  }

  Status removeFolder(const std::string& dir) override {
    std::wstring lp;
    if (!longPath(dir, lp)) return err(errnoError("remove " + shownPath(dir), EINVAL));
    // RemoveDirectoryW takes only an empty folder; one with entries gives an error and stays as it
    // is.
    if (!RemoveDirectoryW(lp.c_str())) return err(lastError("remove " + shownPath(dir)));
    return {};
  }

 private:
  // The folder and its missing parents, by the long form. The root of the
  // path ("\\?\C:\", "\\?\UNC\server\share\") is never made.
  Status makeAll(const std::wstring& lp, const std::string& dir) {
    // With only C:\a present, making C:\a\b\c finds c and then b missing, stops at a, and creates
    // b and then c on the way back. A file found anywhere along that way ends it with ENOTDIR.
    const DWORD a = GetFileAttributesW(lp.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
      return err(errnoError("mkdir " + narrowPath(lp), ENOTDIR));
    }
    const size_t slash = lp.rfind(L'\\');
    // The slash must lie beyond the root. In "\\?\C:\a" the last one is at 6, equal to the root
    // length, so a is created without trying to make the drive.
    if (slash != std::wstring::npos && slash > rootLength(lp)) {
      if (auto s = makeAll(lp.substr(0, slash), dir); !s) return s;
    }
    if (!CreateDirectoryW(lp.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return err(lastError("mkdir " + narrowPath(lp)));
    // Made here or by someone else meanwhile; but the name may be a file's.
    const DWORD b = GetFileAttributesW(lp.c_str());
    if (b == INVALID_FILE_ATTRIBUTES || !(b & FILE_ATTRIBUTE_DIRECTORY))
      return err(errnoError("mkdir " + narrowPath(lp), ENOTDIR));
    return {};
  }

  // The length of the root without its closing separator. "\\?\UNC\srv\share\x" gives 17, the
  // position of the separator after share. If no separator follows the share, the whole string is
  // the root and no parent is tried.
  static size_t rootLength(const std::wstring& lp) {
    if (lp.starts_with(LR"(\\?\UNC\)")) {
      size_t server = lp.find(L'\\', 8);
      size_t share = server == std::wstring::npos ? server : lp.find(L'\\', server + 1);
      return share == std::wstring::npos ? lp.size() : share;
    }
    return lp.starts_with(LR"(\\?\)") ? 6 : 2;  // "\\?\C:" or "C:"
  }

  static std::string narrowPath(const std::wstring& lp) {
    std::wstring_view v = lp;
    if (v.starts_with(LR"(\\?\)")) v.remove_prefix(4);
    return narrow(v);
  }
};

}  // namespace

// Joins the two halves into one tick count, moves its zero from 1601 to 1970 and turns ticks into
// nanoseconds: kEpochTicks + 3 gives 300 ns after 1970.
SysTime fromFileTime(FILETIME ft) {
  const int64_t ticks =
      static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  return SysTime(std::chrono::nanoseconds((ticks - kEpochTicks) * 100));
}

// The reverse of fromFileTime, losing what is below one tick. 150 ns gives tick 1. For -150 ns the
// division gives -1 with remainder -50, so 1 more is taken off, giving tick -2, which is -200 ns.
FILETIME toFileTime(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  // Rounded down to the 100 ns tick, before 1970 too.
  int64_t ticks = ns / 100 - (ns % 100 < 0 ? 1 : 0);
  const uint64_t v = static_cast<uint64_t>(ticks + kEpochTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

FileType typeOf(DWORD attributes, DWORD reparseTag) {
  // Tested before the folder attribute because a junction, or a symbolic link to a folder, carries
  // both. In the other order it would pass for a folder and be entered.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT
               ? FileType::link
               : FileType::other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::other;
  return FileType::regular;
}

Result<FileInfo> infoOfHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) {
    // Pipes and consoles have no such information: they are no files.
    if (GetFileType(h) != FILE_TYPE_DISK) return FileInfo{};
    return err(lastError("stat " + shownPath(path)));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The tag is asked for only where there is one. If that fails it stays 0, and typeOf answers
  // `other` rather than link.
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    (void)GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  FileInfo i;
  i.type = GetFileType(h) == FILE_TYPE_DISK ? typeOf(bi.dwFileAttributes, tag.ReparseTag)
                                            : FileType::other;
  i.size = static_cast<int64_t>((uint64_t{bi.nFileSizeHigh} << 32) | bi.nFileSizeLow);
  i.mtime = fromFileTime(bi.ftLastWriteTime);
  i.links = bi.nNumberOfLinks;
  i.ownedByMe = ownedByMe(h);
  i.device = bi.dwVolumeSerialNumber;
  // Together with device this identifies the file: two hard links to one file give the same pair.
  i.fileId = (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow;
  return i;
}

// The link check runs on the handle already open, not on the path beforehand, so the name cannot
// be swapped between check and use. It covers the last element only; links in earlier elements are
// followed. refuseLink has no effect unless openLink is set too.
std::expected<Handle, DWORD> openHandle(const std::wstring& longPath, const OpenHow& how) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (how.openLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (how.folder) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  // Every handle may tell what it is (GENERIC_WRITE alone may not): the
  // link check below and File::info need it.
  Handle h(CreateFileW(longPath.c_str(), how.access | FILE_READ_ATTRIBUTES, how.share, how.security,
                       how.disposition, flags, nullptr));
  if (!h) return std::unexpected(GetLastError());
  if (how.openLink && how.refuseLink) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
      return std::unexpected(GetLastError());
    // Tests the attribute and not the tag, so reparse points that typeOf calls `other` are refused
    // as well.
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Made by this very call (a new file cannot be a link): nothing to undo.
      return std::unexpected(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    }
  }
  return h;
}

std::unique_ptr<File> makeFileOf(Handle h, std::string path) {
  return std::make_unique<WinFile>(std::move(h), std::move(path));
}

// Turns a mode into an OpenHow, whose defaults are to read an existing file and refuse a link. The
// cases below change only what differs from that. folder stays false, so opening a folder fails in
// CreateFileW.
Result<std::unique_ptr<File>> openFile(const std::wstring& lp, const std::string& path,
                                       OpenMode mode) {
  OpenHow how;
  switch (mode) {
    case OpenMode::read:
      // The only mode that follows a link in the last element.
      how.openLink = false;
      break;
    case OpenMode::readNoFollow:
    case OpenMode::readRegular:
      break;
    case OpenMode::readWrite:
      how.access = GENERIC_READ | GENERIC_WRITE;
      // Creates the file if it is missing and keeps the contents of one that exists.
      how.disposition = OPEN_ALWAYS;
      break;
    case OpenMode::createExclusive:
      how.access = GENERIC_READ | GENERIC_WRITE;
      how.disposition = CREATE_NEW;
      break;
    case OpenMode::truncate:
      how.access = GENERIC_WRITE;
      how.disposition = OPEN_ALWAYS;  // emptied below, once known to be no link
      break;
  }
  auto h = openHandle(lp, how);
  if (!h) return err(winError("open " + shownPath(path), h.error()));
  // Asked of the open handle, so a name that leads to a pipe or a console device is refused here,
  // and the handle closes on return.
  if (mode == OpenMode::readRegular && GetFileType(h->get()) != FILE_TYPE_DISK)
    return errf("open {}: not a regular file", path);
  auto f = makeFileOf(std::move(*h), path);
  if (mode == OpenMode::truncate) {
    if (auto s = f->setLength(0); !s) return std::unexpected(s.error());
  }
  return f;
}

Error errnoError(std::string_view what, int e) {
  switch (e) {
    case ELOOP:
      return Error::local(std::string(what) + ": a symbolic link or junction is in the way", e);
    case ENOTSUP:
      return Error::local(std::string(what) + ": not supported by this file system", e);
    default:
      return sysError(what, e);
  }
}

// The comparison of ownedByMe for a SID the caller already has. A null sid is never ours, and it
// is checked before EqualSid, which needs a valid one.
bool isMe(PSID sid) {
  const Me& m = me();
  auto same = [&](const std::vector<char>& s) {
    return !s.empty() && EqualSid(sid, const_cast<char*>(s.data()));
  };
  return sid != nullptr && (same(m.user) || same(m.owner));
}

// Built once and kept for the life of the process. The result points into static storage shared by
// all callers, so they must neither free nor change it.
SECURITY_ATTRIBUTES* ownerOnly() {
  struct Owned {
    SECURITY_ATTRIBUTES sa{};
    PSECURITY_DESCRIPTOR sd = nullptr;
  };
  static Owned o = [] {
    Owned out;
    const Me& m = me();
    LPWSTR sid = nullptr;
    if (m.user.empty() || !ConvertSidToStringSidW(const_cast<char*>(m.user.data()), &sid))
      return out;
    // D:P - a protected DACL (nothing inherited from the folder) with one
    // entry: full access for this user.
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &out.sd, nullptr))
      return out;
    out.sa.nLength = sizeof out.sa;
    // The descriptor is a separate allocation, so this pointer stays good when out is copied or
    // moved into the static. It is never freed, because the returned attributes refer to it.
    out.sa.lpSecurityDescriptor = out.sd;
    out.sa.bInheritHandle = FALSE;
    return out;
  }();
  return o.sd != nullptr ? &o.sa : nullptr;
}

}  // namespace win

// Made on the first call and shared by all callers. The object has no fields of its own; what is
// open is held by the File and Folder objects it hands out.
FileSystem& localFileSystem() {
  static win::WinFileSystem fs;
  return fs;
}

}  // namespace qv
