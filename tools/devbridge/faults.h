#pragma once
// Fault injection: misbehaviour that a test or the command line asks for,
// off until asked. Each fault applies to a route of the bridge API (or to
// any, kAnyRoute) for a number of requests (a negative count: every request
// until cleared). Every time a fault acts it is counted, so a test can
// assert that it fired. On the command line routes go by their short names
// ("upload/part"; "*" for any).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/routes.h"
#include "core/bytes.h"
#include "core/error.h"

namespace devbridge {

// Names under which firings are counted, and the CLI words of --fault.
namespace fault {
inline constexpr const char* kStatus = "status";       // status:ROUTE:COUNT:CODE[:RETRY_AFTER]
inline constexpr const char* kDrop = "drop";           // drop:ROUTE:BYTES[:COUNT]
inline constexpr const char* kSlow = "slow";           // slow:ROUTE:MS[:COUNT]
inline constexpr const char* kOmitFile = "omit-file";  // omit-file:ROUTE[:COUNT]
inline constexpr const char* kWrongDigest = "wrong-digest";          // wrong-digest:ROUTE[:COUNT]
inline constexpr const char* kUpperDigest = "upper-digest";          // upper-digest[:COUNT]
inline constexpr const char* kNoRange = "no-range";                  // no-range[:COUNT]
inline constexpr const char* kHostileManifest = "hostile-manifest";  // hostile-manifest[:COUNT]
inline constexpr const char* kCut = "cut";                           // cut:ROUTE:BYTES[:COUNT]
inline constexpr const char* kStall = "stall";                       // stall:ROUTE:MS[:COUNT]
inline constexpr const char* kCorrupt = "corrupt";                   // corrupt:ROUTE:OFFSET[:COUNT]
}  // namespace fault

using qv::api::Route;

// A fault's route: one route, or any (kAnyRoute).
using RouteSel = std::optional<Route>;
inline constexpr std::nullopt_t kAnyRoute = std::nullopt;

// The hostile names that the hostile-manifest fault adds to a manifest.
const std::vector<std::string>& hostileNames();

class Faults {
 public:
  // The next `count` answers of `route` get `status` with {"error": ...}, and
  // a "Retry-After" of retryAfterSec when it is 0 or more. A busy bridge:
  // failNext(kAnyRoute, -1, 503, 2).
  void failNext(RouteSel route, int count, int status, int retryAfterSec = -1);
  // The next `count` answers of `route` stop after `afterBytes` bytes of
  // body: the connection is closed there.
  void dropAfter(RouteSel route, int64_t afterBytes, int count = 1);
  // The next `count` answers of `route` wait `delay` before anything is sent.
  void slowFirstByte(RouteSel route, std::chrono::milliseconds delay, int count = 1);
  // upload/batch: the answer leaves out the batch's last file.
  // download/batch: the archive leaves out the last requested file.
  void omitFile(RouteSel route, int count = 1);
  // The next `count` requests of `route` lose their connection after the
  // bridge has read `afterBytes` bytes of the request body (all of it when
  // the body is shorter): no answer, the client sees the connection break.
  void cutRequest(RouteSel route, int64_t afterBytes, int count = 1);
  // The next `count` requests of `route` are read and handled in full, but
  // their answer waits `hold` before its first byte, longer than a client's
  // response-header time-out in tests: the work is done, the answer lost.
  void stallAnswer(RouteSel route, std::chrono::milliseconds hold, int count = 1);
  // Byte `offset` of the next `count` compressed batch streams of `route`
  // is flipped: download/batch, the stream as it is sent; upload/batch, the
  // body as the bridge reads it (damage on the way in). A stream shorter
  // than that passes unharmed; the fault is used up all the same and
  // fired() tells whether it acted.
  void corruptStream(RouteSel route, int64_t offset, int count = 1);
  // upload/batch: the answer carries a wrong digest for the first file.
  // upload/part: the part is taken as damaged (its digest does not match, 400).
  // download/batch: the first file's bytes are changed (same size).
  // download: one byte of the answered range is changed (same length).
  void wrongDigest(RouteSel route, int count = 1);
  // upload/batch: the answer's digests are upper-case hex.
  void upperDigest(int count = 1);
  // download: a ranged request is answered 200 with the whole file.
  void ignoreRange(int count = 1);
  // manifest: the answer carries extra entries with hostile paths.
  void hostileManifest(int count = 1);

  // Parses one --fault word (see the names above); adds the fault.
  qv::Status addSpec(std::string_view spec);

  // Removes every pending fault (the counts of firings stay).
  void clear();

  // How often faults of `kind` fired, on `route` (kAnyRoute: on any route).
  int64_t fired(std::string_view kind, RouteSel route = kAnyRoute) const;

  // ---- used by the server: each take* consumes one use when a fault matches.
  struct StatusFault {
    int status = 503;
    int retryAfter = -1;
  };
  std::optional<StatusFault> takeStatus(Route route);
  std::optional<int64_t> takeDrop(Route route);
  std::optional<std::chrono::milliseconds> takeSlow(Route route);
  std::optional<int64_t> takeCut(Route route);
  std::optional<std::chrono::milliseconds> takeStall(Route route);
  // `out` itself, or, when a corrupt fault is pending for `route`, a sink
  // that flips the byte at its offset as it passes (and counts the firing).
  qv::ByteSink damageStream(Route route, qv::ByteSink out);
  // download: when a wrong-digest fault is pending for `route`, bytes
  // [offset, offset+length) of fd are copied into an anonymous file with one
  // byte flipped; fd is closed, offset set to 0 and the copy returned.
  // Otherwise (or when the copy fails) fd itself.
  int damageRange(Route route, int fd, int64_t& offset, int64_t length);
  bool take(std::string_view kind, Route route);
  // Counts a firing of a fault that was taken earlier and acted now.
  void count(std::string_view kind, Route route);

 private:
  struct Pending {
    std::string kind;
    RouteSel route;
    int remaining = 1;  // negative: unlimited
    int status = 0;
    int retryAfter = -1;
    int64_t bytes = 0;  // drop, cut: byte count; corrupt: offset
    std::chrono::milliseconds delay{0};
  };
  void add(Pending p);
  // Finds and consumes the first pending fault of kind for route.
  std::optional<Pending> takeLocked(std::string_view kind, Route route);

  mutable std::mutex mu_;
  std::vector<Pending> pending_;                            // guarded by mu_
  std::map<std::pair<std::string, Route>, int64_t> fired_;  // guarded by mu_
};

}  // namespace devbridge
