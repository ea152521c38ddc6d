// Voice channels: rosters, join and leave, mute state, one channel at a time, the relay of mesh
// signalling within a channel, leaving with the last socket, and the ICE server configuration.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fstream>

#include "community.hpp"
#include "core/util.hpp"

namespace tesmora::test {
namespace {

// Each test starts from one server owned by `owner` with `alice` and `bob` as members, two voice
// channels (`lounge`, `hall`) and one text channel. All three users are members before any channel
// exists.
class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.register_user("root");  // the first account owns the site; keep it out of the way
        owner = server.register_user("owner");
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        // `owner` creates the server. `alice` and `bob` then join it through `join_server` with
        // `owner`, so every later channel is visible to all three.
        server_id = create_server(server, owner);
        join_server(server, owner, alice, server_id);
        join_server(server, owner, bob, server_id);
        lounge = create_channel(server, owner, server_id, "Lounge", "voice");
        hall = create_channel(server, owner, server_id, "Hall", "voice");
        text = create_channel(server, owner, server_id, "general", "text");
    }
    // Posts an empty JSON object. It returns the whole `HttpResult`, so a test can check the
    // status and also parse the body, which is the list of others already in the channel.
    HttpResult join(const TestUser& user, const std::string& channel) {
        return server.post("/api/v1/channels/" + channel + "/voice/join", boost::json::object{}, user.token);
    }
    // The answer is an object keyed by channel id. The tests below show that a channel with nobody
    // in it has no key at all, rather than an empty array.
    boost::json::value rosters(const TestUser& user) {
        return server.get("/api/v1/servers/" + server_id + "/voice-rosters", user.token).json();
    }

    TestServer server;
    TestUser owner, alice, bob;
    std::string server_id, lounge, hall, text;
};

TEST_F(VoiceTest, JoinAnswersTheOthersAndRostersFollow) {
    auto owner_socket = open_socket(server, owner);
    auto alice_socket = open_socket(server, alice);
    auto bob_socket = open_socket(server, bob);
    // Voice join is refused with 400 for a text channel, even with a gateway socket open.
    EXPECT_EQ(join(alice, text).status, 400u);

    auto first = join(alice, lounge);
    ASSERT_EQ(first.status, 200u) << first.body;
    // The first joiner gets an empty array, because the answer lists only those already present.
    EXPECT_TRUE(first.json().as_array().empty());
    // `owner` is not in voice but is a server member, so the join is announced on its gateway
    // socket with the full participant record.
    auto joined = owner_socket->next_of("voice_participant_joined");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->at("payload"), (boost::json::object{{"channel_id", lounge},
                                                          {"server_id", server_id},
                                                          {"user_id", alice.id},
                                                          {"username", "alice"},
                                                          {"muted", false}}));

    auto second = join(bob, lounge).json();
    // The second joiner gets the earlier participant with her mute state, and never itself.
    EXPECT_EQ(second, (boost::json::array{{{"user_id", alice.id}, {"username", "alice"}, {"muted", false}}}));
    // The mute change is accepted for the channel `alice` is in and reaches `bob` as
    // `voice_state_updated`. The same change for `hall`, where she is not, gives 409.
    ASSERT_EQ(server.patch("/api/v1/channels/" + lounge + "/voice/state", {{"muted", true}}, alice.token).status, 200u);
    auto muted = bob_socket->next_of("voice_state_updated");
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted->at("payload").at("muted"), true);
    EXPECT_EQ(server.patch("/api/v1/channels/" + hall + "/voice/state", {{"muted", true}}, alice.token).status, 409u);

    auto roster = rosters(owner);
    // Roster entries keep join order: `alice` joined first, so she comes before `bob`.
    EXPECT_EQ(ids_of(roster.at(lounge.c_str()), "user_id"), (std::vector<std::string>{alice.id, bob.id}));
    EXPECT_EQ(roster.at(lounge.c_str()).at(0).at("muted"), true);
    EXPECT_FALSE(roster.as_object().contains(hall));

    // One channel at a time: joining the hall leaves the lounge.
    ASSERT_EQ(join(alice, hall).status, 200u);
    // Joining `hall` while in `lounge` first emits a leave for `lounge`, since a user is in one
    // voice channel at a time.
    auto left = owner_socket->next_of("voice_participant_left");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->at("payload").at("channel_id"), lounge.c_str());
    roster = rosters(owner);
    EXPECT_EQ(ids_of(roster.at(lounge.c_str()), "user_id"), std::vector<std::string>{bob.id});
    EXPECT_EQ(ids_of(roster.at(hall.c_str()), "user_id"), std::vector<std::string>{alice.id});

    // `bob` was the last one in `lounge`, so his leave removes the `lounge` key from the rosters.
    ASSERT_EQ(server.post("/api/v1/channels/" + lounge + "/voice/leave", boost::json::object{}, bob.token).status,
              200u);
    EXPECT_FALSE(rosters(owner).as_object().contains(lounge));
}

TEST_F(VoiceTest, JoiningNeedsAGatewaySocketAndTheLastSocketClosingLeaves) {
    // Without any open gateway socket, voice join answers 409.
    EXPECT_EQ(join(alice, lounge).status, 409u);
    auto watcher = open_socket(server, owner);
    auto first = open_socket(server, alice);
    auto second = open_socket(server, alice);
    ASSERT_EQ(join(alice, lounge).status, 200u);
    first->close();
    // `quiet_for` is true when no frame of that type comes within the time. `alice` still has
    // `second` open, so she stays in voice.
    EXPECT_TRUE(watcher->quiet_for(200ms, "voice_participant_left")) << "another window is still open";
    second->close();
    auto left = watcher->next_of("voice_participant_left");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->at("payload").at("user_id"), alice.id.c_str());
    // With `alice` gone, no voice channel has anyone, so the rosters object is empty.
    EXPECT_TRUE(rosters(owner).as_object().empty());
}

TEST_F(VoiceTest, SignallingIsRelayedOnlyWithinOneChannel) {
    auto owner_socket = open_socket(server, owner);
    auto alice_socket = open_socket(server, alice);
    auto bob_socket = open_socket(server, bob);
    join(alice, lounge);
    join(bob, lounge);
    join(owner, hall);

    // The sender names the channel and the target. The relayed frame carries the channel and
    // `from_user` set to the sender.
    alice_socket->send("voice-offer",
                       {{"channel_id", lounge}, {"to_user", bob.id}, {"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}});
    auto offer = bob_socket->next_of("voice-offer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->at("payload").at("from_user"), alice.id.c_str());
    EXPECT_EQ(offer->at("payload").at("channel_id"), lounge.c_str());
    bob_socket->send("voice-answer", {{"channel_id", lounge}, {"to_user", alice.id}, {"sdp", {{"type", "answer"}}}});
    EXPECT_TRUE(alice_socket->next_of("voice-answer"));

    // `owner` is in `hall`. The candidate names `lounge`, and the offer names `hall`, where
    // `alice` is not. Both are expected to reach nobody.
    alice_socket->send("voice-ice-candidate", {{"channel_id", lounge}, {"to_user", owner.id}, {"candidate", "c"}});
    alice_socket->send("voice-offer", {{"channel_id", hall}, {"to_user", owner.id}, {"sdp", "x"}});
    for (const auto& type : frames_within(*owner_socket, 300ms)) {
        // Every frame type `owner` gets in 300 ms must not start with `voice-`. The relayed
        // signalling types use a hyphen, while roster events such as `voice_participant_left` use
        // an underscore and are allowed.
        EXPECT_EQ(type.rfind("voice-", 0), std::string::npos) << "the owner is in another channel";
    }

    // Kicking takes the member out of voice too.
    ASSERT_EQ(server.del("/api/v1/servers/" + server_id + "/members/" + bob.id, owner.token).status, 200u);
    auto left = alice_socket->next_of("voice_participant_left");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->at("payload").at("user_id"), bob.id.c_str());
    alice_socket->send("voice-offer", {{"channel_id", lounge}, {"to_user", bob.id}, {"sdp", "x"}});
    // Once `bob` is out of the channel, offers addressed to him are no longer relayed.
    EXPECT_TRUE(bob_socket->quiet_for(300ms, "voice-offer"));
}

TEST(IceServers, EmptyByDefaultAndSignedTurnCredentialsWhenConfigured) {
    {
        // A server with default configuration answers 200 with an empty `ice_servers` list.
        TestServer server;
        auto alice = server.register_user("alice");
        auto answer = server.get("/api/v1/calls/turn-credentials", alice.token);
        ASSERT_EQ(answer.status, 200u);
        EXPECT_TRUE(answer.json().at("ice_servers").as_array().empty());
    }
    // The callback edits the `Config` before the server starts. It sets one STUN URL, two TURN
    // URLs, the shared secret and a 600 s lifetime.
    TestServer server([](Config& config) {
        config.ice.stun_urls = {"stun:stun.example.org:3478"};
        config.ice.turn_urls = {"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"};
        config.ice.turn_secret = "shared-secret";
        config.ice.turn_credential_ttl = std::chrono::seconds(600);
    });
    auto alice = server.register_user("alice");
    auto servers = server.get("/api/v1/calls/turn-credentials", alice.token).json().at("ice_servers").as_array();
    // Expected order: one entry holding only the STUN URLs, then one TURN entry carrying both TURN
    // URLs with a username and credential.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers.at(0), (boost::json::object{{"urls", {"stun:stun.example.org:3478"}}}));
    const auto& turn = servers.at(1).as_object();
    EXPECT_EQ(turn.at("urls").as_array().size(), 2u);
    // The username has the form `expiry:user_id`, with the expiry in Unix seconds before the first
    // colon.
    std::string username = str(turn.at("username"));
    auto colon = username.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(username.substr(colon + 1), alice.id);
    auto expiry = std::stoll(username.substr(0, colon));
    // The expiry must be within 5 s of now plus the configured 600 s.
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now_unix() + 600), 5.0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The expected credential is base64 of HMAC-SHA1 keyed by the shared secret over the whole
    // username. 13 is the length of "shared-secret".
    HMAC(EVP_sha1(), "shared-secret", 13, reinterpret_cast<const unsigned char*>(username.data()), username.size(),
         digest, &length);
    EXPECT_EQ(str(turn.at("credential")), base64_encode(std::string(reinterpret_cast<char*>(digest), length)));
    // Without a token, the endpoint answers 401.
    EXPECT_EQ(server.get("/api/v1/calls/turn-credentials").status, 401u);
}

}  // namespace
}  // namespace tesmora::test
