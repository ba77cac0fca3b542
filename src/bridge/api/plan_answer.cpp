// The plan answer decoded from the parser's events. The parser is the same
// one that builds documents elsewhere, so malformed input is refused with the
// same words; only the tree is gone.
#include "bridge/api/plan_answer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bridge/api/json_input.h"
#include "core/jsonutil.h"

namespace qv {
namespace {

// The events of one answer, matched against the few places the client
// reads: the strings of the top object's "have" array, and "path" and
// "size" of the objects of its "missing" array. Everything else is only
// counted in and out.
class Events : public SaxTypes {
 public:
  explicit Events(PlanAnswerSink& sink) : sink_(sink) {}

  // Each value is first placed (value()), then read where it counts.
  bool null() { return value(false, false); }
  bool boolean(bool) { return value(false, false); }
  bool number_integer(number_integer_t n) {
    value(false, false);
    if (inSize()) size_ = n;
    return true;
  }
  bool number_unsigned(number_unsigned_t n) {
    value(false, false);
    if (inSize() && n <= static_cast<uint64_t>(INT64_MAX)) size_ = static_cast<int64_t>(n);
    return true;
  }
  bool number_float(number_float_t d, const string_t&) {
    value(false, false);
    if (inSize() && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      size_ = static_cast<int64_t>(d);
    return true;
  }
  bool string(string_t& s) {
    value(false, false);
    if (depth_ == 2 && list_ == List::have) {
      sink_.have(s);
    } else if (depth_ == 3 && inEntry_ && field_ == Field::path) {
      path_.assign(s);
      hasPath_ = true;
    }
    return true;
  }
  bool binary(binary_t&) { return value(false, false); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    --depth_;
    if (depth_ == 2 && inEntry_) {
      inEntry_ = false;
      if (hasPath_) sink_.missing(path_, size_);
    }
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1) list_ = List::none;
    return true;
  }

  bool key(string_t& k) {
    if (depth_ == 1) {
      topKey_ = k == "have" ? List::have : k == "missing" ? List::missing : List::none;
    } else if (depth_ == 3 && inEntry_) {
      field_ = k == "path" ? Field::path : k == "size" ? Field::size : Field::none;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e);

  bool topIsObject() const { return topIsObject_; }
  const std::string& error() const { return error_; }

 private:
  enum class List { none, have, missing };
  enum class Field { none, path, size };

  bool inSize() const { return depth_ == 3 && inEntry_ && field_ == Field::size; }

  // A value begins at depth_ (a scalar, or a container about to open).
  bool value(bool isObject, bool isArray) {
    if (depth_ == 0) {
      topIsObject_ = isObject;
    } else if (depth_ == 1 && topKey_ != List::none) {
      // A key given again replaces its earlier value, as in a document.
      bool& seen = topKey_ == List::have ? seenHave_ : seenMissing_;
      if (seen) {
        if (topKey_ == List::have)
          sink_.restartHave();
        else
          sink_.restartMissing();
      }
      seen = true;
      list_ = isArray ? topKey_ : List::none;
    } else if (depth_ == 2 && list_ == List::missing && isObject) {
      inEntry_ = true;
      field_ = Field::none;
      hasPath_ = false;
      size_ = 0;
    } else if (depth_ == 3 && inEntry_) {
      // The last value of a key counts: one of the wrong type clears it.
      if (field_ == Field::path) hasPath_ = false;
      if (field_ == Field::size) size_ = 0;
    }
    return true;
  }
  bool open(bool isObject) {
    value(isObject, !isObject);
    if (++depth_ > kMaxJsonDepth) {
      error_ = kJsonTooDeep;
      return false;
    }
    return true;
  }

  PlanAnswerSink& sink_;
  int depth_ = 0;
  bool topIsObject_ = false;
  List topKey_ = List::none;  // the key of the top object's current member
  List list_ = List::none;    // the array being read at depth 2
  bool seenHave_ = false, seenMissing_ = false;
  bool inEntry_ = false;  // inside an object of "missing"
  Field field_ = Field::none;
  bool hasPath_ = false;
  std::string path_;
  int64_t size_ = 0;
  std::string error_;
};

bool Events::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  error_ = invalidJsonText(e);
  return false;
}

}  // namespace

Status decodePlanAnswer(const ByteSource& read, size_t limit, PlanAnswerSink& sink) {
  TextStream text(read, limit, kMaxJsonString);
  Events ev(sink);
  if (auto s = parseAnswer(text, ev); !s) return s;
  if (!ev.topIsObject()) return err("the bridge's answer is not a JSON object");
  return {};
}

Status decodePlanAnswer(std::string_view text, PlanAnswerSink& sink) {
  return decodePlanAnswer(textSource(text), SIZE_MAX, sink);
}

}  // namespace qv
