/*
 * Turns a Route into its table entry and into the path a client requests. Lookups go through
 * routeSpec into kRoutes, and the builders reuse the pattern column where it is a plain path.
 * Builders that take an upload id or a build name spell the path out, because there the pattern is
 * a regular expression.
 */
#include "bridge/api/routes.h"

#include <fmt/format.h>

#include "core/textutil.h"

namespace qv::api {

// The enum value is the array index, which holds because routesInOrder is asserted at compile
// time. The index is not checked, so r must be a declared Route.
const RouteSpec& routeSpec(Route r) {
  return kRoutes[static_cast<size_t>(r)];
}

std::string_view routeName(Route r) {
  return routeSpec(r).name;
}

std::string_view routeMethod(Route r) {
  return routeSpec(r).method;
}

std::optional<Route> routeByName(std::string_view name) {
  for (const RouteSpec& s : kRoutes)
    if (s.name == name) return s.route;
  return std::nullopt;
}

namespace {

std::string_view pattern(Route r) {
  return routeSpec(r).pattern;
}

// Fits routes without path parameters; for Route::UploadPart it would return the regular
// expression's text.
std::string fixed(Route r) {
  return std::string(pattern(r));
}

}  // namespace

std::string sharePath() {
  return fixed(Route::Share);
}
std::string planPath() {
  return fixed(Route::Plan);
}
std::string uploadBatchPath() {
  return fixed(Route::UploadBatch);
}
std::string uploadInitPath() {
  return fixed(Route::UploadInit);
}
// Must keep matching the upload/part pattern in kRoutes: id "ab12" and part 3 give
// /api/upload/ab12/part/3.
std::string uploadPartPath(std::string_view uploadId, int64_t part) {
  return fmt::format("/api/upload/{}/part/{}", uploadId, part);
}
std::string uploadCompletePath(std::string_view uploadId) {
  return fmt::format("/api/upload/{}/complete", uploadId);
}
std::string uploadDonePath() {
  return fixed(Route::UploadDone);
}
std::string downloadDonePath() {
  return fixed(Route::DownloadDone);
}
std::string manifestPath(std::string_view box, std::string_view path) {
  return fmt::format("{}?box={}&path={}", pattern(Route::Manifest), queryEscape(box),
                     queryEscape(path));
}
std::string downloadBatchPath() {
  return fmt::format("{}?box=out", pattern(Route::DownloadBatch));
}
std::string downloadPath(std::string_view path) {
  return fmt::format("{}?box=out&path={}", pattern(Route::Download), queryEscape(path));
}
std::string lsPath(std::string_view path) {
  return fmt::format("{}?box=out&path={}", pattern(Route::Ls), queryEscape(path));
}
std::string sentPath(std::string_view path) {
  return fmt::format("{}?path={}", pattern(Route::Sent), queryEscape(path));
}
std::string cliPath() {
  return fixed(Route::Cli);
}
std::string buildPath(std::string_view name) {
  return fmt::format("{}{}", kBuildsPrefix, name);
}

}  // namespace qv::api
