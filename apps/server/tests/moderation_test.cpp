// Ranks, kicks, bans, transfer, custom roles, channel overwrites and the audit log.
#include <gtest/gtest.h>

#include "community.hpp"

namespace tesmora::test {
namespace {

// Fixture with a server whose owner, admin, moderator and two plain members, alice and bob, are in
// place; the helpers return HTTP statuses so each permission outcome can be checked call by call.
class ModerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.register_user("root");  // the first account owns the site; keep it out of the way
        owner = server.register_user("owner");
        admin = server.register_user("admin");
        mod = server.register_user("mod");
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        server_id = create_server(server, owner);
        // Everyone joins through the owner's invite before any role is set.
        for (const auto* user : {&admin, &mod, &alice, &bob}) join_server(server, owner, *user, server_id);
        set_role(server, owner, server_id, admin, "admin");
        set_role(server, owner, server_id, mod, "moderator");
    }

    std::string path(const std::string& rest = "") { return "/api/v1/servers/" + server_id + rest; }
    unsigned change_role(const TestUser& actor, const TestUser& target, const std::string& role) {
        return server.patch(path("/members/" + target.id + "/role"), {{"role", role}}, actor.token).status;
    }
    unsigned kick(const TestUser& actor, const TestUser& target) {
        return server.del(path("/members/" + target.id), actor.token).status;
    }
    // Returns the new role's id on 201, otherwise "refused " followed by the status and body, so a
    // test can compare the first 11 characters with "refused 403" or print why creation failed.
    std::string add_role(const TestUser& actor, const std::string& name, boost::json::array permissions) {
        auto result = server.post(path("/roles"), {{"name", name}, {"color", "#AA00ff"}, {"permissions", permissions}},
                                  actor.token);
        return result.status == 201 ? result.text("id") : "refused " + std::to_string(result.status) + result.body;
    }
    // Gives a member a custom role; the status tells whether the actor may hand out that role.
    unsigned assign(const TestUser& actor, const TestUser& target, const std::string& role_id) {
        return server.put(path("/members/" + target.id + "/roles/" + role_id), boost::json::object{}, actor.token)
            .status;
    }

    TestServer server;
    TestUser owner, admin, mod, alice, bob;
    std::string server_id;
};

TEST_F(ModerationTest, BuiltInRolesMoveOnlyMembersRankedBelowTheActor) {
    EXPECT_EQ(change_role(alice, bob, "moderator"), 403u) << "members change nobody";
    EXPECT_EQ(change_role(mod, bob, "moderator"), 403u) << "moderators change nobody";
    // An actor changes only members ranked below them, and only to a role below their own: admin
    // can make bob moderator but not admin.
    EXPECT_EQ(change_role(admin, bob, "moderator"), 200u);
    EXPECT_EQ(change_role(admin, bob, "admin"), 403u) << "not up to the actor's own rank";
    EXPECT_EQ(change_role(admin, mod, "member"), 200u);
    EXPECT_EQ(change_role(admin, owner, "member"), 403u);
    // Owner cannot be assigned as a role.
    EXPECT_EQ(change_role(owner, admin, "owner"), 400u) << "ownership moves only by transfer";
    EXPECT_EQ(change_role(owner, bob, "admin"), 200u);
    // Bob is now admin, equal to the admin, so neither may change the other.
    EXPECT_EQ(change_role(bob, admin, "member"), 403u) << "equal ranks cannot act on each other";
    // After promotion bob reports rank 3, the admin rank.
    EXPECT_EQ(server.get(path("/role"), bob.token).json().at("rank"), 3);
}

TEST_F(ModerationTest, KickAndBanFollowTheRanksAndABanKeepsTheUserOut) {
    EXPECT_EQ(kick(alice, bob), 403u);
    EXPECT_EQ(kick(mod, admin), 403u);
    EXPECT_EQ(kick(admin, owner), 403u) << "nobody removes the owner";
    // Kicking oneself is a bad request rather than a permission failure.
    EXPECT_EQ(kick(mod, mod), 400u);

    auto bob_socket = open_socket(server, bob);
    // The kicked member's socket is told, with reason "kicked", and the normal invite path lets
    // bob back in.
    ASSERT_EQ(kick(mod, bob), 200u);
    auto removed = bob_socket->next_of("removed_from_server");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("payload").at("reason"), "kicked");
    join_server(server, owner, bob, server_id);  // a kick is not a ban

    auto alice_socket = open_socket(server, alice);
    // A moderator cannot ban someone ranked above; the ban on alice, a plain member, succeeds.
    EXPECT_EQ(server.post(path("/bans"), {{"user_id", admin.id}, {"reason", nullptr}}, mod.token).status, 403u);
    // The surrounding spaces in the reason are trimmed, so the ban list shows "spam".
    auto banned = server.post(path("/bans"), {{"user_id", alice.id}, {"reason", "  spam  "}}, mod.token);
    ASSERT_EQ(banned.status, 201u) << banned.body;
    removed = alice_socket->next_of("removed_from_server");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("payload").at("reason"), "banned");

    // A ban blocks rejoining even through a fresh invite, with a fixed error message.
    auto rejoin =
        server.post("/api/v1/invites/" + create_invite(server, owner, server_id), boost::json::object{}, alice.token);
    EXPECT_EQ(rejoin.status, 403u);
    EXPECT_EQ(rejoin.error(), "You are banned from this server");

    auto bans = server.get(path("/bans"), mod.token).json();
    ASSERT_EQ(ids_of(bans, "user_id"), std::vector<std::string>{alice.id});
    EXPECT_EQ(bans.at(0).at("reason"), "spam");
    // banned_by holds the banning user's username, not an id.
    EXPECT_EQ(bans.at(0).at("banned_by"), "mod");
    // Plain members cannot list bans; after the unban alice rejoins normally.
    EXPECT_EQ(server.get(path("/bans"), bob.token).status, 403u);
    ASSERT_EQ(server.del(path("/bans/" + alice.id), mod.token).status, 200u);
    join_server(server, owner, alice, server_id);
}

TEST_F(ModerationTest, AuditLogRecordsModerationNewestFirstAndPages) {
    // Four moderation actions in a known order, to read back from the audit log.
    change_role(owner, bob, "moderator");
    kick(admin, alice);
    server.post(path("/bans"), {{"user_id", alice.id}, {"reason", "again"}}, admin.token);
    server.del(path("/bans/" + alice.id), admin.token);

    // Alice may not read the log; the moderator may.
    EXPECT_EQ(server.get(path("/audit-log"), alice.token).status, 403u);
    auto log = server.get(path("/audit-log?limit=50"), mod.token).json().as_array();
    std::vector<std::string> actions;
    for (const auto& entry : log) actions.push_back(str(entry.at("action")));
    // Oldest entries are the set-up's own role changes.
    ASSERT_GE(actions.size(), 4u);
    // Newest first, so the four actions appear reversed; the fixture's own role changes follow
    // after them.
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 4),
              (std::vector<std::string>{"member_unbanned", "member_banned", "member_kicked", "role_changed"}));
    EXPECT_EQ(log.at(1).at("reason"), "again");
    EXPECT_EQ(log.at(2).at("actor_username"), "admin");
    EXPECT_EQ(log.at(2).at("target_username"), "alice");
    // A role change records the old and new role in metadata.
    EXPECT_EQ(log.at(3).at("metadata"), (boost::json::object{{"old_role", "member"}, {"new_role", "moderator"}}));

    // before takes an entry id and returns older entries without that one: after log[1] come
    // log[2] and log[3].
    auto page = server.get(path("/audit-log?before=" + str(log.at(1).at("id")) + "&limit=2"), mod.token).json();
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{str(log.at(2).at("id")), str(log.at(3).at("id"))}));
    EXPECT_EQ(server.get(path("/audit-log?limit=0"), mod.token).status, 400u);
}

TEST_F(ModerationTest, TransferNeedsThePasswordAndKeepsTheOldOwnerAsAdmin) {
    auto body = [&](const std::string& password) {
        return boost::json::object{{"user_id", alice.id}, {"current_password", password}};
    };
    // Only the owner may transfer, and only with the right current password; both failures are
    // 403.
    EXPECT_EQ(server.post(path("/transfer"), body(admin.password), admin.token).status, 403u);
    EXPECT_EQ(server.post(path("/transfer"), body("wrong"), owner.token).status, 403u);
    // Bob's socket opens before the transfer so it catches member_updated.
    auto socket = open_socket(server, bob);
    ASSERT_EQ(server.post(path("/transfer"), body(owner.password), owner.token).status, 200u);
    EXPECT_EQ(server.get(path("/role"), alice.token).json().at("is_owner"), true);
    auto old_owner = server.get(path("/role"), owner.token).json();
    // The previous owner stays on as admin rather than dropping to member.
    EXPECT_EQ(old_owner.at("role"), "admin");
    EXPECT_EQ(old_owner.at("is_owner"), false);
    EXPECT_TRUE(socket->next_of("member_updated"));
    // Leaving through /members/me now succeeds for the former owner.
    EXPECT_EQ(server.del(path("/members/me"), owner.token).status, 200u) << "no longer the owner";
}

TEST_F(ModerationTest, CustomRolesStayBelowTheActorAndGrantOnlyWhatTheActorHolds) {
    auto senior = add_role(owner, "Senior", {"manage_roles", "kick_members"});
    auto junior = add_role(owner, "Junior", {"send_messages"});
    // A 36-character id means creation succeeded; a refusal string would fail this and print
    // itself.
    ASSERT_EQ(senior.size(), 36u) << senior;
    // The admin holds no custom role, so there is no position below it at which to create one.
    EXPECT_EQ(add_role(admin, "Nope", {}).substr(0, 11), "refused 403") << "no custom role, so nothing below it";
    EXPECT_EQ(add_role(alice, "Nope", {}).substr(0, 11), "refused 403");

    // The owner's new roles go on top, so Junior sits above Senior; put Senior back on top.
    auto roles = server.get(path("/roles"), alice.token).json();
    EXPECT_EQ(ids_of(roles).front(), junior);
    // The default role is listed last.
    EXPECT_EQ(roles.as_array().back().at("is_default"), true) << "the default role comes last";
    ASSERT_EQ(server.patch(path("/roles/" + senior), {{"position", 10}}, owner.token).status, 200u);
    ASSERT_EQ(assign(owner, alice, senior), 200u);

    // Alice now holds Senior with manage_roles, so she can give bob Junior, which sits below her,
    // but not Senior itself.
    EXPECT_EQ(assign(alice, bob, junior), 200u);
    EXPECT_EQ(assign(alice, bob, senior), 403u) << "not the actor's own level";
    // A role alice creates may carry only permissions she holds: kick_members yes, ban_members no.
    auto made = add_role(alice, "Helper", {"kick_members"});
    ASSERT_EQ(made.size(), 36u) << made;
    EXPECT_EQ(add_role(alice, "Boss", {"ban_members"}).substr(0, 11), "refused 403") << "alice lacks ban_members";
    // She cannot edit Senior, her own level, nor move Helper to position 50, above her own role.
    EXPECT_EQ(server.patch(path("/roles/" + senior), {{"name", "Mine"}}, alice.token).status, 403u);
    EXPECT_EQ(server.patch(path("/roles/" + made), {{"position", 50}}, alice.token).status, 403u);

    auto members = server.get(path("/members"), owner.token).json();
    for (const auto& member : members.as_array()) {
        if (member.at("id") == bob.id.c_str()) {
            // Bob holds only Junior; the refused Senior assignment left no trace.
            EXPECT_EQ(member.at("role_ids"), (boost::json::array{junior}));
        }
    }
    // The newest audit entry is alice giving Junior to bob.
    auto log = server.get(path("/audit-log?limit=1"), owner.token).json();
    EXPECT_EQ(log.at(0).at("action"), "custom_role_assigned");
    EXPECT_EQ(log.at(0).at("target_username"), "bob");

    std::string default_role = str(roles.as_array().back().at("id"));
    // The default role can be neither deleted nor repositioned.
    EXPECT_EQ(server.del(path("/roles/" + default_role), owner.token).status, 400u);
    EXPECT_EQ(server.patch(path("/roles/" + default_role), {{"position", 5}}, owner.token).status, 400u);
    auto socket = open_socket(server, bob);
    // Removing a role from a member notifies that member, and deleting the role itself sends
    // role_deleted.
    ASSERT_EQ(server.del(path("/members/" + bob.id + "/roles/" + junior), alice.token).status, 200u);
    auto event = socket->next_of("member_role_unassigned");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("payload").at("user_id"), bob.id.c_str());
    ASSERT_EQ(server.del(path("/roles/" + junior), owner.token).status, 200u);
    EXPECT_TRUE(socket->next_of("role_deleted"));
}

TEST_F(ModerationTest, PrivateChannelThroughOverwrites) {
    auto general = create_channel(server, owner, server_id, "general");
    auto secret = create_channel(server, owner, server_id, "secret");
    // Staff has no permissions; it exists only to carry a channel overwrite.
    auto staff = add_role(owner, "Staff", {});
    assign(owner, alice, staff);
    auto overwrites = server.get("/api/v1/channels/" + secret + "/overwrites", owner.token).json();
    // A new channel already has one role row, the default role's; its role_id is the target for
    // hiding the channel from everyone.
    ASSERT_EQ(overwrites.at("roles").as_array().size(), 1u) << "the default role's row is always there";
    std::string everyone = str(overwrites.at("roles").at(0).at("role_id"));

    auto alice_socket = open_socket(server, alice);
    auto put = [&](const std::string& kind, const std::string& id, boost::json::array allow, boost::json::array deny,
                   const TestUser& by) {
        return server
            .put("/api/v1/channels/" + secret + "/overwrites/" + kind + "/" + id, {{"allow", allow}, {"deny", deny}},
                 by.token)
            .status;
    };
    // Denying view_channel to the default role and allowing it to Staff makes the channel private
    // to Staff; alice's socket is told of the change.
    ASSERT_EQ(put("role", everyone, {}, {"view_channel"}, owner), 200u);
    EXPECT_TRUE(alice_socket->next_of("channel_overwrite_changed"));
    ASSERT_EQ(put("role", staff, {"view_channel"}, {}, owner), 200u);

    auto visible = [&](const TestUser& user) { return ids_of(server.get(path("/channels"), user.token).json()); };
    EXPECT_EQ(visible(bob), std::vector<std::string>{general});
    EXPECT_EQ(visible(alice), (std::vector<std::string>{general, secret}));
    // Moderators are subject to the deny, while administrators see past it.
    EXPECT_EQ(visible(mod), std::vector<std::string>{general}) << "moderators are not exempt";
    EXPECT_EQ(visible(admin), (std::vector<std::string>{general, secret})) << "administrators are";
    // To bob the hidden channel answers 404 for both its messages and its member devices.
    EXPECT_EQ(server.get("/api/v1/channels/" + secret + "/messages", bob.token).status, 404u);
    EXPECT_EQ(server.get("/api/v1/channels/" + secret + "/member-devices", bob.token).status, 404u);

    // A member overwrite allowing view lets bob in despite the role-level deny.
    ASSERT_EQ(put("member", bob.id, {"view_channel"}, {}, owner), 200u);
    EXPECT_EQ(visible(bob), (std::vector<std::string>{general, secret}));
    // When one member overwrite both allows and denies view_channel, the deny wins; deleting it
    // restores access through Staff.
    ASSERT_EQ(put("member", alice.id, {"view_channel"}, {"view_channel"}, owner), 200u);
    EXPECT_EQ(visible(alice), std::vector<std::string>{general}) << "a member deny beats everything";
    ASSERT_EQ(server.del("/api/v1/channels/" + secret + "/overwrites/member/" + alice.id, owner.token).status, 200u);
    EXPECT_EQ(visible(alice), (std::vector<std::string>{general, secret}));

    // Reading overwrites needs manage_channels; once bob holds it through a new role, he may deny
    // a permission he lacks but not allow it.
    EXPECT_EQ(server.get("/api/v1/channels/" + secret + "/overwrites", bob.token).status, 403u);
    auto manager = add_role(owner, "Channels", {"manage_channels", "view_channel"});
    assign(owner, bob, manager);
    EXPECT_EQ(put("role", staff, {"ban_members"}, {}, bob), 403u) << "cannot allow what one lacks";
    EXPECT_EQ(put("role", staff, {"view_channel"}, {"ban_members"}, bob), 200u) << "denying is always allowed";
}

}  // namespace
}  // namespace tesmora::test
