// The streamed plan answer against the document decoder it stands in for:
// the same paths, the same leniency, and an error wherever the document
// reader gives one, however the bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/api/plan_answer.h"
#include "bridge/api/records.h"
#include "core/jsonutil.h"

namespace qv {
namespace {

// What a sink was told, with a repeated list replacing the earlier one.
struct Collect final : PlanAnswerSink {
  std::vector<std::string> haves;
  std::vector<MissingFile> missings;
  void have(std::string_view p) override { haves.emplace_back(p); }
  void missing(std::string_view p, int64_t size) override {
    missings.push_back({std::string(p), size});
  }
  void restartHave() override { haves.clear(); }
  void restartMissing() override { missings.clear(); }
};

// The answer as the document reader sees it, or its error.
Result<PlanResp> viaDocument(std::string_view text) {
  auto j = parseJsonPrefix(text);
  if (!j) return std::unexpected(j.error());
  return decodePlanResp(*j);
}

// The answer handed over step bytes at a time.
Status streamed(std::string_view text, Collect& c, size_t step, size_t limit = std::string::npos) {
  ByteSource read = [&](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min({n, step, text.size()});
    std::copy_n(text.data(), k, buf);
    text.remove_prefix(k);
    return k;
  };
  return decodePlanAnswer(read, limit, c);
}

// Every case is decoded both ways, whole and a byte at a time, and must agree.
TEST(PlanAnswer, AgreesWithTheDocumentReader) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::string> cases = {
      R"({"have":["a/x"],"missing":[{"path":"a/y","size":4}],)"
      R"("resumable":[{"path":"a/y","upload_id":"u1","parts_done":[0,2]}],)"
      R"("limits":{"part_size":1,"large_file":2,"batch_bytes":3,"batch_files":4,"streams":5}})",
      // Elements and members of the wrong type.
      R"({"have":["a",3,null,"b",["c"],{"d":"e"}],"missing":[1,{"size":2},{"path":5},)"
      R"({"path":"c","size":"x"},{"path":"d","size":-7},{"path":"e","size":2.0},)"
      R"({"path":"f","size":2.5},{"path":"g","size":18446744073709551615},)"
      R"({"path":"h","size":{"n":1}},{"path":["i"]},{"x":{"path":"j"}}],)"
      R"("resumable":[0],"limits":"none"})",
      R"({"have":"p/a","missing":{"path":"p/b"}})",
      R"({"have":{"0":"a"},"missing":[[{"path":"a"}]]})",
      // A repeated key: the last value counts, of whatever type.
      R"({"have":["a"],"missing":[{"path":"b"}],"have":["c"],"missing":7})",
      R"({"missing":[{"path":"a","path":"b","size":1,"size":"x"},{"path":"c","path":1}]})",
      // Names as JSON carries them: escapes, quotes, control characters,
      // non-ASCII letters and keys written with escapes.
      R"({"h\u0061ve":["q\"uote","back\\slash","tab\there","nl\n","\u0001","caf\u00e9",)"
      "\"d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5\xe6\x9c\xac\",\"\\ud83d\\ude00\"],"
      R"("missing":[{"p\u0061th":"sp ace/\u2603","size":1}]})",
      // Not objects.
      "[]", "null", "7", R"("have")", "[{\"have\":[\"a\"]}]",
      // Trailing bytes after the value are not read.
      R"({"have":["a"]} trailing {"have":["b"]})",
      // Malformed.
      "", "   ", "<html>oops</html>", "{", R"({"have":["a")", R"({"have":["a"],})",
      R"({"have":["a"] "missing":[]})", R"({"have":[01]})", R"({"have":["\x"]})",
      "{\"have\":[\"a\nb\"]}", "{\"have\":[\"\xff\xfe\"]}", "{\"have\":[\"\xc3\"]}",
      R"({"have":["\ud800"]})", R"({"have":[tru]})", R"({"have":[1e]})", deep,
      "{\"a\":" + std::string(513, '[') + std::string(513, ']') + "}",
      "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    const Result<PlanResp> doc = viaDocument(text);
    for (size_t step : {size_t(1), size_t(7), text.size() + 1}) {
      SCOPED_TRACE(step);
      Collect c;
      const Status s = streamed(text, c, step);
      if (!doc) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), doc.error().message());
        continue;
      }
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(c.haves, doc->Have);
      EXPECT_EQ(c.missings, doc->Missing);
    }
  }
}

// Any answer cut short is refused, wherever the cut falls.
TEST(PlanAnswer, EveryTruncationIsAnError) {
  const std::string text =
      R"({"have":["a/x","caf\u00e9"],"missing":[{"path":"a/\"y\"","size":4}],"limits":{"streams":5}})";
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(text.substr(0, n));
    Collect c;
    const Status s = decodePlanAnswer(std::string_view(text).substr(0, n), c);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("invalid JSON: ")) << s.error().message();
  }
}

// The limit counts the bytes of the value: an answer that ends right at it
// is read, one byte more is refused, and so is an endless one, without
// reading on. Bytes after the value are left unread.
TEST(PlanAnswer, LimitAndReadErrors) {
  const std::string text = R"({"have":["a","b"]})";
  Collect c;
  EXPECT_TRUE(streamed(text + "garbage that goes on", c, 5, text.size()));
  EXPECT_EQ(c.haves, (std::vector<std::string>{"a", "b"}));

  Collect over;
  Status s = streamed(text, over, 5, text.size() - 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("answer longer than {} bytes", text.size() - 1));

  // An endless array of paths: refused at the limit, after reading about
  // as much as the limit.
  size_t served = 0;
  ByteSource endless = [&](char* buf, size_t n) -> Result<size_t> {
    const std::string head = R"({"have":[)", unit = R"("p",)";
    for (size_t k = 0; k < n; ++k, ++served)
      buf[k] = served < head.size() ? head[served] : unit[(served - head.size()) % unit.size()];
    return n;
  };
  Collect big;
  s = decodePlanAnswer(endless, 1 << 20, big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("answer longer than {} bytes", 1 << 20));
  EXPECT_LE(served, size_t(1 << 20) + 65536);

  // A transport failure in the middle is reported as it is, not as the
  // parser's complaint about the end.
  bool first = true;
  ByteSource broken = [&](char* buf, size_t n) -> Result<size_t> {
    if (!first) return std::unexpected(Error("connection reset"));
    first = false;
    const std::string part = R"({"have":["a",)";
    const size_t k = std::min(n, part.size());
    std::copy_n(part.data(), k, buf);
    return k;
  };
  Collect cut;
  s = decodePlanAnswer(broken, 1 << 20, cut);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection reset");
}

}  // namespace
}  // namespace qv
