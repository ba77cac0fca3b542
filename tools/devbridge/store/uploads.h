#pragma once
// Large uploads in parts. Each upload has a folder
// <account>/.uploads/<id>/ with state.json (path, size, digest, part size,
// part count, completed), the file being assembled ("data", each part
// written at its offset) and a marker per part in place ("have-<n>", see
// part_writer.h). Everything but the running digest (assembly.h) lives on
// disk, so a restarted server resumes the same uploads; complete renames
// the data file into the in box.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/api/records.h"
#include "core/error.h"
#include "devbridge/store/assembly.h"
#include "devbridge/store/part_writer.h"
#include "devbridge/store/prefix_hasher.h"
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
  // hashAside: parts are taken into running digests on a thread of their
  // own (see prefix_hasher.h), else by the request that placed them.
  explicit Uploads(Store& store, bool hashAside = true)
      : store_(store), hasher_(store.fs(), hashAside) {}

  // Answers an init: "already" when the in box holds path with this size and
  // digest; otherwise the open upload of the same path, size and digest with
  // the parts it holds, or a new upload.
  qv::Result<qv::InitResp> init(const std::string& account, const std::string& path, int64_t size,
                                const std::string& sha256, int64_t partSize);
  // The upload with this id (404 when unknown).
  qv::Result<UploadState> load(const std::string& account, const std::string& id);
  std::vector<int64_t> partsDone(const std::string& account, const UploadState& u);
  // Starts receiving part n of u (409 while u is being completed).
  qv::Result<std::unique_ptr<PartWriter>> openPart(const std::string& account, const UploadState& u,
                                                   int64_t n);
  // Open uploads of a path (for the plan's "resumable").
  std::vector<UploadState> openFor(const std::string& account, const std::string& path);
  // Every open upload of the account by path, from one look at the uploads
  // folder (a plan asks for each of its paths).
  std::map<std::string, std::vector<UploadState>> openByPath(const std::string& account);

  // Puts the assembled file into the in box after checking the whole
  // digest: the running one when it covers every part, else one read of the
  // file. 400 when parts are missing or the digest differs (the upload is
  // then dropped: its parts cannot make the announced file). A repeated
  // complete of a finished upload answers the file again.
  qv::Result<FileInfo> complete(const std::string& account, const std::string& id);

 private:
  fs::path dir(const std::string& account, const std::string& id) const;
  qv::Status save(const std::string& account, const UploadState& u);
  std::vector<UploadState> all(const std::string& account);
  // The upload's assembly, made at the first need in this process (with a
  // running digest when no part is in place yet); 404 for an unknown
  // upload, 409 for a completed one.
  qv::Result<std::shared_ptr<Assembly>> assembly(const std::string& account, const UploadState& u,
                                                 bool fresh = false);
  void forget(const std::string& account, const std::string& id);
  qv::Result<FileInfo> finish(const std::string& account, UploadState& u, Assembly& a);

  Store& store_;
  std::mutex mu_;  // guards creation and completion of uploads (state files)
  std::mutex liveMu_;
  std::map<std::string, std::shared_ptr<Assembly>> live_;  // guarded by liveMu_; by account/id
  PrefixHasher hasher_;  // last: its thread stops before the rest goes
};

}  // namespace devbridge
