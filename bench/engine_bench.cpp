// Benchmark driver for the local-files and transfer-engine machinery: the
// index, hashing and the limiter, run the way push and pull run them. The
// scripts bench/engine_*.sh generate the data, warm the cache, run the
// reference tools beside this driver and print the ratios.
//
//   engine_bench gen-tree <dir> <folders> <files-per-folder> <bytes-per-file>
//   engine_bench gen-big <dir> <files> <mib-per-file>
//   engine_bench index <dir> [runs]
//   engine_bench hash <dir> [runs]
//   engine_bench limiter <bytes-per-second> <readers> <seconds>
//   engine_bench digests <file> <part-size> [runs [reads] [plain|lanes]]
//   engine_bench kernels [mib [file part-size]]
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/limited_reader.h"
#include "engine/limiter.h"
#include "engine/progress.h"
#include "hash/cpu_features.h"
#include "hash/sha256.h"
#include "hash/sha256_lanes.h"
#include "hash/sha256_twin.h"
#include "local/file_digests.h"
#include "local/hash.h"
#include "local/index.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct NullConsole final : qv::ConsoleOut {
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

int usage() {
  std::fprintf(stderr,
               "usage: engine_bench gen-tree DIR FOLDERS FILES BYTES | gen-big DIR FILES MIB |\n"
               "       index DIR [RUNS] | hash DIR [RUNS] | limiter RATE READERS SECONDS |\n"
               "       digests FILE PART_SIZE [RUNS [reads] [plain|lanes]] | kernels [MIB [FILE "
               "PART_SIZE]]\n");
  return 2;
}

bool writeFile(const std::string& path, const char* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

int genTree(const std::string& dir, int folders, int files, int bytes) {
  std::mt19937_64 rng(1);
  std::vector<char> data(2 * static_cast<size_t>(bytes) + 64);
  for (auto& c : data) c = static_cast<char>(rng());
  ::mkdir(dir.c_str(), 0755);
  for (int d = 0; d < folders; ++d) {
    // Two levels, so the walk meets folders within folders.
    std::string sub = fmt::format("{}/g{:02}", dir, d % 50);
    ::mkdir(sub.c_str(), 0755);
    sub += fmt::format("/d{:04}", d);
    ::mkdir(sub.c_str(), 0755);
    for (int f = 0; f < files; ++f) {
      // Sizes vary around the given one, so the files are not all alike.
      size_t n = bytes ? static_cast<size_t>(bytes / 2 + rng() % (bytes + 1)) : 0;
      if (!writeFile(fmt::format("{}/file-{:05}.dat", sub, f), data.data() + f % 64, n)) {
        std::perror("write");
        return 1;
      }
    }
  }
  return 0;
}

int genBig(const std::string& dir, int files, int mib) {
  ::mkdir(dir.c_str(), 0755);
  std::mt19937_64 rng(2);
  std::vector<uint64_t> chunk((1 << 20) / 8);
  for (int i = 0; i < files; ++i) {
    std::string p = fmt::format("{}/big-{:02}.bin", dir, i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::perror("open"), 1;
    for (int m = 0; m < mib; ++m) {
      for (auto& w : chunk) w = rng();
      if (::write(fd, chunk.data(), 1 << 20) != (1 << 20)) return std::perror("write"), 1;
    }
    ::close(fd);
  }
  return 0;
}

size_t heapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

int benchIndex(const std::string& dir, int runs) {
  NullConsole con;
  double best = 1e9;
  size_t files = 0, perFile = 0;
  for (int r = 0; r < runs; ++r) {
    qv::Progress rep(false, qv::realClock(), con);
    ::malloc_trim(0);
    const size_t before = heapInUse();
    auto t0 = Clock::now();
    auto got = qv::index(qv::localFileSystem(), {}, dir, {}, rep);
    const double s = secondsSince(t0);
    if (!got) return std::fprintf(stderr, "index: %s\n", got.error().message().c_str()), 1;
    const size_t after = heapInUse();
    best = std::min(best, s);
    files = got->size();
    perFile = files ? (after - before) / files : 0;
  }
  std::printf("index_files=%zu\nindex_seconds=%.4f\nindex_bytes_per_file=%zu\n", files, best,
              perFile);
  return 0;
}

int benchHash(const std::string& dir, int runs) {
  NullConsole con;
  qv::Progress rep(false, qv::realClock(), con);
  auto tree = qv::indexTree(qv::localFileSystem(), {}, dir, {}, rep);
  if (!tree) return std::fprintf(stderr, "index: %s\n", tree.error().message().c_str()), 1;
  std::vector<qv::LocalFile>* const list = &tree->files;
  int64_t bytes = 0;
  for (const auto& f : *list) bytes += f.size;
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    for (auto& f : *list) f.sha.clear();
    auto t0 = Clock::now();
    qv::hashAll(tree->source, {}, *list, 8);
    best = std::min(best, secondsSince(t0));
  }
  size_t hashed =
      std::count_if(list->begin(), list->end(), [](auto& f) { return f.sha.size() == 64; });
  std::printf("hash_files=%zu\nhash_hashed=%zu\nhash_bytes=%lld\nhash_seconds=%.4f\n", list->size(),
              hashed, static_cast<long long>(bytes), best);
  return hashed == list->size() ? 0 : 1;
}

// A file opened for reading, with its size.
struct Opened {
  std::unique_ptr<qv::File> file;
  int64_t size = 0;
};

// The file at path opened for reading; none, with the reason on standard
// error, where it cannot be.
std::optional<Opened> openForBench(const std::string& path) {
  auto f = qv::localFileSystem().open(path, qv::OpenMode::readRegular);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().message().c_str()), std::nullopt;
  auto info = (*f)->info();
  if (!info) return std::fprintf(stderr, "%s\n", info.error().message().c_str()), std::nullopt;
  return Opened{std::move(*f), info->size};
}

// The hash pass of a large upload over one file: wall and CPU seconds of the
// best run, the whole digest and the part digests from one read.
int benchDigests(const std::string& path, int64_t partSize, int runs, const qv::HashWay& way) {
  std::optional<Opened> f = openForBench(path);
  if (!f) return 1;
  double best = 1e9, cpu = 0;
  size_t parts = 0;
  std::string method;
  for (int r = 0; r < runs; ++r) {
    const std::clock_t c0 = std::clock();
    const auto t0 = Clock::now();
    auto d = qv::hashWholeAndParts(*f->file, f->size, partSize, 10000000, {}, way);
    const double wall = secondsSince(t0);
    if (!d) return std::fprintf(stderr, "%s\n", d.error().message().c_str()), 1;
    parts = d->parts.size();
    method = d->method;
    if (wall < best) {
      best = wall;
      cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    }
  }
  std::printf("digests_bytes=%lld\ndigests_parts=%zu\ndigests_seconds=%.4f\ndigests_cpu=%.4f\n",
              static_cast<long long>(f->size), parts, best, cpu);
  std::printf("digests_method=%s\n", method.c_str());
  return 0;
}

int benchLimiter(int64_t rate, int readers, double seconds) {
  qv::Limiter lim(rate, qv::realClock());
  std::stop_source stop;
  struct Stat {
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> reads{0};
    std::atomic<int64_t> maxWaitUs{0};
    std::atomic<Clock::rep> pendingSince{0};  // start of the read under way
  };
  std::vector<Stat> stats(readers);
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < readers; ++i)
      ts.emplace_back([&, i] {
        // A source that always fills what it is asked for, like a fast disk.
        int64_t got = 0;
        qv::LimitedReader r(
            [](char* b, size_t n) -> qv::Result<size_t> {
              std::memset(b, 0, std::min<size_t>(n, 64));
              return n;
            },
            &lim, stop.get_token(), [&](int64_t n) { got = n; });
        std::vector<char> buf(1 << 20);
        while (!stop.stop_requested()) {
          auto s = Clock::now();
          stats[i].pendingSince = s.time_since_epoch().count();
          (void)r.read(buf.data(), buf.size());
          // A read cut short by the end of the run was not paid for in full.
          if (stop.stop_requested()) break;
          stats[i].bytes += got;
          stats[i].reads++;
          int64_t us =
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s).count();
          if (us > stats[i].maxWaitUs) stats[i].maxWaitUs = us;
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // A read still waiting at the end counts with the time it has waited.
    const auto end = Clock::now().time_since_epoch().count();
    for (auto& s : stats) {
      int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                       Clock::duration(end - s.pendingSince.load()))
                       .count();
      if (us > s.maxWaitUs) s.maxWaitUs = us;
    }
    stop.request_stop();
  }
  const double el = secondsSince(t0);
  int64_t total = 0, minReads = INT64_MAX, maxWait = 0;
  for (auto& s : stats) {
    total += s.bytes;
    minReads = std::min<int64_t>(minReads, s.reads);
    maxWait = std::max<int64_t>(maxWait, s.maxWaitUs);
  }
  // The bucket starts full: the first second's worth passes free.
  const double avg = static_cast<double>(total - rate) / el;
  std::printf(
      "limiter_rate=%lld\nlimiter_readers=%d\nlimiter_seconds=%.2f\nlimiter_bytes=%lld\n"
      "limiter_average=%.0f\nlimiter_ratio=%.4f\nlimiter_min_reads_per_reader=%lld\n"
      "limiter_longest_wait_seconds=%.2f\n",
      static_cast<long long>(rate), readers, el, static_cast<long long>(total), avg,
      avg / static_cast<double>(rate), static_cast<long long>(minReads), maxWait / 1e6);
  return 0;
}

}  // namespace

// The CPU's model and the view of it this process takes (OPENSSL_ia32cap
// narrows it for OpenSSL and for our own code alike).
void printCpu() {
  std::string model = "unknown";
  if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "model name", 10) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) model = std::string(colon + 2, std::strcspn(colon + 2, "\n"));
      break;
    }
    std::fclose(f);
  }
  const qv::CpuFeatures& c = qv::cpuFeatures();
  const char* mask = std::getenv("OPENSSL_ia32cap");
  std::printf("cpu_model=%s\ncpu_view=sha:%d avx2:%d avx512:%d (OPENSSL_ia32cap=%s)\n",
              model.c_str(), c.sha, c.avx2, c.avx512, mask != nullptr ? mask : "unset");
}

// The hash pass of a large upload over a file (warm in the cache), each
// way side by side, the median of 7 runs in process CPU seconds (the copy
// out of the system's cache that reads make counts there; reads vary more
// from run to run than the map, and their best run hides it), as a ratio to
// one OpenSSL digest of the file from reads: what `openssl dgst` does.
int benchUploadDigests(const char* path, int64_t partSize) {
  std::optional<Opened> f = openForBench(path);
  if (!f) return 1;
  using H = qv::HashWay::Hashers;
  struct Way {
    const char* name;
    int64_t partSize;
    H hashers;
    bool reads;
  } ways[] = {
      {"openssl_one_reads", 0, H::fastest, true},    {"openssl_one_map", 0, H::fastest, false},
      {"fastest_reads", partSize, H::fastest, true}, {"fastest_map", partSize, H::fastest, false},
      {"two_reads", partSize, H::plain, true},       {"two_map", partSize, H::plain, false},
      {"lanes_map", partSize, H::lanes, false},
  };
  constexpr int kRuns = 7;
  std::vector<std::vector<double>> runs(std::size(ways));
  std::vector<std::string> method(std::size(ways));
  // Rounds of every way in turn, so that a neighbour's load falls on all.
  for (int r = 0; r < kRuns; ++r) {
    for (size_t i = 0; i < std::size(ways); ++i) {
      qv::HashWay w;
      w.hashers = ways[i].hashers;
      w.reads = ways[i].reads;
      const std::clock_t c0 = std::clock();
      auto d = qv::hashWholeAndParts(*f->file, f->size, ways[i].partSize, 10000000, {}, w);
      if (!d) return std::fprintf(stderr, "%s\n", d.error().message().c_str()), 1;
      runs[i].push_back(static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      method[i] = d->method;
    }
  }
  std::printf("upload_file_bytes=%lld\nupload_part_size=%lld\n", static_cast<long long>(f->size),
              static_cast<long long>(partSize));
  std::vector<double> cpu;
  for (auto& r : runs) {
    std::sort(r.begin(), r.end());
    cpu.push_back(r[kRuns / 2]);
  }
  for (size_t i = 0; i < std::size(ways); ++i)
    std::printf("upload_%s_cpu=%.3f ratio=%.2f (%s; runs %.3f-%.3f)\n", ways[i].name, cpu[i],
                cpu[i] / cpu[0], method[i].c_str(), runs[i].front(), runs[i].back());
  return 0;
}

// The SHA-256 paths side by side over the same bytes in memory, best of 3,
// in MB of data per second on one core: OpenSSL one digest at a time; two
// OpenSSL digests of the same bytes (the whole file's and a part's, as a
// large upload needs them) against the twin; many small messages one at a
// time against the lanes of each width the CPU can run. These are the
// figures the twin and the lanes were adopted on (see Sha256Lanes::make).
int benchKernels(size_t mib, const char* file, int64_t partSize) {
  printCpu();
  const size_t total = mib << 20;
  std::string data(total, '\0');
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());
  auto best = [](auto fn) {
    double b = 1e9;
    for (int r = 0; r < 3; ++r) {
      auto t0 = Clock::now();
      fn();
      b = std::min(b, secondsSince(t0));
    }
    return b;
  };
  auto rate = [&](double s) { return static_cast<double>(total) / s / 1e6; };
  volatile uint8_t sink = 0;
  const double one = best([&] { sink = sink + qv::sha256Hex(data)[0]; });
  std::printf("openssl_one_stream_mbs=%.0f\n", rate(one));
  const double two = best([&] {
    qv::Sha256 a, b;
    for (size_t at = 0; at < total; at += 1 << 18) {
      a.update(data.data() + at, 1 << 18);
      b.update(data.data() + at, 1 << 18);
    }
    sink = sink + a.digest()[0] + b.digest()[0];
  });
  std::printf("openssl_two_digests_mbs=%.0f\n", rate(two));
  if (auto probe = qv::Sha256Twin::make()) {
    const double twin = best([&] {
      qv::Sha256Twin t = *qv::Sha256Twin::make();
      t.update(data.data(), total);
      sink = sink + t.cut()[0] + t.whole()[0];
    });
    std::printf("twin_two_digests_mbs=%.0f\ntwin_gain=%.2f\n", rate(twin), two / twin);
  } else {
    std::printf("twin_two_digests_mbs=none (no SHA extensions)\n");
  }
  for (size_t msg : {size_t{1024}, size_t{16384}}) {
    std::vector<std::string_view> msgs;
    for (size_t at = 0; at + msg <= total; at += msg) msgs.emplace_back(data.data() + at, msg);
    const double single = best([&] {
      for (auto m : msgs) sink = sink + qv::sha256Hex(m)[0];
    });
    std::printf("openssl_messages_%zu_mbs=%.0f\n", msg, rate(single));
    std::vector<qv::Sha256Digest> out(msgs.size());
    for (auto [w, name] : {std::pair{qv::Sha256Lanes::Width::avx2, "avx2"},
                           std::pair{qv::Sha256Lanes::Width::avx512, "avx512"}}) {
      auto lanes = qv::Sha256Lanes::make(w);
      if (!lanes) {
        std::printf("lanes_%s_messages_%zu_mbs=none (not on this CPU)\n", name, msg);
        continue;
      }
      const double l = best([&] { lanes->digests(msgs, out); });
      std::printf("lanes_%s_messages_%zu_mbs=%.0f\nlanes_%s_messages_%zu_gain=%.2f\n", name, msg,
                  rate(l), name, msg, single / l);
    }
  }
  auto chosen = qv::Sha256Lanes::make();
  std::printf("lanes_chosen=%zu\n", chosen ? chosen->lanes() : size_t{0});
  return file != nullptr ? benchUploadDigests(file, partSize) : 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "kernels")
    return benchKernels(argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 256,
                        argc > 4 ? argv[3] : nullptr, argc > 4 ? std::atoll(argv[4]) : 0);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "gen-tree" && argc == 6)
    return genTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (cmd == "gen-big" && argc == 5) return genBig(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "index") return benchIndex(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  if (cmd == "hash") return benchHash(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
  if (cmd == "digests" && argc >= 4) {
    qv::HashWay way;
    for (int i = 5; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "reads") way.reads = true;
      if (a == "plain") way.hashers = qv::HashWay::Hashers::plain;
      if (a == "lanes") way.hashers = qv::HashWay::Hashers::lanes;
    }
    return benchDigests(argv[2], std::atoll(argv[3]), argc > 4 ? std::atoi(argv[4]) : 3, way);
  }
  if (cmd == "limiter" && argc == 5)
    return benchLimiter(std::atoll(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  return usage();
}
