// The permission model without storage: ranks, server permissions, overwrite resolution, the
// role-position rule, the no-granting-what-you-lack rule, and reading invite codes out of links.
#include <gtest/gtest.h>

#include "routes/community_rules.hpp"
#include "routes/permissions.hpp"

namespace tesmora {
namespace {

using P = Permission;

// Builds facts with a default role that can view and send and no custom roles. Every other field
// keeps its default, so it is a plain member and not an owner.
MemberFacts member(PermissionSet default_role = {P::ViewChannel, P::SendMessages}, PermissionSet custom = {}) {
    MemberFacts facts;
    facts.default_role = default_role;
    facts.custom_roles = custom;
    return facts;
}

TEST(Permissions, RankLadder) {
    // The ladder runs from 1 to 5. The second argument (the owner flag) gives 4 whatever role is
    // stored, and the third gives 5.
    EXPECT_EQ(rank_of(BuiltinRole::Member, false, false), 1);
    EXPECT_EQ(rank_of(BuiltinRole::Moderator, false, false), 2);
    EXPECT_EQ(rank_of(BuiltinRole::Admin, false, false), 3);
    EXPECT_EQ(rank_of(BuiltinRole::Member, true, false), 4) << "the owner flag outranks the stored role";
    EXPECT_EQ(rank_of(BuiltinRole::Owner, false, false), 4);
    EXPECT_EQ(rank_of(BuiltinRole::Member, false, true), 5) << "the site owner ranks 5 everywhere";

    // The first argument is the actor's rank. Only built-in roles strictly below that rank may be
    // assigned, and Owner never can be.
    EXPECT_TRUE(may_assign_builtin_role(4, BuiltinRole::Admin));
    EXPECT_FALSE(may_assign_builtin_role(3, BuiltinRole::Admin)) << "only roles strictly below the actor";
    EXPECT_TRUE(may_assign_builtin_role(3, BuiltinRole::Moderator));
    EXPECT_FALSE(may_assign_builtin_role(5, BuiltinRole::Owner)) << "ownership moves only by transfer";
}

TEST(Permissions, ServerPermissions) {
    // A plain member's server permissions are exactly the default role's set.
    EXPECT_EQ(server_permissions(member()), (PermissionSet{P::ViewChannel, P::SendMessages}));
    auto with_role = server_permissions(member({P::ViewChannel}, {P::ManageRoles}));
    EXPECT_TRUE(with_role.has(P::ManageRoles));
    EXPECT_FALSE(with_role.has(P::KickMembers));

    // Administrator in a custom role expands to the full set, not just itself.
    auto administrator = server_permissions(member({}, {P::Administrator}));
    EXPECT_EQ(administrator, PermissionSet::all());

    // Each lambda is called on the spot to build a variant. Every variant has an empty default
    // role, so the full set can only come from the owner flag, the site-owner flag or the Admin
    // built-in role.
    for (auto facts : {[] {
                           auto f = member({});
                           f.owns_server = true;
                           return f;
                       }(),
                       [] {
                           auto f = member({});
                           f.is_site_owner = true;
                           return f;
                       }(),
                       [] {
                           auto f = member({});
                           f.role = BuiltinRole::Admin;
                           return f;
                       }()}) {
        EXPECT_EQ(server_permissions(facts), PermissionSet::all());
    }
    auto moderator = member({});
    moderator.role = BuiltinRole::Moderator;
    // A Moderator with no role permissions gets exactly ManageMessages from the built-in role.
    EXPECT_EQ(server_permissions(moderator), PermissionSet{P::ManageMessages});
}

TEST(Permissions, ChannelOverwrites) {
    // OverwriteRow takes the allowed set first and the denied set second.
    const OverwriteRow deny_view{{}, {P::ViewChannel}};
    const OverwriteRow allow_view{{P::ViewChannel}, {}};
    struct Case {
        const char* name;
        MemberFacts facts;
        // Overwrites come as a default-role row, then a list of custom-role rows, then one member
        // row.
        ApplicableOverwrites overwrites;
        bool can_view;
    };
    auto administrator = member({}, {P::Administrator});
    auto moderator = member();
    moderator.role = BuiltinRole::Moderator;
    // These cases show the resolution order. The default-role row applies first, then the
    // custom-role rows (where any allow beats another role's deny), then the member row. Within
    // the member row, deny wins over allow.
    std::vector<Case> cases = {
        {"no rows", member(), {}, true},
        {"private channel, plain member", member(), {deny_view, {}, {}}, false},
        {"private channel, role allowed back", member(), {deny_view, {allow_view}, {}}, true},
        {"private channel, member allowed back", member(), {deny_view, {}, allow_view}, true},
        {"role allow beats another role's deny", member(), {{}, {deny_view, allow_view}, {}}, true},
        {"role deny beats the default role's allow", member({}), {allow_view, {deny_view}, {}}, false},
        {"member allow beats a role deny", member(), {{}, {deny_view}, allow_view}, true},
        {"member deny beats a role allow", member(), {{}, {allow_view}, deny_view}, false},
        {"member deny beats an allow in the same row",
         member(),
         {{}, {}, OverwriteRow{{P::ViewChannel}, {P::ViewChannel}}},
         false},
        {"administrator bypasses overwrites", administrator, {deny_view, {deny_view}, deny_view}, true},
        {"moderator is not exempt from view denials", moderator, {deny_view, {}, {}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(channel_permissions(c.facts, c.overwrites).allows(P::ViewChannel), c.can_view) << c.name;
    }

    // A deny on ManageMessages does not remove it from a Moderator.
    auto denied = channel_permissions(moderator, {OverwriteRow{{}, {P::ManageMessages}}, {}, {}});
    EXPECT_TRUE(denied.has(P::ManageMessages)) << "moderators manage messages wherever they look";
    // An allow row containing Administrator adds its other permissions but never Administrator
    // itself.
    auto granted = channel_permissions(member(), {OverwriteRow{{P::Administrator, P::AttachFiles}, {}}, {}, {}});
    EXPECT_FALSE(granted.has(P::Administrator)) << "overwrites never grant administrator";
    EXPECT_TRUE(granted.has(P::AttachFiles));
}

TEST(Permissions, RolePositionsAndGranting) {
    // The third field is the actor's custom-role position. Only strictly lower positions are
    // manageable, and -1 means the actor has none. Either of the first two flags allows any
    // position.
    EXPECT_TRUE(may_manage_role_at({false, false, 5}, 4));
    EXPECT_FALSE(may_manage_role_at({false, false, 5}, 5)) << "not one's own level";
    EXPECT_FALSE(may_manage_role_at({false, false, -1}, 0)) << "no custom role: nothing to manage";
    EXPECT_TRUE(may_manage_role_at({true, false, -1}, 99));
    EXPECT_TRUE(may_manage_role_at({false, true, -1}, 99));

    PermissionSet actor{P::ManageRoles, P::SendMessages};
    // ungrantable returns what is requested that the actor lacks, minus what the role already
    // holds. Here SendMessages is held by the actor, so nothing is left.
    EXPECT_TRUE(ungrantable(actor, {P::SendMessages}, {}).empty());
    EXPECT_EQ(ungrantable(actor, {P::SendMessages, P::BanMembers}, {}), PermissionSet{P::BanMembers});
    EXPECT_TRUE(ungrantable(actor, {P::BanMembers}, {P::BanMembers}).empty()) << "what a role has may stay";
    // An Administrator actor counts as holding everything, so nothing is ungrantable.
    EXPECT_TRUE(ungrantable(PermissionSet{P::Administrator}, PermissionSet::all(), {}).empty());
}

TEST(Permissions, NamesRoundTripInCatalogueOrder) {
    // Names are read in any order and written back in catalogue order. An unknown name makes the
    // whole result empty.
    auto set = PermissionSet::from_names({"administrator", "view_channel"});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->names(), (std::vector<std::string>{"view_channel", "administrator"}));
    EXPECT_FALSE(PermissionSet::from_names({"view_channel", "fly"}));
    // The catalogue has 14 permissions, the same count the owner sees later in servers_test.
    EXPECT_EQ(PermissionSet::all().names().size(), 14u);
}

TEST(InviteCodes, ReadFromCodesAndPastedLinks) {
    struct Case {
        const char* text;
        const char* code;
    };
    // Codes are trimmed of whitespace. From a link, the segment after the invite path is taken,
    // with any trailing slash, query and fragment dropped. When that segment is missing, the last
    // segment ("invite") comes back. Text that is not a code gives an empty string.
    for (auto c : std::vector<Case>{{"aB3dEf9hJk", "aB3dEf9hJk"},
                                    {"  aB3dEf9hJk \n", "aB3dEf9hJk"},
                                    {"https://chat.example.org/invite/aB3dEf9hJk", "aB3dEf9hJk"},
                                    {"chat.example.org/invite/aB3dEf9hJk/?ref=x#top", "aB3dEf9hJk"},
                                    {"", ""},
                                    {"https://chat.example.org/invite/", "invite"},
                                    {"bad code!", ""}}) {
        EXPECT_EQ(invite_code_from_text(c.text), c.code) << c.text;
    }
}

}  // namespace
}  // namespace tesmora
