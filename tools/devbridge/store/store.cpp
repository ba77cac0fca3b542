#include "devbridge/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

// Splits a checked path into its elements.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t s = p.find('/', start);
    out.push_back(
        p.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
    if (s == std::string_view::npos) return out;
    start = s + 1;
  }
}

}  // namespace

// ------------------------------------------------------------------- store

Store::Store(fs::path root, bool fsync, bool digestAttrs)
    : root_(std::move(root)), fsync_(fsync), attrs_(digestAttrs) {}

fs::path Store::boxDir(const std::string& account, Box b) const {
  return accountDir(account) / std::string(boxName(b));
}

qv::Status Store::prepare(const std::string& account) {
  std::error_code ec;
  for (const fs::path& p : {boxDir(account, Box::in), boxDir(account, Box::out), tmpDir(account),
                            uploadsDir(account), accountDir(account) / ".meta"}) {
    fs::create_directories(p, ec);
    if (ec) return qv::errf("cannot create {}: {}", p.string(), ec.message());
  }
  // Temp files of an earlier run are garbage now.
  for (const auto& e : fs::directory_iterator(tmpDir(account), ec)) fs::remove(e.path(), ec);
  return {};
}

qv::Result<std::shared_ptr<BoxFolder>> Store::openBox(const std::string& account, Box box) {
  const fs::path p = boxDir(account, box);
  int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qv::sysError(p.string(), errno));
  return std::make_shared<BoxFolder>(*this, account, box, Fd(fd));
}

qv::Result<std::unique_ptr<FileWriter>> Store::create(const std::string& account, Box box,
                                                      std::string_view path) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(b.error());
  return (*b)->create(path);
}

qv::Result<std::unique_ptr<FileWriter>> Store::createTemp(const std::string& account) {
  const fs::path p = tmpDir(account);
  int dfd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(qv::sysError(p.string(), errno));
  auto t = TempFile::create(std::make_shared<const Fd>(dfd));
  if (!t) return std::unexpected(t.error());
  return std::make_unique<FileWriter>(attrs_, fsync_, nullptr, "", std::move(t->first), t->second);
}

qv::Result<FileInfo> Store::stat(const std::string& account, Box box, std::string_view path,
                                 bool wantDigest) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return (*b)->stat(path, wantDigest);
}

qv::Result<fs::path> Store::locate(const std::string& account, Box box, std::string_view path) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return (*b)->locate(path);
}

qv::Result<std::vector<ListEntry>> Store::manifest(const std::string& account, Box box,
                                                   const std::string& folder) {
  fs::path root = boxDir(account, box);
  fs::path start = root;
  if (!folder.empty()) {
    auto els = elements(folder);
    for (auto el : els) {
      start /= std::string(el);
      struct ::stat st {};
      if (::lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // A folder path naming one file lists that file.
        if (::lstat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            el.data() == els.back().data()) {
          auto fi = stat(account, box, folder, true);
          if (!fi) return std::unexpected(fi.error());
          std::string name(els.back());
          return std::vector<ListEntry>{{name, folder, false, fi->size, fi->mtime, fi->sha256}};
        }
        return std::unexpected(httpError(404, fmt::format("no such folder: {}", folder)));
      }
    }
  }
  auto files = openBox(account, box);
  if (!files) return std::unexpected(files.error());
  std::vector<ListEntry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(start, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    auto fi = (*files)->stat(rel, true);
    if (!fi) continue;  // gone meanwhile
    out.push_back({it->path().filename().string(), rel, false, fi->size, fi->mtime, fi->sha256});
  }
  std::sort(out.begin(), out.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.path < b.path; });
  return out;
}

qv::Result<std::vector<ListEntry>> Store::listFolder(const std::string& account, Box box,
                                                     const std::string& folder) {
  fs::path dir = boxDir(account, box);
  for (auto el : (folder.empty() ? std::vector<std::string_view>{} : elements(folder))) {
    dir /= std::string(el);
    struct ::stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(httpError(404, fmt::format("no such folder: {}", folder)));
    }
  }
  auto files = openBox(account, box);
  if (!files) return std::unexpected(files.error());
  std::vector<ListEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::string rel = folder.empty() ? name : folder + "/" + name;
    struct ::stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({name, rel, true, 0, sysTime(st.st_mtim), std::nullopt});
    } else if (S_ISREG(st.st_mode)) {
      auto fi = (*files)->stat(rel, true);
      if (!fi) continue;
      out.push_back({name, rel, false, fi->size, fi->mtime, fi->sha256});
    }
  }
  if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
  std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return out;
}

std::pair<int64_t, int64_t> Store::usage(const std::string& account, Box box) {
  int64_t bytes = 0, files = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(boxDir(account, box), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    bytes += static_cast<int64_t>(it->file_size(ec));
    ++files;
  }
  return {bytes, files};
}

qv::Status Store::writeSmallFile(const fs::path& p, std::string_view content) {
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(qv::sysError(tmp.string(), errno));
  const char* d = content.data();
  size_t n = content.size();
  while (n > 0) {
    ssize_t w = ::write(fd, d, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(qv::sysError(tmp.string(), e));
    }
    d += w;
    n -= static_cast<size_t>(w);
  }
  if (fsync_) ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), p.c_str()) != 0)
    return std::unexpected(qv::sysError(p.string(), errno));
  return {};
}

}  // namespace devbridge
