/*
 * Keeps voice-channel seats in the voice_participants table and relays mesh signalling between
 * seated users. Every seat row carries the process's run_id. seat_of and participants_in see only
 * rows of the current run, while vacate deletes a user's rows from any run. join, leave and
 * set_state change seats and emit events to channel viewers, and rosters lists who sits where.
 * same_voice_channel gates the relayed offer, answer and ICE frames, and the presence listener
 * vacates a seat once the user goes offline.
 */
#include "routes/voice.hpp"

#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "gateway/frames.hpp"
#include "routes/routes.hpp"
#include "routes/server_access.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

// Identifies this server process: seats from before a restart are void (their sockets are gone).
const std::string& run_id() {
    // Generated on the first call and kept for the life of the process.
    static const std::string id = new_id();
    return id;
}

struct VoiceSeat {
    std::string channel_id;
    std::string server_id;
};

std::optional<VoiceSeat> seat_of(Database& db, const std::string& user_id) {
    SQLite::Statement query(db,
                            "SELECT v.channel_id, c.server_id FROM voice_participants v "
                            "JOIN channels c ON c.id = v.channel_id WHERE v.user_id = ? AND v.run_id = ?");
    query.bind(1, user_id);
    query.bind(2, run_id());
    if (!query.executeStep()) return std::nullopt;
    return VoiceSeat{query.getColumn(0).getString(), query.getColumn(1).getString()};
}

// Removes the user's seat (a void one too); the channel they were in, if any.
std::optional<VoiceSeat> vacate(Database& db, const std::string& user_id) {
    // The seat is read before the delete so the caller learns which channel to notify. A void seat
    // is still deleted, but the result is nullopt for it.
    auto seat = seat_of(db, user_id);
    SQLite::Statement drop(db, "DELETE FROM voice_participants WHERE user_id = ?");
    drop.bind(1, user_id);
    drop.exec();
    return seat;
}

boost::json::object left_payload(const VoiceSeat& seat, const std::string& user_id) {
    return {{"channel_id", seat.channel_id}, {"server_id", seat.server_id}, {"user_id", user_id}};
}

struct Participant {
    std::string user_id;
    std::string username;
    bool muted = false;
};

std::vector<Participant> participants_in(Database& db, const std::string& channel_id) {
    SQLite::Statement query(db,
                            "SELECT v.user_id, u.username, v.muted FROM voice_participants v "
                            "JOIN users u ON u.id = v.user_id WHERE v.channel_id = ? AND v.run_id = ? "
                            "ORDER BY v.joined_seq");
    // Ordered by joined_seq, so participant lists come out in join order.
    query.bind(1, channel_id);
    query.bind(2, run_id());
    std::vector<Participant> out;
    while (query.executeStep()) {
        out.push_back(
            {query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt() != 0});
    }
    return out;
}

boost::json::object participant_record(const Participant& participant) {
    return {{"user_id", participant.user_id}, {"username", participant.username}, {"muted", participant.muted}};
}

ChannelAccess require_voice_channel(RequestContext& ctx) {
    // require_channel_access decides whether the caller may use the channel; this helper adds only
    // the voice-type check.
    auto access = require_channel_access(ctx.db(), ctx.param("id"), ctx.user_id());
    if (access.channel.channel_type != "voice") throw bad_request("That is not a voice channel");
    return access;
}

Response join(RequestContext& ctx) {
    auto& db = ctx.db();
    auto access = require_voice_channel(ctx);
    // Signalling travels over the gateway, and a seat lasts only as long as a socket does.
    if (!ctx.services().hub.is_online(ctx.user_id())) {
        throw conflict("Connect to the gateway before joining a voice channel");
    }
    // IMMEDIATE takes the write lock before the seat is read, so the read, vacate and insert
    // happen as one step.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto seat = seat_of(db, ctx.user_id());
    // Rejoining the channel the caller already sits in changes and emits nothing, but the call
    // still answers the others present.
    if (!seat || seat->channel_id != access.channel.id) {
        // Moving from another channel first vacates the old seat and tells that channel's viewers.
        if (auto previous = vacate(db, ctx.user_id())) {
            ctx.emit(channel_viewers(previous->channel_id), "voice_participant_left",
                     left_payload(*previous, ctx.user_id()));
        }
        SQLite::Statement insert(
            db,
            "INSERT INTO voice_participants (user_id, channel_id, muted, joined_seq, run_id) VALUES "
            "(?, ?, 0, (SELECT COALESCE(MAX(joined_seq), 0) + 1 FROM voice_participants), ?)");
        insert.bind(1, ctx.user_id());
        insert.bind(2, access.channel.id);
        insert.bind(3, run_id());
        insert.exec();
        auto user = require_user(db, ctx.user_id());
        ctx.emit(channel_viewers(access.channel.id), "voice_participant_joined",
                 boost::json::object{{"channel_id", access.channel.id},
                                     {"server_id", access.channel.server_id},
                                     {"user_id", ctx.user_id()},
                                     {"username", user.username},
                                     {"muted", false}});
    }
    transaction.commit();
    // The answer lists the other participants in join order, excluding the caller.
    boost::json::array others;
    for (const auto& participant : participants_in(db, access.channel.id)) {
        if (participant.user_id != ctx.user_id()) others.push_back(participant_record(participant));
    }
    return Response::json(others);
}

Response leave(RequestContext& ctx) {
    auto& db = ctx.db();
    auto seat = seat_of(db, ctx.user_id());
    // Leaving a channel one is not in (any more) is not an error: the client cleans up regardless.
    if (seat && seat->channel_id == ctx.param("id")) {
        vacate(db, ctx.user_id());
        ctx.emit(channel_viewers(seat->channel_id), "voice_participant_left", left_payload(*seat, ctx.user_id()));
    }
    return Response::ok();
}

Response set_state(RequestContext& ctx) {
    auto& db = ctx.db();
    bool muted = ctx.fields().required_bool("muted");
    auto seat = seat_of(db, ctx.user_id());
    // Muting applies only to a seat in the channel the path names; otherwise the request fails
    // with conflict.
    if (!seat || seat->channel_id != ctx.param("id")) throw conflict("You are not in this voice channel");
    // The update keys on user_id alone; the check above already tied that user's seat to this
    // channel.
    SQLite::Statement update(db, "UPDATE voice_participants SET muted = ? WHERE user_id = ?");
    update.bind(1, muted ? 1 : 0);
    update.bind(2, ctx.user_id());
    update.exec();
    ctx.emit(channel_viewers(seat->channel_id), "voice_state_updated",
             boost::json::object{{"channel_id", seat->channel_id},
                                 {"server_id", seat->server_id},
                                 {"user_id", ctx.user_id()},
                                 {"muted", muted}});
    return Response::json({{"channel_id", seat->channel_id}, {"muted", muted}});
}

Response rosters(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    PermissionResolver resolver(db, standing.server);
    SQLite::Statement channels(db,
                               "SELECT id FROM channels WHERE server_id = ? AND channel_type = 'voice' "
                               "ORDER BY position, created_at, rowid");
    channels.bind(1, standing.server.id);
    boost::json::object out;
    while (channels.executeStep()) {
        std::string channel = channels.getColumn(0).getString();
        // Channels the caller may not view are skipped, and empty ones are left out below, so keys
        // exist only for visible, occupied channels.
        if (!resolver.in_channel(standing, channel).allows(Permission::ViewChannel)) continue;
        boost::json::array list;
        for (const auto& participant : participants_in(db, channel)) list.push_back(participant_record(participant));
        if (!list.empty()) out[channel] = std::move(list);
    }
    return Response::json(out);
}

// Mesh signalling passes only between two participants of the same voice channel, the one the
// payload names.
bool same_voice_channel(const Hub&, Database& db, const std::string& from, const std::string& to,
                        const boost::json::object& payload) {
    // A missing or non-string channel_id refuses the relay.
    const auto* channel = payload.if_contains("channel_id");
    if (channel == nullptr || !channel->is_string()) return false;
    auto mine = seat_of(db, from);
    auto theirs = seat_of(db, to);
    // Both users must sit, in the current run, in the channel the payload names.
    return mine && theirs && mine->channel_id == channel->get_string() && theirs->channel_id == mine->channel_id;
}

// A seat does not outlive the user's last socket.
void on_presence(Hub& hub, Database& db, const std::string& user_id, bool online) {
    // Coming online needs no action; only going offline vacates a seat.
    if (online) return;
    if (auto seat = vacate(db, user_id)) {
        // Published through the hub directly, since no request context exists here.
        hub.publish(db, channel_viewers(seat->channel_id), "voice_participant_left", left_payload(*seat, user_id));
    }
}

}  // namespace

void leave_voice_in_server(RequestContext& ctx, const std::string& user_id, const std::string& server_id) {
    auto seat = seat_of(ctx.db(), user_id);
    // Does nothing unless the user's current seat belongs to the given server.
    if (!seat || seat->server_id != server_id) return;
    vacate(ctx.db(), user_id);
    ctx.emit(channel_viewers(seat->channel_id), "voice_participant_left", left_payload(*seat, user_id));
}

void register_voice_routes(Router& router, Hub& hub) {
    router.post("/api/v1/channels/{id}/voice/join", join);
    router.post("/api/v1/channels/{id}/voice/leave", leave);
    router.patch("/api/v1/channels/{id}/voice/state", set_state);
    router.get("/api/v1/servers/{id}/voice-rosters", rosters);

    // The same check gates all three signalling frame types.
    for (const char* type : {"voice-offer", "voice-answer", "voice-ice-candidate"})
        register_relay(hub, type, same_voice_channel);
    hub.add_presence_listener(on_presence);
}

}  // namespace tesmora
