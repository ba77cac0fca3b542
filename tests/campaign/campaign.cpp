/*
 * Builds seeded sets of test files, runs programs as child processes and inspects what they leave
 * behind. One printed seed drives Rng, which gives each FileSpec its size, mtime and content seed;
 * contentOf and writeSpec then regenerate the same bytes from that spec, so expected content need
 * not be stored. spawn starts a child with its output sent to files, waitChild reaps it and
 * reports exit code and peak memory, and slurp and failedLines read the text back. Most of the
 * inspection helpers answer a failure with an empty value, 0 or -1 rather than an error.
 */
#include "campaign/campaign.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/exit_code.h"
#include "local/hash.h"
#include "support/client_bin.h"

extern char** environ;

namespace campaign {

// An empty variable counts as unset. The whole text has to be a decimal number: "12x" stops the
// parse at the x and falls back to ciValue with a warning.
int64_t knob(const char* name, int64_t ciValue) {
  const std::string var = std::string("QV_CAMPAIGN_") + name;
  const char* v = std::getenv(var.c_str());
  if (v == nullptr || *v == '\0') return ciValue;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0') {
    std::cerr << var << " is not a number; using " << ciValue << "\n";
    return ciValue;
  }
  return n;
}

Rng::Rng(std::string_view campaign, uint64_t fixed) : seed_(fixed) {
  if (const char* v = std::getenv("QV_CAMPAIGN_SEED"); v != nullptr && *v != '\0')
    seed_ = std::strtoull(v, nullptr, 10);
  gen_.seed(seed_);
  std::cout << "[campaign] " << campaign << " seed=" << seed_ << " (QV_CAMPAIGN_SEED=" << seed_
            << " replays it)" << std::endl;
}

// Both ends are included, and lo must not exceed hi. Each call advances the shared generator, so
// adding or moving a draw changes everything a given seed produces afterwards.
int64_t Rng::between(int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(gen_);
}

bool Rng::chance(double p) {
  return std::uniform_real_distribution<double>(0, 1)(gen_) < p;
}

void figures(std::string_view name, const std::vector<std::pair<std::string, int64_t>>& kv) {
  std::string line = fmt::format("[figures] {}", name);
  for (const auto& [k, v] : kv) line += fmt::format(" {}={}", k, v);
  std::cout << line << std::endl;
}

// ---------------------------------------------------------------- data

namespace {

// xorshift64*: content of any length from a seed, eight bytes at a time.
class ByteStream {
 public:
  // The + 1 gives seed 0 a state of 1; a state of zero would stay zero through every shift and
  // yield only zero bytes.
  explicit ByteStream(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(char* p, size_t n) {
    while (n > 0) {
      x_ ^= x_ >> 12;
      x_ ^= x_ << 25;
      x_ ^= x_ >> 27;
      const uint64_t v = x_ * 0x2545F4914F6CDD1Dull;
      // A tail shorter than eight bytes still uses up a whole draw: for n = 13 the second draw
      // gives 5 bytes and its other 3 are dropped. Filling in pieces therefore matches one single
      // fill only when each piece but the last is a multiple of eight bytes long.
      const size_t k = std::min<size_t>(n, 8);
      std::memcpy(p, &v, k);
      p += k;
      n -= k;
    }
  }

 private:
  uint64_t x_;
};

}  // namespace

std::vector<FileSpec> mixedSet(Rng& rng, int small, int64_t largeFile, int64_t huge) {
  std::vector<FileSpec> out;
  auto add = [&](std::string rel, int64_t size) {
    // The braces fix the order of the two draws, content seed before mtime, which keeps a set the
    // same for the same seed.
    out.push_back({std::move(rel), size, rng.next(), 1600000000 + rng.between(0, 100000000)});
  };
  const std::vector<std::string> dirs = {
      "s", "s/a", "s/a/b", "s/with space", "s/\xc3\xa9t\xc3\xa9", "s/deep/er/still"};
  for (int i = 0; i < small; ++i) {
    // Files 0, 17, 34 and so on are empty and draw no size. The others stay at or below an eighth
    // of largeFile; the max keeps the range valid when largeFile is under 8.
    const int64_t size = i % 17 == 0 ? 0 : rng.between(1, std::max<int64_t>(1, largeFile / 8));
    add(fmt::format("{}/f{:05}.dat", rng.pick(dirs), i), size);
  }
  // These three sizes straddle the largeFile boundary by one byte on either side, to catch a
  // comparison that is off by one.
  add("l/below", largeFile - 1);
  add("l/at", largeFile);
  add("l/above", largeFile + 1);
  add("l/multi", 8 * largeFile + 13);
  if (huge > 0) add("h/huge.bin", huge);
  return out;
}

std::string contentOf(const FileSpec& f) {
  std::string s(static_cast<size_t>(f.size), '\0');
  ByteStream(f.seed).fill(s.data(), s.size());
  return s;
}

void setMtime(const fs::path& p, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  (void)::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

int64_t mtimeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

void writeSpec(const fs::path& root, const FileSpec& f) {
  const fs::path p = root / f.rel;
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  // One stream runs across all the buffers, and the buffer of 1 MiB is a multiple of eight, so the
  // file holds the same bytes as contentOf while only one buffer is in memory.
  ByteStream bs(f.seed);
  std::vector<char> buf(1 << 20);
  for (int64_t left = f.size; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    bs.fill(buf.data(), n);
    o.write(buf.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
  // Closing flushes the last bytes; were that left until after setMtime, the late write would move
  // the mtime again.
  o.close();
  setMtime(p, f.mtime);
}

std::string digestOf(const fs::path& p) {
  auto d = qv::sha256File(qv::localFileSystem(), p.string());
  return d ? *d : std::string();
}

std::string DigestCache::operator()(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  const std::string stamp =
      fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  auto& slot = cache_[p.string()];
  // A file counts as unchanged while inode, size and mtime to the nanosecond are the same. An
  // empty digest means hashing failed, so it is never reused and the next call tries again.
  if (slot.first != stamp || slot.second.empty()) slot = {stamp, digestOf(p)};
  return slot.second;
}

bool isSideFile(std::string_view rel) {
  return rel.ends_with(".quorvel-tmp") || rel.ends_with(".quorvel-part") ||
         rel.ends_with(".quorvel-part.done");
}

std::map<std::string, fs::path> filesUnder(const fs::path& root) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a link to a file has to be ruled out separately. An error
    // while advancing ends the walk, and what was found so far is returned.
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      out[fs::relative(it->path(), root).generic_string()] = it->path();
  }
  return out;
}

uint64_t inodeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// ---------------------------------------------------------------- outcomes

int exitCodeOf(const qv::Status& s) {
  // The campaigns' runs have stop tokens that never fire.
  return static_cast<int>(qv::exitCode(s, /*interrupted=*/false));
}

// The line "  failed: a/b: timed out" becomes a/b -> "timed out". The first ": " after the mark
// splits path from reason, lines without one are skipped, and a path named twice keeps its last
// reason.
std::map<std::string, std::string> failedLines(const std::string& errText) {
  std::map<std::string, std::string> out;
  std::istringstream in(errText);
  std::string line;
  const std::string mark = "  failed: ";
  while (std::getline(in, line)) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + mark.size());
    const size_t sep = rest.find(": ");
    if (sep == std::string::npos) continue;
    out[rest.substr(0, sep)] = rest.substr(sep + 2);
  }
  return out;
}

// "transfer finished with 3 failed files" gives 3; a message that does not start this way gives
// -1, which keeps it apart from a count of 0.
int64_t failedCount(const std::string& message) {
  long long n = -1;
  if (std::sscanf(message.c_str(), "transfer finished with %lld failed files", &n) != 1) return -1;
  return n;
}

// ---------------------------------------------------------------- children

int64_t launcherRssKb() {
  return qvtest::clientLauncher().empty() ? 0 : 128 * 1024;
}

// Returns the child's pid, to be reaped with waitChild, or -1 when the fork fails. Setup errors in
// the child show only as exit codes: 126 when a standard stream cannot be opened, 125 when the
// user switch fails, 127 when exec fails.
pid_t spawn(const Spawn& s) {
  // Everything the child needs is made before the fork: between fork and
  // exec only calls that are safe in a copy of a threaded process are made.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : s.env) env[k] = v;
  if (s.path == qvtest::clientPath()) qvtest::mapConfigHome(env);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers lead into envText's strings, so that vector must be complete first: growing it
  // would move the strings and leave the pointers dangling. argv below depends on argText in the
  // same way.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The client under test may run through a launcher (wine for the Windows
  // build), found on PATH by execvpe.
  std::vector<std::string> argText;
  if (s.path == qvtest::clientPath()) argText = qvtest::clientLauncher();
  argText.push_back(s.path);
  argText.insert(argText.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = s.out.string(), err = s.err.string();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Opened before the user switch, so asUser needs no write access to the output folder. The
  // copies made by dup2 do not inherit O_CLOEXEC and stay open across exec.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (o < 0 || e < 0 || in < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::close_range(3, ~0u, 0);  // the bridge's sockets stay with the bridge
  if (s.asUser) {
    // Groups and gid go first, because after setuid the process no longer has the right to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*s.asUser) != 0 || ::setuid(*s.asUser) != 0)
      ::_exit(125);
  }
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Without a limit this blocks until the child ends. With one it polls, and nullopt means the child
// is still running and not yet reaped, so the caller has to wait for it again.
std::optional<ChildExit> waitChild(pid_t pid, std::optional<int64_t> within) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(within.value_or(0));
  for (;;) {
    int status = 0;
    struct rusage ru {};
    const pid_t r = ::wait4(pid, &status, within ? WNOHANG : 0, &ru);
    if (r == pid) {
      ChildExit x;
      // Death by a signal is reported as a shell does it: signal 9 gives 128 + 9 = 137.
      x.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      x.maxRssKb = ru.ru_maxrss;
      return x;
    }
    if (r < 0 && errno != EINTR) return ChildExit{};
    if (within && std::chrono::steady_clock::now() >= until) return std::nullopt;
    if (within) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Tmpfs::Tmpfs(fs::path dir, const std::string& options) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) why_ = std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  // Detaching succeeds even while files on the mount are still open; a plain unmount would fail as
  // busy.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool Tmpfs::remount(unsigned long flags, const std::string& options) {
  // A remount replaces the mount's flags, so a flag such as read-only lasts only until a remount
  // that does not pass it.
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
}

// Counts the process's established TCP connections whose remote port is port. A process that is
// gone has no descriptors to list and counts as 0.
int connectionsOf(pid_t pid, int port) {
  // The process's sockets by inode, then their rows in the kernel's tables.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  // Counted by inode: a table read while connections come and go can list
  // a row twice (the kernel resumes a read by its position in a table that
  // may have moved meanwhile).
  std::set<std::string> seen;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      if (!(ls >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >>
            inode))
        continue;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01" || !inodes.count(inode)) continue;
      // The kernel prints the port in hexadecimal: a remote of "0100007F:1F90" has port 0x1F90 =
      // 8080.
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) seen.insert(inode);
    }
  }
  return static_cast<int>(seen.size());
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace campaign
