// The permission model of a server, as pure functions: the fourteen named permissions, the
// built-in roles and their rank ladder, and the resolution of roles and channel overwrites into
// a member's effective permissions. No storage here; server_access.hpp loads the facts.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmora {

enum class Permission : std::size_t {
    ViewChannel,
    SendMessages,
    ManageMessages,
    ManageChannels,
    ManageRoles,
    ManageServer,
    KickMembers,
    BanMembers,
    ManageEmojis,
    CreateInvite,
    MentionEveryone,
    AttachFiles,
    AddReactions,
    Administrator,
};

// The identifiers as they travel in JSON, in catalogue order.
constexpr std::array<std::string_view, 14> permission_names = {
    "view_channel",     "send_messages", "manage_messages", "manage_channels", "manage_roles",
    "manage_server",    "kick_members",  "ban_members",     "manage_emojis",   "create_invite",
    "mention_everyone", "attach_files",  "add_reactions",   "administrator"};

// Display names, for refusals that say which permission is missing.
constexpr std::array<std::string_view, 14> permission_labels = {
    "View Channel",     "Send Messages", "Manage Messages", "Manage Channels", "Manage Roles",
    "Manage Server",    "Kick Members",  "Ban Members",     "Manage Emojis",   "Create Invite",
    "Mention Everyone", "Attach Files",  "Add Reactions",   "Administrator"};

std::optional<Permission> permission_from_name(std::string_view name);
inline std::string_view permission_label(Permission permission) {
    return permission_labels[static_cast<std::size_t>(permission)];
}

class PermissionSet {
public:
    PermissionSet() = default;
    PermissionSet(std::initializer_list<Permission> permissions);
    static PermissionSet all();
    // Nullopt when a name is not a permission identifier.
    static std::optional<PermissionSet> from_names(const std::vector<std::string>& names);

    bool has(Permission permission) const { return bits_.test(static_cast<std::size_t>(permission)); }
    // Holding "administrator" counts as holding everything.
    bool allows(Permission permission) const { return has(Permission::Administrator) || has(permission); }
    void add(Permission permission) { bits_.set(static_cast<std::size_t>(permission)); }
    void remove(Permission permission) { bits_.reset(static_cast<std::size_t>(permission)); }
    bool empty() const { return bits_.none(); }
    // The identifiers held, in catalogue order.
    std::vector<std::string> names() const;

    PermissionSet operator|(const PermissionSet& other) const { return PermissionSet(bits_ | other.bits_); }
    PermissionSet operator-(const PermissionSet& other) const { return PermissionSet(bits_ & ~other.bits_); }
    PermissionSet operator&(const PermissionSet& other) const { return PermissionSet(bits_ & other.bits_); }
    bool operator==(const PermissionSet& other) const = default;

private:
    explicit PermissionSet(std::bitset<permission_names.size()> bits) : bits_(bits) {}
    std::bitset<permission_names.size()> bits_;
};

// --- built-in roles and ranks ---

enum class BuiltinRole { Member, Moderator, Admin, Owner };

std::optional<BuiltinRole> builtin_role_from_name(std::string_view name);
std::string_view builtin_role_name(BuiltinRole role);

constexpr int site_owner_rank = 5;
constexpr int server_owner_rank = 4;

// 5 site owner, 4 server owner (or the stored role "owner"), 3 admin, 2 moderator, 1 member.
int rank_of(BuiltinRole role, bool owns_server, bool is_site_owner);

// A built-in role the actor may give: never "owner" (that moves only by transfer), and only
// roles ranked strictly below the actor.
bool may_assign_builtin_role(int actor_rank, BuiltinRole role);

// --- resolution ---

// What decides a member's permissions in a server.
struct MemberFacts {
    BuiltinRole role = BuiltinRole::Member;
    bool owns_server = false;
    bool is_site_owner = false;
    PermissionSet default_role;  // the server's default role, which every member holds
    PermissionSet custom_roles;  // union of the member's other roles
};

// Owner, site owner and built-in admin hold everything; otherwise the union of the default and
// custom roles, with "administrator" widening to everything. Moderators may manage messages.
PermissionSet server_permissions(const MemberFacts& member);

struct OverwriteRow {
    PermissionSet allow;
    PermissionSet deny;
};

// The overwrite rows of one channel that apply to one member.
struct ApplicableOverwrites {
    std::optional<OverwriteRow> default_role;
    std::vector<OverwriteRow> member_roles;  // rows of the member's custom roles
    std::optional<OverwriteRow> member;      // the member's own row
};

// Server permissions adjusted by the channel's overwrites. Administrators bypass overwrites.
// Role rows apply first (the default role's, then the member's roles' together: deny removes,
// allow adds, so any role's allow beats a role deny); the member's own row applies last and
// beats role rows, a deny in it beating an allow in it. Overwrites never grant "administrator".
PermissionSet channel_permissions(const MemberFacts& member, const ApplicableOverwrites& overwrites);

// Roles are managed strictly below the actor's highest custom role (`highest_position`, -1 when
// the actor holds none), except by the server's owner and the site owner.
struct RoleManager {
    bool owns_server = false;
    bool is_site_owner = false;
    int highest_position = -1;
};
bool may_manage_role_at(const RoleManager& actor, int role_position);

// The permissions in `wanted` that the actor may not put on a role or an overwrite allow list:
// those it does not hold itself, except ones already there (`kept`), which may stay.
PermissionSet ungrantable(const PermissionSet& actor, const PermissionSet& wanted, const PermissionSet& kept);

}  // namespace tesmora
