#pragma once
// A record's JSON fields, listed once and read and written from the same
// list, so that a record's decoder and encoder cannot disagree on a key.
//
//   constexpr auto kFields = std::to_array<Field<Rec>>({
//       field<&Rec::Path>("path"),
//       omittable<&Rec::Sha256>("sha256"),
//   });
//   readFields(j, rec, kFields);  ojson j = writeFields(rec, kFields);
//
// Reading is lenient, as every record's decoder: an absent key or one of
// another type leaves the field as it is, unknown keys are ignored, a
// number reads as readInt reads it. Writing puts the keys in the list's
// order (ojson keeps it), which is the order on the wire.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonutil.h"

namespace qv::api {

template <class R>
struct Field {
  const char* key;
  void (*read)(const json& j, const char* key, R& rec);
  void (*write)(ojson& j, const char* key, const R& rec);
};

// fields: a range of Field<R> (an array of them, or a span of one).
template <class R, class Fields>
void readFields(const json& j, R& rec, const Fields& fields) {
  for (const Field<R>& f : fields) f.read(j, f.key, rec);
}

// A record of R's initial values with j's fields read over them.
template <class R, size_t N>
R readRecord(const json& j, const std::array<Field<R>, N>& fields) {
  R rec;
  readFields(j, rec, fields);
  return rec;
}

template <class R, class Fields>
ojson writeFields(const R& rec, const Fields& fields) {
  ojson j = ojson::object();
  for (const Field<R>& f : fields) f.write(j, f.key, rec);
  return j;
}

namespace fields {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
  using Value = T;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

inline void readValue(const json& j, const char* key, std::string& v) {
  readStr(j, key, v);
}
inline void readValue(const json& j, const char* key, int64_t& v) {
  readInt(j, key, v);
}
inline void readValue(const json& j, const char* key, bool& v) {
  readBool(j, key, v);
}
// A text or nothing: only a string sets it (null, like any other type,
// leaves it as it is).
void readValue(const json& j, const char* key, std::optional<std::string>& v);
// The integers of an array; other elements are skipped. Absent or not an
// array: no integers.
void readValue(const json& j, const char* key, std::vector<int64_t>& v);
// The strings of an array; other elements are skipped. Absent or not an
// array: no strings.
void readValue(const json& j, const char* key, std::vector<std::string>& v);

template <class T>
void writeValue(ojson& j, const char* key, const T& v) {
  j[key] = v;
}
// Written as null when empty.
inline void writeValue(ojson& j, const char* key, const std::optional<std::string>& v) {
  j[key] = v ? ojson(*v) : ojson(nullptr);
}

template <auto M>
void readMember(const json& j, const char* key, RecordOf<M>& rec) {
  readValue(j, key, rec.*M);
}
template <auto M>
void writeMember(ojson& j, const char* key, const RecordOf<M>& rec) {
  writeValue(j, key, rec.*M);
}
// Not written at all when empty (an optional) or false (a flag).
template <auto M>
void writeUnlessEmpty(ojson& j, const char* key, const RecordOf<M>& rec) {
  const auto& v = rec.*M;
  if (v) writeValue(j, key, v);
}
template <auto M, const auto& Sub>
void readNested(const json& j, const char* key, RecordOf<M>& rec) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end()) readFields(*it, rec.*M, Sub);
}
template <auto M, const auto& Sub>
void writeNested(ojson& j, const char* key, const RecordOf<M>& rec) {
  j[key] = writeFields(rec.*M, Sub);
}

}  // namespace fields

// A field always written (an empty optional text as null).
template <auto M>
constexpr Field<fields::RecordOf<M>> field(const char* key) {
  return {key, &fields::readMember<M>, &fields::writeMember<M>};
}

// A field left out when it is empty or false.
template <auto M>
constexpr Field<fields::RecordOf<M>> omittable(const char* key) {
  return {key, &fields::readMember<M>, &fields::writeUnlessEmpty<M>};
}

// A record inside the record, with its own fields Sub: read over what the
// member holds when the key is there (keys absent inside it leave those
// fields as they are), always written.
template <auto M, const auto& Sub>
constexpr Field<fields::RecordOf<M>> nested(const char* key) {
  return {key, &fields::readNested<M, Sub>, &fields::writeNested<M, Sub>};
}

}  // namespace qv::api
