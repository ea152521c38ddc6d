// Direct conversations between two users: create (one per pair), list with the other participant's
// profile, presence and an unread flag, both participants' devices, and the messages (entries for
// exactly those devices, or the plain form). Also the conversation audience, the relation
// "shares a conversation", the "typing" scope of conversations and the direct-call relays, which
// only pass between conversation partners.
#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "gateway/frames.hpp"
#include "routes/community_rules.hpp"
#include "routes/message_store.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"

namespace tesmora {

namespace {

std::vector<std::string> participants_of(Database& db, const std::string& conversation_id) {
    SQLite::Statement query(db, "SELECT user_id FROM conversation_members WHERE conversation_id = ? ORDER BY user_id");
    query.bind(1, conversation_id);
    std::vector<std::string> users;
    while (query.executeStep()) users.push_back(query.getColumn(0).getString());
    return users;
}

// The conversation's participants when the caller is one of them; 404 otherwise.
std::vector<std::string> require_participant(Database& db, const std::string& conversation_id,
                                             const std::string& user_id) {
    auto users = participants_of(db, conversation_id);
    // Non-members get the same 404 as a missing conversation, so the answer does not reveal
    // whether the id exists.
    if (std::find(users.begin(), users.end(), user_id) == users.end()) throw not_found("Conversation not found");
    return users;
}

// Returns the first participant who is not `me`; when `me` is the only one listed, or the list is
// empty, it falls back to `me` itself.
std::string other_of(const std::vector<std::string>& participants, const std::string& me) {
    for (const auto& user : participants) {
        if (user != me) return user;
    }
    return me;
}

// Builds one list entry from the caller's side: the other participant's id and public profile
// fields renamed with a "participant_" prefix, plus has_unread.
boost::json::object conversation_record(Database& db, const Hub& hub, const std::string& conversation_id,
                                        const std::string& me) {
    auto other = other_of(participants_of(db, conversation_id), me);
    auto user = find_user(db, other);
    // has_unread is true when some message not written by the caller has a seq above the caller's
    // last_read_seq. "IS NOT" also counts messages with a NULL user_id as not the caller's. A NULL
    // last_read_seq makes the comparison never true. Example: last_read_seq 7 and a partner
    // message at seq 9 gives true.
    SQLite::Statement unread(
        db,
        "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = ?1 AND m.user_id IS NOT ?2 "
        "AND m.seq > (SELECT last_read_seq FROM conversation_members WHERE conversation_id = ?1 "
        "AND user_id = ?2))");
    unread.bind(1, conversation_id);
    unread.bind(2, me);
    unread.executeStep();
    boost::json::object record{{"id", conversation_id},
                               {"participant_id", other},
                               {"participant_public_key", nullptr},
                               {"has_unread", unread.getColumn(0).getInt() != 0}};
    if (user) {
        auto profile = public_profile(*user, hub);
        for (const char* field :
             {"username", "avatar_url", "status", "patron_tier", "badge_emblem", "is_site_owner", "has_beta_badge"}) {
            record[std::string("participant_") + field] = profile.at(field);
        }
    } else {
        record["participant_username"] = nullptr;
        record["participant_status"] = "offline";
    }
    return record;
}

Response list_conversations(RequestContext& ctx) {
    auto& db = ctx.db();
    // Most recently active conversations come first. SQLite sorts NULL below every number, so a
    // NULL last_message_seq puts a conversation after all others, and created_at breaks ties
    // newest first.
    SQLite::Statement query(db,
                            "SELECT c.id FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id "
                            "WHERE m.user_id = ? ORDER BY c.last_message_seq DESC, c.created_at DESC");
    query.bind(1, ctx.user_id());
    boost::json::array conversations;
    while (query.executeStep()) {
        // Each conversation runs its own participant, user and unread queries.
        conversations.push_back(
            conversation_record(db, ctx.services().hub, query.getColumn(0).getString(), ctx.user_id()));
    }
    return Response::json(conversations);
}

Response create_conversation(RequestContext& ctx) {
    auto& db = ctx.db();
    std::string other = ctx.fields().required_string("participant_id");
    if (other == ctx.user_id()) throw bad_request("You can't start a conversation with yourself");
    if (!find_user(db, other)) throw not_found("User not found");
    // The key does not depend on order: ids "u2" and "u1" both give "u1 u2", so the pair maps to
    // one row whichever side asks.
    std::string pair_key = std::min(other, ctx.user_id()) + " " + std::max(other, ctx.user_id());
    // IMMEDIATE takes the write lock before the lookup, so two concurrent requests for the same
    // pair cannot both miss the row and both insert.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement existing(db, "SELECT id FROM conversations WHERE pair_key = ?");
    existing.bind(1, pair_key);
    // An existing conversation is returned with status 200 rather than 201. The uncommitted
    // transaction is rolled back when it leaves scope.
    if (existing.executeStep()) {
        // has_unread is true when some message not written by the caller has a seq above the
        // caller's last_read_seq. "IS NOT" also counts messages whose user_id is NULL as not the
        // caller's. If last_read_seq is NULL the comparison is never true, so nothing counts as
        // unread. Example: last_read_seq 7 and a partner message at seq 9 gives true.
        std::string id = existing.getColumn(0).getString();
        return Response::json(conversation_record(db, ctx.services().hub, id, ctx.user_id()));
    }
    std::string id = new_id();
    SQLite::Statement insert(db, "INSERT INTO conversations (id, pair_key, created_at) VALUES (?, ?, ?)");
    insert.bind(1, id);
    insert.bind(2, pair_key);
    insert.bind(3, now_iso());
    insert.exec();
    SQLite::Statement member(db, "INSERT INTO conversation_members (conversation_id, user_id) VALUES (?, ?)");
    // One prepared statement serves both members; reset() is needed before it can be bound and run
    // again.
    for (const auto& user : {ctx.user_id(), other}) {
        member.bind(1, id);
        member.bind(2, user);
        member.exec();
        member.reset();
    }
    transaction.commit();
    return Response::json(conversation_record(db, ctx.services().hub, id, ctx.user_id()), 201);
}

Response participant_devices(RequestContext& ctx) {
    auto& db = ctx.db();
    // Only participants may list the devices; the list covers both users, and is_me tells the
    // caller's own devices from the partner's.
    auto participants = require_participant(db, ctx.param("id"), ctx.user_id());
    boost::json::array devices;
    for (const auto& device : devices_of(db, participants)) {
        devices.push_back({{"device_id", device.device_id},
                           {"public_key", device.public_key},
                           {"user_id", device.user_id},
                           {"is_me", device.user_id == ctx.user_id()}});
    }
    return Response::json(devices);
}

// author is null when the message has no user_id or its user is not in `users`. The message must
// have conversation_id set, because it is dereferenced directly.
boost::json::object direct_record(const MessageRow& message, const std::map<std::string, UserRow>& users) {
    auto author = message.user_id ? users.find(*message.user_id) : users.end();
    auto record = message_record_base(message, author != users.end() ? &author->second : nullptr);
    record["conversation_id"] = *message.conversation_id;
    record["nonce"] = nullable(message.nonce);
    return record;
}

Response list_direct_messages(RequestContext& ctx) {
    auto& db = ctx.db();
    std::string conversation_id = ctx.param("id");
    auto participants = require_participant(db, conversation_id, ctx.user_id());
    // Takes the page size from the request, using the message page default and maximum.
    auto limit = page_limit(ctx, message_page_default, message_page_max);
    auto device = own_device_query(ctx);
    auto page = message_page(db, "conversation_id", conversation_id, ctx.query("before"), limit);
    std::map<std::int64_t, boost::json::object> entries;
    // Without the caller's device no encrypted entries are looked up, and every message goes out
    // without a recipients field.
    if (device) entries = entries_for_device(db, page, *device);
    auto users = users_by_id(db, participants);
    boost::json::array out;
    for (const auto& message : page) {
        auto record = direct_record(message, users);
        // Each message carries at most the one entry for the caller's device, as a one-element
        // recipients array.
        if (auto entry = entries.find(message.seq); entry != entries.end()) {
            record["recipients"] = boost::json::array{entry->second};
        }
        out.push_back(std::move(record));
    }
    // Reading marks the conversation read only when a device was named and the page is not empty.
    // MAX keeps the marker from moving back: with last_read_seq 40, a page ending at seq 25 leaves
    // it at 40.
    if (device && !page.empty()) {
        SQLite::Statement mark(db,
                               "UPDATE conversation_members SET last_read_seq = MAX(last_read_seq, ?) "
                               "WHERE conversation_id = ? AND user_id = ?");
        mark.bind(1, page.back().seq);
        mark.bind(2, conversation_id);
        mark.bind(3, ctx.user_id());
        mark.exec();
    }
    return Response::json(out);
}

Response send_direct_message(RequestContext& ctx) {
    auto& db = ctx.db();
    std::string conversation_id = ctx.param("id");
    auto participants = require_participant(db, conversation_id, ctx.user_id());
    // The send request is checked against the devices of both participants.
    auto request = parse_send_request(ctx, devices_of(db, participants));
    auto& message = request.message;
    message.conversation_id = conversation_id;
    message.user_id = ctx.user_id();
    // The message, the conversation's ordering seq and the sender's read marker commit together or
    // not at all.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    insert_message(db, message, request.entries);
    // insert_message has filled message.seq; storing it as last_message_seq moves this
    // conversation to the top of list_conversations.
    SQLite::Statement last(db, "UPDATE conversations SET last_message_seq = ? WHERE id = ?");
    last.bind(1, message.seq);
    last.bind(2, conversation_id);
    last.exec();
    // The sender's marker is set to the new seq, so anything the partner sent before it also
    // counts as read for the sender.
    SQLite::Statement mark(
        db, "UPDATE conversation_members SET last_read_seq = ? WHERE conversation_id = ? AND user_id = ?");
    mark.bind(1, message.seq);
    mark.bind(2, conversation_id);
    mark.bind(3, ctx.user_id());
    mark.exec();
    transaction.commit();

    auto record = direct_record(message, users_by_id(db, participants));
    auto entries = entries_by_user(db, message);
    // Each participant gets a separate copy of the event whose recipients hold only entries for
    // that user's devices, or an empty array. No user receives another user's copies.
    for (const auto& user : participants) {
        auto event = record;
        auto mine = entries.find(user);
        event["recipients"] = mine != entries.end() ? mine->second : boost::json::array{};
        ctx.emit(Audience::user(user), "new_direct_message", std::move(event));
    }
    // The HTTP response carries only the entry for the sending device, when the message names one
    // and an entry exists for it.
    if (message.sender_device_id) {
        auto own = entries_for_device(db, {message}, *message.sender_device_id);
        if (!own.empty()) record["recipients"] = boost::json::array{own.begin()->second};
    }
    return Response::json(record, 201);
}

// Groups the given users by the conversations they belong to, through group_rows over
// conversation_members.
GroupMembers conversation_circles(Database& db, const std::vector<std::string>& users) {
    return group_rows(db, "conversation_members", "conversation_id", users);
}

// Uses the same pair key as create_conversation, so argument order does not matter. a == b never
// matches, because conversations with oneself are refused at creation.
bool share_a_conversation(Database& db, const std::string& a, const std::string& b) {
    SQLite::Statement query(db, "SELECT 1 FROM conversations WHERE pair_key = ?");
    query.bind(1, std::min(a, b) + " " + std::max(a, b));
    return query.executeStep();
}

// Typing is allowed only for participants: nullopt refuses, otherwise every participant, the
// typist included, is the scope.
std::optional<std::vector<std::string>> conversation_typing(Database& db, const std::string& user,
                                                            const std::string& conversation_id) {
    auto participants = participants_of(db, conversation_id);
    if (std::find(participants.begin(), participants.end(), user) == participants.end()) return std::nullopt;
    return participants;
}

}  // namespace

void register_conversation_routes(Router& router, Hub& hub) {
    router.get("/api/v1/conversations", list_conversations);
    router.post("/api/v1/conversations", create_conversation);
    router.get("/api/v1/conversations/{id}/participant-devices", participant_devices);
    router.get("/api/v1/conversations/{id}/messages", list_direct_messages);
    router.post("/api/v1/conversations/{id}/messages", send_direct_message);

    // Connects this module to the hub: the audience resolver, the relation provider pair (circles
    // and shared conversation), and the typing scope keyed by "conversation_id".
    hub.set_audience_resolver("conversation_participants", participants_of);
    hub.add_relation_provider({conversation_circles, share_a_conversation});
    hub.set_typing_scope("conversation_id", conversation_typing);
    // Direct calls ring only between users who share a conversation, not merely a server.
    register_call_relays(hub, [](const Hub&, Database& db, const std::string& from, const std::string& to,
                                 const boost::json::object&) { return share_a_conversation(db, from, to); });
}

}  // namespace tesmora
