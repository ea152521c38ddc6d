/*
 * Keeps routes in one vector sorted by more_specific and matches a request by scanning it in that
 * order. add() splits the pattern into segments, refuses a second route with the same method and
 * segments, and inserts it at its sorted place. match() compares only segment lists of equal
 * length and returns the first matching route that also has the request's method, with its
 * captured parameters. When the path matches only under other methods, it reports that through
 * path_known.
 */
#include "core/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace tesmora {

namespace {

// Needs at least one character between the braces, so "{}" is a literal segment.
bool is_capture(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Empty pieces are skipped: "/users//{id}/" gives ["users", "{id}"] and "/" gives none, so doubled
// and trailing slashes do not change the route.
std::vector<std::string> split_pattern(const std::string& pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /");
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string::npos) end = pattern.size();
        if (end > start) segments.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Literal segments sort before captures, position by position, so the first match is the most specific.
// Only routes of equal length compete, so length orders first.
bool more_specific(const Route& a, const Route& b) {
    if (a.segments.size() != b.segments.size()) return a.segments.size() < b.segments.size();
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        bool a_capture = is_capture(a.segments[i]);
        bool b_capture = is_capture(b.segments[i]);
        if (a_capture != b_capture) return !a_capture;
    }
    return false;
}

}  // namespace

void Router::add(Method method, std::string pattern, Handler handler, Access access, BodyKind body, Cost cost) {
    auto segments = split_pattern(pattern);
    Route route{method, std::move(pattern), std::move(segments), std::move(handler), access, body, cost};
    for (const auto& existing : routes_) {
        if (existing.method == method && existing.segments == route.segments) {
            throw std::logic_error("route registered twice: " + route.pattern);
        }
    }
    // upper_bound places the route after every route it does not outrank, so routes that tie keep
    // their registration order.
    auto position = std::upper_bound(routes_.begin(), routes_.end(), route, more_specific);
    routes_.insert(position, std::move(route));
}

RouteMatch Router::match(Method method, const std::vector<std::string>& segments) const {
    RouteMatch result;
    for (const auto& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        PathParams params;
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            if (is_capture(route.segments[i])) {
                // An empty request segment fills no capture, and since pattern segments are never
                // empty it matches no literal either, so such a path finds no route.
                if (segments[i].empty())
                    matches = false;
                else
                    params.emplace(route.segments[i].substr(1, route.segments[i].size() - 2), segments[i]);
            } else {
                matches = route.segments[i] == segments[i];
            }
        }
        if (!matches) continue;
        if (route.method == method) {
            result.route = &route;
            result.params = std::move(params);
            return result;
        }
        // Not returned at once: a later route in the scan may match the same path under the
        // requested method.
        result.path_known = true;
    }
    return result;
}

}  // namespace tesmora
