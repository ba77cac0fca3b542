// Own files on POSIX: the folder is opened first (O_NOFOLLOW), the file
// beneath its descriptor (openat, O_NOFOLLOW | O_NONBLOCK), and the checks
// are made with fstat on what was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/own_file.h"

namespace qv {
namespace {

Error refused(const std::string& path, std::string_view what, std::string_view fix) {
  return Error(fmt::format("{}: {}; {}", path, what, fix));
}

// The path as one word for a shell command line.
std::string shellWord(const std::string& p) {
  std::string out = "'";
  for (char c : p) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The owner and write checks both kinds share.
Status ownAndPrivate(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused(path,
                                   fmt::format("owned by another user (uid {}), who could have "
                                               "put anything there",
                                               st.st_uid),
                                   "remove it, or use a configuration folder of your own"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(
        refused(path, "other users may write to it", "run: chmod go-w " + shellWord(path)));
  return {};
}

// Why the entry at path could not be opened as a folder (or, with
// wantFolder false, as a file): a refusal for a link or an entry of the
// wrong kind, nullopt where it is simply absent or out of reach.
std::optional<Error> kindRefusal(int at, const std::string& name, const std::string& path,
                                 bool wantFolder) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode))
    return refused(
        path, "a symbolic link, which is not followed here",
        wantFolder ? "put the folder itself in its place" : "put the file itself in its place");
  if (wantFolder && !S_ISDIR(st.st_mode)) return refused(path, "not a folder", "remove it");
  if (!wantFolder && !S_ISREG(st.st_mode)) return refused(path, "not a regular file", "remove it");
  return std::nullopt;
}

// The folder opened without following a link as its last element; an
// empty Fd where it is absent or out of reach.
Result<Fd> openOwnFolder(const std::string& dir, int flags) {
  const std::string name = dir.empty() ? "." : dir;
  int fd;
  while ((fd = ::open(name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    if (auto r = kindRefusal(AT_FDCWD, name, dir, true)) return std::unexpected(*r);
    errno = e;  // for the caller's error text
    return Fd();
  }
  return Fd(fd);
}

}  // namespace

Result<std::optional<std::string>> readOwnFile(const std::string& dir, const std::string& name,
                                               size_t maxBytes) {
  const std::string path = dir.empty() ? name : dir + "/" + name;
  auto folder = openOwnFolder(dir, O_RDONLY);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::nullopt;
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return std::nullopt;
  if (auto s = ownAndPrivate(dir, st); !s) return std::unexpected(s.error());

  int fd;
  while ((fd = ::openat(folder->get(), name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (errno == EINTR) continue;
    if (auto r = kindRefusal(folder->get(), name, path, false)) return std::unexpected(*r);
    return std::nullopt;
  }
  Fd file(fd);
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode))
    return std::unexpected(refused(path, "not a regular file", "remove it"));
  if (auto s = ownAndPrivate(path, st); !s) return std::unexpected(s.error());
  const Error tooLarge =
      refused(path, fmt::format("larger than {} bytes, more than such a file ever holds", maxBytes),
              "remove it");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return std::unexpected(tooLarge);

  // One byte more than allowed is asked for: a file that grew since the
  // fstat is caught here.
  std::string text(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return std::unexpected(tooLarge);
  text.resize(got);
  return text;
}

Status keepFolderOwn(const std::string& dir) {
  auto folder = openOwnFolder(dir, O_RDONLY);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return err(sysError("open " + dir, errno != 0 ? errno : ENOENT));
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return err(sysError("stat " + dir, errno));
  if (st.st_uid != ::geteuid())
    return err(refused(dir,
                       fmt::format("owned by another user (uid {}), who could read or replace "
                                   "what is saved there",
                                   st.st_uid),
                       "remove it, or use a configuration folder of your own"));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->get(), 0700) != 0)
    return err(sysError("chmod " + dir, errno));
  return {};
}

}  // namespace qv
