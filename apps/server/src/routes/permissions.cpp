/*
 * Implements the permission and role model declared in permissions.hpp. Name lookups turn an
 * identifier's position in a catalogue array into the matching enum value. PermissionSet wraps a
 * bitset indexed by the Permission enum, so set operations are bitwise operations. The rank and
 * resolution functions combine built-in roles, custom roles and channel overwrites into effective
 * permissions or yes/no answers. Nothing here reads storage; callers pass the facts in.
 */
#include "routes/permissions.hpp"

#include <algorithm>

namespace tesmora {

std::optional<Permission> permission_from_name(std::string_view name) {
    auto it = std::find(permission_names.begin(), permission_names.end(), name);
    if (it == permission_names.end()) return std::nullopt;
    // An identifier's index in permission_names is its enum value, so the array and the enum must
    // stay in the same order.
    return static_cast<Permission>(it - permission_names.begin());
}

PermissionSet::PermissionSet(std::initializer_list<Permission> permissions) {
    for (auto permission : permissions) add(permission);
}

PermissionSet PermissionSet::all() {
    PermissionSet set;
    // All fourteen bits are set, administrator included.
    set.bits_.set();
    return set;
}

std::optional<PermissionSet> PermissionSet::from_names(const std::vector<std::string>& names) {
    PermissionSet set;
    for (const auto& name : names) {
        auto permission = permission_from_name(name);
        // One unknown name rejects the whole list rather than being skipped.
        if (!permission) return std::nullopt;
        set.add(*permission);
    }
    return set;
}

std::vector<std::string> PermissionSet::names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < permission_names.size(); ++i) {
        if (bits_.test(i)) out.emplace_back(permission_names[i]);
    }
    return out;
}

namespace {
// The order matches BuiltinRole, which builtin_role_from_name's index cast and builtin_role_name's
// lookup rely on.
constexpr std::array<std::string_view, 4> role_names = {"member", "moderator", "admin", "owner"};
}  // namespace

std::optional<BuiltinRole> builtin_role_from_name(std::string_view name) {
    auto it = std::find(role_names.begin(), role_names.end(), name);
    if (it == role_names.end()) return std::nullopt;
    return static_cast<BuiltinRole>(it - role_names.begin());
}

std::string_view builtin_role_name(BuiltinRole role) { return role_names[static_cast<std::size_t>(role)]; }

int rank_of(BuiltinRole role, bool owns_server, bool is_site_owner) {
    // The checks run highest first, so a site owner who also owns the server ranks 5, not 4.
    if (is_site_owner) return site_owner_rank;
    if (owns_server || role == BuiltinRole::Owner) return server_owner_rank;
    if (role == BuiltinRole::Admin) return 3;
    if (role == BuiltinRole::Moderator) return 2;
    return 1;
}

bool may_assign_builtin_role(int actor_rank, BuiltinRole role) {
    // Example: an admin (3) may give moderator (2) or member (1), but not admin; a server owner
    // (4) may give admin.
    return role != BuiltinRole::Owner && rank_of(role, false, false) < actor_rank;
}

namespace {
bool holds_everything(const MemberFacts& member) {
    return member.owns_server || member.is_site_owner || member.role == BuiltinRole::Admin ||
           member.role == BuiltinRole::Owner;
}
}  // namespace

PermissionSet server_permissions(const MemberFacts& member) {
    if (holds_everything(member)) return PermissionSet::all();
    PermissionSet set = member.default_role | member.custom_roles;
    if (set.has(Permission::Administrator)) return PermissionSet::all();
    // A built-in moderator gets manage_messages even when no role grants it.
    if (member.role == BuiltinRole::Moderator) set.add(Permission::ManageMessages);
    return set;
}

PermissionSet channel_permissions(const MemberFacts& member, const ApplicableOverwrites& overwrites) {
    PermissionSet set = server_permissions(member);
    if (set.has(Permission::Administrator)) return set;
    const PermissionSet never_granted{Permission::Administrator};
    if (overwrites.default_role) {
        // Deny removes before allow adds, so within the default row allow wins. Example: the
        // server grants send_messages, and the row denies send_messages and allows view_channel;
        // the result has view_channel and lacks send_messages.
        set = (set - overwrites.default_role->deny) | (overwrites.default_role->allow - never_granted);
    }
    PermissionSet role_allow;
    PermissionSet role_deny;
    for (const auto& row : overwrites.member_roles) {
        role_allow = role_allow | row.allow;
        role_deny = role_deny | row.deny;
    }
    // Role rows are merged before they apply, so one role's allow restores what another role's row
    // denies.
    set = (set - role_deny) | (role_allow - never_granted);
    if (overwrites.member) {
        // Allow adds before deny removes, so within the member's own row deny wins.
        set = (set | (overwrites.member->allow - never_granted)) - overwrites.member->deny;
    }
    // Moderation of messages comes with the built-in role, wherever the moderator can look.
    if (member.role == BuiltinRole::Moderator) set.add(Permission::ManageMessages);
    return set;
}

bool may_manage_role_at(const RoleManager& actor, int role_position) {
    // An equal position is refused, so an actor cannot manage their own highest role.
    return actor.owns_server || actor.is_site_owner || role_position < actor.highest_position;
}

PermissionSet ungrantable(const PermissionSet& actor, const PermissionSet& wanted, const PermissionSet& kept) {
    // Example: an actor holds {view_channel, send_messages}, wants {send_messages, manage_roles,
    // kick_members}, and already has kick_members on the row. Only {manage_roles} is refused.
    if (actor.has(Permission::Administrator)) return {};
    return wanted - actor - kept;
}

}  // namespace tesmora
