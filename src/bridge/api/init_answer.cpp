// The init answer decoded from the parser's events (see plan_answer.cpp for
// the same way of reading the plan answer).
#include "bridge/api/init_answer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bridge/api/json_input.h"
#include "core/jsonutil.h"

namespace qv {
namespace {

constexpr const char* kNotObject = "the bridge's init answer is not a JSON object";
constexpr const char* kNoNumber = "the bridge's init answer lists a part that is no number";

class Events : public SaxTypes {
 public:
  Events(InitResp& r, size_t maxParts) : r_(r), maxParts_(maxParts) {}

  bool null() { return scalar(); }
  bool boolean(bool b) {
    if (!scalar()) return false;
    if (at(Field::already)) r_.Already = b;
    return true;
  }
  bool number_integer(number_integer_t n) { return integer(n); }
  bool number_unsigned(number_unsigned_t n) {
    if (inList()) return part(static_cast<int64_t>(n));  // as a document reads it
    if (!scalar()) return false;
    if (n <= static_cast<uint64_t>(INT64_MAX)) setInt(static_cast<int64_t>(n));
    return true;
  }
  bool number_float(number_float_t d, const string_t&) {
    if (!scalar()) return false;
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      setInt(static_cast<int64_t>(d));
    return true;
  }
  bool string(string_t& s) {
    if (!scalar()) return false;
    if (at(Field::uploadId)) r_.UploadID = std::move(s);
    return true;
  }
  bool binary(binary_t&) { return scalar(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (depth_ == 1)
      field_ = k == "already"       ? Field::already
               : k == "upload_id"   ? Field::uploadId
               : k == "part_size"   ? Field::partSize
               : k == "parts_total" ? Field::total
               : k == "parts_done"  ? Field::done
                                    : Field::none;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = invalidJsonText(e);
    return false;
  }

  bool topIsObject() const { return topIsObject_; }
  const std::string& error() const { return error_; }

 private:
  enum class Field { none, already, uploadId, partSize, total, done };

  bool at(Field f) const { return depth_ == 1 && field_ == f; }
  bool inList() const { return depth_ == 2 && list_; }

  // A value begins at depth_: at the top, the answer itself; as a member of
  // the top object, it replaces the field's earlier value (a value of
  // another type leaves the field at zero, as in a document).
  void begin() {
    if (depth_ != 1) return;
    switch (field_) {
      case Field::already:
        r_.Already = false;
        break;
      case Field::uploadId:
        r_.UploadID.clear();
        break;
      case Field::partSize:
        r_.PartSize = 0;
        break;
      case Field::total:
        r_.Total = 0;
        break;
      case Field::done:
        r_.PartsDone.clear();
        break;
      case Field::none:
        break;
    }
  }
  bool scalar() {
    if (inList()) return fail(kNoNumber);
    begin();
    return true;
  }
  bool integer(int64_t n) {
    if (inList()) return part(n);
    if (!scalar()) return false;
    setInt(n);
    return true;
  }
  void setInt(int64_t n) {
    if (at(Field::partSize)) r_.PartSize = n;
    if (at(Field::total)) r_.Total = n;
  }
  bool part(int64_t n) {
    if (r_.PartsDone.size() >= maxParts_)
      return fail(fmt::format("the bridge's init answer lists more than {} parts", maxParts_));
    r_.PartsDone.push_back(n);
    return true;
  }
  bool open(bool isObject) {
    if (inList()) return fail(kNoNumber);
    if (depth_ == 0) topIsObject_ = isObject;
    begin();
    if (depth_ == 1) list_ = field_ == Field::done && !isObject;
    if (++depth_ > kMaxJsonDepth) return fail(std::string(kJsonTooDeep));
    return true;
  }
  bool close() {
    if (--depth_ == 1) list_ = false;
    return true;
  }
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }

  InitResp& r_;
  const size_t maxParts_;
  int depth_ = 0;
  bool topIsObject_ = false;
  Field field_ = Field::none;  // the key of the top object's current member
  bool list_ = false;          // reading the array of "parts_done"
  std::string error_;
};

}  // namespace

InitCaps initCapsFor(int64_t size) {
  InitCaps c;
  const int64_t parts = std::clamp<int64_t>(size, 1, kMaxInitParts);
  c.maxParts = static_cast<size_t>(parts);
  c.maxText = (size_t{64} << 10) + 32 * c.maxParts;
  return c;
}

Result<InitResp> decodeInitAnswer(const ByteSource& src, const InitCaps& caps) {
  TextStream text(src, caps.maxText, kMaxJsonString);
  InitResp r;
  Events ev(r, caps.maxParts);
  if (auto s = parseAnswer(text, ev); !s) return std::unexpected(s.error());
  if (!ev.topIsObject()) return err(kNotObject);
  return r;
}

}  // namespace qv
