// Own files on Windows: the folder is opened first, without sharing the
// right to delete (so that nobody renames it away while it is open), then
// the file, each as itself rather than what a link names; owner and ACL are
// read from the open handles. "This user" is the process's user or its
// default owner (win::isMe); the system and the administrators may write
// wherever they like and are no other users here.
#include <windows.h>
// aclapi.h and sddl.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <optional>

#include <fmt/format.h>

#include "platform/fs_windows.h"
#include "platform/own_file.h"
#include "platform/win_text.h"

namespace qv {
namespace {

// Rights that change what a file or folder holds, who may reach it, or its
// name: writing, appending (a new entry, for a folder), deleting a child,
// deleting, and changing the ACL or the owner.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;

bool trusted(PSID sid) {
  return win::isMe(sid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// Whether the DACL of h lets anyone else change it. A DACL that cannot be
// read, or none at all (everyone may do anything), counts as yes. Deny
// entries are not weighed against the rest: a grant is enough to refuse.
bool othersMayWrite(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS)
    return true;
  bool open = dacl == nullptr;
  for (DWORD i = 0; !open && i < dacl->AceCount; ++i) {
    void* p = nullptr;
    if (!GetAce(dacl, i, &p)) continue;
    const auto* head = static_cast<const ACE_HEADER*>(p);
    // Entries only for what is made inside later apply to nothing here.
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if ((ace->Mask & kWriteRights) != 0 && !trusted(&ace->SidStart)) open = true;
  }
  LocalFree(sd);
  return open;
}

Error refused(const std::string& path, std::string_view what, std::string_view fix) {
  return Error(fmt::format("{}: {}; {}", path, what, fix));
}

constexpr std::string_view kNarrowFix =
    "remove the other users' write access (its Properties, Security tab)";

// The kind, owner and (with acl) ACL checks on an open handle.
Status checkOwn(HANDLE h, const std::string& path, bool wantFolder, bool acl = true) {
  auto info = win::infoOfHandle(h, path);
  if (!info) return std::unexpected(info.error());
  if (info->type == FileType::link)
    return std::unexpected(refused(
        path, "a symbolic link or junction, which is not followed here",
        wantFolder ? "put the folder itself in its place" : "put the file itself in its place"));
  if (wantFolder && info->type != FileType::folder)
    return std::unexpected(refused(path, "not a folder", "remove it"));
  if (!wantFolder && info->type != FileType::regular)
    return std::unexpected(refused(path, "not a regular file", "remove it"));
  if (!info->ownedByMe)
    return std::unexpected(refused(path, "owned by another user, who could have put anything there",
                                   "remove it, or use a configuration folder of your own"));
  if (acl && othersMayWrite(h))
    return std::unexpected(refused(path, "other users may write to it", kNarrowFix));
  return {};
}

std::expected<win::Handle, DWORD> openOwn(const std::string& path, bool folder,
                                          ACCESS_MASK access) {
  std::wstring lp;
  if (!win::longPath(path, lp)) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_NAME));
  win::OpenHow how;
  how.access = access | READ_CONTROL | FILE_READ_ATTRIBUTES;
  if (folder) how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.folder = true;  // a folder opens in a file's place too, to be refused as such
  how.openLink = true;
  how.refuseLink = false;  // opened as itself, and refused by checkOwn with its own words
  return win::openHandle(lp, how);
}

// An ACL of one inherited entry: full access for this user.
PACL ownerOnlyFolderAcl() {
  static PSECURITY_DESCRIPTOR sd = [] {
    PSECURITY_DESCRIPTOR out = nullptr;
    SECURITY_ATTRIBUTES* sa = win::ownerOnly();
    PACL fileAcl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    void* ace = nullptr;
    LPWSTR sid = nullptr;
    if (sa == nullptr ||
        !GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &fileAcl, &defaulted) ||
        fileAcl == nullptr || !GetAce(fileAcl, 0, &ace) ||
        !ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid))
      return out;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out,
                                                              nullptr))
      out = nullptr;
    return out;
  }();
  PACL acl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (sd == nullptr || !GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) return nullptr;
  return acl;
}

}  // namespace

Result<std::optional<std::string>> readOwnFile(const std::string& dir, const std::string& name,
                                               size_t maxBytes) {
  const std::string path = dir.empty() ? name : dir + "/" + name;
  auto folder = openOwn(dir.empty() ? "." : dir, true, FILE_LIST_DIRECTORY);
  if (!folder) return std::nullopt;
  if (auto s = checkOwn(folder->get(), dir, true); !s) return std::unexpected(s.error());
  auto h = openOwn(path, false, GENERIC_READ);
  if (!h) return std::nullopt;
  if (auto s = checkOwn(h->get(), path, false); !s) return std::unexpected(s.error());
  const Error tooLarge =
      refused(path, fmt::format("larger than {} bytes, more than such a file ever holds", maxBytes),
              "remove it");
  std::unique_ptr<File> f = win::makeFileOf(std::move(*h), path);
  // One byte more than allowed is asked for, so that size is told by what
  // was read, whatever the file grew to meanwhile.
  std::string text(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    Result<size_t> n = f->read(text.data() + got, text.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > maxBytes) return std::unexpected(tooLarge);
  text.resize(got);
  return text;
}

Status keepFolderOwn(const std::string& dir) {
  auto h = openOwn(dir, true, 0);
  if (!h) return err(win::winError("open " + dir, h.error()));
  if (Status s = checkOwn(h->get(), dir, true, false); !s) return s;
  if (!othersMayWrite(h->get())) return {};
  // Ours, but others may write to it: it becomes ours alone. The right to
  // change the ACL is asked for only now, so that a folder of another user
  // is refused above in words of its own rather than by a denied open.
  auto w = openOwn(dir, true, WRITE_DAC);
  PACL acl = ownerOnlyFolderAcl();
  if (!w || acl == nullptr ||
      SetSecurityInfo(w->get(), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, acl, nullptr) != ERROR_SUCCESS ||
      othersMayWrite(w->get()))
    return err(refused(dir, "other users may write to it", kNarrowFix));
  return {};
}

}  // namespace qv
