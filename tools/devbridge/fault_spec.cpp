// The --fault words of the local bridge's command line (see faults.h).
#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "devbridge/faults.h"

namespace devbridge {

namespace {

// Empty fields are kept, so "drop::5" gives "drop", "" and "5". Even an empty spec gives one
// field, which is why addSpec can read f[0] unchecked. The pieces are views into s and must not
// outlive it.
std::vector<std::string_view> splitColon(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// "*" becomes -1, which as a count means without limit. Otherwise the whole field must be a
// number: "3x" and an empty field fail.
bool toInt(std::string_view s, int64_t& v) {
  if (s == "*") {
    v = -1;
    return true;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The route word of a spec: a short name, or "*" for any. False when it
// names no route.
bool routeWord(std::string_view w, RouteSel& out) {
  if (w == "*") {
    out = kAnyRoute;
    return true;
  }
  // An unknown name gives an empty optional, the same value as kAnyRoute, so out may be used only
  // when this returns true.
  out = qv::api::routeByName(w);
  return out.has_value();
}

// The route word names one of these routes ("*" does not).
bool oneOf(std::string_view w, std::initializer_list<Route> allowed) {
  const auto r = qv::api::routeByName(w);
  return r && std::find(allowed.begin(), allowed.end(), *r) != allowed.end();
}

}  // namespace

// Each kind checks all its fields before it adds its one fault, so a refused spec leaves the
// pending faults as they were.
qv::Status Faults::addSpec(std::string_view spec) {
  auto f = splitColon(spec);
  auto bad = [&]() { return qv::errf("bad fault \"{}\"", std::string(spec)); };
  // A field left out gives def, while one that is there but malformed gives nullopt, which the
  // callers below refuse.
  auto num = [&](size_t i, int64_t def) -> std::optional<int64_t> {
    if (i >= f.size()) return def;
    int64_t v = 0;
    if (!toInt(f[i], v)) return std::nullopt;
    return v;
  };
  std::string kind(f[0]);
  RouteSel route;
  // Kinds that take a route word have it second.
  const bool named = f.size() > 1 && routeWord(f[1], route);
  if (kind == fault::kStatus) {
    // The count comes before the code here, unlike the kinds below that take bytes or milliseconds
    // first. "status:upload/part:2:503:5" fails two answers with 503 and a Retry-After of 5;
    // without the last field retry is -1 and no such header is asked for.
    if (f.size() < 4 || f.size() > 5 || !named) return bad();
    auto count = num(2, 1), code = num(3, 503), retry = num(4, -1);
    if (!count || !code || !retry || *code < 100 || *code > 599) return bad();
    failNext(route, static_cast<int>(*count), static_cast<int>(*code), static_cast<int>(*retry));
  } else if (kind == fault::kDrop) {
    if (f.size() < 3 || f.size() > 4 || !named) return bad();
    auto bytes = num(2, 0), count = num(3, 1);
    // This also refuses "*" as the byte count, since toInt turns it into -1.
    if (!bytes || !count || *bytes < 0) return bad();
    dropAfter(route, *bytes, static_cast<int>(*count));
  } else if (kind == fault::kSlow) {
    if (f.size() < 3 || f.size() > 4 || !named) return bad();
    auto ms = num(2, 0), count = num(3, 1);
    if (!ms || !count || *ms < 0) return bad();
    slowFirstByte(route, std::chrono::milliseconds(*ms), static_cast<int>(*count));
  } else if (kind == fault::kCut || kind == fault::kStall) {
    if (f.size() < 3 || f.size() > 4 || !named) return bad();
    auto v = num(2, 0), count = num(3, 1);
    if (!v || !count || *v < 0) return bad();
    if (kind == fault::kCut) {
      cutRequest(route, *v, static_cast<int>(*count));
    } else {
      stallAnswer(route, std::chrono::milliseconds(*v), static_cast<int>(*count));
    }
  } else if (kind == fault::kCorrupt) {
    // A word that oneOf accepts has passed routeWord above too, so route holds that one route.
    if (f.size() < 3 || f.size() > 4 || !oneOf(f[1], {Route::DownloadBatch, Route::UploadBatch}))
      return bad();
    auto offset = num(2, 0), count = num(3, 1);
    if (!offset || !count || *offset < 0) return bad();
    corruptStream(route, *offset, static_cast<int>(*count));
  } else if (kind == fault::kOmitFile) {
    if (f.size() < 2 || f.size() > 3) return bad();
    auto count = num(2, 1);
    if (!count || !oneOf(f[1], {Route::UploadBatch, Route::DownloadBatch})) return bad();
    omitFile(route, static_cast<int>(*count));
  } else if (kind == fault::kWrongDigest) {
    if (f.size() < 2 || f.size() > 3) return bad();
    auto count = num(2, 1);
    if (!count || !oneOf(f[1], {Route::UploadBatch, Route::DownloadBatch, Route::UploadPart,
                                Route::Download}))
      return bad();
    wrongDigest(route, static_cast<int>(*count));
  } else if (kind == fault::kUpperDigest || kind == fault::kNoRange ||
             kind == fault::kHostileManifest) {
    // The second field is a count here, so named and route say nothing: "no-range:3" asks for
    // three uses, and the route is set by the method called.
    if (f.size() > 2) return bad();
    auto count = num(1, 1);
    if (!count) return bad();
    int c = static_cast<int>(*count);
    if (kind == fault::kUpperDigest) {
      upperDigest(c);
    } else if (kind == fault::kNoRange) {
      ignoreRange(c);
    } else {
      hostileManifest(c);
    }
  } else {
    return bad();
  }
  return {};
}

}  // namespace devbridge
