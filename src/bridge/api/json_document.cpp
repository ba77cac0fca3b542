// The document built by the parser's own builder, fed through a counter
// of values and nesting.
#include "bridge/api/json_document.h"

#include <string>

#include <fmt/format.h>

#include "bridge/api/json_input.h"

namespace qv {
namespace {

class Bounded : public SaxTypes {
 public:
  Bounded(json& out, size_t maxValues) : dom_(out, /*allow_exceptions=*/false), max_(maxValues) {}

  bool null() { return count() && dom_.null(); }
  bool boolean(bool b) { return count() && dom_.boolean(b); }
  bool number_integer(number_integer_t n) { return count() && dom_.number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return count() && dom_.number_unsigned(n); }
  bool number_float(number_float_t d, const string_t& s) {
    return count() && dom_.number_float(d, s);
  }
  bool string(string_t& s) { return count() && dom_.string(s); }
  bool binary(binary_t& b) { return count() && dom_.binary(b); }
  bool start_object(std::size_t n) { return deeper() && count() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return deeper() && count() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool key(string_t& k) { return dom_.key(k); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = invalidJsonText(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool count() {
    if (++values_ <= max_) return true;
    error_ = fmt::format("answer holds more than {} values", max_);
    return false;
  }
  bool deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = std::string(kJsonTooDeep);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const size_t max_;
  size_t values_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Result<json> decodeDocument(const ByteSource& src, const DocumentCaps& caps) {
  TextStream text(src, caps.maxText, caps.maxString);
  json out;
  Bounded b(out, caps.maxValues);
  if (auto s = parseAnswer(text, b); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace qv
