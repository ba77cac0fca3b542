/*
 * Pins how JSON is dumped, and how the first value of a chunked stream is found and parsed. The
 * scanner keeps its state across chunks and only locates where the value ends; parseJsonPrefix
 * then judges the text cut there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jsonutil.h"

namespace qv {
namespace {

TEST(Json, EscapingAndOrder) {
  json m = {{"z", 1}, {"a", "<b>&"}, {"m", true}};
  EXPECT_EQ(dumpJson(m), R"({"a":"\u003cb\u003e\u0026","m":true,"z":1})");
  ojson r = ojson::object();
  r["z"] = 1;
  r["a"] = 2;
  EXPECT_EQ(dumpJson(r), R"({"z":1,"a":2})");
  // A lone 0xff is not valid UTF-8, so the dump carries U+FFFD (ef bf bd) instead of throwing.
  EXPECT_EQ(dumpJson(json("bad\xff")), "\"bad\xef\xbf\xbd\"");
}

TEST(Json, FirstValueOfAStream) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;  // dumped value, or "error"
  } cases[] = {
      {{R"({"a":[1,2]} trailing)"}, R"({"a":[1,2]})"},
      {{R"({"s":"}\"{")", R"(,"t":1}{"next":1})"}, R"({"s":"}\"{","t":1})"},
      {{"  42 43"}, "42"},
      {{R"("str")", "more"}, R"("str")"},
      {{R"({"a":)"}, "error"},
      {{std::string(600, '[') + std::string(600, ']')}, "error"},
  };
  for (const auto& c : cases) {
    JsonValueScanner scan;
    std::string text;
    size_t end = JsonValueScanner::npos;
    for (const auto& ch : c.chunks) {
      size_t before = text.size();
      text += ch;
      if (size_t e = scan.feed(ch); e != JsonValueScanner::npos) {
        // feed counts within its own chunk: in the second case 11 bytes came before and e is 7, so
        // the value ends at 18.
        end = before + e;
        break;
      }
    }
    // With no end found the text stays whole, so an unfinished value reaches the parser and fails
    // there.
    if (end != JsonValueScanner::npos) text.resize(end);
    auto j = parseJsonPrefix(text);
    if (c.want == "error") {
      EXPECT_FALSE(j) << c.chunks[0].substr(0, 20);
    } else {
      ASSERT_TRUE(j) << j.error().message();
      EXPECT_EQ(j->dump(), c.want);
    }
  }
}

}  // namespace
}  // namespace qv
