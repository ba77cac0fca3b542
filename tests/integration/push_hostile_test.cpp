// Push against a scripted bridge whose answers break the rules: plan answers
// naming strange or repeated paths, non-JSON answers, init answers whose
// parts do not cover the file. None may crash, hang or send a wrong range.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "hash/sha256.h"
#include "integration/push_fixture.h"
#include "support/scripted_server.h"
#include "support/tempdir.h"

namespace pushtest {
namespace {

namespace http = devbridge::http;

// Plays the bridge's side of a push with canned answers. The handlers run on the server's threads
// while the test thread sets answers and reads what was recorded, so both sides take mu_, and the
// getters return copies that stay valid after the lock is gone.
class FakeBridge {
 public:
  // One part request as it arrived: the number from its URL, the body and two headers kept as raw
  // text, so a test can compare exactly what was sent.
  struct Part {
    int64_t n;
    std::string body, sha, length;
  };

  // The routes are registered before start(), and each handler captures this. An answer stays in
  // force for every later request until a test replaces it.
  FakeBridge() {
    srv_.post("/api/plan", [this](const http::Request&, http::Response& res) {
      std::lock_guard lk(mu_);
      res.status = status_;
      res.setContent(plan_, "application/json");
    });
    srv_.post("/api/upload/init", [this](const http::Request& req, http::Response& res) {
      std::lock_guard lk(mu_);
      initBodies_.push_back(req.body);
      res.setContent(init_, "application/json");
    });
    srv_.put(R"(/api/upload/([^/]+)/part/(\d+))",
             [this](const http::Request& req, http::Response& res) {
               std::lock_guard lk(mu_);
               // The pattern admits only digits in the second group, so stoll always finds a
               // number here. The upload id in the first group is not recorded.
               parts_.push_back({std::stoll(req.matches[2]), req.body, req.header("X-Part-Sha256"),
                                 req.header("Content-Length")});
               // Any part is accepted, even one whose digest does not match its body, so the tests
               // have to check the digests themselves.
               res.setContent("{}", "application/json");
             });
    srv_.post(R"(/api/upload/([^/]+)/complete)", [this](const http::Request&, http::Response& res) {
      std::lock_guard lk(mu_);
      ++completes_;
      res.setContent("{}", "application/json");
    });
    srv_.start();
  }

  std::shared_ptr<qv::Client> client() {
    return std::make_shared<qv::Client>(qv::Config{srv_.url(), kToken, ""});
  }
  // Leaving out the status sets it back to 200, so an error status from one case does not leak
  // into the next.
  void answerPlan(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    plan_ = std::move(body);
    status_ = status;
  }
  void answerInit(std::string body) {
    std::lock_guard lk(mu_);
    init_ = std::move(body);
  }
  std::vector<Part> parts() {
    std::lock_guard lk(mu_);
    return parts_;
  }
  int completes() {
    std::lock_guard lk(mu_);
    return completes_;
  }
  std::vector<std::string> initBodies() {
    std::lock_guard lk(mu_);
    return initBodies_;
  }

 private:
  std::mutex mu_;
  std::string plan_ = "{}";  // all guarded by mu_
  int status_ = 200;
  std::string init_ = "{}";
  std::vector<Part> parts_;
  std::vector<std::string> initBodies_;
  int completes_ = 0;
  qvtest::ScriptedServer srv_;  // last: stopped before what its handlers use
};

// Runs planPush alone, with no files on disk. The sizes 10, 20 and 30 differ so that haveBytes
// tells which files were counted: 10 can only be p/a, and 20 only p/b.
TEST(PushHostile, PlanAnswers) {
  FakeBridge fb;
  std::vector<qv::LocalFile> files(3);
  std::vector<std::string> remotes = {"p/a", "p/b", "p/c"};
  for (size_t i = 0; i < 3; ++i) {
    files[i].rel = remotes[i].substr(2);
    files[i].size = 10 * static_cast<int64_t>(i + 1);
  }
  struct Case {
    const char* name;
    std::string answer;
    int status;
    size_t chunk;
    // Indexes into files, in the order expected. In the first case p/b appears only as a bare
    // string inside "missing", not as an object with a path, so it is neither sent nor counted as
    // held.
    std::vector<size_t> toSend;
    // Bytes of the files named as held. A file named in both lists is sent and still counts here,
    // hence 20 for p/b in the second case.
    int64_t have;
    std::string error;  // a part of the error text; "*": any error; empty: success
  } cases[] = {
      {"unknown and repeated paths count once",
       R"({"have":["p/a","p/a","zzz",7,null],"missing":[{"path":"p/c"},{"path":"p/c"},)"
       R"({"path":"nope"},{"path":3},"p/b",{"size":1}]})",
       200,
       20000,
       {2},
       10,
       ""},
      {"named in both lists: sent",
       R"({"have":["p/b"],"missing":[{"path":"p/b","size":20}]})",
       200,
       20000,
       {1},
       20,
       ""},
      {"paths of another chunk are ignored; each chunk answers for its own",
       R"({"missing":[{"path":"p/a"},{"path":"p/b"},{"path":"p/c"}]})",
       200,
       1,
       {0, 1, 2},
       0,
       ""},
      {"lists of the wrong type",
       R"({"have":"p/a","missing":{"path":"p/b"}})",
       200,
       20000,
       {},
       0,
       ""},
      {"not JSON", "<html>oops</html>", 200, 20000, {}, 0, "*"},
      {"not an object", "[1,2,3]", 200, 20000, {}, 0, "not a JSON object"},
      {"an error status",
       R"({"error":"plan refused"})",
       500,
       20000,
       {},
       0,
       "plan refused (HTTP 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.answerPlan(c.answer, c.status);
    // With a chunk of 1 the paths are spread over several requests, and each gets the same answer
    // naming all three. Taking every named path each time would list files repeatedly instead of
    // giving {0, 1, 2}.
    auto plan = qv::planPush({}, *fb.client(), files, remotes, c.chunk);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      if (c.error != "*") {
        EXPECT_NE(plan.error().message().find(c.error), std::string::npos)
            << plan.error().message();
      }
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->toSend, c.toSend);
    EXPECT_EQ(plan->haveBytes, c.have);
  }
}

// The answer is matched against the request's own paths however the caller
// ordered them (an index gives them sorted; a caller's list may not be) and
// in whatever order the answer names them; of two files with one path the
// first is the one named.
TEST(PushHostile, PlanMatchesPathsInAnyOrder) {
  FakeBridge fb;
  const std::vector<std::string> remotes = {"p/c", "p/a", "p/\"q\"", "p/b", "p/a"};
  std::vector<qv::LocalFile> files(remotes.size());
  for (size_t i = 0; i < files.size(); ++i) files[i].size = int64_t(1) << i;
  // Chunks of two: each answer counts only for the files of its own chunk,
  // so the second "p/a", alone in the last chunk, is found there.
  struct Case {
    const char* answer;
    size_t chunk;
    std::vector<size_t> toSend;
    int64_t have;
  } cases[] = {
      {R"({"missing":[{"path":"p/b"},{"path":"p/c"},{"path":"p/a"},{"path":"p/a"}]})",
       20000,
       {3, 0, 1},
       0},
      {R"({"missing":[{"path":"p/b"},{"path":"p/c"},{"path":"p/a"},{"path":"p/a"}]})",
       2,
       {0, 1, 3, 4},
       0},
      {R"({"have":["p/a","p/\"q\"","p/b","p/c","p/zz",""],"missing":[{"path":"p/\"q\""}]})",
       20000,
       {2},
       1 + 2 + 4 + 8},
      {R"({"have":["p/a","p/\"q\"","p/b","p/c","p/zz",""],"missing":[{"path":"p/\"q\""}]})",
       2,
       {2},
       1 + 2 + 4 + 8 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in chunks of {}", c.answer, c.chunk));
    fb.answerPlan(c.answer);
    auto plan = qv::planPush({}, *fb.client(), files, remotes, c.chunk);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->toSend, c.toSend);
    EXPECT_EQ(plan->haveBytes, c.have);
  }
}

class PushLargeHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    file = qv::localFileAt("big.bin", tmp.file("big.bin", content),
                           static_cast<int64_t>(content.size()));
  }
  // The share's part size is 4, as most answers below have it.
  qv::Status run(int64_t workers = 6) {
    return qv::pushLarge({{}, *fb.client(), rep, pause, qv::localFileSystem(), nullptr, workers},
                         file, "r/big.bin", 4);
  }

  const std::string content = "0123456789";  // 10 bytes
  qvtest::TempDir tmp;
  FakeBridge fb;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  CaptureOut out;
  qv::Progress rep{false, clock, out};
  qv::LocalFile file;
};

// Ten bytes in parts of 4 need exactly three parts, 4 + 4 + 2: two would leave the last 2 bytes
// unsent, and a fourth would start past the end. Parts are numbered from 0, so 3 is already out of
// range when there are three. The upload id must also be present and fit to stand as one segment
// of the part URLs.
TEST_F(PushLargeHostile, InitAnswersThatDoNotCoverTheFileFailIt) {
  struct Case {
    // error is a piece of the expected message; empty means the push must succeed. The last answer
    // shows that a part size other than the share's 4 is accepted as long as the parts cover the
    // file.
    std::string answer, error;
  } cases[] = {
      {R"({"upload_id":"u1","part_size":0,"parts_total":3})", "part size of 0"},
      {R"({"upload_id":"u1","part_size":-4,"parts_total":3})", "part size of -4"},
      {R"({"upload_id":"u1","part_size":4,"parts_total":2})", "2 parts of 4 bytes"},
      {R"({"upload_id":"u1","part_size":4,"parts_total":4})", "4 parts of 4 bytes"},
      {R"({"upload_id":"u1","part_size":4,"parts_total":3,"parts_done":[3]})", "part 3 of only 3"},
      {R"({"upload_id":"u1","part_size":4,"parts_total":3,"parts_done":[-1]})", "part -1"},
      {R"({"upload_id":"u1","part_size":4,"parts_total":3,"parts_done":["x"]})", "no number"},
      {R"({"part_size":4,"parts_total":3})", "upload id"},
      {R"({"upload_id":"../x","part_size":4,"parts_total":3})", "upload id"},
      {R"({"upload_id":"u1","part_size":1,"parts_total":10})", ""},  // sound: 10 parts of 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fb.answerInit(c.answer);
    // The bridge and rep are shared by all the cases, so their counts add up and only the
    // difference made by this run is checked.
    const int64_t failedBefore = rep.failed();
    const size_t partsBefore = fb.parts().size();
    auto st = run();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(fb.parts().size() - partsBefore, 10u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    // The file counts as failed once, and no part has gone out: the answer is checked before any
    // range is sent.
    EXPECT_EQ(rep.failed() - failedBefore, 1);
    EXPECT_EQ(fb.parts().size(), partsBefore);
  }
}

// A part starts at its number times the part size, so part 1 is bytes 4 to 7, "4567", and part 2
// is bytes 8 and 9, "89".
TEST_F(PushLargeHostile, ResumeSendsExactlyTheMissingRanges) {
  // Part 0 held (named twice), parts 1 and 2 to send; the last is 2 bytes.
  fb.answerInit(R"({"upload_id":"u1","part_size":4,"parts_total":3,"parts_done":[0,0]})");
  auto st = run(1);
  ASSERT_TRUE(st) << st.error().message();
  auto parts = fb.parts();
  // Sorted by number so that the checks below do not depend on the order in which the parts
  // arrived.
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.n < b.n; });
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].n, 1);
  EXPECT_EQ(parts[0].body, "4567");
  EXPECT_EQ(parts[0].length, "4");
  EXPECT_EQ(parts[0].sha, qv::sha256Hex("4567", 4));
  EXPECT_EQ(parts[1].n, 2);
  EXPECT_EQ(parts[1].body, "89");
  EXPECT_EQ(parts[1].length, "2");
  EXPECT_EQ(parts[1].sha, qv::sha256Hex("89", 2));
  EXPECT_EQ(fb.completes(), 1);
  // 4 held + 4 + 2 sent. Counting the repeated 0 in parts_done twice would give 14.
  EXPECT_EQ(rep.bytes(), 10);  // the held part once, the sent ones once
  EXPECT_EQ(rep.done(), 1);
  EXPECT_EQ(rep.failed(), 0);
  // The init announced the whole file's digest, computed here.
  EXPECT_EQ(file.sha, qv::sha256Hex(content.data(), content.size()));
  // Compared as exact text, so the order of the keys and the lack of spaces are fixed too. The
  // doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(fb.initBodies().at(0),
            fmt::format(R"({{"path":"r/big.bin","sha256":"{}","size":10}})", file.sha));
}

// An "already" answer needs no upload id or part size. The push ends there with no parts and no
// complete call, yet the file's 10 bytes and the file itself still count as done.
TEST_F(PushLargeHostile, AlreadyHeldCostsOneInit) {
  fb.answerInit(R"({"already":true})");
  ASSERT_TRUE(run());
  EXPECT_EQ(fb.initBodies().size(), 1u);
  EXPECT_TRUE(fb.parts().empty());
  EXPECT_EQ(fb.completes(), 0);
  EXPECT_EQ(rep.bytes(), 10);
  EXPECT_EQ(rep.done(), 1);
}

}  // namespace
}  // namespace pushtest
