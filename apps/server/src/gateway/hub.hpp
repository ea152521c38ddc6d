// The gateway's publish/subscribe core: which sockets are open for which user, who receives an
// event (audiences), and what happens to frames that clients send (frame handlers).
//
// Feature areas plug in through four registries instead of editing this file:
//  - audience resolvers: turn an audience such as {"server_members", id} into user ids;
//  - relation providers: say which users are related (share a server, share a conversation);
//    relations decide who sees whose presence and between whom frames may be relayed;
//  - typing scopes: who receives a "typing" frame that names a `channel_id`, `conversation_id`, ...;
//  - frame handlers: what to do with an incoming frame type (relays are registered this way).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"

namespace tesmora {

// Close codes the client acts on.
namespace close_code {
constexpr std::uint16_t normal = 1000;
constexpr std::uint16_t going_away = 1001;  // server shutting down: the client reconnects
constexpr std::uint16_t policy = 1008;
constexpr std::uint16_t invalid_token = 4001;  // the client signs out with the reason
constexpr std::uint16_t session_ended = 4003;  // the client signs out with the reason
}  // namespace close_code

struct Audience {
    std::string kind;
    std::string id;
    std::vector<std::string> user_ids;  // for kind "users"

    static Audience user(std::string user_id) { return {"users", {}, {std::move(user_id)}}; }
    static Audience users(std::vector<std::string> user_ids) { return {"users", {}, std::move(user_ids)}; }
    static Audience server_members(std::string server_id) { return {"server_members", std::move(server_id), {}}; }
    static Audience conversation_participants(std::string conversation_id) {
        return {"conversation_participants", std::move(conversation_id), {}};
    }
};

// One open gateway socket, as the hub sees it. Implementations must make both calls safe from
// any thread and must never block.
class GatewayConnection {
public:
    GatewayConnection(std::string user_id, std::string session_id)
        : user_id_(std::move(user_id)), session_id_(std::move(session_id)) {}
    virtual ~GatewayConnection() = default;

    virtual void send_text(std::shared_ptr<const std::string> frame) = 0;
    virtual void close(std::uint16_t code, std::string reason) = 0;

    const std::string& user_id() const { return user_id_; }
    const std::string& session_id() const { return session_id_; }

private:
    std::string user_id_;
    std::string session_id_;
};

class Hub;

using AudienceResolver = std::function<std::vector<std::string>(Database&, const std::string& id)>;

// (group, member) rows: users are related when they share a group (a server, a conversation).
using GroupMembers = std::vector<std::pair<std::string, std::string>>;

struct RelationProvider {
    // Every member of every group any of `users` belongs to, in one look-up for all of them: a
    // presence flush asks for everyone who changed at once, and a server of n members is n rows,
    // not n * n pairs.
    std::function<GroupMembers(Database&, const std::vector<std::string>& users)> groups_of;
    // Whether `a` and `b` are related.
    std::function<bool(Database&, const std::string& a, const std::string& b)> related;
};

// Recipients of a typing frame from `user` about `scope_id`, or nullopt when the user may not type there.
using TypingScope = std::function<std::optional<std::vector<std::string>>(Database&, const std::string& user,
                                                                          const std::string& scope_id)>;

// Who may relay a frame of some type to whom; gets the client's payload to check e.g. a channel id.
using RelayPolicy = std::function<bool(const Hub&, Database&, const std::string& from, const std::string& to,
                                       const boost::json::object& payload)>;

using FrameHandler = std::function<void(Hub&, Database&, const GatewayConnection& from, boost::json::object& payload)>;

// Told when a user's first socket opens (`online` true) or their last one closes.
using PresenceListener = std::function<void(Hub&, Database&, const std::string& user_id, bool online)>;

class Hub {
public:
    // --- registries (filled at start-up, read-only afterwards) ---
    void set_audience_resolver(const std::string& kind, AudienceResolver resolver);
    void add_relation_provider(RelationProvider provider);
    void set_typing_scope(const std::string& field, TypingScope scope);
    void set_frame_handler(const std::string& type, FrameHandler handler);
    void add_presence_listener(PresenceListener listener);

    const std::map<std::string, TypingScope>& typing_scopes() const { return typing_scopes_; }
    const FrameHandler* frame_handler(const std::string& type) const;

    // --- relations ---
    bool are_related(Database& db, const std::string& a, const std::string& b) const;
    std::vector<std::string> related_users(Database& db, const std::string& user) const;

    // --- connections ---
    // True when this is the user's first open socket.
    bool attach(std::shared_ptr<GatewayConnection> connection);
    // True when this was the user's last open socket.
    bool detach(const GatewayConnection& connection);
    bool is_online(const std::string& user_id) const;
    std::size_t connection_count() const;

    // --- delivery ---
    std::vector<std::string> resolve(Database& db, const Audience& audience) const;
    void publish(Database& db, const Audience& audience, std::string_view type, const boost::json::value& payload);
    void send_to_users(const std::vector<std::string>& user_ids, std::string_view type,
                       const boost::json::value& payload);
    // To every socket of `user_id` but `except` (the user's other windows and devices).
    void send_to_other_sockets(const std::string& user_id, const GatewayConnection& except, std::string_view type,
                               const boost::json::value& payload);
    // "presence_updated" to the user and everyone related to them.
    void announce_presence(Database& db, const std::string& user_id, bool online);
    // The same for several users at once: each recipient socket gets one frame, "presence_updated"
    // when it hears of one change, else "presences_updated" {presences: [{user_id, status}, ...]} in order.
    void announce_presences(Database& db, const std::vector<std::pair<std::string, bool>>& changes);
    // Runs the presence listeners (after the socket was attached or detached).
    void notify_presence_listeners(Database& db, const std::string& user_id, bool online);

    // --- ending sockets ---
    void close_session(const std::string& session_id, std::uint16_t code, const std::string& reason);
    void close_user(const std::string& user_id, const std::optional<std::string>& except_session, std::uint16_t code,
                    const std::string& reason);
    void close_all(std::uint16_t code, const std::string& reason);
    // Forgets every connection without closing it (transport teardown after its loop stopped).
    void detach_all();

    static std::string frame_text(std::string_view type, const boost::json::value& payload);

private:
    struct Circles {
        // Per user asked about, the indexes of their groups in `members`.
        std::unordered_map<std::string, std::vector<std::size_t>> groups_of;
        std::vector<std::vector<std::string>> members;
    };
    Circles circles_of(Database& db, const std::vector<std::string>& users) const;
    std::vector<std::shared_ptr<GatewayConnection>> connections_of(const std::vector<std::string>& user_ids) const;

    std::map<std::string, AudienceResolver> resolvers_;
    std::vector<RelationProvider> relations_;
    std::map<std::string, TypingScope> typing_scopes_;
    std::map<std::string, FrameHandler> frame_handlers_;
    std::vector<PresenceListener> presence_listeners_;

    mutable std::mutex mutex_;
    // Held while presence batches are handed to sockets from outside the network threads, so
    // detach_all() cannot let the transport go while a batch is still being handed over.
    std::mutex batch_delivery_mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<GatewayConnection>>> by_user_;
};

}  // namespace tesmora
