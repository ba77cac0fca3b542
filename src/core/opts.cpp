#include "core/opts.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/units.h"

namespace qv {
namespace {

// Reads a leading decimal integer the way a C-style scan does: spaces and tabs
// skipped, an optional sign, at least one digit, the rest ignored. Empty when
// there is no digit or the value does not fit 64 bits.
std::optional<int64_t> scanInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (neg) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

}  // namespace

Result<Opts> parseOpts(const Args& args) {
  Opts o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--to" || a == "--from" || a == "--workers" || a == "--limit" || a == "--exclude") {
      if (i + 1 >= args.size()) return err(Error::usage(fmt::format("{} needs a value", a)));
      const std::string& v = args[++i];
      if (a == "--to") {
        o.to = v;
      } else if (a == "--from") {
        o.from = v;
      } else if (a == "--workers") {
        if (auto n = scanInt(v)) o.workers = *n;
      } else if (a == "--limit") {
        auto r = parseRate(v);
        if (!r) return err(Error::usage(r.error().message()));
        o.limit = *r;
      } else {
        o.excludes.push_back(v);
      }
    } else if (a == "--checksum") {
      o.checksum = true;
    } else if (a == "--dry-run") {
      o.dryRun = true;
    } else if (a == "--json") {
      o.jsonOut = true;
    } else if (!a.empty() && a[0] == '-') {
      return err(Error::usage(fmt::format("unknown option {}", a)));
    } else {
      o.positional.push_back(a);
    }
  }
  if (o.workers < 1) o.workers = 1;
  return o;
}

}  // namespace qv
