#include "core/context.hpp"

#include <boost/json/parse.hpp>

#include "core/app.hpp"
#include "core/errors.hpp"

namespace tesmora {

RequestContext::RequestContext(Services& services, const Request& request, PathParams params,
                               std::optional<AuthUser> auth, MultipartForm* form)
    : services_(services), request_(request), params_(std::move(params)), auth_(std::move(auth)), form_(form) {}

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
    if (!body_) {
        if (request_.body.empty()) throw bad_request("A JSON request body is required");
        boost::system::error_code ec;
        auto value = boost::json::parse(request_.body, ec);
        if (ec) throw bad_request("The request body is not valid JSON");
        if (!value.is_object()) throw bad_request("The request body must be a JSON object");
        body_ = std::move(value.get_object());
    }
    return *body_;
}

const AuthUser& RequestContext::auth() const {
    if (!auth_) throw unauthorized("Authentication required");
    return *auth_;
}

Database& RequestContext::db() {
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
