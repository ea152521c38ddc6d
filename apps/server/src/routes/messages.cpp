// Channel messages: the member-device list that senders encrypt for, sending (device-set rule,
// slowmode, mentions, attachments within the quota), paged listing with each device's own entry,
// and the per-message actions: edit, delete, hide, lock, pin (with the confirmation for old
// messages), the readable copy of a pinned message, and reactions. Also the "typing" scope of
// channels. Every call first checks that the caller may view the channel.
#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/audit_log.hpp"
#include "routes/channel_records.hpp"
#include "routes/community_rules.hpp"
#include "routes/message_store.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"
#include "routes/stored_files.hpp"
#include "routes/usage.hpp"

namespace tesmora {

namespace {

// A channel message the caller may see; messages of conversations are not found here.
struct MessageAccess {
    MessageRow message;
    ChannelAccess access;
};

// Looks the message up by the route's `id` and treats a conversation message (no `channel_id`) as
// missing. A 404 from the channel check is rewritten to "Message not found", so a caller who can't
// view the channel gets the same answer as for a message that doesn't exist. Any other error, such
// as a 403, passes through unchanged.
MessageAccess require_message(RequestContext& ctx) {
    auto message = find_message(ctx.db(), ctx.param("id"));
    if (!message || !message->channel_id) throw not_found("Message not found");
    try {
        return {*message, require_channel_access(ctx.db(), *message->channel_id, ctx.user_id())};
    } catch (const ApiError& error) {
        if (error.status() == 404) throw not_found("Message not found");
        throw;
    }
}

// Adds `id` and `channel_id` to the changed fields the caller passes and sends "message_updated"
// to everyone viewing the channel. It dereferences `channel_id`, which `require_message` has
// already guaranteed is set.
void announce_update(RequestContext& ctx, const MessageRow& message, boost::json::object fields) {
    fields["id"] = message.id;
    fields["channel_id"] = *message.channel_id;
    ctx.emit(channel_viewers(*message.channel_id), "message_updated", std::move(fields));
}

// Upserts the reader's position. `MAX` keeps it from moving backward: with 50 stored, reading an
// older page that ends at seq 30 leaves 50.
void mark_read(Database& db, const std::string& channel_id, const std::string& user_id, std::int64_t seq) {
    SQLite::Statement mark(db,
                           "INSERT INTO channel_reads (channel_id, user_id, last_read_seq) VALUES (?, ?, ?) "
                           "ON CONFLICT DO UPDATE SET last_read_seq = MAX(last_read_seq, excluded.last_read_seq)");
    mark.bind(1, channel_id);
    mark.bind(2, user_id);
    mark.bind(3, seq);
    mark.exec();
}

// --- channel-level calls ---

Response member_devices(RequestContext& ctx) {
    auto& db = ctx.db();
    // Lists every device of every viewer of the channel. `send_message` builds its device list
    // from the same two calls, so a sender that encrypts for exactly this list meets the
    // exact-match rule as long as no device registers in between.
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    boost::json::array devices;
    for (const auto& device : devices_of(db, channel_viewer_ids(db, access.channel))) {
        devices.push_back(
            {{"device_id", device.device_id}, {"public_key", device.public_key}, {"user_id", device.user_id}});
    }
    return Response::json(devices);
}

Response list_messages(RequestContext& ctx) {
    auto& db = ctx.db();
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    // The page size falls back to `message_page_default` and is held to `message_page_max`.
    auto limit = page_limit(ctx, message_page_default, message_page_max);
    // The `device_id` query has already been checked to be one of the caller's own devices, so a
    // caller can only ever receive entries meant for themselves.
    auto device = own_device_query(ctx);
    auto page = message_page(db, "channel_id", access.channel.id, ctx.query("before"), limit);
    std::map<std::int64_t, boost::json::object> entries;
    // Without a device, no entries are read and no record gets a "recipients" key.
    if (device) entries = entries_for_device(db, page, *device);
    ChannelRecords records(db, access.channel, ctx.user_id(), page);
    boost::json::array out;
    for (const auto& message : page) {
        auto record = records.record(message);
        if (auto entry = entries.find(message.seq); entry != entries.end()) {
            // Wrapped in a one-element array so "recipients" has the same shape here as in the
            // pinned list and the "new_message" events.
            record["recipients"] = boost::json::array{entry->second};
        }
        out.push_back(std::move(record));
    }
    // Delivering messages to one of the reader's devices is what counts as reading them.
    if (device && !page.empty()) mark_read(db, access.channel.id, ctx.user_id(), page.back().seq);
    return Response::json(out);
}

Response list_pinned(RequestContext& ctx) {
    auto& db = ctx.db();
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    // As in the timeline, a named device has already been checked to belong to the caller.
    auto device = own_device_query(ctx);
    auto pinned = pinned_messages(db, access.channel.id);
    ChannelRecords records(db, access.channel, ctx.user_id(), pinned);
    // Pinned messages may be far older than the open timeline: without a device named, the
    // entries of all the caller's devices come along so the pinned list can be read.
    std::map<std::int64_t, boost::json::array> entries;
    if (device) {
        // Each single per-device entry becomes a one-element array, which gives both branches the
        // same map type.
        for (auto& [seq, entry] : entries_for_device(db, pinned, *device)) entries[seq].push_back(std::move(entry));
    } else {
        entries = entries_for_user(db, pinned, ctx.user_id());
    }
    boost::json::array out;
    for (const auto& message : pinned) {
        auto record = records.record(message);
        // A message with no entry for the caller, such as a plain one, is sent without
        // "recipients".
        if (auto it = entries.find(message.seq); it != entries.end()) record["recipients"] = it->second;
        out.push_back(std::move(record));
    }
    return Response::json(out);
}

std::vector<std::string> parse_mentions(RequestContext& ctx, const ChannelRow& channel) {
    std::vector<std::string> mentions;
    const auto* value = ctx.body().if_contains("mentioned_user_ids");
    // An absent or null field means no mentions.
    if (value == nullptr || value->is_null()) return mentions;
    // The cap counts the raw array, duplicates included. A list of `max_mentions` + 1 copies of
    // one id is still refused.
    if (!value->is_array() || value->get_array().size() > max_mentions) {
        throw bad_request("'mentioned_user_ids' must be a list of at most " + std::to_string(max_mentions) +
                          " user ids");
    }
    for (const auto& id : value->get_array()) {
        if (!id.is_string()) throw bad_request("'mentioned_user_ids' must hold user ids");
        std::string user(id.get_string());
        // A repeated id is skipped before the membership lookup, so each distinct id is checked
        // once.
        if (std::find(mentions.begin(), mentions.end(), user) != mentions.end()) continue;
        // Membership is checked against the channel's server, not against who can view this
        // channel.
        if (!find_member(ctx.db(), channel.server_id, user)) {
            throw bad_request("'mentioned_user_ids' names someone who is not a member of this server");
        }
        mentions.push_back(std::move(user));
    }
    return mentions;
}

// A member without "manage_messages" who sent within the channel's slowmode gets a 429 with the
// seconds left in "Retry-After".
std::optional<Response> slowmode_refusal(Database& db, const ChannelAccess& access, const std::string& user_id) {
    // A slowmode of zero or less turns the check off, and holders of ManageMessages are never held
    // back.
    if (access.channel.slowmode_seconds <= 0 || access.can(Permission::ManageMessages)) return std::nullopt;
    SQLite::Statement last(db, "SELECT sent_unix FROM slowmode_marks WHERE channel_id = ? AND user_id = ?");
    last.bind(1, access.channel.id);
    last.bind(2, user_id);
    // With no mark yet, the user has never sent in this channel and may send now.
    if (!last.executeStep()) return std::nullopt;
    // For example, a last send at 1000 with a 30-second slowmode gives a wait of 20 at 1010 and of
    // 0 at 1030, so the second send is allowed.
    std::int64_t wait = last.getColumn(0).getInt64() + access.channel.slowmode_seconds - now_unix();
    if (wait <= 0) return std::nullopt;
    auto refusal = error_response(429, "Slowmode is on: you can send another message in " + std::to_string(wait) +
                                           (wait == 1 ? " second" : " seconds"));
    refusal.headers.emplace_back("Retry-After", std::to_string(wait));
    return refusal;
}

Response send_message(RequestContext& ctx) {
    auto& db = ctx.db();
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    require_channel_permission(access, Permission::SendMessages);
    // The channel type is checked only after the send permission, so a caller without that
    // permission gets the permission error even for a non-text channel.
    if (access.channel.channel_type != "text") throw bad_request("Messages can only be sent to text channels");
    auto viewers = channel_viewer_ids(db, access.channel);
    // The current devices of all viewers are passed in, so the entries must cover exactly those
    // devices.
    auto request = parse_send_request(ctx, devices_of(db, viewers));
    auto& message = request.message;
    // AttachFiles is required only when the body carries an attachment.
    if (message.attachment_url) require_channel_permission(access, Permission::AttachFiles);
    message.mentioned_user_ids = parse_mentions(ctx, access.channel);
    message.channel_id = access.channel.id;
    message.user_id = ctx.user_id();

    const auto& caps = ctx.services().config.usage;
    SweepResult swept;
    // IMMEDIATE takes the write lock before the slowmode check. Two sends racing from the same
    // user can't both pass the check before either one writes its mark. Returning early leaves the
    // transaction uncommitted, and SQLiteCpp rolls it back when it is destroyed.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (auto refusal = slowmode_refusal(db, access, ctx.user_id())) return *refusal;
    if (message.attachment_url) {
        // Frees quota for the attachment's bytes before the insert. Whatever this evicts is
        // collected in `swept` along with what `sweep_server` removes.
        make_room_for_attachment(db, caps, access.channel.server_id, message.attachment_bytes, swept);
    }
    insert_message(db, message, request.entries);
    SQLite::Statement mark(db,
                           "INSERT INTO slowmode_marks (channel_id, user_id, sent_unix) VALUES (?, ?, ?) "
                           "ON CONFLICT DO UPDATE SET sent_unix = excluded.sent_unix");
    mark.bind(1, access.channel.id);
    mark.bind(2, ctx.user_id());
    // `created_unix` has been filled by `insert_message`, so the mark uses the stored send time.
    mark.bind(3, message.created_unix);
    mark.exec();
    // The sender has read their own message.
    mark_read(db, access.channel.id, ctx.user_id(), message.seq);
    sweep_server(db, caps, access.channel.server_id, swept);
    transaction.commit();
    // Evictions are announced only after the commit, so clients never hear of removals that could
    // still roll back.
    announce_sweep(ctx, swept);

    // One record, built from the sender's point of view, is copied for each viewer.
    auto record = ChannelRecords(db, access.channel, ctx.user_id(), {message}).record(message);
    auto entries = entries_by_user(db, message);
    for (const auto& viewer : viewers) {
        auto event = record;
        // A message that has just been sent can't yet be hidden by anyone.
        event["is_hidden"] = false;
        auto mine = entries.find(viewer);
        // Each viewer gets the entries for all their own devices. Viewers without entries,
        // including every viewer of a plain message, get an empty array.
        event["recipients"] = mine != entries.end() ? mine->second : boost::json::array{};
        ctx.emit(Audience::user(viewer), "new_message", std::move(event));
    }
    if (message.sender_device_id) {
        // The sender's reply carries only the entry for the sending device. It has no "recipients"
        // key when no sender device is set or the device has no entry.
        auto own = entries_for_device(db, {message}, *message.sender_device_id);
        if (!own.empty()) record["recipients"] = boost::json::array{own.begin()->second};
    }
    return Response::json(record, 201);
}

// --- per-message calls ---

Response edit_message(RequestContext& ctx) {
    auto& db = ctx.db();
    auto target = require_message(ctx);
    auto& message = target.message;
    // Only the author may edit. The update below rewrites only `content`, so it is limited to
    // plain messages.
    if (message.user_id != ctx.user_id()) throw forbidden("You can only edit your own messages");
    if (message.is_encrypted) throw bad_request("Encrypted messages can't be edited");
    std::string content = ctx.fields().required_string("content");
    // Whitespace-only content is refused. The length limit counts UTF-8 characters, not bytes.
    if (trim(content).empty()) throw bad_request("'content' must not be empty");
    if (utf8_length(content) > max_message_content_length) {
        throw bad_request("Messages are at most " + std::to_string(max_message_content_length) + " characters");
    }
    // One timestamp is shared by the stored row, the event and the reply.
    std::string now = now_iso();
    SQLite::Statement update(db, "UPDATE messages SET content = ?, is_edited = 1, updated_at = ? WHERE seq = ?");
    update.bind(1, content);
    update.bind(2, now);
    update.bind(3, message.seq);
    update.exec();
    announce_update(ctx, message, {{"content", content}, {"is_edited", true}, {"updated_at", now}});
    return Response::json({{"id", message.id}, {"content", content}, {"is_edited", true}, {"updated_at", now}});
}

void delete_stored_message(RequestContext& ctx, const MessageRow& message) {
    // Deletes the row by `seq`, releases the attachment's upload if there is one, then tells
    // viewers. The event carries the id under both "message_id" and "id".
    SQLite::Statement drop(ctx.db(), "DELETE FROM messages WHERE seq = ?");
    drop.bind(1, message.seq);
    drop.exec();
    if (message.attachment_url) release_uploads(ctx.services(), ctx.db(), {*message.attachment_url});
    ctx.emit(channel_viewers(*message.channel_id), "message_deleted",
             boost::json::object{{"message_id", message.id}, {"id", message.id}, {"channel_id", *message.channel_id}});
}

void refuse_if_locked(const MessageRow& message) {
    // A lock blocks deletion even by the author. It is checked both here and on the unpin path
    // that deletes.
    if (message.is_locked) throw forbidden("This message is locked and can't be deleted until it is unlocked");
}

Response delete_message(RequestContext& ctx) {
    auto target = require_message(ctx);
    const auto& message = target.message;
    // Authors delete their own messages without any permission. Anyone else needs ManageMessages
    // and is recorded in the audit log before the row goes.
    bool own = message.user_id == ctx.user_id();
    if (!own) require_channel_permission(target.access, Permission::ManageMessages);
    refuse_if_locked(message);
    if (!own) {
        record_audit(ctx.db(), {target.access.channel.server_id,
                                "message_deleted",
                                ctx.user_id(),
                                message.user_id,
                                target.access.channel.name,
                                {{"message_id", message.id}},
                                std::nullopt});
    }
    delete_stored_message(ctx, message);
    return Response::ok();
}

Response set_hidden(RequestContext& ctx, bool hidden) {
    auto target = require_message(ctx);
    // Hiding twice is a no-op because of `ON CONFLICT DO NOTHING`, and unhiding a message that
    // isn't hidden deletes nothing. Both statements take the user and the seq in the same order,
    // so one set of binds serves either.
    SQLite::Statement change(ctx.db(), hidden ? "INSERT INTO hidden_messages (user_id, message_seq) VALUES (?, ?) "
                                                "ON CONFLICT DO NOTHING"
                                              : "DELETE FROM hidden_messages WHERE user_id = ? AND message_seq = ?");
    change.bind(1, ctx.user_id());
    change.bind(2, target.message.seq);
    change.exec();
    // Hiding is personal: only the caller's own windows hear of it.
    ctx.emit(Audience::user(ctx.user_id()), "message_updated",
             boost::json::object{
                 {"id", target.message.id}, {"channel_id", *target.message.channel_id}, {"is_hidden", hidden}});
    return Response::ok();
}

Response set_locked(RequestContext& ctx, bool locked) {
    auto target = require_message(ctx);
    require_channel_permission(target.access, Permission::ManageMessages);
    // The current value is not checked, so locking a locked message simply writes it again and
    // announces it again.
    SQLite::Statement update(ctx.db(), "UPDATE messages SET is_locked = ? WHERE seq = ?");
    update.bind(1, locked ? 1 : 0);
    update.bind(2, target.message.seq);
    update.exec();
    announce_update(ctx, target.message, {{"is_locked", locked}});
    return Response::ok();
}

Response pin(RequestContext& ctx) {
    auto& db = ctx.db();
    std::optional<std::string> reveal;
    // With an empty body there is no readable copy to reveal. The field is parsed before the
    // message or any access is checked.
    if (!ctx.request().body.empty()) {
        reveal = optional_name(ctx.fields().optional_string("reveal_plaintext"), max_pin_plaintext_length,
                               "reveal_plaintext");
    }
    // IMMEDIATE makes the count of pins and the update atomic, so two concurrent pins can't both
    // slip under the cap.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto target = require_message(ctx);
    require_channel_permission(target.access, Permission::ManageMessages);
    // Re-pinning a message that is already pinned doesn't count against the cap. With a cap of 50
    // and 50 pinned, re-pinning one of them still succeeds.
    if (!target.message.is_pinned) {
        auto cap = ctx.services().config.usage.pins;
        if (pinned_count(db, target.access.channel.server_id) >= cap) {
            throw conflict("This server has reached its limit of " + std::to_string(cap) + " pinned messages");
        }
    }
    SQLite::Statement update(db, "UPDATE messages SET is_pinned = 1, pin_plaintext_content = ? WHERE seq = ?");
    // With nothing revealed, an existing readable copy is kept rather than cleared.
    bind_optional(update, 1, reveal ? reveal : target.message.pin_plaintext_content);
    update.bind(2, target.message.seq);
    update.exec();
    transaction.commit();
    announce_update(ctx, target.message,
                    {{"is_pinned", true},
                     {"pin_plaintext_content", nullable(reveal ? reveal : target.message.pin_plaintext_content)}});
    return Response::ok();
}

Response unpin(RequestContext& ctx) {
    auto target = require_message(ctx);
    require_channel_permission(target.access, Permission::ManageMessages);
    const auto& message = target.message;
    boost::json::object answer{{"requires_confirmation", false}, {"deleted", false}};
    // Unpinning a message that isn't pinned changes nothing and reports that no confirmation is
    // needed and nothing was deleted.
    if (!message.is_pinned) return Response::json(answer);
    const auto& caps = ctx.services().config.usage;
    // Only its pin kept this message past the retention window: unpinning it is deleting it.
    if (past_retention(caps, message.created_unix)) {
        // Only the exact query value "true" confirms.
        if (ctx.query("confirm") != "true") {
            answer["requires_confirmation"] = true;
            // Days are the retention count divided by 86400 and rounded down. A count of 2592000
            // gives 30.
            answer["warning"] = "This message is older than the " + std::to_string(caps.retention.count() / 86400) +
                                " days this server keeps unpinned messages, so unpinning it will delete it "
                                "immediately. This can't be undone.";
            return Response::json(answer);
        }
        // The lock matters only on this deleting path. A locked message still inside retention can
        // be unpinned normally.
        refuse_if_locked(message);
        delete_stored_message(ctx, message);
        answer["deleted"] = true;
        return Response::json(answer);
    }
    // Unpinning also drops the readable copy.
    SQLite::Statement update(ctx.db(), "UPDATE messages SET is_pinned = 0, pin_plaintext_content = NULL WHERE seq = ?");
    update.bind(1, message.seq);
    update.exec();
    announce_update(ctx, message, {{"is_pinned", false}, {"pin_plaintext_content", nullptr}});
    return Response::json(answer);
}

Response set_pin_visibility(RequestContext& ctx) {
    auto fields = ctx.fields();
    // The key itself must be present. `optional_name` may still yield no text, and that empty
    // value is what is stored and announced.
    if (!fields.has("plaintext_content")) throw bad_request("'plaintext_content' is required");
    auto text =
        optional_name(fields.optional_string("plaintext_content"), max_pin_plaintext_length, "plaintext_content");
    // The body is validated before the message is looked up, so a malformed body gets a 400 even
    // for a message the caller can't see.
    auto target = require_message(ctx);
    require_channel_permission(target.access, Permission::ManageMessages);
    // A readable copy exists only alongside a pin.
    if (!target.message.is_pinned) throw bad_request("Only a pinned message can have a readable copy");
    SQLite::Statement update(ctx.db(), "UPDATE messages SET pin_plaintext_content = ? WHERE seq = ?");
    bind_optional(update, 1, text);
    update.bind(2, target.message.seq);
    update.exec();
    announce_update(ctx, target.message, {{"pin_plaintext_content", nullable(text)}});
    return Response::json({{"id", target.message.id}, {"pin_plaintext_content", nullable(text)}});
}

Response reaction_answer(RequestContext& ctx, const MessageRow& message) {
    // Reads the full reaction list after the change and sends that same list to viewers and back
    // to the caller.
    auto reactions = reactions_of(ctx.db(), message.seq);
    announce_update(ctx, message, {{"reactions", reactions}});
    return Response::json({{"id", message.id}, {"reactions", reactions}});
}

Response add_reaction(RequestContext& ctx) {
    auto& db = ctx.db();
    // The emoji is passed through `reaction_text` before anything is read or stored.
    std::string emoji = reaction_text(ctx.fields().required_string("emoji"));
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto target = require_message(ctx);
    require_channel_permission(target.access, Permission::AddReactions);
    // One query returns both the number of distinct emoji on the message and whether this emoji is
    // already among them. `SUM` over no rows is NULL, which SQLite reads back as 0.
    SQLite::Statement distinct(
        db, "SELECT COUNT(DISTINCT emoji), SUM(emoji = ?) FROM message_reactions WHERE message_seq = ?");
    distinct.bind(1, emoji);
    distinct.bind(2, target.message.seq);
    distinct.executeStep();
    // The limit stops only new kinds of emoji. With a limit of 20 and 20 kinds present, adding one
    // of those 20 still succeeds, while a 21st kind is refused.
    if (distinct.getColumn(1).getInt64() == 0 &&
        distinct.getColumn(0).getInt64() >= static_cast<std::int64_t>(max_reactions_per_message)) {
        throw bad_request("This message already has " + std::to_string(max_reactions_per_message) +
                          " different reactions");
    }
    distinct.reset();
    SQLite::Statement insert(db,
                             "INSERT INTO message_reactions (message_seq, emoji, user_id) VALUES (?, ?, ?) "
                             "ON CONFLICT DO NOTHING");
    insert.bind(1, target.message.seq);
    insert.bind(2, emoji);
    insert.bind(3, ctx.user_id());
    insert.exec();
    transaction.commit();
    return reaction_answer(ctx, target.message);
}

Response remove_reaction(RequestContext& ctx) {
    // Removing needs only view access. Removing a reaction that doesn't exist deletes nothing and
    // still returns and announces the list.
    auto target = require_message(ctx);
    SQLite::Statement drop(ctx.db(),
                           "DELETE FROM message_reactions WHERE message_seq = ? AND emoji = ? AND user_id = ?");
    drop.bind(1, target.message.seq);
    drop.bind(2, ctx.param("emoji"));
    drop.bind(3, ctx.user_id());
    drop.exec();
    return reaction_answer(ctx, target.message);
}

// "typing" in a channel goes to everyone else who can view it, from anyone who can send there.
std::optional<std::vector<std::string>> channel_typing(Database& db, const std::string& user,
                                                       const std::string& channel_id) {
    try {
        // Any `ApiError` from the access check, such as a missing channel or no access, refuses
        // the typing event instead of propagating.
        auto access = require_channel_access(db, channel_id, user);
        if (!access.can(Permission::SendMessages)) return std::nullopt;
        return channel_viewer_ids(db, access.channel);
    } catch (const ApiError&) {
        return std::nullopt;
    }
}

}  // namespace

// Hide and lock each use one handler for both directions: POST sets and DELETE clears.
void register_message_routes(Router& router, Hub& hub) {
    router.get("/api/v1/channels/{id}/member-devices", member_devices);
    router.get("/api/v1/channels/{id}/messages", list_messages);
    router.post("/api/v1/channels/{id}/messages", send_message);
    router.get("/api/v1/channels/{id}/pinned", list_pinned);
    router.patch("/api/v1/messages/{id}", edit_message);
    router.del("/api/v1/messages/{id}", delete_message);
    router.post("/api/v1/messages/{id}/hide", [](RequestContext& ctx) { return set_hidden(ctx, true); });
    router.del("/api/v1/messages/{id}/hide", [](RequestContext& ctx) { return set_hidden(ctx, false); });
    router.post("/api/v1/messages/{id}/lock", [](RequestContext& ctx) { return set_locked(ctx, true); });
    router.del("/api/v1/messages/{id}/lock", [](RequestContext& ctx) { return set_locked(ctx, false); });
    router.post("/api/v1/messages/{id}/pin", pin);
    router.del("/api/v1/messages/{id}/pin", unpin);
    router.put("/api/v1/messages/{id}/pin-visibility", set_pin_visibility);
    router.post("/api/v1/messages/{id}/reactions", add_reaction);
    router.del("/api/v1/messages/{id}/reactions/{emoji}", remove_reaction);

    // Typing events that carry a "channel_id" are routed through `channel_typing` to decide who
    // hears them.
    hub.set_typing_scope("channel_id", channel_typing);
}

}  // namespace tesmora
