// The plan requests of a push, which learn what the bridge lacks.
#include <algorithm>
#include <optional>
#include <string_view>

#include "transfer/push.h"

namespace qv {

namespace {

// The chunk's files as the request names them: views, no copies.
std::vector<PlanFileRef> planRequest(const std::vector<LocalFile>& files,
                                     const std::vector<std::string>& remotes, size_t from,
                                     size_t to) {
  std::vector<PlanFileRef> req;
  req.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    std::optional<std::string_view> sha;
    if (!files[i].sha.empty()) sha = files[i].sha;
    req.push_back({remotes[i], sha, files[i].size});
  }
  return req;
}

// What one answer says about the files of its chunk, matched path by path as
// the answer is read. An answer names paths of its own chunk only, so the
// lookup covers one chunk at a time. The remote paths of an index share one
// prefix and come sorted, so they are searched where they are, with no
// table beside them; an unsorted list (a caller's own) gets a sorted order
// of positions first.
class ChunkAnswer final : public PlanAnswerSink {
 public:
  ChunkAnswer(const std::vector<LocalFile>& files, const std::vector<std::string>& remotes,
              size_t from, size_t to)
      : files_(files), remotes_(remotes), from_(from), n_(to - from), have_(n_), missing_(n_) {
    if (!std::is_sorted(remotes.begin() + static_cast<std::ptrdiff_t>(from),
                        remotes.begin() + static_cast<std::ptrdiff_t>(to))) {
      order_.resize(n_);
      for (size_t k = 0; k < n_; ++k) order_[k] = from + k;
      // Stable: of two files with one remote path, the first is the one named.
      std::stable_sort(order_.begin(), order_.end(),
                       [&](size_t a, size_t b) { return remotes[a] < remotes[b]; });
    }
  }

  void have(std::string_view path) override {
    auto i = find(path, haveHint_);
    if (!i || have_[*i - from_]) return;  // unknown, or named before
    have_[*i - from_] = 1;
    haveBytes_ += files_[*i].size;
  }
  void missing(std::string_view path, int64_t) override {
    auto i = find(path, missingHint_);
    if (!i || missing_[*i - from_]) return;
    missing_[*i - from_] = 1;
    toSend_.push_back(*i);
    sendBytes_ += files_[*i].size;
  }
  void restartHave() override {
    std::fill(have_.begin(), have_.end(), 0);
    haveBytes_ = 0;
  }
  void restartMissing() override {
    std::fill(missing_.begin(), missing_.end(), 0);
    toSend_.clear();
    sendBytes_ = 0;
  }

  // Adds what the answer said to the plan.
  void addTo(PushPlan& plan) const {
    plan.toSend.insert(plan.toSend.end(), toSend_.begin(), toSend_.end());
    plan.haveBytes += haveBytes_;
    plan.sendBytes += sendBytes_;
  }

 private:
  // The position in the index of the k-th path in sorted order.
  size_t at(size_t k) const { return order_.empty() ? from_ + k : order_[k]; }

  // The file whose remote path is path. A bridge answers in the order it was
  // asked, so the place after the last match is tried first.
  std::optional<size_t> find(std::string_view path, size_t& hint) const {
    // Of equal paths (a caller's list may repeat one) the first is the one.
    if (hint < n_ && remotes_[at(hint)] == path && (hint == 0 || remotes_[at(hint - 1)] != path))
      return at(hint++);
    size_t lo = 0, hi = n_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (std::string_view(remotes_[at(mid)]) < path)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == n_ || remotes_[at(lo)] != path) return std::nullopt;
    hint = lo + 1;
    return at(lo);
  }

  const std::vector<LocalFile>& files_;
  const std::vector<std::string>& remotes_;
  const size_t from_, n_;
  std::vector<size_t> order_;         // empty when the chunk's paths are sorted
  std::vector<char> have_, missing_;  // per file of the chunk: already named
  size_t haveHint_ = 0, missingHint_ = 0;
  std::vector<size_t> toSend_;
  int64_t haveBytes_ = 0, sendBytes_ = 0;
};

}  // namespace

Result<PushPlan> planPush(std::stop_token st, Client& client, const std::vector<LocalFile>& files,
                          const std::vector<std::string>& remotes, size_t chunkFiles) {
  PushPlan plan;
  if (chunkFiles == 0) chunkFiles = 1;
  for (size_t from = 0; from < files.size(); from += chunkFiles) {
    const size_t to = std::min(files.size(), from + chunkFiles);
    ChunkAnswer answer(files, remotes, from, to);
    if (Status s = client.plan(st, planRequest(files, remotes, from, to), answer); !s)
      return std::unexpected(s.error());
    answer.addTo(plan);
  }
  return plan;
}

}  // namespace qv
