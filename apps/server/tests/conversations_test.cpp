// Direct conversations: one per pair, the unread flag, both participants' devices, the device-set
// rule, events and typing, and direct-call frames that pass only between conversation partners.
#include <gtest/gtest.h>

#include "community.hpp"

namespace tesmora::test {
namespace {

// Each test gets a fresh server in which alice already has a conversation with bob. Bob owns two
// devices and carol one, so tests can drop one of bob's devices from the set or aim an entry at an
// outsider.
class ConversationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.register_user("root");  // the first account owns the site; keep it out of the way
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        carol = server.register_user("carol");
        alice_device = register_device(server, alice);
        bob_phone = register_device(server, bob);
        bob_laptop = register_device(server, bob);
        carol_device = register_device(server, carol);
        // This is an EXPECT rather than an ASSERT, so SetUp goes on and reads the id even after a
        // failed create.
        auto created = server.post("/api/v1/conversations", {{"participant_id", bob.id}}, alice.token);
        EXPECT_EQ(created.status, 201u) << created.body;
        conversation = created.text("id");
    }
    std::string path(const std::string& rest) { return "/api/v1/conversations/" + conversation + rest; }
    // The exact recipient set for this conversation is every device of both participants, the
    // sender's own included.
    std::vector<std::string> devices() const { return {alice_device.id, bob_phone.id, bob_laptop.id}; }

    TestServer server;
    TestUser alice, bob, carol;
    Device alice_device, bob_phone, bob_laptop, carol_device;
    std::string conversation;
};

TEST_F(ConversationsTest, OnePerPairWithTheOtherParticipantsProfile) {
    // Asking from bob's side with alice's id returns the same conversation with 200 instead of
    // 201. Its profile fields describe the other participant, alice.
    auto again = server.post("/api/v1/conversations", {{"participant_id", alice.id}}, bob.token);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.text("id"), conversation);
    EXPECT_EQ(again.json().at("participant_id"), alice.id.c_str());
    EXPECT_EQ(again.json().at("participant_username"), "alice");
    // Opening a conversation with oneself gives 400, and an unknown user id gives 404.
    EXPECT_EQ(server.post("/api/v1/conversations", {{"participant_id", alice.id}}, alice.token).status, 400u);
    EXPECT_EQ(server.post("/api/v1/conversations", {{"participant_id", "nobody"}}, alice.token).status, 404u);

    // Bob's open socket is what makes participant_status read online in alice's listing.
    auto socket = open_socket(server, bob);
    auto listed = server.get("/api/v1/conversations", alice.token).json();
    ASSERT_EQ(ids_of(listed), std::vector<std::string>{conversation});
    EXPECT_EQ(listed.at(0).at("participant_status"), "online");
    for (const char* field : {"participant_avatar_url", "participant_patron_tier", "participant_badge_emblem",
                              "participant_is_site_owner", "participant_has_beta_badge", "participant_public_key"}) {
        EXPECT_TRUE(listed.at(0).as_object().contains(field)) << field;
    }
    EXPECT_TRUE(server.get("/api/v1/conversations", carol.token).json().as_array().empty());
    // Carol is not a participant and gets 404 rather than 403 on both routes.
    EXPECT_EQ(server.get(path("/messages"), carol.token).status, 404u);
    EXPECT_EQ(server.get(path("/participant-devices"), carol.token).status, 404u);
}

TEST_F(ConversationsTest, ParticipantDevicesAndTheDeviceSetRule) {
    // Queried by bob, so alice's one device has is_me false and bob's two have is_me true, three
    // in all.
    auto listed = server.get(path("/participant-devices"), bob.token).json().as_array();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& device : listed) {
        EXPECT_EQ(device.at("is_me").as_bool(), device.at("device_id") != alice_device.id.c_str());
    }
    // Leaves out bob_laptop; the error must name the missing device.
    auto short_body = encrypted_body(alice_device.id, {alice_device.id, bob_phone.id});
    auto refused = server.post(path("/messages"), short_body, alice.token);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.error().find("must contain exactly every currently-registered device"), std::string::npos);
    EXPECT_NE(refused.error().find(bob_laptop.id), std::string::npos);

    auto with_content = encrypted_body(alice_device.id, devices());
    // A plaintext content field sent next to the entries is refused with 400 as well.
    with_content["content"] = "leaked plaintext";
    EXPECT_EQ(server.post(path("/messages"), with_content, alice.token).status, 400u);
}

TEST_F(ConversationsTest, ExtraOrRepeatedEntriesAreRefusedAndNothingIsStored) {
    // Builds the exact device set plus one added id, so every case below differs from a valid body
    // by a single entry.
    const auto with = [&](const std::string& added) {
        auto list = devices();
        list.push_back(added);
        return encrypted_body(alice_device.id, list, "not for you");
    };
    struct Case {
        const char* name;
        boost::json::object body;
        std::string names;
    };
    // Four ways to break the set: an id with no device, a non-participant's device, a repeated
    // recipient and a repeated sender. Each error must name the offending id.
    for (const auto& c : std::vector<Case>{{"unknown device", with("not-a-device"), "not-a-device"},
                                           {"an outsider's device", with(carol_device.id), carol_device.id},
                                           {"a recipient twice", with(bob_phone.id), bob_phone.id},
                                           {"the sender twice", with(alice_device.id), alice_device.id}}) {
        auto refused = server.post(path("/messages"), c.body, alice.token);
        EXPECT_EQ(refused.status, 400u) << c.name;
        EXPECT_NE(refused.error().find("must contain exactly every currently-registered device"), std::string::npos)
            << c.name << ": " << refused.error();
        EXPECT_NE(refused.error().find(c.names), std::string::npos) << c.name << ": " << refused.error();
    }
    // Bob's history stays empty, so no refused send stored anything. The final send shows the
    // refusals came from the extra entries, not from a broken fixture.
    EXPECT_TRUE(server.get(path("/messages?limit=50"), bob.token).json().as_array().empty()) << "nothing stored";
    EXPECT_EQ(server.post(path("/messages"), encrypted_body(alice_device.id, devices()), alice.token).status, 201u)
        << "the exact set still goes through";
}

TEST_F(ConversationsTest, MessagesEventsAndTheUnreadFlag) {
    auto bob_socket = open_socket(server, bob);
    auto carol_socket = open_socket(server, carol);
    // Fields that contradict the entries are added on purpose: is_encrypted false, a null content
    // and nonce, and a conversation_id. The send must still succeed with 201.
    auto body = encrypted_body(alice_device.id, devices(), "psst");
    body["conversation_id"] = conversation;
    body["content"] = nullptr;
    body["is_encrypted"] = false;
    body["nonce"] = nullptr;
    auto sent = server.post(path("/messages"), body, alice.token);
    ASSERT_EQ(sent.status, 201u) << sent.body;
    EXPECT_EQ(sent.json().at("is_encrypted"), true) << "per-device entries are encryption";

    auto event = bob_socket->next_of("new_direct_message");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("payload").at("conversation_id"), conversation.c_str());
    // Three entries were sent, but bob's event holds only his two, so alice's own entry is not
    // pushed to him.
    EXPECT_EQ(event->at("payload").at("recipients").as_array().size(), 2u) << "both of bob's devices, nobody else's";
    EXPECT_TRUE(frames_within(*carol_socket, 200ms).empty());

    EXPECT_EQ(server.get("/api/v1/conversations", bob.token).json().at(0).at("has_unread"), true);
    EXPECT_EQ(server.get("/api/v1/conversations", alice.token).json().at(0).at("has_unread"), false);
    // Fetching with device_id narrows recipients to the laptop's entry. The fetch also clears
    // bob's unread flag, which alice as the sender never had set.
    auto page = server.get(path("/messages?limit=50&device_id=" + bob_laptop.id), bob.token).json();
    ASSERT_EQ(page.as_array().size(), 1u);
    EXPECT_EQ(ids_of(page.at(0).at("recipients"), "device_id"), std::vector<std::string>{bob_laptop.id});
    EXPECT_EQ(page.at(0).at("recipients").at(0).at("sender_public_key"), alice_device.public_key.c_str());
    EXPECT_EQ(server.get("/api/v1/conversations", bob.token).json().at(0).at("has_unread"), false);

    // Without entries, a message is stored with its content as given.
    auto plain = server.post(path("/messages"), {{"content", "plain"}, {"is_encrypted", false}}, bob.token);
    ASSERT_EQ(plain.status, 201u) << plain.body;
    EXPECT_EQ(plain.json().at("content"), "plain");
    EXPECT_EQ(server.post(path("/messages"), {{"content", "x"}}, carol.token).status, 404u);

    auto alice_socket = open_socket(server, alice);
    // Bob's typing reaches alice. Carol's typing for the same conversation id is dropped, so alice
    // hears none for 200 ms.
    bob_socket->send("typing", {{"conversation_id", conversation}});
    auto typing = alice_socket->next_of("typing");
    ASSERT_TRUE(typing);
    EXPECT_EQ(typing->at("payload").at("user_id"), bob.id.c_str());
    carol_socket->send("typing", {{"conversation_id", conversation}});
    EXPECT_TRUE(alice_socket->quiet_for(200ms, "typing"));
}

TEST_F(ConversationsTest, CallFramesPassOnlyBetweenConversationPartners) {
    // Carol shares a server with alice but no conversation: that is not enough to ring her.
    auto server_id = create_server(server, alice);
    join_server(server, alice, carol, server_id);
    auto alice_socket = open_socket(server, alice);
    auto bob_socket = open_socket(server, bob);
    auto carol_socket = open_socket(server, carol);

    // Alice has no conversation with carol, so carol receives no invite within 300 ms.
    alice_socket->send("call-invite", {{"to_user", carol.id}, {"with_video", false}, {"from_username", "alice"}});
    EXPECT_TRUE(carol_socket->quiet_for(300ms, "call-invite"));

    // The forged from_user naming carol must be replaced by alice's id, and to_user must be absent
    // from what bob receives.
    alice_socket->send("call-invite", {{"to_user", bob.id}, {"with_video", true}, {"from_user", carol.id}});
    auto invite = bob_socket->next_of("call-invite");
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->at("payload").at("from_user"), alice.id.c_str()) << "the server names the sender";
    EXPECT_FALSE(invite->at("payload").as_object().contains("to_user"));
    // The answer travels back from bob to alice because they share a conversation.
    bob_socket->send("call-accept", {{"to_user", alice.id}});
    EXPECT_TRUE(alice_socket->next_of("call-accept"));
}

}  // namespace
}  // namespace tesmora::test
