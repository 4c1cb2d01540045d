/*
 * Add splits each pattern once into literal and named segments; Find splits the request path the
 * same way and tries routes in order, comparing segment counts first and then each segment, so a
 * match is anchored at both ends.
 */
#include "kit/http/router.h"

#include <stdexcept>

namespace kit::http {
namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives {""}, "/a/" gives {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  // Drops the leading '/'; Add and Find check that it is there before calling.
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

int Router::Add(std::string method, std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  Route route{std::move(method), {}};
  for (std::string_view part : SplitPath(pattern)) {
    // A lone ":" has size 1 and so stays a literal segment.
    if (part.size() > 1 && part.front() == ':') {
      route.segments.push_back({std::string(part.substr(1)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
  return int(routes_.size()) - 1;
}

bool Router::MatchRoute(const Route& route, std::string_view path, std::map<std::string, std::string>* params) {
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != route.segments.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& seg = route.segments[i];
    // Every segment is checked before any parameter is written, so a route that fails leaves
    // params untouched for the next one; "/creator/:id" on "/creator/42" gives {id: "42"}, while
    // "/creator/" fails on its empty last segment.
    if (seg.param ? parts[i].empty() : parts[i] != seg.text) return false;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // A name used twice in one pattern keeps the value of its last segment.
    if (route.segments[i].param) (*params)[route.segments[i].text] = std::string(parts[i]);
  }
  return true;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  if (path.empty() || path.front() != '/') return match;
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].method == method && MatchRoute(routes_[i], path, &match.params)) {
      match.route = int(i);
      return match;
    }
  }
  return match;
}

}  // namespace kit::http
