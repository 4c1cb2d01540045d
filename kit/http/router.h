#pragma once
// Method + path routing with named path parameters.
//
// A pattern is a path whose segments are either literal or ":name"; a named
// segment matches one non-empty path segment (no "/"). The whole path must
// match (the pattern is anchored at both ends), so "/creator" and
// "/creator/:creatorID" never clash and "/creator//checklist" matches nothing.
// Routes are tried in the order they were added; the first match wins.
//
// Built before serving, then only read: Match may be called from any number of
// threads once adding is done.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kit::http {

class Router {
 public:
  struct Match {
    int route = -1;                             // index in the order of Add
    std::map<std::string, std::string> params;  // ":name" -> value (key without ':')
  };

  // Adds a route; returns its index. A pattern must start with "/".
  int Add(std::string method, std::string_view pattern);

  // The first route whose method and pattern both match, or route == -1.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
  };
  static bool MatchRoute(const Route& route, std::string_view path, std::map<std::string, std::string>* params);

  std::vector<Route> routes_;
};

}  // namespace kit::http
