// Maps (method, path) to route handlers: plain functions over a RequestContext.
//
// Patterns are slash-separated; a segment in braces ("{id}") captures one decoded path segment.
// A literal segment wins over a capture at the same position ("/users/me" before "/users/{id}").
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace tesmora {

class RequestContext;
using Handler = std::function<Response(RequestContext&)>;

// Who may call a route. `User` routes run behind the bearer-token check.
enum class Access { Public, User };
// How the request body is read before the handler runs.
enum class BodyKind { Json, Multipart };
// Where the handler runs. `PasswordHash` handlers (Argon2id) run on the bounded hashing pool so
// they never hold a network thread.
enum class Cost { Light, PasswordHash };

using PathParams = std::map<std::string, std::string, std::less<>>;

struct Route {
    Method method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for captures
    Handler handler;
    Access access;
    BodyKind body;
    Cost cost = Cost::Light;
};

struct RouteMatch {
    const Route* route = nullptr;
    PathParams params;
    bool path_known = false;  // some route has this path, under another method
};

class Router {
public:
    void add(Method method, std::string pattern, Handler handler, Access access = Access::User,
             BodyKind body = BodyKind::Json, Cost cost = Cost::Light);

    void get(std::string pattern, Handler handler, Access access = Access::User, Cost cost = Cost::Light) {
        add(Method::Get, std::move(pattern), std::move(handler), access, BodyKind::Json, cost);
    }
    void post(std::string pattern, Handler handler, Access access = Access::User, Cost cost = Cost::Light) {
        add(Method::Post, std::move(pattern), std::move(handler), access, BodyKind::Json, cost);
    }
    void put(std::string pattern, Handler handler, Access access = Access::User, Cost cost = Cost::Light) {
        add(Method::Put, std::move(pattern), std::move(handler), access, BodyKind::Json, cost);
    }
    void patch(std::string pattern, Handler handler, Access access = Access::User, Cost cost = Cost::Light) {
        add(Method::Patch, std::move(pattern), std::move(handler), access, BodyKind::Json, cost);
    }
    void del(std::string pattern, Handler handler, Access access = Access::User, Cost cost = Cost::Light) {
        add(Method::Delete, std::move(pattern), std::move(handler), access, BodyKind::Json, cost);
    }

    RouteMatch match(Method method, const std::vector<std::string>& segments) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;  // most specific first
};

}  // namespace tesmora
