// Folders and what lies beneath them on Windows. A folder is held open
// without FILE_SHARE_DELETE, so nobody renames or removes it while we work
// in it, and every name beneath it is opened with the link itself, never
// what it names: a symbolic link or junction on the way is refused, as the
// POSIX folders refuse a symbolic link.
#include <cerrno>
#include <string_view>

#include "platform/fs_windows.h"
#include "platform/local_names.h"
#include "platform/shown_path.h"
#include "platform/win_text.h"

namespace qv::win {
namespace {

OpenHow folderHow() {
  OpenHow how;
  how.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.folder = true;
  how.refuseLink = false;  // told as ENOTDIR below, as the POSIX walk tells it
  return how;
}

class WinFolder final : public Folder {
 public:
  WinFolder(Handle h, std::string path, std::wstring lp)
      : h_(std::move(h)), path_(std::move(path)), long_(std::move(lp)) {}

  Result<std::vector<DirEntry>> list() override {
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileExW((long_ + L"\\*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> out;
    if (f == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return out;  // a drive's empty root has not even "."
      return err(winError("open " + shownPath(path_), e));
    }
    do {
      const std::wstring_view n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      DirEntry d;
      d.name = narrow(n);
      d.type = typeOf(fd.dwFileAttributes, fd.dwReserved0);
      if (d.type == FileType::regular) {
        // The listing tells size and time: the index needs no call per file.
        d.known = true;
        d.size = static_cast<int64_t>((uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow);
        d.mtime = fromFileTime(fd.ftLastWriteTime);
      }
      out.push_back(std::move(d));
    } while (FindNextFileW(f, &fd));
    const DWORD e = GetLastError();
    FindClose(f);
    if (e != ERROR_NO_MORE_FILES) return err(winError("readdirent " + shownPath(path_), e));
    return out;
  }

  Result<FileInfo> stat(const std::string& name) override {
    if (!isElement(name)) return err(errnoError("stat " + shownPath(below(name)), EINVAL));
    OpenHow how;
    how.access = FILE_READ_ATTRIBUTES | READ_CONTROL;
    how.refuseLink = false;
    how.folder = true;
    auto h = openHandle(longBelow(name), how);
    if (!h) return err(winError("stat " + shownPath(below(name)), h.error()));
    return infoOfHandle(h->get(), below(name));
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& rel, bool create) override {
    const std::string shown = below(rel);
    std::wstring cur = long_;
    Handle held;  // the element before, held until the next one is open
    size_t start = 0;
    for (;;) {
      const size_t slash = rel.find('/', start);
      const std::string el =
          rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!isElement(el)) return err(errnoError("open " + shownPath(shown), EINVAL));
      std::wstring next = cur + L"\\" + widen(el);
      auto h = openHandle(next, folderHow());
      if (!h && create &&
          (h.error() == ERROR_FILE_NOT_FOUND || h.error() == ERROR_PATH_NOT_FOUND)) {
        // Made here, or by someone else meanwhile: either way, open it again.
        if (!CreateDirectoryW(next.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
          return err(lastError("open " + shownPath(shown)));
        h = openHandle(next, folderHow());
      }
      if (!h) return err(winError("open " + shownPath(shown), h.error()));
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!GetFileInformationByHandleEx(h->get(), FileAttributeTagInfo, &tag, sizeof tag))
        return err(lastError("open " + shownPath(shown)));
      if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
          !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return err(errnoError("open " + shownPath(shown), ENOTDIR));
      held = std::move(*h);
      cur = std::move(next);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return makeFolderOf(std::move(held), shown, std::move(cur));
  }

  Result<std::unique_ptr<File>> open(const std::string& name, OpenMode mode, int) override {
    if (!isElement(name)) return err(errnoError("open " + shownPath(below(name)), EINVAL));
    // Every mode refuses a link here, reading too: nothing beneath a folder
    // is reached through one.
    return openFile(longBelow(name), below(name),
                    mode == OpenMode::read ? OpenMode::readNoFollow : mode);
  }

  Status replace(const std::string& from, const std::string& to) override {
    if (!isElement(from) || !isElement(to))
      return err(errnoError("rename " + shownPath(below(from)), EINVAL));
    if (!MoveFileExW(longBelow(from).c_str(), longBelow(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return err(lastError("rename " + shownPath(below(from))));
    return {};
  }

  Status remove(const std::string& name) override {
    if (!isElement(name)) return err(errnoError("remove " + shownPath(below(name)), EINVAL));
    if (!DeleteFileW(longBelow(name).c_str()))
      return err(lastError("remove " + shownPath(below(name))));
    return {};
  }

  const std::string& path() const override { return path_; }

  Status moveTo(const std::string& from, Folder& dest, const std::string& to) override {
    return moveInto(from, dest, to, MOVEFILE_REPLACE_EXISTING);
  }

  // Without MOVEFILE_REPLACE_EXISTING the rename itself refuses an existing
  // name, in one step.
  Status moveNew(const std::string& from, Folder& dest, const std::string& to) override {
    return moveInto(from, dest, to, 0);
  }

 private:
  Status moveInto(const std::string& from, Folder& dest, const std::string& to, DWORD flags) {
    if (!isElement(from) || !isElement(to))
      return err(errnoError("rename " + shownPath(below(from)), EINVAL));
    WinFolder* d = innermost<WinFolder>(dest);
    if (!d) return err(errnoError("rename " + shownPath(below(from)), EXDEV));
    if (!MoveFileExW(longBelow(from).c_str(), d->longBelow(to).c_str(),
                     flags | MOVEFILE_WRITE_THROUGH))
      return err(lastError("rename " + shownPath(below(from))));
    return {};
  }

  std::string below(std::string_view rel) const {
    std::string s;
    s.reserve(path_.size() + 1 + rel.size());
    s.append(path_);
    if (s.empty() || (s.back() != '/' && s.back() != '\\')) s.push_back('/');
    s.append(rel);
    return s;
  }

  std::wstring longBelow(const std::string& name) const { return long_ + L"\\" + widen(name); }

  Handle h_;
  const std::string path_;
  const std::wstring long_;
};

}  // namespace

bool isElement(std::string_view n) {
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos) return false;
  std::wstring w;
  return widen(n, w) && localNameProblem(n) == nullptr;
}

std::unique_ptr<Folder> makeFolderOf(Handle h, std::string path, std::wstring lp) {
  return std::make_unique<WinFolder>(std::move(h), std::move(path), std::move(lp));
}

}  // namespace qv::win
