#pragma once
// Files of the local bridge on disk. Per account (folder named by the share
// id) under the data folder:
//   in/      what the partner pushed        out/  what the organisation prepared
//   .meta/   digest records where the files cannot carry them (digest_record.h)
//   .tmp/    files being written (same file system, renamed into a box)
//   .uploads/ large uploads in progress (see uploads.h)
// Writes are atomic: temp file, fsync, rename. Paths must have passed
// checkPath; on top of that no existing element may be a symbolic link or a
// file where a folder is needed, so nothing lands outside the data folder.
// Errors that map to an HTTP status carry it as an ApiError (400, 404, 409).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "devbridge/store/box.h"
#include "devbridge/store/digest_record.h"
#include "devbridge/store/file_writer.h"
#include "platform/fs.h"

namespace devbridge {

class BoxFolder;  // box_folder.h

class Store {
 public:
  // digestAttrs: digest records on the files where the file system allows
  // (see digest_record.h); off: in the .meta folder only. Every file-system
  // call goes through fs (a test may wrap the real one).
  Store(fs::path root, bool fsync, bool digestAttrs = true,
        qv::FileSystem& fs = qv::localFileSystem());

  // Creates the account's folders.
  qv::Status prepare(const std::string& account);

  fs::path accountDir(const std::string& account) const { return root_ / account; }
  fs::path boxDir(const std::string& account, Box b) const;
  fs::path tmpDir(const std::string& account) const { return accountDir(account) / ".tmp"; }
  fs::path uploadsDir(const std::string& account) const { return accountDir(account) / ".uploads"; }
  bool fsyncOn() const { return fsync_; }
  qv::FileSystem& fs() { return fs_; }
  // Where digest records go on the files themselves, when they can.
  DigestAttrs& digestAttrs() { return attrs_; }

  // The box opened for a run of calls by one thread (a request): each file
  // then costs a few short lookups beneath the box instead of walks from
  // the top of the file system. The calls below open one for each call.
  qv::Result<std::shared_ptr<BoxFolder>> openBox(const std::string& account, Box box);

  // Starts writing box/path; the parents are created (409 when an existing
  // element is not a real folder, or the target is a folder).
  qv::Result<std::unique_ptr<FileWriter>> create(const std::string& account, Box box,
                                                 std::string_view path);
  // Starts writing a temp file that commitTo will place.
  qv::Result<std::unique_ptr<FileWriter>> createTemp(const std::string& account);

  // The regular file at box/path (404 when there is none), with its digest
  // when wantDigest (computed and recorded when no valid record exists).
  qv::Result<FileInfo> stat(const std::string& account, Box box, std::string_view path,
                            bool wantDigest);
  // The path on disk of box/path after the same checks as stat.
  qv::Result<fs::path> locate(const std::string& account, Box box, std::string_view path);

  // Every file under folder ("" = the whole box), sorted by path; 404 when
  // folder is neither "" nor an existing folder.
  qv::Result<std::vector<ListEntry>> manifest(const std::string& account, Box box,
                                              const std::string& folder);
  // The entries of one folder, folders first, then by name.
  qv::Result<std::vector<ListEntry>> listFolder(const std::string& account, Box box,
                                                const std::string& folder);

  // Bytes and files in a box.
  std::pair<int64_t, int64_t> usage(const std::string& account, Box box);

  // Writes a small state file atomically (temp beside it, fsync, rename).
  qv::Status writeSmallFile(const fs::path& p, std::string_view content);
  // The whole content of a small file; the file system's error otherwise.
  qv::Result<std::string> readSmallFile(const fs::path& p);

 private:
  // Looks at each of paths (with its digest) into infos, beside it: none
  // for a path that is no regular file. Up to kStatWorkers threads, each
  // with a box of its own; first is the caller's.
  static constexpr size_t kStatWorkers = 8;
  void statAll(const std::string& account, Box box, BoxFolder& first,
               const std::vector<std::string>& paths, std::vector<std::optional<FileInfo>>& infos);

  qv::FileSystem& fs_;
  fs::path root_;
  bool fsync_;
  DigestAttrs attrs_;
};

}  // namespace devbridge
