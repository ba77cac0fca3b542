// The listing decoder: what it makes of sound, odd and hostile answers, read
// as a stream in pieces of any size, and the caps that stop a bomb before
// it is read to its end.
#include <gtest/gtest.h>

#include "bridge/api/listing.h"

namespace qv {
namespace {

// A source handing out text in pieces of at most `piece` bytes.
ByteSource pieces(const std::string& text, size_t piece, size_t* read = nullptr) {
  auto at = std::make_shared<size_t>(0);
  return [text, piece, at, read](char* buf, size_t n) -> Result<size_t> {
    n = std::min({n, piece, text.size() - *at});
    std::copy_n(text.data() + *at, n, buf);
    *at += n;
    if (read) *read += n;
    return n;
  };
}

const std::string kSha(64, 'e');

TEST(Listing, DecodesInPiecesOfAnySize) {
  const std::string text =
      R"({"other":{"files":[1]},"files":[{"name":"a.csv","path":"d/a.csv","dir":false,"size":5,)"
      R"("mtime":"2026-01-02T03:04:05.5+01:00","sha256":")" +
      kSha + R"("},{"path":"d","dir":true,"extra":[{"path":"no"}],"mtime":"yesterday"}]} trailing)";
  for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
    auto l = decodeListing(pieces(text, piece), "files");
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->size(), 2u) << piece;
    EXPECT_EQ(l->entry(0), (Entry{"a.csv", "d/a.csv", false, 5, "2026-01-02T02:04:05.5Z", kSha}));
    EXPECT_EQ(l->entry(1), (Entry{"d", "d", true, 0, "", std::nullopt}));
    EXPECT_EQ(l->fileSize(0), 5);
    EXPECT_TRUE(l->dir(1));
  }
}

// Answers of a broken or hostile bridge: nothing throws, and the rules are
// those of every other decoder (a key of another type leaves its field
// empty, a key given twice counts once, with its later value).
TEST(Listing, LenientOnOddAnswers) {
  struct Case {
    const char* text;
    std::vector<Entry> want;
  };
  const Entry none;
  auto sized = [](std::string path, int64_t size) {
    Entry e;
    e.Path = path;
    e.Name = path;
    e.Size = size;
    return e;
  };
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {R"({"files":{"a":1}})", {}},
      {R"({"files":[{"path":"a"}],"files":7})", {}},
      {R"({"files":[{"path":"a"}],"files":[{"path":"b"}]})", {sized("b", 0)}},
      {R"({"files":[7,null,[{"path":"x"}],{"path":"a","size":-1}]})",
       {none, none, none, sized("a", -1)}},
      {R"({"files":[{"path":"a","path":5},{"path":"b","size":3,"size":"3"}]})",
       {none, sized("b", 0)}},
      {R"({"files":[{"path":"a","size":18446744073709551615},{"path":"b","size":1e300},)"
       R"({"path":"c","size":2.0},{"path":"d","size":{"n":1}}]})",
       {sized("a", 0), sized("b", 0), sized("c", 2), sized("d", 0)}},
  };
  for (const Case& c : cases) {
    auto l = decodeListing(std::string_view(c.text), "files");
    ASSERT_TRUE(l) << c.text << ": " << l.error().message();
    EXPECT_EQ(l->entries(), c.want) << c.text;
  }

  // A digest that is no lower-case hex digest stays as sent: it never
  // matches a file. A null one is none.
  const std::string upper(64, 'E');
  auto l = decodeListing(R"({"files":[{"path":"a","sha256":")" + upper +
                             R"("},{"path":"b","sha256":null},{"path":"c","sha256":"x"}]})",
                         "files");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->entry(0).Sha256, upper);
  EXPECT_EQ(l->entry(1).Sha256, std::nullopt);
  EXPECT_EQ(l->entry(2).Sha256, "x");
}

TEST(Listing, ErrorsAndCaps) {
  struct Case {
    std::string text;
    ListingCaps caps;
    std::string error;  // empty: decodes
  };
  const std::string two = R"({"files":[{"path":"a"},{"path":"b"}]})";
  const Case cases[] = {
      {R"({"files":[{"path":"a"})",
       {},
       "invalid JSON: parse error at line 1, column 23: syntax error while parsing array - "
       "unexpected end of input; expected ']'"},
      {"{\"files\":[{\"path\":\"caf\xe9\"}]}", {}, "invalid JSON"},
      {std::string(513, '[') + std::string(513, ']'), {}, "invalid JSON: nested too deeply"},
      {std::string(512, '[') + std::string(512, ']'), {}, ""},
      {two, {.maxText = two.size(), .maxEntries = 2}, ""},
      {two + "garbage after the value", {.maxText = two.size(), .maxEntries = 2}, ""},
      {two,
       {.maxText = two.size() - 1, .maxEntries = 2},
       fmt::format("answer longer than {} bytes", two.size() - 1)},
      {two, {.maxEntries = 1}, "the bridge's listing holds more than 1 entries"},
  };
  for (const Case& c : cases) {
    auto l = decodeListing(pieces(c.text, 3), "files", c.caps);
    if (c.error.empty()) {
      EXPECT_TRUE(l) << c.text << ": " << l.error().message();
      continue;
    }
    ASSERT_FALSE(l) << c.text;
    EXPECT_EQ(l.error().message().substr(0, c.error.size()), c.error) << c.text;
  }

  // The source's own error comes through as it is.
  ByteSource broken = [](char*, size_t) -> Result<size_t> { return err("connection reset"); };
  auto l = decodeListing(broken, "files");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "connection reset");
}

// A bomb: entries without end. The entry cap stops it after reading a
// little more than the entries it allows, not at the text cap.
TEST(Listing, EntryCapStopsAnEndlessListing) {
  size_t read = 0;
  const std::string unit = R"({"path":"a","size":1},)";
  auto at = std::make_shared<size_t>(0);
  ByteSource endless = [&](char* buf, size_t n) -> Result<size_t> {
    const std::string head = R"({"files":[)";
    for (size_t i = 0; i < n; ++i, ++*at)
      buf[i] = *at < head.size() ? head[*at] : unit[(*at - head.size()) % unit.size()];
    read += n;
    return n;
  };
  auto l = decodeListing(endless, "files", {.maxEntries = 1000});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "the bridge's listing holds more than 1000 entries");
  EXPECT_LT(read, 1001 * unit.size() + (size_t(64) << 10));
}

// The bridge writes listings entry by entry; the text must be the one a
// whole document would dump, whatever the names hold, and read back as
// written.
TEST(Listing, WriterGivesTheTextOfTheWholeDocument) {
  const std::vector<Entry> entries = {
      {"a.csv", "d/a.csv", false, 5, "2026-01-02T02:04:05.5Z", kSha},
      {"d", "d", true, 0, "", std::nullopt},
      {"<b&c>", "x/<b&c>", false, -1, "", "not hex \"quoted\""},
      {"tab\tnl\n", "q\\r/tab\tnl\n", false, INT64_MAX, "t", kSha},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false, 1, "", std::nullopt},
      {"bad\xff", "bad\xff", false, 2, "", std::nullopt},
      {"", "", false, INT64_MIN, "", ""},
  };
  for (size_t n : {size_t(0), size_t(1), entries.size()}) {
    const std::vector<Entry> some(entries.begin(), entries.begin() + static_cast<long>(n));
    for (const char* key : {"files", "entries"}) {
      ListingWriter w(key);
      for (const Entry& e : some) w.add(e);
      const std::string text = std::move(w).finish();
      const std::string whole = std::string(key) == "files" ? dumpJson(encodeManifestResp({some}))
                                                            : dumpJson(encodeListResp({some}));
      EXPECT_EQ(text, whole) << key << ", " << n << " entries";
    }
  }
  ListingWriter w("files");
  for (const Entry& e : entries) w.add(e);
  auto back = decodeListing(std::move(w).finish(), "files");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), entries.size());
  EXPECT_EQ(back->path(2), "x/<b&c>");
  EXPECT_EQ(back->entry(2).Sha256, "not hex \"quoted\"");
  EXPECT_EQ(back->path(3), "q\\r/tab\tnl\n");
  EXPECT_EQ(back->fileSize(3), INT64_MAX);
}

}  // namespace
}  // namespace qv
