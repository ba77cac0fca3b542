// The whole-file digest of a large upload: complete accepts the announced
// digest exactly when the parts in place make the announced file, whether
// the running digest kept up with the parts (in order, out of order, sent
// again, at once) or was lost (a restart), and it reads the file once at
// most: the running digest's own pass, or complete's when there is none.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <thread>

#include "devbridge/store/uploads.h"
#include "hash/sha256.h"
#include "local_bridge/fixture.h"

namespace dbtest {
namespace {

using qv::sha256Hex;

constexpr int64_t kPart = 1000;
constexpr int64_t kLarge = (5 << 20) / 2;

// Counts the bytes read from uploads' data files.
class ReadCountFs : public qv::FileSystemWrapper {
 public:
  ReadCountFs() : FileSystemWrapper(qv::localFileSystem()) {}
  std::atomic<int64_t> dataRead{0};

  qv::Result<std::unique_ptr<qv::File>> open(const std::string& path, qv::OpenMode mode,
                                             int perm) override {
    auto f = FileSystemWrapper::open(path, mode, perm);
    if (!f || !path.ends_with("/data")) return f;
    return std::unique_ptr<qv::File>(std::make_unique<Counted>(std::move(*f), dataRead));
  }

 private:
  class Counted : public qv::FileWrapper {
   public:
    Counted(std::unique_ptr<qv::File> f, std::atomic<int64_t>& n)
        : FileWrapper(std::move(f)), n_(n) {}
    qv::Result<size_t> read(char* buf, size_t n) override { return count(base().read(buf, n)); }
    qv::Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
      return count(base().readAt(buf, n, off));
    }

   private:
    qv::Result<size_t> count(qv::Result<size_t> r) {
      if (r) n_ += static_cast<int64_t>(*r);
      return r;
    }
    std::atomic<int64_t>& n_;
  };
};

int statusOf(const qv::Error& e) {
  return e.apiError() != nullptr ? e.apiError()->Status : 500;
}

// What a step sends: part n as the file has it, the part damaged on the
// way (other bytes with the part's digest), or other bytes with their own
// digest (a sender that changed the part).
enum class Send { good, damaged, other };
struct Step {
  int64_t n;
  Send send = Send::good;
  bool restartBefore = false;  // the bridge restarts before this step
};

std::string otherBytes(const std::string& part) {
  std::string s = part;
  for (char& c : s) c = static_cast<char>(c ^ 0x5a);
  return s;
}

TEST(DevbridgeUploadDigest, CompleteAcceptsExactlyTheAnnouncedFile) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Step> steps;
    bool atOnce;    // every step sent at the same time, each from a thread of its own
    int64_t reads;  // bytes of the data file read after the last restart; -1: not told
    // The wrong digest announced in the second run: by default one of
    // other bytes; "stale" announces the file as it was before the last
    // part sent with other bytes was sent again as the file has it.
    bool staleWrong = false;
    int64_t partSize = kPart;
  } cases[] = {
      {"in order", 4500, {{0}, {1}, {2}, {3}, {4}}, false, 4500},
      {"out of order", 4500, {{4}, {2}, {0}, {3}, {1}}, false, 4500},
      {"sent again", 4500, {{0}, {1}, {1}, {2}, {0}, {3}, {4}, {4}, {2}}, false, 4500},
      {"damaged then sent again",
       4500,
       {{0}, {1, Send::damaged}, {2}, {1}, {3, Send::damaged}, {4}, {3}},
       false,
       4500},
      // A damaged copy of a part in place must not touch the part's bytes.
      {"damaged copy of a part in place",
       4500,
       {{0}, {1}, {2}, {1, Send::damaged}, {3}, {4}, {0, Send::damaged}},
       false,
       4500},
      // Other bytes in place as part 2, perhaps taken into the running
      // digest, then replaced: the running digest must not answer for the
      // bytes that went.
      {"replaced by other bytes",
       4500,
       {{0}, {1}, {2, Send::other}, {3}, {4}, {2}},
       false,
       -1,
       true},
      {"every part twice at once",
       4500,
       {{0}, {1}, {2}, {3}, {4}, {4}, {3}, {2}, {1}, {0}},
       true,
       4500},
      // The running digest is lost with the process: complete reads the
      // file once.
      {"restart mid-upload", 4500, {{0}, {2}, {1, Send::good, true}, {3}, {4}}, false, 4500},
      // Nothing in place at the restart: the new process keeps a running
      // digest from the start.
      {"restart before any part", 4500, {{1, Send::good, true}, {0}, {2}, {3}, {4}}, false, 4500},
      // One part is the whole file: its own digest is the file's.
      // Parts larger than the writer's buffer.
      {"large parts in order",
       kLarge * 2 + 100,
       {{0}, {1}, {2}},
       false,
       kLarge * 2 + 100,
       false,
       kLarge},
      {"large parts out of order, one sent again",
       kLarge * 2 + 100,
       {{2}, {1, Send::damaged}, {0}, {1}, {0}},
       false,
       kLarge * 2 + 100,
       false,
       kLarge},
      {"one part", 800, {{0}}, false, 0},
      {"one part sent again", 800, {{0}, {0}}, false, 0},
      {"no bytes", 0, {}, false, 0},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 4; ++run) {
      const bool right = run % 2 == 0;
      // aside: the running digest is kept on the store's own thread; else
      // by the request that places a part, before it answers, so that what
      // it takes in is known at every step.
      const bool aside = run >= 2;
      SCOPED_TRACE(std::string(c.name) + (right ? ", right digest" : ", wrong digest") +
                   (aside ? ", hashed aside" : ", hashed by the request"));
      qvtest::TempDir dir;
      ReadCountFs fs;
      devbridge::Store store(dir.path(), false, true, fs);
      ASSERT_TRUE(store.prepare("acc"));
      auto uploads = std::make_unique<devbridge::Uploads>(store, aside);

      std::string data(static_cast<size_t>(c.size), '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
      auto part = [&](int64_t n) { return data.substr(n * c.partSize, c.partSize); };
      std::string stale = data;
      for (const Step& s : c.steps) {
        if (s.send == Send::other)
          stale.replace(s.n * c.partSize, c.partSize, otherBytes(part(s.n)));
      }
      const std::string wrong = c.staleWrong ? sha256Hex(stale) : sha256Hex("not " + data);
      ASSERT_NE(wrong, sha256Hex(data));
      auto init =
          uploads->init("acc", "big/f.bin", c.size, right ? sha256Hex(data) : wrong, c.partSize);
      ASSERT_TRUE(init) << init.error().message();
      const std::string id = init->UploadID;

      auto send = [&](const Step& s) {
        const std::string bytes = s.send == Send::good ? part(s.n) : otherBytes(part(s.n));
        const std::string sha = sha256Hex(s.send == Send::damaged ? part(s.n) : bytes);
        auto u = uploads->load("acc", id);
        if (!u) return statusOf(u.error());
        auto w = uploads->openPart("acc", *u, s.n);
        if (!w) return statusOf(w.error());
        // Read into the writer's buffer as a body is, in pieces of uneven
        // sizes.
        for (size_t at = 0, piece = 1000; at < bytes.size(); piece = piece * 7 + 1) {
          const std::span<char> space = (*w)->space();
          const size_t k = std::min({piece, space.size(), bytes.size() - at});
          std::memcpy(space.data(), bytes.data() + at, k);
          if (!(*w)->put(k)) return 500;
          at += k;
        }
        auto r = (*w)->commit(sha);
        if (!r) return statusOf(r.error());
        return *r == sha256Hex(bytes) ? 200 : 0;
      };
      if (c.atOnce) {
        std::vector<int> got(c.steps.size());
        {
          std::vector<std::jthread> senders;
          for (size_t i = 0; i < c.steps.size(); ++i)
            senders.emplace_back([&, i] { got[i] = send(c.steps[i]); });
        }
        for (int g : got) EXPECT_EQ(g, 200);
      } else {
        for (const Step& s : c.steps) {
          if (s.restartBefore) {
            uploads.reset();
            uploads = std::make_unique<devbridge::Uploads>(store, aside);
            fs.dataRead = 0;
          }
          EXPECT_EQ(send(s), s.send == Send::damaged ? 400 : 200) << "part " << s.n;
        }
      }

      auto done = uploads->complete("acc", id);
      const fs::path stored = dir.path() / "acc" / "in" / "big" / "f.bin";
      if (right) {
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->sha256, sha256Hex(data));
        EXPECT_TRUE(qvtest::readFile(stored) == data) << "the stored file differs";
        if (c.reads >= 0) {
          EXPECT_EQ(fs.dataRead.load(), c.reads);
        }
        // Answered again from the file, as it is now.
        auto again = uploads->complete("acc", id);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->sha256, sha256Hex(data));
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(statusOf(done.error()), 400) << done.error().message();
        EXPECT_FALSE(fs::exists(stored));
        // The upload is dropped: its parts cannot make the announced file.
        auto gone = uploads->load("acc", id);
        ASSERT_FALSE(gone);
        EXPECT_EQ(statusOf(gone.error()), 404);
      }
    }
  }
}

}  // namespace
}  // namespace dbtest
