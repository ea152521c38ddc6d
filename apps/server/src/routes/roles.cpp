// Custom roles: list, create, update, delete, and assigning them to members. Changing roles needs
// "manage_roles" and only touches roles below the actor's highest custom role (the server's owner
// and the site owner excepted); nobody puts a permission on a role that they do not hold.
#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/audit_log.hpp"
#include "routes/community_rules.hpp"
#include "routes/routes.hpp"
#include "routes/server_access.hpp"

namespace tesmora {

namespace {

// Returns the caller's standing in server {id}, failing unless the caller holds ManageRoles. The
// write handlers call it inside their transaction, so the permissions they check are read under
// the write lock.
Standing require_role_manager(RequestContext& ctx) {
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    require_permission(standing, Permission::ManageRoles);
    return standing;
}

// Throws forbidden unless may_manage_role_at accepts the position for the actor's role manager.
// Every change checks the role's current position, and moves also check the new position.
void require_below_actor(const Standing& actor, std::int64_t position) {
    if (!may_manage_role_at(actor.role_manager(), static_cast<int>(position))) {
        throw forbidden("You can only manage roles positioned below your highest role");
    }
}

// `kept` is the role's current permission set for updates and empty for creation. Only the first
// refused permission name appears in the error.
void require_grantable(const Standing& actor, const PermissionSet& wanted, const PermissionSet& kept) {
    auto refused = ungrantable(actor.permissions, wanted, kept);
    if (!refused.empty()) {
        throw forbidden("You can't grant a permission you don't hold yourself: " + refused.names().front());
    }
}

// Only roles of the actor's server are searched, so a role id from another server is reported as
// not found instead of being changed.
RoleRow require_role(Database& db, const Standing& actor, const std::string& role_id) {
    for (auto& role : load_roles(db, actor.server.id)) {
        if (role.id == role_id) return role;
    }
    throw not_found("Role not found");
}

// Adds server_id to the payload and sends the event to every member of that server.
void announce(RequestContext& ctx, const std::string& server_id, const char* type, boost::json::object payload) {
    payload["server_id"] = server_id;
    ctx.emit(Audience::server_members(server_id), type, std::move(payload));
}

// Any member may list roles, and no permission is needed. The order comes from load_roles: custom
// roles from highest position down, with the default role last.
Response list_roles(RequestContext& ctx) {
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    boost::json::array roles;
    for (const auto& role : load_roles(ctx.db(), standing.server.id)) roles.push_back(role_record(role));
    return Response::json(roles);
}

// Name, color and permissions are validated before the transaction starts, so malformed input
// fails without taking the write lock.
Response create_role(RequestContext& ctx) {
    auto& db = ctx.db();
    auto fields = ctx.fields();
    std::string name = required_name(fields.required_string("name"), max_role_name_length, "name");
    std::string color = role_color(fields.optional_string("color").value_or(""));
    PermissionSet permissions;
    if (!fields.is_null("permissions"))
        permissions = permissions_from_json(ctx.body().at("permissions"), "permissions");
    // The write lock is held while the position is computed and the row is inserted, so two
    // concurrent creates cannot compute the same position.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_role_manager(ctx);
    require_grantable(standing, permissions, {});
    std::int64_t position = 0;
    // The server owner and the site owner place the new role above every existing one. For
    // example, positions 1, 2 and 5 give 6; COALESCE makes the first role on an empty server take
    // position 1.
    if (standing.owns_server || standing.member.is_site_owner) {
        SQLite::Statement top(db, "SELECT COALESCE(MAX(position), 0) + 1 FROM roles WHERE server_id = ?");
        top.bind(1, standing.server.id);
        top.executeStep();
        position = top.getColumn(0).getInt64();
    } else {
        // Directly below the actor's highest role: everything from there up moves one step.
        if (standing.highest_position < 1)
            throw forbidden("You can only manage roles positioned below your highest role");
        // For example, with the actor's highest role at 4 and roles at 4, 5 and 7, those become 5,
        // 6 and 8, and the new role takes 4, directly under the actor's role.
        position = standing.highest_position;
        SQLite::Statement shift(db, "UPDATE roles SET position = position + 1 WHERE server_id = ? AND position >= ?");
        shift.bind(1, standing.server.id);
        shift.bind(2, position);
        shift.exec();
    }
    RoleRow role{new_id(), standing.server.id, name, color, permissions, position, false, now_iso()};
    SQLite::Statement insert(db,
                             "INSERT INTO roles (id, server_id, name, color, permissions, position, created_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, role.id);
    insert.bind(2, role.server_id);
    insert.bind(3, role.name);
    insert.bind(4, role.color);
    // Permissions are stored as JSON text, which load_roles reads back through
    // permissions_from_text.
    insert.bind(5, permissions_to_text(role.permissions));
    insert.bind(6, role.position);
    insert.bind(7, role.created_at);
    insert.exec();
    transaction.commit();
    // The event is sent only after commit, so listeners never hear of a role that was rolled back.
    announce(ctx, role.server_id, "role_created", {{"role", role_record(role)}});
    return Response::json(role_record(role), 201);
}

Response update_role(RequestContext& ctx) {
    auto& db = ctx.db();
    auto fields = ctx.fields();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_role_manager(ctx);
    auto role = require_role(db, standing, ctx.param("roleId"));
    // The role's current position is checked before any field changes, so a role at or above the
    // actor cannot be edited at all.
    require_below_actor(standing, role.position);
    if (fields.has("name")) role.name = required_name(fields.required_string("name"), max_role_name_length, "name");
    if (fields.has("color")) role.color = role_color(fields.optional_string("color").value_or(""));
    if (fields.has("permissions")) {
        auto wanted = permissions_from_json(ctx.body().at("permissions"), "permissions");
        // The requested set is compared against the role's current permissions, which are passed
        // as the kept set.
        require_grantable(standing, wanted, role.permissions);
        role.permissions = wanted;
    }
    if (fields.has("position")) {
        auto position = fields.required_integer("position", 1, 1000000);
        // For the default role, resending its current position is accepted and changes nothing;
        // any other value is refused.
        if (role.is_default && position != role.position) throw bad_request("The default role can't be moved");
        if (!role.is_default) {
            // The target position must also be below the actor, so a role cannot be lifted to or
            // above the actor's own highest role.
            require_below_actor(standing, position);
            role.position = position;
        }
    }
    // All four columns are rewritten. Fields absent from the request keep the values loaded from
    // the row.
    SQLite::Statement update(db, "UPDATE roles SET name = ?, color = ?, permissions = ?, position = ? WHERE id = ?");
    update.bind(1, role.name);
    update.bind(2, role.color);
    update.bind(3, permissions_to_text(role.permissions));
    update.bind(4, role.position);
    update.bind(5, role.id);
    update.exec();
    transaction.commit();
    announce(ctx, role.server_id, "role_updated", {{"role", role_record(role)}});
    return Response::json(role_record(role));
}

Response delete_role(RequestContext& ctx) {
    auto& db = ctx.db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_role_manager(ctx);
    auto role = require_role(db, standing, ctx.param("roleId"));
    // The default role is refused before the rank check, so even the owner cannot delete it.
    if (role.is_default) throw bad_request("The default role can't be deleted");
    require_below_actor(standing, role.position);
    SQLite::Statement drop(db, "DELETE FROM roles WHERE id = ?");
    drop.bind(1, role.id);
    drop.exec();
    transaction.commit();
    announce(ctx, role.server_id, "role_deleted", {{"role_id", role.id}});
    return Response::ok();
}

// `assign` chooses between inserting and deleting the member-role row. Both statements bind
// server, user and role in the same order.
Response change_assignment(RequestContext& ctx, bool assign) {
    auto& db = ctx.db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_role_manager(ctx);
    auto role = require_role(db, standing, ctx.param("roleId"));
    // The default role is never stored in member_roles, so there is nothing to add or remove.
    if (role.is_default) throw bad_request("Every member holds the default role");
    require_below_actor(standing, role.position);
    std::string user_id = ctx.param("userId");
    // The target must be a member of this server; a role cannot be given to an outsider.
    if (!find_member(db, standing.server.id, user_id)) throw not_found("That user is not a member of this server");
    SQLite::Statement change(db, assign
                                     ? "INSERT INTO member_roles (server_id, user_id, role_id) VALUES (?, ?, ?) "
                                       "ON CONFLICT DO NOTHING"
                                     : "DELETE FROM member_roles WHERE server_id = ? AND user_id = ? AND role_id = ?");
    change.bind(1, standing.server.id);
    change.bind(2, user_id);
    change.bind(3, role.id);
    // exec reports how many rows changed. That is 0 when the role was already assigned (ON
    // CONFLICT DO NOTHING) or already absent, and then no audit entry or event is produced.
    if (change.exec() > 0) {
        record_audit(db, {standing.server.id,
                          assign ? "custom_role_assigned" : "custom_role_unassigned",
                          ctx.user_id(),
                          user_id,
                          std::nullopt,
                          {{"role_id", role.id}, {"role_name", role.name}},
                          std::nullopt});
        announce(ctx, standing.server.id, assign ? "member_role_assigned" : "member_role_unassigned",
                 {{"user_id", user_id}, {"role_id", role.id}});
    }
    transaction.commit();
    return Response::ok();
}

}  // namespace

// The member-role PUT and DELETE routes share change_assignment and differ only in the flag.
void register_role_routes(Router& router) {
    router.get("/api/v1/servers/{id}/roles", list_roles);
    router.post("/api/v1/servers/{id}/roles", create_role);
    router.patch("/api/v1/servers/{id}/roles/{roleId}", update_role);
    router.del("/api/v1/servers/{id}/roles/{roleId}", delete_role);
    router.put("/api/v1/servers/{id}/members/{userId}/roles/{roleId}",
               [](RequestContext& ctx) { return change_assignment(ctx, true); });
    router.del("/api/v1/servers/{id}/members/{userId}/roles/{roleId}",
               [](RequestContext& ctx) { return change_assignment(ctx, false); });
}

}  // namespace tesmora
