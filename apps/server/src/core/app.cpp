/*
 * Builds the transport-independent server and serves requests and gateway events through it.
 * Services holds the long-lived shared state, and App adds the router, periodic tasks and presence
 * batching on top. A request head first goes through screen, which can answer before a body is
 * read; the full request then goes through handle, which wraps dispatch with CORS headers and a
 * timing log line. Gateway open, close and frame events come in separately and log their failures
 * instead of throwing.
 */
#include "core/app.hpp"

#include <sodium.h>

#include <chrono>
#include <stdexcept>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "db/migrations.hpp"
#include "gateway/frames.hpp"
#include "routes/routes.hpp"
#include "routes/stored_files.hpp"

namespace tesmora {

namespace {

// This runs inside data_dir's initialiser, the first member built after config, so libsodium is
// ready before every later member is constructed. sodium_init returns 1 when it has already run
// and a negative value only on failure.
const std::filesystem::path& with_sodium_ready(const std::filesystem::path& dir) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return dir;
}

}  // namespace

// Members are built in their declaration order, and the initialisers read the member config, which
// has already been moved in, not the argument.
Services::Services(Config cfg)
    : config(std::move(cfg)),
      data_dir(with_sodium_ready(config.data_dir)),
      uploads_dir(data_dir.uploads()),
      temp_dir(data_dir.temp()),
      keys(ServerKeys::load_or_create(config.data_dir)),
      db(data_dir.database()),
      outbox(config.data_dir / "outbox.txt"),
      hashing(config.limits.hashing_threads, config.limits.hashing_queue),
      failed_logins_by_account(config.limits.login_failures_per_account, config.limits.login_window),
      failed_logins_by_address(config.limits.login_failures_per_address, config.limits.login_window),
      bundle_keys_taken(config.limits.bundle_keys_per_requester, config.limits.bundle_window) {
    // Migrations run before construction finishes, so no request can reach an unmigrated schema.
    db.migrate(all_migrations());
}

// Uploads nothing refers to are looked for hourly (and at start, after a long stop).
constexpr auto upload_sweep_interval = std::chrono::hours(1);
// How long presence changes gather before they go out together.
constexpr auto presence_flush_interval = std::chrono::milliseconds(50);

// services_ is declared first and presence_ comes before presence_flusher_, so each lambda and
// constructor below finds what it uses already built.
App::App(Config config)
    : services_(std::move(config)),
      upload_sweeper_(upload_sweep_interval,
                      [this] { sweep_unreferenced_uploads(services_, services_.config.limits.upload_grace); }),
      presence_(services_.hub, services_.db),
      presence_flusher_(presence_flush_interval, [this] { presence_.flush(); }) {
    register_core_frames(services_.hub, services_.config.limits.typing_window);
    install_features(router_, services_.hub);
}

void App::add_common_headers(Response& response) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    response.headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
}

// A valid signature is not enough: the token's session must still be active for that user, so a
// revoked session's tokens stop working before they expire.
std::optional<AuthUser> App::authenticate(std::string_view token) {
    auto claims = verify_access_token(token, services_.keys.token_key(), now_unix());
    if (!claims) return std::nullopt;
    auto db = services_.db.acquire();
    if (!session_is_active(*db, claims->session_id, claims->user_id)) return std::nullopt;
    return AuthUser{claims->user_id, claims->session_id};
}

// The scheme is matched case-insensitively. A header of exactly "Bearer " has no token and fails
// the length check. Worked example: "BEARER  abc " lowers to "bearer " and leaves "abc" after
// trimming. Failures throw, so a returned optional is never empty.
std::optional<AuthUser> App::authenticate_request(const Request& request) {
    std::string header = request.header("authorization");
    constexpr std::string_view scheme = "bearer ";
    if (header.size() <= scheme.size() || ascii_lower(header.substr(0, scheme.size())) != scheme) {
        throw unauthorized("Missing bearer token");
    }
    auto auth = authenticate(trim(header.substr(scheme.size())));
    if (!auth) throw unauthorized("Invalid or expired token");
    return auth;
}

// Preflights and unknown routes get the default screening (no early answer, JSON, light cost).
App::Screening App::screen(const Request& head) {
    Screening screening;
    if (head.method == Method::Options) return screening;
    auto match = router_.match(head.method, head.segments);
    if (match.route == nullptr) return screening;  // handle() answers 404/405 without reading much
    screening.body = match.route->body;
    screening.cost = match.route->cost;
    // Only multipart routes for signed-in users are authenticated this early, since their bodies
    // can be large. The remaining quota is computed while the body is still unread.
    if (match.route->body == BodyKind::Multipart && match.route->access == Access::User) {
        try {
            auto auth = authenticate_request(head);
            auto db = services_.db.acquire();
            screening.upload_room = upload_room(*db, services_.config.limits.upload_quota, auth->user_id);
        } catch (const ApiError& error) {
            // handle() never sees an early answer, so it gets its CORS headers here.
            Response response = error_response(error.status(), error.what());
            add_common_headers(response);
            screening.early = std::move(response);
        }
    }
    return screening;
}

// route_label is set on every path, including the exception paths, before handle writes its log
// line.
Response App::dispatch(const Request& request, MultipartForm* form, std::string& route_label) {
    if (request.method == Method::Options) {
        route_label = "(preflight)";
        Response response;
        response.status = 204;
        response.content_type.clear();
        response.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                            {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                            {"Access-Control-Max-Age", "600"}};
        return response;
    }
    auto match = router_.match(request.method, request.segments);
    if (match.route == nullptr) {
        route_label = "(no route)";
        // path_known separates a path with other methods (405) from an unknown path (404).
        return match.path_known ? error_response(405, "Method not allowed") : error_response(404, "Not found");
    }
    route_label = match.route->pattern;
    try {
        std::optional<AuthUser> auth;
        if (match.route->access == Access::User) auth = authenticate_request(request);
        RequestContext context(services_, request, std::move(match.params), std::move(auth), form);
        Response response = match.route->handler(context);
        // Events queued by the handler are published only after it returns without throwing. A
        // failed publish is logged and changes neither the response nor the other events.
        for (auto& event : context.pending_events()) {
            try {
                services_.hub.publish(context.db(), event.audience, event.type, event.payload);
            } catch (const std::exception& error) {
                log::error("publishing " + event.type + " failed: " + error.what());
            }
        }
        return response;
    } catch (const ApiError& error) {
        // ApiErrors carry their own status; any other exception is logged and shown to the client
        // only as a 500.
        return error_response(error);
    } catch (const std::exception& error) {
        log::error(std::string(method_name(request.method)) + " " + route_label + " failed: " + error.what());
        return error_response(500, "Internal server error");
    }
}

Response App::handle(const Request& request, MultipartForm* form) {
    auto started = std::chrono::steady_clock::now();
    std::string route_label;
    Response response = dispatch(request, form, route_label);
    add_common_headers(response);
    // Worked example: 12345 µs prints as "12.3ms" (12345 / 1000 = 12 and 12345 / 100 % 10 = 3).
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    // The route pattern, never the concrete path or query: those can carry tokens and capability names.
    log::info(std::string(method_name(request.method)) + " " + route_label + " " + std::to_string(response.status) +
              " " + std::to_string(micros / 1000) + "." + std::to_string(micros / 100 % 10) + "ms");
    return response;
}

// When attach refuses the connection, nothing is announced. Otherwise the batched presence change
// is queued and listeners are also told at once. A database failure is only logged and leaves the
// connection attached.
void App::gateway_opened(const std::shared_ptr<GatewayConnection>& connection) {
    if (!services_.hub.attach(connection)) return;
    presence_.changed(connection->user_id(), true);
    try {
        auto db = services_.db.acquire();
        services_.hub.notify_presence_listeners(*db, connection->user_id(), true);
    } catch (const std::exception& error) {
        log::error(std::string("presence announcement failed: ") + error.what());
    }
}

// Mirrors gateway_opened: nothing is announced unless detach reports that the connection was
// attached.
void App::gateway_closed(const GatewayConnection& connection) {
    if (!services_.hub.detach(connection)) return;
    presence_.changed(connection.user_id(), false);
    try {
        auto db = services_.db.acquire();
        services_.hub.notify_presence_listeners(*db, connection.user_id(), false);
    } catch (const std::exception& error) {
        log::error(std::string("presence announcement failed: ") + error.what());
    }
}

// A failing frame is logged and the connection is left open.
void App::gateway_frame(const GatewayConnection& connection, std::string_view text) {
    try {
        auto db = services_.db.acquire();
        handle_client_frame(services_.hub, *db, connection, text);
    } catch (const std::exception& error) {
        log::error(std::string("gateway frame failed: ") + error.what());
    }
}

}  // namespace tesmora
