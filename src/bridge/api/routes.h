#pragma once
// The requests of the bridge API: one Route per request, with its method, a
// stable short name and its path. Both sides use this table: the client
// builds request paths with the builders below, the local bridge registers
// its handlers by Route, and its request log and faults name routes by it.
// The short names ("upload/part") appear in the local bridge's log lines
// and on its --fault command line, so they never change.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::api {

enum class Route {
  Share,           // GET  /api/share
  Plan,            // POST /api/plan
  UploadBatch,     // POST /api/upload/batch
  UploadInit,      // POST /api/upload/init
  UploadPart,      // PUT  /api/upload/{id}/part/{n}
  UploadComplete,  // POST /api/upload/{id}/complete
  UploadDone,      // POST /api/upload/done
  Manifest,        // GET  /api/manifest?box=&path=
  DownloadBatch,   // POST /api/download/batch?box=out
  Download,        // GET  /api/download?box=out&path= (ranged)
  DownloadDone,    // POST /api/download/done
  Ls,              // GET  /api/ls?box=out&path=
  Sent,            // GET  /api/sent?path=
  Cli,             // GET  /api/cli (no token)
  Builds,          // GET  <base><name>: a build of the client (no token)
};

struct RouteSpec {
  Route route;
  std::string_view method;
  std::string_view name;
  // The path without its query: the path itself, or for a route with
  // parameters in its path a regular expression over the whole path with
  // one group per parameter (the local bridge matches with it).
  std::string_view pattern;
  bool token;  // carries the bearer token (and the passcode)
};

// Every route, in the order of the enum.
inline constexpr std::array<RouteSpec, 15> kRoutes = {{
    {Route::Share, "GET", "share", "/api/share", true},
    {Route::Plan, "POST", "plan", "/api/plan", true},
    {Route::UploadBatch, "POST", "upload/batch", "/api/upload/batch", true},
    {Route::UploadInit, "POST", "upload/init", "/api/upload/init", true},
    {Route::UploadPart, "PUT", "upload/part", R"(/api/upload/([^/]+)/part/([0-9]+))", true},
    {Route::UploadComplete, "POST", "upload/complete", R"(/api/upload/([^/]+)/complete)", true},
    {Route::UploadDone, "POST", "upload/done", "/api/upload/done", true},
    {Route::Manifest, "GET", "manifest", "/api/manifest", true},
    {Route::DownloadBatch, "POST", "download/batch", "/api/download/batch", true},
    {Route::Download, "GET", "download", "/api/download", true},
    {Route::DownloadDone, "POST", "download/done", "/api/download/done", true},
    {Route::Ls, "GET", "ls", "/api/ls", true},
    {Route::Sent, "GET", "sent", "/api/sent", true},
    {Route::Cli, "GET", "cli", "/api/cli", false},
    {Route::Builds, "GET", "builds", R"(/builds/(.+))", false},
}};

constexpr bool routesInOrder() {
  for (size_t i = 0; i < kRoutes.size(); ++i)
    if (static_cast<size_t>(kRoutes[i].route) != i) return false;
  return true;
}
static_assert(routesInOrder(), "kRoutes must list the routes in the order of the enum");

const RouteSpec& routeSpec(Route r);
std::string_view routeName(Route r);
std::string_view routeMethod(Route r);
// The route of a short name ("upload/part"); none for any other text.
std::optional<Route> routeByName(std::string_view name);

// Request paths, query included, values query-escaped. The box of the
// client's downloads and listings is always "out"; what the partner sent is
// read through /api/sent.
std::string sharePath();
std::string planPath();
std::string uploadBatchPath();
std::string uploadInitPath();
std::string uploadPartPath(std::string_view uploadId, int64_t part);
std::string uploadCompletePath(std::string_view uploadId);
std::string uploadDonePath();
std::string downloadDonePath();
// box: "out" or "in"; path "" is the whole box.
std::string manifestPath(std::string_view box, std::string_view path);
std::string downloadBatchPath();
std::string downloadPath(std::string_view path);
std::string lsPath(std::string_view path);
std::string sentPath(std::string_view path);
std::string cliPath();
// The local bridge's build of a name: the client fetches <base><name>, with
// the base from the cli answer; the local bridge's base ends in this
// prefix.
inline constexpr std::string_view kBuildsPrefix = "/builds/";
std::string buildPath(std::string_view name);

}  // namespace qv::api
