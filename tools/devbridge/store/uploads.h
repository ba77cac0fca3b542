#pragma once
// Large uploads in parts. Each upload has a folder
// <account>/.uploads/<id>/ with state.json (path, size, digest, part size,
// part count, completed) and one file per part received ("part-<n>"), each
// renamed into place only after its digest matched. Everything lives on
// disk, so a restarted server resumes the same uploads.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/api/records.h"
#include "core/error.h"
#include "devbridge/store/store.h"

namespace devbridge {

struct UploadState {
  std::string id;
  std::string path;
  int64_t size = 0;
  std::string sha256;
  int64_t partSize = 0;
  int64_t partsTotal = 0;
  bool completed = false;

  int64_t partOffset(int64_t n) const { return n * partSize; }
  int64_t partLength(int64_t n) const { return std::min(partSize, size - n * partSize); }
};

class Uploads {
 public:
  explicit Uploads(Store& store) : store_(store) {}

  // Answers an init: "already" when the in box holds path with this size and
  // digest; otherwise the open upload of the same path, size and digest with
  // the parts it holds, or a new upload.
  qv::Result<qv::InitResp> init(const std::string& account, const std::string& path, int64_t size,
                                const std::string& sha256, int64_t partSize);
  // The upload with this id (404 when unknown).
  qv::Result<UploadState> load(const std::string& account, const std::string& id);
  std::vector<int64_t> partsDone(const std::string& account, const UploadState& u);
  fs::path partFile(const std::string& account, const std::string& id, int64_t n) const;
  // Open uploads of a path (for the plan's "resumable").
  std::vector<UploadState> openFor(const std::string& account, const std::string& path);
  // Every open upload of the account by path, from one look at the uploads
  // folder (a plan asks for each of its paths).
  std::map<std::string, std::vector<UploadState>> openByPath(const std::string& account);

  // Assembles the parts into the in box after checking the whole digest.
  // 400 when parts are missing or the digest differs (the upload is then
  // dropped: its parts cannot make the announced file). A repeated complete
  // of a finished upload answers the file again.
  qv::Result<FileInfo> complete(const std::string& account, const std::string& id);

 private:
  fs::path dir(const std::string& account, const std::string& id) const;
  qv::Status save(const std::string& account, const UploadState& u);
  std::vector<UploadState> all(const std::string& account);

  Store& store_;
  std::mutex mu_;  // guards creation and completion of uploads (state files)
};

}  // namespace devbridge
