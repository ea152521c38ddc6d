/*
 * Turns client text frames into actions and installs the handlers that do so. handle_client_frame
 * parses a frame and dispatches it to the handler the hub has registered for its type, and the
 * register_* functions install those handlers at start-up. Relays forward a payload to one named
 * user after a policy check and rewrite the sender field. Typing frames fan out through the hub's
 * typing scopes behind one rate limiter that the typing closure owns. Call answers also notify the
 * callee's other sockets.
 */
#include "gateway/frames.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <memory>

#include "core/rate_limiter.hpp"

namespace tesmora {

std::string heartbeat_frame(std::chrono::milliseconds interval) {
    return Hub::frame_text("heartbeat", boost::json::object{{"interval_ms", interval.count()}});
}

void handle_client_frame(Hub& hub, Database& db, const GatewayConnection& from, std::string_view text) {
    boost::system::error_code ec;
    auto frame = boost::json::parse(text, ec);
    // Parse errors and JSON that is not an object, such as a bare array, end here without a reply.
    if (ec || !frame.is_object()) return;
    const auto* type = frame.get_object().if_contains("type");
    if (type == nullptr || !type->is_string()) return;
    const FrameHandler* handler = hub.frame_handler(std::string(type->get_string()));
    if (handler == nullptr) return;
    // A missing or non-object payload becomes an empty object, so every handler gets an object it
    // may modify in place.
    boost::json::object payload;
    if (const auto* given = frame.get_object().if_contains("payload"); given && given->is_object()) {
        payload = given->get_object();
    }
    (*handler)(hub, db, from, payload);
}

bool related_users_only(const Hub& hub, Database& db, const std::string& from, const std::string& to,
                        const boost::json::object&) {
    return hub.are_related(db, from, to);
}

void register_relay(Hub& hub, const std::string& type, RelayPolicy policy, AfterRelay after) {
    hub.set_frame_handler(type,
                          [type, policy = std::move(policy), after = std::move(after)](
                              Hub& hub, Database& db, const GatewayConnection& from, boost::json::object& payload) {
                              const auto* to = payload.if_contains("to_user");
                              if (to == nullptr || !to->is_string() || to->get_string().empty()) return;
                              std::string to_user(to->get_string());
                              // A missing or empty to_user, or a frame addressed to the sender, is
                              // dropped before the policy runs, so policies never see self-relays.
                              if (to_user == from.user_id() || !policy(hub, db, from.user_id(), to_user, payload))
                                  return;
                              // The client's to_user is removed and from_user is overwritten with
                              // the socket's own user id, so a recipient never sees a sender the
                              // client made up.
                              payload.erase("to_user");
                              payload["from_user"] = from.user_id();
                              hub.send_to_users({to_user}, type, payload);
                              if (after) after(hub, from, to_user);
                          });
}

namespace {

void relay_typing(RateLimiter& repeats, Hub& hub, Database& db, const GatewayConnection& from,
                  boost::json::object& payload) {
    // Only the first field, in map key order, that the payload carries as a string is used: every
    // path after that returns, so one frame reaches at most one scope.
    for (const auto& [field, scope] : hub.typing_scopes()) {
        const auto* id = payload.if_contains(field);
        if (id == nullptr || !id->is_string()) continue;
        std::string scope_id(id->get_string());
        // The key joins user, field and scope id with newlines, for example "u1\nchannel_id\nc9".
        // When the limiter refuses it, the frame ends without delivery.
        if (!repeats.try_take(from.user_id() + "\n" + field + "\n" + scope_id)) return;
        auto recipients = scope(db, from.user_id(), scope_id);
        // nullopt means the sender may not type in this scope, so nothing is sent.
        if (!recipients) return;
        // The sender is taken out of the recipients so they do not receive their own typing event.
        recipients->erase(std::remove(recipients->begin(), recipients->end(), from.user_id()), recipients->end());
        hub.send_to_users(*recipients, "typing", boost::json::object{{field, scope_id}, {"user_id", from.user_id()}});
        return;
    }
}

}  // namespace

void register_call_relays(Hub& hub, const RelayPolicy& policy) {
    // For an answer, `from` is the callee's answering socket and the third argument is the relay's
    // to_user, the caller. The callee's other sockets are therefore told which caller was
    // answered.
    auto tell_other_sockets = [](Hub& hub, const GatewayConnection& from, const std::string& caller) {
        hub.send_to_other_sockets(from.user_id(), from, answered_elsewhere_frame,
                                  boost::json::object{{"from_user", caller}});
    };
    for (auto type : call_frame_types) {
        bool answers = type == "call-accept" || type == "call-reject";
        // Each call type gets its own copy of the policy. Only call-accept and call-reject get the
        // after-hook.
        register_relay(hub, std::string(type), policy, answers ? AfterRelay(tell_other_sockets) : nullptr);
    }
}

void register_core_frames(Hub& hub, std::chrono::milliseconds typing_window) {
    // Held through shared_ptr by the typing closure, so the limiter outlives this function and
    // keeps its state across frames.
    auto repeats = std::make_shared<RateLimiter>(1, typing_window);
    hub.set_frame_handler(
        "typing", [repeats](Hub& hub, Database& db, const GatewayConnection& from, boost::json::object& payload) {
            relay_typing(*repeats, hub, db, from, payload);
        });
    register_call_relays(hub, related_users_only);
}

}  // namespace tesmora
