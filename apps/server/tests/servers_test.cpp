// Servers, invites, members and one's own standing, over real HTTP and the gateway.
#include <gtest/gtest.h>

#include "community.hpp"
#include "core/util.hpp"

namespace tesmora::test {
namespace {

// Registers four users and has `owner` create one server. Because `root` registers first, it is
// the site owner in every test.
class ServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = server.register_user("root");  // the first account owns the site
        owner = server.register_user("owner");
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        server_id = create_server(server, owner);
    }

    // Builds paths under the fixture's server, for example path("/role") gives
    // /api/v1/servers/<id>/role.
    std::string path(const std::string& rest = "") { return "/api/v1/servers/" + server_id + rest; }

    TestServer server;
    TestUser root, owner, alice, bob;
    std::string server_id;
};

TEST_F(ServersTest, CreatorOwnsTheServerAndSeesItListed) {
    auto listed = server.get("/api/v1/servers", owner.token).json();
    ASSERT_EQ(ids_of(listed), std::vector<std::string>{server_id});
    // "Guild" is the name create_server gives every server in these tests.
    EXPECT_EQ(listed.at(0).at("name"), "Guild");
    EXPECT_EQ(listed.at(0).at("owner_id"), owner.id.c_str());

    auto role = server.get(path("/role"), owner.token).json();
    EXPECT_EQ(role.at("role"), "owner");
    // The creator ranks 4, and the 14 permissions are the full catalogue.
    EXPECT_EQ(role.at("rank"), 4);
    EXPECT_EQ(role.at("is_owner"), true);
    EXPECT_EQ(server.get(path("/permissions/me"), owner.token).json().at("permissions").as_array().size(), 14u);

    EXPECT_TRUE(server.get("/api/v1/servers", alice.token).json().as_array().empty());
    // A non-member gets 403 for a real server, while an unknown id gets 404.
    EXPECT_EQ(server.get(path(), alice.token).status, 403u);
    EXPECT_EQ(server.get(path("/channels"), alice.token).status, 403u);
    EXPECT_EQ(server.get("/api/v1/servers/nope", alice.token).status, 404u);
    // A name made only of spaces counts as blank.
    EXPECT_EQ(server.post("/api/v1/servers", {{"name", "   "}}, alice.token).status, 400u);

    join_server(server, owner, root, server_id);
    role = server.get(path("/role"), root.token).json();
    EXPECT_EQ(role.at("role"), "member");
    // The site owner's stored role stays "member", but the rank is 5.
    EXPECT_EQ(role.at("rank"), 5) << "the site owner outranks every server's owner";
    EXPECT_EQ(role.at("is_owner"), false);
}

TEST_F(ServersTest, InvitePreviewAndJoinAcceptALinkAndNeedAVerifiedEmail) {
    auto code = create_invite(server, owner, server_id);
    std::string link = "https://chat.example.org/invite/" + code;
    // The whole pasted link, percent-encoded into one path segment, is accepted where a bare code
    // is, and the code is read out of it.
    auto preview = server.get("/api/v1/invites/" + percent_encode(link), alice.token);
    ASSERT_EQ(preview.status, 200u) << preview.body;
    EXPECT_EQ(preview.json().at("code"), code.c_str());
    EXPECT_EQ(preview.json().at("server_name"), "Guild");
    EXPECT_EQ(preview.json().at("member_count"), 1);
    EXPECT_EQ(preview.json().at("already_member"), false);
    // The same preview reports already_member as true for someone who is in the server.
    EXPECT_EQ(server.get("/api/v1/invites/" + code, owner.token).json().at("already_member"), true);

    // Joining is refused until the email is verified, and the error text says so.
    auto unverified = server.post("/api/v1/invites/" + code, boost::json::object{}, alice.token);
    EXPECT_EQ(unverified.status, 403u);
    EXPECT_NE(unverified.error().find("Verify your email"), std::string::npos);

    // The watcher connects before alice joins so that it can receive the member_joined event.
    auto watcher = open_socket(server, owner);
    verify_email(server, alice);
    auto joined = server.post("/api/v1/invites/" + percent_encode(link), boost::json::object{}, alice.token);
    ASSERT_EQ(joined.status, 200u) << joined.body;
    EXPECT_EQ(joined.json().at("id"), server_id.c_str());
    auto event = watcher->next_of("member_joined");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("payload"), (boost::json::object{{"server_id", server_id}, {"user_id", alice.id}}));

    auto role = server.get(path("/role"), alice.token).json();
    EXPECT_EQ(role.at("role"), "member");
    EXPECT_EQ(role.at("rank"), 1);
    auto permissions = server.get(path("/permissions/me"), alice.token).json().at("permissions");
    // A new member's permissions come in catalogue order.
    EXPECT_EQ(permissions, (boost::json::array{"view_channel", "send_messages", "attach_files", "add_reactions"}));
    EXPECT_EQ(server.get("/api/v1/invites/unknowncode", alice.token).status, 404u);
}

TEST_F(ServersTest, InvitesRunOutAndOnlyModeratorsManageThem) {
    // With max_uses 1, the first join uses up the code. Later joins by anyone, including the same
    // user, get 404.
    auto limited = server.post(path("/invites"), {{"expires_in_hours", 24}, {"max_uses", 1}}, owner.token);
    ASSERT_EQ(limited.status, 201u) << limited.body;
    EXPECT_EQ(limited.json().at("max_uses"), 1);
    EXPECT_EQ(limited.json().at("created_by"), "owner");
    EXPECT_TRUE(limited.json().at("expires_at").is_string());
    std::string code = limited.text("code");
    verify_email(server, alice);
    verify_email(server, bob);
    ASSERT_EQ(server.post("/api/v1/invites/" + code, boost::json::object{}, alice.token).status, 200u);
    EXPECT_EQ(server.post("/api/v1/invites/" + code, boost::json::object{}, bob.token).status, 404u) << "used up";
    EXPECT_EQ(server.post("/api/v1/invites/" + code, boost::json::object{}, alice.token).status, 404u);

    // Null expiry and use limits are still refused with 403 because plain members may not create
    // invites.
    EXPECT_EQ(server.post(path("/invites"), {{"expires_in_hours", nullptr}, {"max_uses", nullptr}}, alice.token).status,
              403u)
        << "members do not invite";
    EXPECT_EQ(server.get(path("/invites"), alice.token).status, 403u);
    auto open = create_invite(server, owner, server_id);
    // Only the invite that is still open is listed.
    EXPECT_EQ(ids_of(server.get(path("/invites"), owner.token).json(), "code"), std::vector<std::string>{open})
        << "used-up invites are not listed";
    EXPECT_EQ(server.del(path("/invites/" + open), owner.token).status, 200u);
    EXPECT_EQ(server.post("/api/v1/invites/" + open, boost::json::object{}, bob.token).status, 404u);
}

TEST_F(ServersTest, MemberListCarriesTheProfileFieldsAndPresence) {
    join_server(server, owner, alice, server_id);
    auto socket = open_socket(server, alice);
    // The nickname is stored trimmed.
    ASSERT_EQ(server.patch(path("/nickname"), {{"nickname", "  Ally "}}, alice.token).json().at("nickname"), "Ally");
    auto members = server.get(path("/members"), owner.token).json().as_array();
    ASSERT_EQ(members.size(), 2u);
    // The owner comes first in the list. The owner has no socket yet, so shows offline, while
    // alice's socket makes her online.
    const auto& first = members.at(0).as_object();
    EXPECT_EQ(first.at("id"), owner.id.c_str());
    EXPECT_EQ(first.at("role"), "owner");
    EXPECT_EQ(first.at("is_owner"), true);
    EXPECT_EQ(first.at("status"), "offline");
    const auto& second = members.at(1).as_object();
    EXPECT_EQ(second.at("nickname"), "Ally");
    EXPECT_EQ(second.at("status"), "online");
    EXPECT_EQ(second.at("is_online"), true);
    for (const char* field :
         {"username", "avatar_url", "is_site_owner", "role_ids", "patron_tier", "badge_emblem", "has_beta_badge"}) {
        EXPECT_TRUE(second.contains(field)) << field;
    }
    // Sharing a server relates the two: presence flows and prekey bundles may be fetched.
    auto watcher = open_socket(server, owner);
    // After alice's socket closes, frames are read until her offline entry turns up. It may come
    // alone or inside a batched presences_updated frame, and the loop stops early if no frame
    // arrives.
    socket->close();
    // The owner's own arrival may go out in the same gathering, as one "presences_updated" frame.
    std::optional<boost::json::value> offline;
    while (!offline) {
        auto frame = watcher->next();
        if (!frame) break;
        const auto& payload = frame->at("payload");
        boost::json::array entries;
        if (frame->at("type") == "presence_updated") entries.push_back(payload);
        if (frame->at("type") == "presences_updated") entries = payload.at("presences").as_array();
        for (const auto& entry : entries) {
            if (entry.at("user_id") == alice.id.c_str()) offline = entry;
        }
    }
    ASSERT_TRUE(offline) << "the owner hears that alice went offline";
    EXPECT_EQ(offline->at("status"), "offline");

    auto device = register_device(server, owner);
    // bob shares nothing with the owner, so gets 403. alice shares the server, so she is allowed
    // to ask and gets 404.
    EXPECT_EQ(server.get("/api/v1/devices/" + device.id + "/prekey-bundle", bob.token).status, 403u);
    EXPECT_EQ(server.get("/api/v1/devices/" + device.id + "/prekey-bundle", alice.token).status, 404u)
        << "a fellow member may ask (and learns there is no signed prekey yet)";

    auto profile = server.get("/api/v1/users/" + alice.id + "?server_id=" + server_id, owner.token).json();
    EXPECT_EQ(profile.at("nickname"), "Ally");
    // A blank nickname clears it to null.
    EXPECT_EQ(server.patch(path("/nickname"), {{"nickname", "   "}}, alice.token).json().at("nickname"), nullptr);
}

TEST_F(ServersTest, NicknamesOfOthersNeedAnAdminAboveThem) {
    join_server(server, owner, alice, server_id);
    join_server(server, owner, bob, server_id);
    // Returns only the status of actor renaming target.
    auto nick = [&](const TestUser& actor, const TestUser& target) {
        return server.patch(path("/members/" + target.id + "/nickname"), {{"nickname", "x"}}, actor.token).status;
    };
    EXPECT_EQ(nick(alice, bob), 403u);
    set_role(server, owner, server_id, alice, "moderator");
    EXPECT_EQ(nick(alice, bob), 403u) << "moderators do not rename others";
    set_role(server, owner, server_id, alice, "admin");
    EXPECT_EQ(nick(alice, bob), 200u);
    // As an admin (rank 3), alice cannot rename the owner (rank 4).
    EXPECT_EQ(nick(alice, owner), 403u) << "not above the actor";
    EXPECT_EQ(nick(owner, alice), 200u);
}

TEST_F(ServersTest, LeavingAndDeleting) {
    join_server(server, owner, alice, server_id);
    auto left = server.del(path("/members/me"), owner.token);
    // The owner must stay a member, so leaving is refused with 400.
    EXPECT_EQ(left.status, 400u) << "the owner cannot leave";

    auto owner_socket = open_socket(server, owner);
    ASSERT_EQ(server.del(path("/members/me"), alice.token).status, 200u);
    auto gone = owner_socket->next_of("member_left");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->at("payload").at("user_id"), alice.id.c_str());
    EXPECT_EQ(server.get(path(), alice.token).status, 403u);

    join_server(server, owner, bob, server_id);
    auto bob_socket = open_socket(server, bob);
    auto stranger_socket = open_socket(server, alice);
    // Deletion needs both ownership and the owner's current password. A member with their own
    // correct password and the owner with a wrong one both get 403.
    EXPECT_EQ(
        server.request("DELETE", path(), boost::json::object{{"current_password", bob.password}}, bob.token).status,
        403u);
    EXPECT_EQ(server.request("DELETE", path(), boost::json::object{{"current_password", "wrong"}}, owner.token).status,
              403u);
    auto deleted =
        server.request("DELETE", path(), boost::json::object{{"current_password", owner.password}}, owner.token);
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    // Members still in the server are told it was removed with the reason "deleted".
    auto removed = bob_socket->next_of("removed_from_server");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("payload"),
              (boost::json::object{{"server_id", server_id}, {"server_name", "Guild"}, {"reason", "deleted"}}));
    // alice left earlier, so no frame may reach her within 200 ms.
    EXPECT_TRUE(frames_within(*stranger_socket, 200ms).empty()) << "a former member hears nothing";
    EXPECT_EQ(server.get(path(), owner.token).status, 404u);
}

TEST_F(ServersTest, SettingsNeedManageServer) {
    join_server(server, owner, alice, server_id);
    EXPECT_EQ(server.patch(path(), {{"name", "Renamed"}}, alice.token).status, 403u);
    auto saved = server.patch(path(), {{"name", "Renamed"}, {"description", "About"}, {"icon_url", "javascript:x"}},
                              owner.token);
    // A javascript: icon URL makes the whole update fail with 400.
    EXPECT_EQ(saved.status, 400u);
    saved = server.patch(path(), {{"name", "Renamed"}, {"description", "About"}, {"icon_url", ""}}, owner.token);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(saved.json().at("name"), "Renamed");
    EXPECT_EQ(saved.json().at("description"), "About");
    // An empty icon_url is stored as null.
    EXPECT_EQ(saved.json().at("icon_url"), nullptr);
}

}  // namespace
}  // namespace tesmora::test
