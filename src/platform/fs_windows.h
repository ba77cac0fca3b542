#pragma once
// Pieces of the Windows file system shared by its files (not for other
// users: they go through FileSystem).
#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "platform/fs.h"

namespace qv::win {

// An owned handle, closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

SysTime fromFileTime(FILETIME ft);
FILETIME toFileTime(SysTime t);

// The kind of an entry from its attributes and, for a reparse point, its
// tag: symbolic links and junctions are links (never followed); other
// reparse points (placeholders of cloud folders and the like) are `other`.
FileType typeOf(DWORD attributes, DWORD reparseTag);

// What the open handle h is (GetFileInformationByHandle and its tag).
Result<FileInfo> infoOfHandle(HANDLE h, const std::string& path);

// A name Windows can hold as one path element: not empty, "." or "..", no
// separator, no character of <>:"|?* or below 32, no trailing dot or space,
// and no device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without
// an extension). Folder methods refuse other names with EINVAL.
bool isElement(std::string_view n);

// How openHandle opens: CreateFileW's access, sharing and disposition;
// openLink: a reparse point as the last element is opened itself, not
// followed; refuseLink: such a link is then refused (ERROR_CANT_RESOLVE_FILENAME,
// told as ELOOP) before anything is done with it; folder: folders open too
// (FILE_FLAG_BACKUP_SEMANTICS).
struct OpenHow {
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  bool openLink = true;
  bool refuseLink = true;
  bool folder = false;
  SECURITY_ATTRIBUTES* security = nullptr;
};
std::expected<Handle, DWORD> openHandle(const std::wstring& longPath, const OpenHow& how);

// The file behind h, named path in error texts.
std::unique_ptr<File> makeFileOf(Handle h, std::string path);
// Opens the file at longPath with mode (the POSIX modes' Windows form); path
// names it in errors. perm is ignored but for 0600-like owner-only files,
// which createTemp makes.
Result<std::unique_ptr<File>> openFile(const std::wstring& longPath, const std::string& path,
                                       OpenMode mode);
// The folder behind h, opened without FILE_SHARE_DELETE so that nobody
// renames or removes it while it is open; path names it, longPath reaches
// it.
std::unique_ptr<Folder> makeFolderOf(Handle h, std::string path, std::wstring longPath);

// sysError, but in words of our own for the errno values the C runtime
// has no text for (ELOOP, ENOTSUP).
Error errnoError(std::string_view what, int e);

// Whether sid is the process's user or the default owner of its files (an
// administrator's files are owned by the Administrators group), as a file
// owned by either counts as ours.
bool isMe(PSID sid);

// A security descriptor that gives the current user, and nobody else,
// full access to what it is set on (a protected DACL of one entry).
SECURITY_ATTRIBUTES* ownerOnly();

}  // namespace qv::win
