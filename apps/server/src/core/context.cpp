/*
 * Implements the per-request handle given to route handlers, producing each costly or fallible
 * piece only when a handler asks for it. The JSON body is parsed once and cached in body_, the
 * database lease is taken on the first db() call and kept until the context is destroyed, and
 * emit() only appends to events_.
 */
#include "core/context.hpp"

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/json_body.hpp"

namespace tesmora {

RequestContext::RequestContext(Services& services, const Request& request, PathParams params,
                               std::optional<AuthUser> auth, MultipartForm* form)
    : services_(services), request_(request), params_(std::move(params)), auth_(std::move(auth)), form_(form) {}

// A missing name is a fault in the route table rather than in client input, so it throws
// logic_error instead of an ApiError.
const std::string& RequestContext::param(std::string_view name) const {
    auto it = params_.find(name);
    if (it == params_.end()) throw std::logic_error("route has no parameter " + std::string(name));
    return it->second;
}

std::optional<std::string> RequestContext::query(std::string_view name) const {
    auto it = request_.query.find(std::string(name));
    if (it == request_.query.end()) return std::nullopt;
    return it->second;
}

const boost::json::object& RequestContext::body() {
    if (!body_) body_ = parse_json_body(request_.body);
    return *body_;
}

const AuthUser& RequestContext::auth() const {
    if (!auth_) throw unauthorized("Authentication required");
    return *auth_;
}

Database& RequestContext::db() {
    // The lease stays in lease_ for the life of the context, so every db() call in one request
    // uses the same connection.
    if (!lease_) lease_.emplace(services_.db.acquire());
    return **lease_;
}

MultipartForm& RequestContext::form() {
    if (form_ == nullptr) throw bad_request("A multipart form body is required");
    return *form_;
}

void RequestContext::emit(Audience audience, std::string type, boost::json::value payload) {
    events_.push_back({std::move(audience), std::move(type), std::move(payload)});
}

}  // namespace tesmora
