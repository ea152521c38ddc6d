/*
 * Implements the hub. Registries filled at start-up map names to audience resolvers, typing scopes
 * and frame handlers, while by_user_ tracks each user's open sockets under mutex_. Delivery
 * resolves users, copies their connections under the lock, serialises each frame once into a
 * shared string and sends it after the lock is released. Relations come from the providers' group
 * rows, which circles_of folds into indexed groups used both by related_users and by batched
 * presence announcements. The closing methods also copy their targets under the lock and call
 * close afterwards, so close never runs while mutex_ is held.
 */
#include "gateway/hub.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace tesmora {

void Hub::set_audience_resolver(const std::string& kind, AudienceResolver resolver) {
    // resolve() handles the "users" kind itself, so a resolver under that name would never be
    // consulted.
    if (kind == "users") throw std::logic_error("the \"users\" audience is built in");
    resolvers_[kind] = std::move(resolver);
}

void Hub::add_relation_provider(RelationProvider provider) { relations_.push_back(std::move(provider)); }

void Hub::set_typing_scope(const std::string& field, TypingScope scope) { typing_scopes_[field] = std::move(scope); }

// Like the other setters, registering the same key again replaces the earlier entry.
void Hub::set_frame_handler(const std::string& type, FrameHandler handler) {
    frame_handlers_[type] = std::move(handler);
}

void Hub::add_presence_listener(PresenceListener listener) { presence_listeners_.push_back(std::move(listener)); }

void Hub::notify_presence_listeners(Database& db, const std::string& user_id, bool online) {
    for (const auto& listener : presence_listeners_) listener(*this, db, user_id, online);
}

const FrameHandler* Hub::frame_handler(const std::string& type) const {
    auto it = frame_handlers_.find(type);
    // nullptr for a type with no handler, which handle_client_frame treats as a frame to drop.
    return it == frame_handlers_.end() ? nullptr : &it->second;
}

bool Hub::are_related(Database& db, const std::string& a, const std::string& b) const {
    // Providers are asked in registration order, and asking stops at the first provider that
    // answers yes.
    return std::any_of(relations_.begin(), relations_.end(),
                       [&](const RelationProvider& provider) { return provider.related(db, a, b); });
}

Hub::Circles Hub::circles_of(Database& db, const std::vector<std::string>& users) const {
    Circles circles;
    // With no users asked about, the providers are not queried at all.
    if (users.empty()) return circles;
    std::unordered_set<std::string> asked(users.begin(), users.end());
    for (const auto& provider : relations_) {
        // Group names are the provider's own; two providers may reuse one.
        std::unordered_map<std::string, std::size_t> index_of;
        for (auto& [group, member] : provider.groups_of(db, users)) {
            // Example with users {a} and rows (s1,a),(s1,b),(c1,a): members becomes [[a,b],[a]]
            // and groups_of[a] becomes [0,1]. b was not asked, so b gets no groups_of entry.
            // Because index_of starts empty for each provider, a group name reused by another
            // provider opens a new index.
            auto [it, fresh] = index_of.emplace(group, circles.members.size());
            if (fresh) circles.members.emplace_back();
            if (asked.count(member) != 0) circles.groups_of[member].push_back(it->second);
            circles.members[it->second].push_back(std::move(member));
        }
    }
    return circles;
}

std::vector<std::string> Hub::related_users(Database& db, const std::string& user) const {
    auto circles = circles_of(db, {user});
    // The set merges users met through several groups and returns them sorted. The user appears in
    // their own groups' member lists, hence the erase below.
    std::set<std::string> users;
    for (auto group : circles.groups_of[user]) {
        users.insert(circles.members[group].begin(), circles.members[group].end());
    }
    users.erase(user);
    return {users.begin(), users.end()};
}

bool Hub::attach(std::shared_ptr<GatewayConnection> connection) {
    std::lock_guard lock(mutex_);
    auto& list = by_user_[connection->user_id()];
    list.push_back(std::move(connection));
    // detach erases lists once they are empty, so a list of size 1 here was just created by
    // operator[] and this is the user's first socket.
    return list.size() == 1;
}

bool Hub::detach(const GatewayConnection& connection) {
    std::lock_guard lock(mutex_);
    auto it = by_user_.find(connection.user_id());
    if (it == by_user_.end()) return false;
    auto& list = it->second;
    auto before = list.size();
    // Connections are matched by address, not by user or session id.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == &connection; }),
               list.end());
    // A connection not in the list returns false and leaves the user's entry untouched.
    if (list.size() == before) return false;
    // Other sockets of the user remain, so the user is still online.
    if (!list.empty()) return false;
    by_user_.erase(it);
    return true;
}

bool Hub::is_online(const std::string& user_id) const {
    std::lock_guard lock(mutex_);
    // by_user_ only ever holds non-empty lists, so a present key means at least one open socket.
    return by_user_.count(user_id) != 0;
}

std::size_t Hub::connection_count() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [user, list] : by_user_) count += list.size();
    return count;
}

std::vector<std::string> Hub::resolve(Database& db, const Audience& audience) const {
    std::vector<std::string> users;
    if (audience.kind == "users") {
        users = audience.user_ids;
    } else {
        auto it = resolvers_.find(audience.kind);
        // An unknown audience kind throws rather than delivering to nobody.
        if (it == resolvers_.end()) throw std::logic_error("no resolver for audience " + audience.kind);
        users = it->second(db, audience.id);
    }
    // Sorting and deduplicating means a user listed twice still gets one frame per socket, for
    // example ["b","a","b"] becomes ["a","b"].
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    return users;
}

std::string Hub::frame_text(std::string_view type, const boost::json::value& payload) {
    return boost::json::serialize(boost::json::object{{"type", type}, {"payload", payload}});
}

std::vector<std::shared_ptr<GatewayConnection>> Hub::connections_of(const std::vector<std::string>& user_ids) const {
    std::vector<std::shared_ptr<GatewayConnection>> out;
    // The shared_ptrs are copied under the lock so callers can send after releasing it, and the
    // connections stay alive while they do.
    std::lock_guard lock(mutex_);
    for (const auto& user : user_ids) {
        auto it = by_user_.find(user);
        if (it != by_user_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

void Hub::send_to_users(const std::vector<std::string>& user_ids, std::string_view type,
                        const boost::json::value& payload) {
    auto targets = connections_of(user_ids);
    // No target is online, so the frame is not serialised.
    if (targets.empty()) return;
    // One serialised string is shared by every target socket.
    auto frame = std::make_shared<const std::string>(frame_text(type, payload));
    for (const auto& connection : targets) connection->send_text(frame);
}

void Hub::send_to_other_sockets(const std::string& user_id, const GatewayConnection& except, std::string_view type,
                                const boost::json::value& payload) {
    auto targets = connections_of({user_id});
    // The excluded socket is matched by address, so the same user's other sockets remain.
    std::erase_if(targets, [&](const auto& connection) { return connection.get() == &except; });
    if (targets.empty()) return;
    auto frame = std::make_shared<const std::string>(frame_text(type, payload));
    for (const auto& connection : targets) connection->send_text(frame);
}

void Hub::publish(Database& db, const Audience& audience, std::string_view type, const boost::json::value& payload) {
    send_to_users(resolve(db, audience), type, payload);
}

void Hub::announce_presence(Database& db, const std::string& user_id, bool online) {
    announce_presences(db, {{user_id, online}});
}

namespace {

std::string presence_entry(const std::string& user_id, bool online) {
    return boost::json::serialize(boost::json::object{{"user_id", user_id}, {"status", online ? "online" : "offline"}});
}

// One change as the single event; several as one "presences_updated" frame listing them in order.
std::string presence_frame(const std::vector<std::string>& entries, const std::vector<std::uint32_t>& picked) {
    // Entries are already serialised JSON objects and are spliced in as text. For picked [0,2],
    // entries 0 and 2 appear in that order inside one presences array.
    if (picked.size() == 1) return R"({"type":"presence_updated","payload":)" + entries[picked[0]] + "}";
    std::string frame = R"({"type":"presences_updated","payload":{"presences":[)";
    for (std::size_t i = 0; i < picked.size(); ++i) {
        if (i > 0) frame += ',';
        frame += entries[picked[i]];
    }
    frame += "]}}";
    return frame;
}

}  // namespace

void Hub::announce_presences(Database& db, const std::vector<std::pair<std::string, bool>>& changes) {
    std::unordered_set<std::string> online_now;
    {
        std::lock_guard lock(mutex_);
        // A snapshot of who is online, taken once. A recipient that goes offline afterwards is
        // skipped at delivery, when its by_user_ entry is gone.
        for (const auto& [user, list] : by_user_) online_now.insert(user);
    }
    // Which changes each online recipient hears about, in the order of `changes`.
    std::vector<std::string> changed;
    changed.reserve(changes.size());
    for (const auto& change : changes) changed.push_back(change.first);
    // One group look-up covers every changed user and runs without mutex_ held.
    auto circles = circles_of(db, changed);
    std::vector<std::string> entries;
    std::unordered_map<std::string, std::vector<std::uint32_t>> picked_by_recipient;
    auto pick = [&](const std::string& recipient, std::uint32_t index) {
        if (online_now.count(recipient) == 0) return;
        auto& picked = picked_by_recipient[recipient];
        // Indexes arrive in order, so a recipient met again through another shared group is the last entry.
        if (picked.empty() || picked.back() != index) picked.push_back(index);
    };
    for (const auto& [user_id, online] : changes) {
        auto index = static_cast<std::uint32_t>(entries.size());
        entries.push_back(presence_entry(user_id, online));
        // The changed user hears of their own change too, even when they belong to no group.
        pick(user_id, index);
        for (auto group : circles.groups_of[user_id]) {
            for (const auto& member : circles.members[group]) pick(member, index);
        }
    }
    // Recipients who share their circles hear the same changes: build each distinct frame once.
    std::map<std::vector<std::uint32_t>, std::shared_ptr<const std::string>> frames;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> frame_of;
    for (const auto& [recipient, picked] : picked_by_recipient) {
        // Recipients with identical picked lists share one frame. Take changes
        // [(a,online),(b,offline)], with a, b and c in one group and only a and c online: a and c
        // both pick [0,1], so one presences_updated string serves them both.
        auto& frame = frames[picked];
        if (!frame) frame = std::make_shared<const std::string>(presence_frame(entries, picked));
        frame_of.emplace(recipient, frame);
    }
    // Taken before mutex_, in the same order as detach_all, so the two cannot deadlock against
    // each other.
    std::lock_guard delivering(batch_delivery_mutex_);
    std::vector<std::pair<std::shared_ptr<GatewayConnection>, std::shared_ptr<const std::string>>> deliveries;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [recipient, frame] : frame_of) {
            auto it = by_user_.find(recipient);
            // The recipient's last socket closed after the snapshot.
            if (it == by_user_.end()) continue;
            for (const auto& connection : it->second) deliveries.emplace_back(connection, frame);
        }
    }
    // The sends happen after mutex_ is released, while batch_delivery_mutex_ is still held until
    // the function returns.
    for (auto& [connection, frame] : deliveries) connection->send_text(std::move(frame));
}

void Hub::close_session(const std::string& session_id, std::uint16_t code, const std::string& reason) {
    std::vector<std::shared_ptr<GatewayConnection>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [user, list] : by_user_) {
            for (const auto& connection : list) {
                // by_user_ is keyed by user, so finding one session means scanning every user's
                // sockets.
                if (connection->session_id() == session_id) targets.push_back(connection);
            }
        }
    }
    for (const auto& connection : targets) connection->close(code, reason);
}

void Hub::close_user(const std::string& user_id, const std::optional<std::string>& except_session, std::uint16_t code,
                     const std::string& reason) {
    for (const auto& connection : connections_of({user_id})) {
        // With except_session empty, every socket of the user is closed. Otherwise the sockets of
        // that one session stay open.
        if (!except_session || connection->session_id() != *except_session) connection->close(code, reason);
    }
}

void Hub::close_all(std::uint16_t code, const std::string& reason) {
    std::vector<std::shared_ptr<GatewayConnection>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [user, list] : by_user_) targets.insert(targets.end(), list.begin(), list.end());
    }
    for (const auto& connection : targets) connection->close(code, reason);
}

void Hub::detach_all() {
    std::lock_guard delivering(batch_delivery_mutex_);
    // The same lock order as announce_presences, so a batch in progress finishes handing over
    // before the map is cleared.
    std::lock_guard lock(mutex_);
    // Only the hub's references are dropped: no socket is closed and no presence listener runs.
    by_user_.clear();
}

}  // namespace tesmora
