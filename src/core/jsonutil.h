#pragma once
// JSON writing rules shared by every request body, event line and file:
// compact, "<", ">" and "&" written as \u003c, \u003e and \u0026, invalid
// UTF-8 replaced by U+FFFD. Maps (nlohmann::json) come out with ascending
// keys; records are built as nlohmann::ordered_json in field order.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qv {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string dumpJson(const json& j);
std::string dumpJson(const ojson& j);
// Two-space indented form (the configuration file), same escaping.
std::string dumpJsonIndented(const ojson& j);

// Appends s as a JSON string literal, exactly as dumpJson writes a string
// value; for bodies written without building a document first.
void appendJsonString(std::string& out, std::string_view s);

// Replaces <, > and & by their \u escapes. Only valid on dumped JSON, where
// these characters can occur inside strings only.
std::string escapeHtmlInJson(std::string s);

// Finds where the first JSON value of a stream ends, fed chunk by chunk, so
// that a reader can stop without reading what follows the value.
class JsonValueScanner {
 public:
  static constexpr size_t npos = std::string_view::npos;
  // Returns the offset in chunk just past the first value's end, or npos
  // when the value goes on (or has not begun).
  size_t feed(std::string_view chunk);
  // The deepest nesting of objects and arrays seen so far.
  int maxDepth() const { return maxDepth_; }

 private:
  enum class Kind { None, Container, String, Scalar } kind_ = Kind::None;
  int depth_ = 0;
  int maxDepth_ = 0;
  bool inStr_ = false;
  bool escape_ = false;
};

// Parses the first JSON value of text; trailing bytes after it are ignored,
// as a streaming decoder would. Errors come back as values.
Result<json> parseJsonPrefix(std::string_view text);

// The nesting every JSON answer is held to, by the document reader above
// and the streaming decoders alike: the parser recurses per level, so a
// hostile answer must not go deeper.
inline constexpr int kMaxJsonDepth = 512;
inline constexpr std::string_view kJsonTooDeep = "invalid JSON: nested too deeply";
// "invalid JSON: " and the parser's own words for e, without the tag
// nlohmann puts first ("[json.exception.parse_error.101] ").
std::string invalidJsonText(const std::exception& e);

// Lenient field readers: absent keys and keys of another type leave the
// target untouched.
void readStr(const json& j, const char* key, std::string& out);
void readInt(const json& j, const char* key, int64_t& out);
void readBool(const json& j, const char* key, bool& out);

}  // namespace qv
