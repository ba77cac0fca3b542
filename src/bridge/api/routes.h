#pragma once
// The requests of the bridge API: one Route per request, with its method, a
// stable short name and its request target. Both sides use this table: the
// client builds each request from it (target<R>, Client::call), the local
// bridge registers its handlers by Route and matches paths with the
// expression routePattern makes of the same target, and its request log and
// faults name routes by it. The short names ("upload/part") appear in the
// local bridge's log lines and on its --fault command line, so they never
// change.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::api {

enum class Route {
  Share,
  Plan,
  UploadBatch,
  UploadInit,
  UploadPart,
  UploadComplete,
  UploadDone,
  Manifest,
  DownloadBatch,
  Download,
  DownloadDone,
  Ls,
  Sent,
  Cli,
  Builds,  // a build of the client, at <base><name> (the base from the cli answer)
};

struct RouteSpec {
  Route route;
  std::string_view method;
  std::string_view name;
  // The request as the client sends it, path and query, with a placeholder
  // for each value it carries, filled in order:
  //   {id}    one path segment, sent as given
  //   {n}     a decimal number, one path segment
  //   {rest}  the rest of the path, "/" included, sent as given
  //   {}      a value of the query, query-escaped
  std::string_view target;
  bool token;  // carries the bearer token (and the passcode)
};

// Every route, in the order of the enum.
inline constexpr auto kRoutes = std::to_array<RouteSpec>({
    {Route::Share, "GET", "share", "/api/share", true},
    {Route::Plan, "POST", "plan", "/api/plan", true},
    {Route::UploadBatch, "POST", "upload/batch", "/api/upload/batch", true},
    {Route::UploadInit, "POST", "upload/init", "/api/upload/init", true},
    {Route::UploadPart, "PUT", "upload/part", "/api/upload/{id}/part/{n}", true},
    {Route::UploadComplete, "POST", "upload/complete", "/api/upload/{id}/complete", true},
    {Route::UploadDone, "POST", "upload/done", "/api/upload/done", true},
    {Route::Manifest, "GET", "manifest", "/api/manifest?box={}&path={}", true},
    {Route::DownloadBatch, "POST", "download/batch", "/api/download/batch?box=out", true},
    {Route::Download, "GET", "download", "/api/download?box=out&path={}", true},
    {Route::DownloadDone, "POST", "download/done", "/api/download/done", true},
    {Route::Ls, "GET", "ls", "/api/ls?box=out&path={}", true},
    {Route::Sent, "GET", "sent", "/api/sent?path={}", true},
    {Route::Cli, "GET", "cli", "/api/cli", false},
    {Route::Builds, "GET", "builds", "/builds/{rest}", false},
});

constexpr const RouteSpec& routeSpec(Route r) {
  return kRoutes[static_cast<size_t>(r)];
}

// The number of values a route's target carries.
constexpr size_t routeValues(Route r) {
  size_t n = 0;
  for (char c : routeSpec(r).target) n += c == '{' ? 1 : 0;
  return n;
}

// A target the builders and the matcher both read right: the path's text is
// plain (no character a regular expression or a query treats specially),
// its placeholders are known ones, {rest} ends the path, and the query's
// placeholders are whole values.
constexpr bool targetWellFormed(std::string_view t) {
  const size_t q = t.find('?');
  const std::string_view path = t.substr(0, q);
  if (!path.starts_with('/')) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '{') {
      const size_t end = path.find('}', i);
      if (end == std::string_view::npos) return false;
      const std::string_view slot = path.substr(i + 1, end - i - 1);
      if (slot == "rest" && end + 1 != path.size()) return false;
      if (slot != "id" && slot != "n" && slot != "rest") return false;
      i = end;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
    if (!plain) return false;
  }
  if (q == std::string_view::npos) return true;
  const std::string_view query = t.substr(q + 1);
  for (size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '{') {
      const bool whole = i > 0 && query[i - 1] == '=' && i + 1 < query.size() &&
                         query[i + 1] == '}' && (i + 2 == query.size() || query[i + 2] == '&');
      if (!whole) return false;
    } else if (query[i] == '}' && (i == 0 || query[i - 1] != '{')) {
      return false;
    }
  }
  return true;
}

constexpr bool routesSound() {
  for (size_t i = 0; i < kRoutes.size(); ++i)
    if (static_cast<size_t>(kRoutes[i].route) != i || !targetWellFormed(kRoutes[i].target))
      return false;
  return true;
}
static_assert(routesSound(),
              "kRoutes must list the routes in the order of the enum, each target "
              "well formed");

std::string_view routeName(Route r);
std::string_view routeMethod(Route r);
// The route of a short name ("upload/part"); none for any other text.
std::optional<Route> routeByName(std::string_view name);

// The regular expression over a whole request path (the query dropped) of
// a route, with one group per value of the path: what the local bridge
// matches with.
std::string routePattern(Route r);

// One request of a route: the route and its target with the values filled in.
struct Target {
  Route route;
  std::string path;
};

// The target of r with values (as many as it carries, checked where called
// via target<R>) in order into its placeholders.
Target fillTarget(Route r, std::span<const std::string_view> values);

// The request of route R, its values in order. The box of the client's
// downloads and listings is always "out"; what the partner sent is read
// through Sent.
template <Route R, class... V>
Target target(const V&... values) {
  static_assert(sizeof...(V) == routeValues(R), "a route's request takes each of its values");
  const std::array<std::string_view, sizeof...(V)> vs{std::string_view(values)...};
  return fillTarget(R, vs);
}

// A route named where its request carries no values, so that a call can
// take the route itself (Client::call(st, Route::Plan, ...)); naming a
// route that carries values does not compile.
struct BareRoute {
  consteval BareRoute(Route r) : route(r) {
    if (routeValues(r) != 0) throw "this route carries values: use target<R>(...)";
  }
  Route route;
};

// The start of the path of every build of the client: the local bridge's
// base for builds ends in it.
inline constexpr std::string_view kBuildsPrefix =
    routeSpec(Route::Builds).target.substr(0, routeSpec(Route::Builds).target.find('{'));

}  // namespace qv::api
