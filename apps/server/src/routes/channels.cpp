// Channels of a server: the list (only channels the caller may view, with an unread flag),
// creation, renaming, slowmode and deletion ("manage_channels"). Also the "channel_viewers"
// audience that channel events and message events go to.
#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/community_rules.hpp"
#include "routes/routes.hpp"
#include "routes/server_access.hpp"
#include "routes/stored_files.hpp"

namespace tesmora {

namespace {

// A message is unread when its seq is above the user's last_read_seq (0 if no read was ever
// recorded) and it is not the user's own. IS NOT also counts messages whose user_id is NULL, where
// != would have dropped them.
bool has_unread(Database& db, const std::string& channel_id, const std::string& user_id) {
    SQLite::Statement query(
        db,
        "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.channel_id = ?1 AND m.seq > "
        "COALESCE((SELECT last_read_seq FROM channel_reads WHERE channel_id = ?1 AND user_id = ?2), 0) "
        "AND m.user_id IS NOT ?2)");
    query.bind(1, channel_id);
    query.bind(2, user_id);
    query.executeStep();
    return query.getColumn(0).getInt() != 0;
}

Response list_channels(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    PermissionResolver resolver(db, standing.server);
    // The channel ids are read first, and each is then checked against the viewer's channel
    // permissions. Channels without ViewChannel are left out entirely, not just marked.
    SQLite::Statement query(db, "SELECT id FROM channels WHERE server_id = ? ORDER BY position, created_at, rowid");
    query.bind(1, standing.server.id);
    boost::json::array channels;
    while (query.executeStep()) {
        std::string id = query.getColumn(0).getString();
        if (!resolver.in_channel(standing, id).allows(Permission::ViewChannel)) continue;
        auto channel = find_channel(db, id);
        // The row is read again by id and skipped if it is missing, so a channel deleted between
        // the two reads is simply left out.
        if (!channel) continue;
        auto record = channel_record(*channel);
        // This runs one unread query per visible channel.
        record["has_unread"] = has_unread(db, id, ctx.user_id());
        channels.push_back(std::move(record));
    }
    return Response::json(channels);
}

Response create_channel(RequestContext& ctx) {
    auto& db = ctx.db();
    auto fields = ctx.fields();
    // Input is validated before the transaction starts, so a bad request never takes the write
    // lock.
    std::string name = required_name(fields.required_string("name"), max_channel_name_length, "name");
    std::string type = fields.optional_string("channel_type").value_or("text");
    if (type != "text" && type != "voice") throw bad_request("'channel_type' must be \"text\" or \"voice\"");
    // IMMEDIATE takes the write lock up front, so the membership check, the permission check and
    // the MAX(position) read stay consistent with the insert.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_permission(standing, Permission::ManageChannels);
    ChannelRow channel{new_id(), standing.server.id, name, type, 0, 0, now_iso()};
    // The new channel goes last: with positions 0, 1 and 2 it gets 3, and the first channel of a
    // server gets -1 + 1 = 0.
    SQLite::Statement insert(
        db,
        "INSERT INTO channels (id, server_id, name, channel_type, position, created_at) VALUES "
        "(?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(position), -1) + 1 FROM channels WHERE server_id = ?2), "
        "?5) RETURNING position");
    insert.bind(1, channel.id);
    insert.bind(2, channel.server_id);
    insert.bind(3, channel.name);
    insert.bind(4, channel.channel_type);
    insert.bind(5, channel.created_at);
    insert.executeStep();
    channel.position = insert.getColumn(0).getInt64();
    // Resetting finishes the RETURNING statement so it is no longer active when the transaction
    // commits.
    insert.reset();
    transaction.commit();
    // The event is emitted only after the commit, so anyone reacting to it can already read the
    // channel.
    ctx.emit(channel_viewers(channel.id), "channel_created", channel_record(channel));
    auto record = channel_record(channel);
    record["has_unread"] = false;
    return Response::json(record, 201);
}

Response rename_channel(RequestContext& ctx) {
    auto& db = ctx.db();
    std::string name = required_name(ctx.fields().required_string("name"), max_channel_name_length, "name");
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    require_channel_permission(access, Permission::ManageChannels);
    SQLite::Statement update(db, "UPDATE channels SET name = ? WHERE id = ?");
    update.bind(1, name);
    update.bind(2, access.channel.id);
    update.exec();
    // The new name is copied into the loaded row so the response shows it without reading the
    // channel again.
    access.channel.name = name;
    // The event carries only the changed field along with ids, as set_slowmode does for its field.
    ctx.emit(channel_viewers(access.channel.id), "channel_updated",
             boost::json::object{{"id", access.channel.id}, {"server_id", access.channel.server_id}, {"name", name}});
    return Response::json(channel_record(access.channel));
}

Response set_slowmode(RequestContext& ctx) {
    auto& db = ctx.db();
    // The value is bounded to 0 through max_slowmode_seconds before any database access.
    auto seconds = ctx.fields().required_integer("seconds", 0, max_slowmode_seconds);
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    require_channel_permission(access, Permission::ManageChannels);
    SQLite::Statement update(db, "UPDATE channels SET slowmode_seconds = ? WHERE id = ?");
    update.bind(1, seconds);
    update.bind(2, access.channel.id);
    update.exec();
    ctx.emit(channel_viewers(access.channel.id), "channel_updated",
             boost::json::object{
                 {"id", access.channel.id}, {"server_id", access.channel.server_id}, {"slowmode_seconds", seconds}});
    return Response::json({{"id", access.channel.id}, {"slowmode_seconds", seconds}});
}

Response delete_channel(RequestContext& ctx) {
    auto& db = ctx.db();
    auto access = require_channel_access(db, ctx.param("id"), ctx.user_id());
    require_channel_permission(access, Permission::ManageChannels);
    // The channel's viewers are known only while it exists.
    auto viewers = channel_viewer_ids(db, access.channel);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // File URLs are collected inside the transaction, before the rows that reference them are
    // deleted.
    auto files = channel_file_urls(db, access.channel.id);
    SQLite::Statement drop(db, "DELETE FROM channels WHERE id = ?");
    drop.bind(1, access.channel.id);
    drop.exec();
    transaction.commit();
    // Uploads are released only after the commit, so a failed delete never drops files that the
    // channel still uses.
    release_uploads(ctx.services(), db, files);
    // The explicit user list is needed because the channel_viewers audience resolves to nobody
    // once the channel is gone.
    ctx.emit(Audience::users(viewers), "channel_deleted",
             boost::json::object{{"id", access.channel.id}, {"server_id", access.channel.server_id}});
    return Response::ok();
}

}  // namespace

void register_channel_routes(Router& router, Hub& hub) {
    router.get("/api/v1/servers/{id}/channels", list_channels);
    router.post("/api/v1/servers/{id}/channels", create_channel);
    router.patch("/api/v1/channels/{id}", rename_channel);
    router.patch("/api/v1/channels/{id}/slowmode", set_slowmode);
    router.del("/api/v1/channels/{id}", delete_channel);

    // For a channel id that no longer exists the resolver returns an empty list, so events sent to
    // that audience reach no one.
    hub.set_audience_resolver("channel_viewers", [](Database& db, const std::string& channel_id) {
        auto channel = find_channel(db, channel_id);
        return channel ? channel_viewer_ids(db, *channel) : std::vector<std::string>{};
    });
}

}  // namespace tesmora
