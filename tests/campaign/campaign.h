#pragma once
// Shared pieces of the campaigns: the seeded random source and the knobs that
// the soak script turns up, data sets written without holding them in memory,
// comparisons of folders, the figures line, and child processes watched from
// outside (exit, peak memory, connections).
//
// Every campaign prints its seed; QV_CAMPAIGN_SEED=<seed> replays its random
// choices (thread timing aside).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "support/sanitizer.h"

namespace campaign {

namespace fs = std::filesystem;

// QV_CAMPAIGN_<name> from the environment, or the CI value.
int64_t knob(const char* name, int64_t ciValue);

class Rng {
 public:
  // Seeded from QV_CAMPAIGN_SEED when set, else from `fixed`; says which on
  // standard output under the campaign's name.
  Rng(std::string_view campaign, uint64_t fixed);
  uint64_t seed() const { return seed_; }
  // Uniform in [lo, hi].
  int64_t between(int64_t lo, int64_t hi);
  bool chance(double p);
  uint64_t next() { return gen_(); }
  template <class T>
  T pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(between(0, static_cast<int64_t>(v.size()) - 1))];
  }

 private:
  uint64_t seed_;
  std::mt19937_64 gen_;
};

// One "[figures] <name> key=value ..." line on standard output; the soak
// script collects them.
void figures(std::string_view name, const std::vector<std::pair<std::string, int64_t>>& kv);

// ---- data

struct FileSpec {
  std::string rel;  // "/"-separated
  int64_t size = 0;
  uint64_t seed = 0;  // content
  int64_t mtime = 0;  // seconds
};

// A mixed set: `small` files from empty to largeFile/8 bytes in nested
// folders (names with spaces and non-ASCII among them), files one byte
// below, at and above largeFile, one of several parts, and, when huge > 0,
// one file of `huge` bytes.
std::vector<FileSpec> mixedSet(Rng& rng, int small, int64_t largeFile, int64_t huge = 0);

// Writes the file's pseudo-random content in chunks (any size) and sets its
// modification time.
void writeSpec(const fs::path& root, const FileSpec& f);
// The same content as a string (for small files).
std::string contentOf(const FileSpec& f);
void setMtime(const fs::path& p, int64_t sec);
int64_t mtimeOf(const fs::path& p);  // seconds; -1 when missing

// SHA-256 of a file's content, streamed; "" when it cannot be read.
std::string digestOf(const fs::path& p);
// Same, remembered by path, inode, size and modification time, so that a
// big file that did not change is read once.
class DigestCache {
 public:
  std::string operator()(const fs::path& p);

 private:
  std::map<std::string, std::pair<std::string, std::string>> cache_;  // path -> (stamp, digest)
};

bool isSideFile(std::string_view rel);  // .quorvel-tmp, .quorvel-part, .quorvel-part.done
// Regular files under root by "/"-separated relative path; a missing root
// gives none.
std::map<std::string, fs::path> filesUnder(const fs::path& root);
uint64_t inodeOf(const fs::path& p);  // 0 when missing

// ---- outcomes

// The exit code the entry gives the result of a run that was not
// interrupted.
int exitCodeOf(const qv::Status& s);
// The paths of the reporter's "failed: <path>: <error>" lines, with the error.
std::map<std::string, std::string> failedLines(const std::string& errText);
// N of "transfer finished with N failed files"; -1 when absent.
int64_t failedCount(const std::string& message);

// ---- child processes

struct Spawn {
  std::string path;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the environment
  fs::path out, err;                       // standard output and error go here
  std::optional<uid_t> asUser;             // run as this user (and its group)
};

struct ChildExit {
  int code = -1;         // 128 + signal when killed
  int64_t maxRssKb = 0;  // peak resident memory
};

// What a sanitized build of the program adds to its peak memory: under
// AddressSanitizer freed blocks stay resident in a quarantine of up to
// 256 MiB, and shadow memory adds an eighth of what is in use, and more for
// the allocator's per-thread caches: a pull with 32 workers was seen at 311
// and at 489 MiB in two runs of the same build. Memory bounds of child runs
// add it, so a sanitizer run checks the same growth; the plain build's
// bounds are the real check.
constexpr int64_t kSanitizerRssKb = qvtest::kAddressSanitizer ? 512 * 1024 : 0;
// Likewise for a client run through a launcher (qemu-user, Wine): the
// emulator's own code and translation caches count in the process's peak
// (a 20,000-file push under qemu-user peaked at 121 MiB, over the plain
// bound of 116). The native build's bounds are the real check.
int64_t launcherRssKb();

pid_t spawn(const Spawn& s);
// Waits for the child; with `within` set, gives up after that many
// milliseconds and returns nothing (the child runs on).
std::optional<ChildExit> waitChild(pid_t pid, std::optional<int64_t> within = std::nullopt);

// A tmpfs mounted on a folder for one test, unmounted when it goes.
// Mounting needs root; mounted() says whether it worked and why() why not.
class Tmpfs {
 public:
  Tmpfs(fs::path dir, const std::string& options);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // MS_REMOUNT with these flags (MS_RDONLY, or 0) and options.
  bool remount(unsigned long flags, const std::string& options);

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// Established TCP connections that process `pid` holds to `port` (both
// families); other processes of the machine do not count.
int connectionsOf(pid_t pid, int port);

// The text of a file (for messages); "" when missing.
std::string slurp(const fs::path& p);

}  // namespace campaign
