/*
 * Answers lookups in the kRoutes table and turns a target string into two forms: a matching
 * expression for the local bridge and a filled-in request path for the client. Both copy plain
 * text as it stands and replace each placeholder, and neither keeps state.
 */
#include "bridge/api/routes.h"

#include "core/textutil.h"

namespace qv::api {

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

std::string routePattern(Route r) {
  const std::string_view t = routeSpec(r).target;
  const std::string_view path = t.substr(0, t.find('?'));
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    const size_t end = path.find('}', i);
    const std::string_view slot = path.substr(i + 1, end - i - 1);
    out += slot == "n" ? "([0-9]+)" : slot == "rest" ? "(.+)" : "([^/]+)";
    i = end;
  }
  return out;
}

Target fillTarget(Route r, std::span<const std::string_view> values) {
  const std::string_view t = routeSpec(r).target;
  const size_t query = t.find('?');
  Target out{r, {}};
  size_t next = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{') {
      out.path += t[i];
      continue;
    }
    const std::string_view v = next < values.size() ? values[next] : std::string_view();
    ++next;
    // Without a '?' query is npos, so i never exceeds it and values go in as given; in
    // "/api/ls?box=out&path={}" the placeholder lies after it, so its value is escaped.
    out.path += i > query ? queryEscape(v) : std::string(v);
    i = t.find('}', i);
  }
  return out;
}

}  // namespace qv::api
