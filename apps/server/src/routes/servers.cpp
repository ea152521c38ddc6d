// Servers: create (the creator owns it), list one's own, read, update, delete (with the owner's
// password), leave; the caller's standing (`role`) and effective permissions (`permissions/me`).
// Also the gateway's view of membership: the "server_members" audience and the relation
// "shares a server", which decides presence fan-out and prekey-bundle access.
#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/account_rules.hpp"
#include "routes/community_rules.hpp"
#include "routes/members.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"
#include "routes/stored_files.hpp"
#include "routes/uploads.hpp"

namespace tesmora {

namespace {

// The server, the creator's 'owner' membership and the default role (position 0, is_default 1) are
// written in one IMMEDIATE transaction. All three rows commit together or none does.
Response create_server(RequestContext& ctx) {
    std::string name = required_name(ctx.fields().required_string("name"), max_server_name_length, "name");
    auto& db = ctx.db();
    std::string now = now_iso();
    ServerRow server{new_id(), name, "", std::nullopt, ctx.user_id(), now};
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(db, "INSERT INTO servers (id, name, owner_id, created_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, server.id);
    insert.bind(2, server.name);
    insert.bind(3, server.owner_id);
    insert.bind(4, now);
    insert.exec();
    SQLite::Statement member(
        db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?, ?, 'owner', ?)");
    member.bind(1, server.id);
    member.bind(2, server.owner_id);
    member.bind(3, now);
    member.exec();
    SQLite::Statement role(db,
                           "INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
                           "VALUES (?, ?, ?, ?, 0, 1, ?)");
    role.bind(1, new_id());
    role.bind(2, server.id);
    role.bind(3, std::string(default_role_name));
    // The default role's permissions are stored in the same text form that permissions_to_text
    // gives for every role.
    role.bind(4, permissions_to_text(default_role_permissions()));
    role.bind(5, now);
    role.exec();
    transaction.commit();
    return Response::json(server_record(db, server), 201);
}

Response list_servers(RequestContext& ctx) {
    auto& db = ctx.db();
    // Ordering by rowid after joined_at keeps a stable order when two joins share a timestamp.
    SQLite::Statement query(db,
                            "SELECT s.id FROM servers s JOIN server_members m ON m.server_id = s.id "
                            "WHERE m.user_id = ? ORDER BY m.joined_at, m.rowid");
    query.bind(1, ctx.user_id());
    boost::json::array servers;
    while (query.executeStep()) {
        // A server deleted between the id query and this lookup is simply left out of the list.
        if (auto server = find_server(db, query.getColumn(0).getString()))
            servers.push_back(server_record(db, *server));
    }
    return Response::json(servers);
}

Response get_server(RequestContext& ctx) {
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    return Response::json(server_record(ctx.db(), standing.server));
}

// Only fields present in the body change; the rest keep the stored values. A description sent as
// null is stored as "".
Response update_server(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_permission(standing, Permission::ManageServer);
    auto fields = ctx.fields();
    ServerRow server = standing.server;
    if (fields.has("name")) server.name = required_name(fields.required_string("name"), max_server_name_length, "name");
    if (fields.has("description")) {
        server.description =
            optional_name(fields.optional_string("description"), max_server_description_length, "description")
                .value_or("");
    }
    if (fields.has("icon_url")) server.icon_url = icon_url(fields.optional_string("icon_url"));
    // A stored icon is the caller's own upload, or the one the server already shows.
    if (server.icon_url && server.icon_url != standing.server.icon_url && server.icon_url->rfind("/uploads/", 0) == 0 &&
        !find_own_upload(db, *server.icon_url, ctx.user_id())) {
        throw bad_request("'icon_url' must be an image you uploaded to this server");
    }
    SQLite::Statement update(db, "UPDATE servers SET name = ?, description = ?, icon_url = ? WHERE id = ?");
    update.bind(1, server.name);
    update.bind(2, server.description);
    bind_optional(update, 3, server.icon_url);
    update.bind(4, server.id);
    update.exec();
    // The replaced or cleared icon is released after the update, so release_uploads sees it
    // unreferenced unless something else, such as another server's icon, still uses it.
    if (standing.server.icon_url && standing.server.icon_url != server.icon_url) {
        release_uploads(ctx.services(), db, {*standing.server.icon_url});
    }
    return Response::json(server_record(db, server));
}

Response delete_server(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    // The server owner or the site owner may delete; the current password is checked after that.
    if (!standing.owns_server && !standing.member.is_site_owner) {
        throw forbidden("Only the owner can delete this server");
    }
    require_current_password(ctx.fields(), require_user(db, ctx.user_id()));
    const auto& server = standing.server;
    // Member ids are read before the delete, so the "removed_from_server" event reaches everyone
    // who was a member when it happened.
    auto members = server_member_ids(db, server.id);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // Files are gathered inside the transaction, before the delete, and released only after
    // commit, once the rows naming them are gone.
    auto files = server_file_urls(db, server.id);
    if (server.icon_url) files.push_back(*server.icon_url);
    SQLite::Statement drop(db, "DELETE FROM servers WHERE id = ?");
    drop.bind(1, server.id);
    drop.exec();
    transaction.commit();
    release_uploads(ctx.services(), db, files);
    ctx.emit(Audience::users(members), "removed_from_server",
             boost::json::object{{"server_id", server.id}, {"server_name", server.name}, {"reason", "deleted"}});
    return Response::ok();
}

Response leave_server(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    // Refused so that no server is left with an owner who is not a member.
    if (standing.owns_server) {
        throw bad_request("The owner can't leave the server. Transfer ownership first, or delete the server.");
    }
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    remove_member(ctx, standing.server, ctx.user_id(), std::nullopt);
    transaction.commit();
    return Response::ok();
}

Response role_summary(RequestContext& ctx) {
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    return Response::json({{"role", builtin_role_name(standing.member.role)},
                           {"rank", standing.rank},
                           {"is_owner", standing.owns_server},
                           {"is_site_owner", standing.member.is_site_owner}});
}

Response my_permissions(RequestContext& ctx) {
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    // Holding "administrator" is holding everything: the list says so explicitly.
    auto held = standing.permissions.has(Permission::Administrator) ? PermissionSet::all() : standing.permissions;
    return Response::json({{"server_id", standing.server.id}, {"permissions", permissions_to_json(held)}});
}

// Hands group_rows the server_members table and its server_id column, grouping the given users by
// server.
GroupMembers server_circles(Database& db, const std::vector<std::string>& users) {
    return group_rows(db, "server_members", "server_id", users);
}

// A self-join of server_members on server_id. EXISTS yields 1 when some server has both users;
// when a equals b, it yields 1 if the user is in any server.
bool share_a_server(Database& db, const std::string& a, const std::string& b) {
    SQLite::Statement query(db,
                            "SELECT EXISTS (SELECT 1 FROM server_members x JOIN server_members y "
                            "ON y.server_id = x.server_id WHERE x.user_id = ? AND y.user_id = ?)");
    query.bind(1, a);
    query.bind(2, b);
    query.executeStep();
    return query.getColumn(0).getInt() != 0;
}

}  // namespace

void register_server_routes(Router& router, Hub& hub) {
    router.get("/api/v1/servers", list_servers);
    router.post("/api/v1/servers", create_server);
    router.get("/api/v1/servers/{id}", get_server);
    router.patch("/api/v1/servers/{id}", update_server);
    // Deletion verifies a password, so the route is declared with the PasswordHash cost.
    router.del("/api/v1/servers/{id}", delete_server, Access::User, Cost::PasswordHash);
    router.del("/api/v1/servers/{id}/members/me", leave_server);
    router.get("/api/v1/servers/{id}/role", role_summary);
    router.get("/api/v1/servers/{id}/permissions/me", my_permissions);

    // Lets the hub resolve the "server_members" audience when an event is published, and use
    // shared servers for fan-out and access decisions.
    hub.set_audience_resolver("server_members", server_member_ids);
    hub.add_relation_provider({server_circles, share_a_server});
}

}  // namespace tesmora
