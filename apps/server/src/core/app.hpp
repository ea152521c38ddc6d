// The server without its transport: services, routes, the auth middleware and the gateway entry
// points. The network layer (net/http_server) and the tests both drive it through this interface.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/hashing_pool.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/data_dir.hpp"
#include "core/http.hpp"
#include "core/keys.hpp"
#include "core/outbox.hpp"
#include "core/periodic_task.hpp"
#include "core/rate_limiter.hpp"
#include "core/router.hpp"
#include "db/database.hpp"
#include "gateway/hub.hpp"
#include "gateway/presence_batcher.hpp"
#include "routes/uploads.hpp"

namespace tesmora {

class MultipartForm;

// Long-lived state shared by every request.
struct Services {
    explicit Services(Config config);

    Config config;
    DataDir data_dir;                   // locked for the life of the process
    std::filesystem::path uploads_dir;  // DATA/uploads: stored files, named by random tokens
    std::filesystem::path temp_dir;     // DATA/tmp: uploads in flight
    ServerKeys keys;
    DatabasePool db;
    Hub hub;
    Outbox outbox;
    HashingPool hashing;
    // Failed sign-ins, counted per e-mail address (known or not, so answers reveal nothing) and
    // per client address.
    RateLimiter failed_logins_by_account;
    RateLimiter failed_logins_by_address;
    // One-time prekeys taken, per requester and device: strangers may start conversations, but
    // not drain a device's keys.
    RateLimiter bundle_keys_taken;
};

class App {
public:
    explicit App(Config config);

    Services& services() { return services_; }
    Router& router() { return router_; }
    const Config& config() const { return services_.config; }

    // Decides, from the request head alone, whether the body is worth reading and how:
    // unknown routes, preflights and missing credentials are answered before a large upload arrives.
    struct Screening {
        std::optional<Response> early;
        BodyKind body = BodyKind::Json;
        Cost cost = Cost::Light;
        // For form uploads (each one is kept as an upload of the caller): what the caller may still store.
        std::optional<UploadRoom> upload_room;
    };
    Screening screen(const Request& head);

    // Runs the whole request: routing, authentication, the handler, queued events, CORS and the log line.
    Response handle(const Request& request, MultipartForm* form = nullptr);

    // Bearer-token check shared by REST and the gateway: signature, expiry, live session.
    std::optional<AuthUser> authenticate(std::string_view token);

    // Gateway entry points, called by the socket layer.
    void gateway_opened(const std::shared_ptr<GatewayConnection>& connection);
    void gateway_closed(const GatewayConnection& connection);
    void gateway_frame(const GatewayConnection& connection, std::string_view text);

    // Headers every answer carries (CORS for a browser-hosted client using bearer tokens).
    static void add_common_headers(Response& response);

private:
    Response dispatch(const Request& request, MultipartForm* form, std::string& route_label);
    std::optional<AuthUser> authenticate_request(const Request& request);

    Services services_;
    Router router_;
    PeriodicTask upload_sweeper_;
    PresenceBatcher presence_;
    PeriodicTask presence_flusher_;
};

}  // namespace tesmora
