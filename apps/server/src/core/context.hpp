// Everything a route handler gets: the request, its path parameters, the caller, the services, and
// a queue of gateway events that are published once the handler has succeeded.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json_fields.hpp"
#include "core/router.hpp"
#include "db/database.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

struct Services;
class MultipartForm;

struct AuthUser {
    std::string user_id;
    std::string session_id;
};

struct PendingEvent {
    Audience audience;
    std::string type;
    boost::json::value payload;
};

class RequestContext {
public:
    RequestContext(Services& services, const Request& request, PathParams params, std::optional<AuthUser> auth,
                   MultipartForm* form);

    Services& services() { return services_; }
    const Request& request() const { return request_; }

    // A path parameter of the route pattern ("{id}"), decoded.
    const std::string& param(std::string_view name) const;
    std::optional<std::string> query(std::string_view name) const;

    // The body as a JSON object; a missing, malformed or non-object body is a 400.
    const boost::json::object& body();
    Fields fields() { return Fields(body()); }

    // The authenticated caller. Only routes registered with Access::User have one.
    const AuthUser& auth() const;
    const std::string& user_id() const { return auth().user_id; }

    // This request's database connection, borrowed on first use.
    Database& db();

    // The parsed form of a BodyKind::Multipart route.
    MultipartForm& form();

    // Queues a gateway event; it is published after the handler returns successfully, with the
    // audience resolved against the state the handler left behind.
    void emit(Audience audience, std::string type, boost::json::value payload);
    std::vector<PendingEvent>& pending_events() { return events_; }

private:
    Services& services_;
    const Request& request_;
    PathParams params_;
    std::optional<AuthUser> auth_;
    MultipartForm* form_;
    std::optional<boost::json::object> body_;
    std::optional<DatabasePool::Lease> lease_;
    std::vector<PendingEvent> events_;
};

}  // namespace tesmora
