// The gateway core without sockets: audiences, relations, presence, relays and typing.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gateway/frames.hpp"
#include "gateway/hub.hpp"
#include "gateway/presence_batcher.hpp"

namespace tesmora {
namespace {

// Records what the hub sends instead of writing to a socket. frame(i) parses the i-th recorded
// frame, and at() throws when fewer were sent.
struct FakeConnection : GatewayConnection {
    using GatewayConnection::GatewayConnection;
    void send_text(std::shared_ptr<const std::string> frame) override { frames.push_back(*frame); }
    void close(std::uint16_t code, std::string reason) override { closes.emplace_back(code, std::move(reason)); }
    boost::json::object frame(std::size_t i) const { return boost::json::parse(frames.at(i)).as_object(); }
    std::vector<std::string> frames;
    std::vector<std::pair<std::uint16_t, std::string>> closes;
};

// Each test gets a fresh hub with three attached connections whose session ids are
// "session-<name>". The relation check returns false for any pair that includes eve.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "ann" and "bob" share a server; "eve" shares nothing with anyone.
        hub.set_audience_resolver("server_members", [](Database&, const std::string& id) {
            return id == "s1" ? std::vector<std::string>{"ann", "bob"} : std::vector<std::string>{};
        });
        hub.add_relation_provider(
            {[](Database&, const std::vector<std::string>&) {
                 return GroupMembers{{"s1", "ann"}, {"s1", "bob"}};
             },
             [](Database&, const std::string& a, const std::string& b) { return a != "eve" && b != "eve"; }});
        register_core_frames(hub, std::chrono::milliseconds(60000));
        for (auto name : {"ann", "bob", "eve"}) {
            auto connection = std::make_shared<FakeConnection>(name, std::string("session-") + name);
            connections[name] = connection;
            hub.attach(connection);
        }
    }

    FakeConnection& of(const std::string& name) { return *connections.at(name); }

    // An in-memory database; the resolvers registered here ignore it.
    Database db{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    Hub hub;
    std::map<std::string, std::shared_ptr<FakeConnection>> connections;
};

TEST_F(HubTest, PublishesToTheResolvedAudienceOnly) {
    hub.publish(db, Audience::server_members("s1"), "member_joined", boost::json::object{{"server_id", "s1"}});
    ASSERT_EQ(of("ann").frames.size(), 1u);
    EXPECT_EQ(of("ann").frame(0).at("type"), "member_joined");
    EXPECT_EQ(of("ann").frame(0).at("payload").at("server_id"), "s1");
    EXPECT_EQ(of("bob").frames.size(), 1u);
    EXPECT_TRUE(of("eve").frames.empty());
    // An audience kind with no registered resolver is a logic_error, not a silent drop.
    EXPECT_THROW(hub.publish(db, {"no_such_kind", "x", {}}, "x", nullptr), std::logic_error);
}

// attach and detach report whether the user's socket count crossed zero. Only the detach of ann's
// last socket returns true and takes her offline.
TEST_F(HubTest, EverySocketOfAUserReceivesAndPresenceFollowsTheLastSocket) {
    auto second = std::make_shared<FakeConnection>("ann", "session-ann-2");
    EXPECT_FALSE(hub.attach(second)) << "not the first socket";
    hub.send_to_users({"ann"}, "ping", boost::json::object{});
    EXPECT_EQ(of("ann").frames.size(), 1u);
    EXPECT_EQ(second->frames.size(), 1u);
    EXPECT_FALSE(hub.detach(*second));
    EXPECT_TRUE(hub.is_online("ann"));
    EXPECT_TRUE(hub.detach(of("ann")));
    EXPECT_FALSE(hub.is_online("ann"));

    // The presence announcement reaches only users related to ann; ann has no attached sockets
    // left.
    hub.announce_presence(db, "ann", false);
    ASSERT_EQ(of("bob").frames.size(), 1u);
    EXPECT_EQ(of("bob").frame(0).at("payload"), (boost::json::object{{"user_id", "ann"}, {"status", "offline"}}));
    EXPECT_TRUE(of("eve").frames.empty()) << "unrelated users do not see presence";
}

// Within one flush, eve's off-then-on cancels out to online. Several users changing go out as one
// presences_updated frame per socket, in arrival order. A recipient with one relevant change gets
// the single presence_updated event instead. Eve, related to no one, still hears about herself.
TEST_F(HubTest, PresenceChangesGoOutCoalescedPerRecipient) {
    DatabasePool pool(":memory:");
    PresenceBatcher batcher(hub, pool);
    for (auto name : {"ann", "bob", "eve"}) batcher.changed(name, true);
    batcher.changed("eve", false);  // dropped and came back within the flush
    batcher.changed("eve", true);
    batcher.flush();
    ASSERT_EQ(of("bob").frames.size(), 1u) << "one frame per socket per flush";
    EXPECT_EQ(of("bob").frame(0), (boost::json::object{
                                      {"type", "presences_updated"},
                                      {"payload",
                                       {{"presences",
                                         boost::json::array{
                                             {{"user_id", "ann"}, {"status", "online"}},
                                             {{"user_id", "bob"}, {"status", "online"}},
                                         }}}},
                                  }))
        << "ann and bob in the order they came; eve is related to no one";
    EXPECT_EQ(of("ann").frames, of("bob").frames);
    ASSERT_EQ(of("eve").frames.size(), 1u) << "eve hears about herself only";
    EXPECT_EQ(of("eve").frame(0).at("type"), "presence_updated") << "a single change keeps its own event";
    EXPECT_EQ(of("eve").frame(0).at("payload"), (boost::json::object{{"user_id", "eve"}, {"status", "online"}}));

    // Three changes by one user within a flush collapse to the final state, offline.
    batcher.changed("ann", false);
    batcher.changed("ann", true);
    batcher.changed("ann", false);
    batcher.flush();
    ASSERT_EQ(of("bob").frames.size(), 2u) << "several changes within one flush: one frame with the outcome";
    EXPECT_EQ(of("bob").frame(1).at("type"), "presence_updated");
    EXPECT_EQ(of("bob").frame(1).at("payload").at("status"), "offline");
    batcher.flush();
    EXPECT_EQ(of("bob").frames.size(), 2u) << "nothing new, nothing sent";
}

// The hub overwrites from_user with the sender, strips to_user and keeps other fields. Relays are
// dropped when the users are unrelated, in either direction, or when the target is the sender.
TEST_F(HubTest, RelaysFillTheSenderAndRespectRelations) {
    handle_client_frame(
        hub, db, of("ann"),
        R"({"type":"call-invite","payload":{"to_user":"bob","from_user":"mallory","with_video":true}})");
    ASSERT_EQ(of("bob").frames.size(), 1u);
    auto payload = of("bob").frame(0).at("payload").as_object();
    EXPECT_EQ(payload.at("from_user"), "ann");
    EXPECT_EQ(payload.at("with_video"), true);
    EXPECT_FALSE(payload.contains("to_user"));

    handle_client_frame(hub, db, of("eve"), R"({"type":"call-invite","payload":{"to_user":"bob"}})");
    handle_client_frame(hub, db, of("ann"), R"({"type":"call-invite","payload":{"to_user":"eve"}})");
    handle_client_frame(hub, db, of("ann"), R"({"type":"call-invite","payload":{"to_user":"ann"}})");
    EXPECT_EQ(of("bob").frames.size(), 1u);
    EXPECT_TRUE(of("eve").frames.empty());
    EXPECT_TRUE(of("ann").frames.empty());
}

TEST_F(HubTest, MalformedAndUnknownFramesAreDropped) {
    // Cases: empty, not JSON, a non-object, a non-string type, an unknown type, a non-object
    // payload, a missing payload, and a non-string to_user. The test expects no exception and no
    // delivery.
    for (const char* text : {"", "not json", "[]", R"({"type":5})", R"({"type":"nope","payload":{}})",
                             R"({"type":"call-invite","payload":"bob"})", R"({"type":"call-invite"})",
                             R"({"type":"call-invite","payload":{"to_user":7}})"}) {
        handle_client_frame(hub, db, of("ann"), text);
    }
    EXPECT_TRUE(of("bob").frames.empty());
}

// The scope resolver returns the recipients, or nullopt to refuse. A client-supplied user_id is
// replaced by the sender. eve is refused, and conversation_id has no registered scope, so both
// frames are dropped.
TEST_F(HubTest, TypingGoesThroughItsScopeWithTheSenderFilledIn) {
    hub.set_typing_scope(
        "channel_id",
        [](Database&, const std::string& user, const std::string& channel) -> std::optional<std::vector<std::string>> {
            if (channel != "c1" || user == "eve") return std::nullopt;
            return std::vector<std::string>{"ann", "bob"};
        });
    handle_client_frame(hub, db, of("ann"), R"({"type":"typing","payload":{"channel_id":"c1","user_id":"bob"}})");
    ASSERT_EQ(of("bob").frames.size(), 1u);
    EXPECT_EQ(of("bob").frame(0).at("payload"), (boost::json::object{{"channel_id", "c1"}, {"user_id", "ann"}}));
    EXPECT_TRUE(of("ann").frames.empty()) << "the typist is not told about themselves";

    handle_client_frame(hub, db, of("eve"), R"({"type":"typing","payload":{"channel_id":"c1"}})");
    handle_client_frame(hub, db, of("ann"), R"({"type":"typing","payload":{"conversation_id":"d1"}})");
    EXPECT_EQ(of("bob").frames.size(), 1u);
}

// The drop is keyed on typist and scope together: 1000 repeats by ann in c1 give bob one frame,
// while ann in c2 and eve in c1 each add one, for 3.
TEST_F(HubTest, TypingRepeatsOfOneUserAndScopeAreDroppedWithinTheWindow) {
    hub.set_typing_scope(
        "channel_id", [](Database&, const std::string&, const std::string&) -> std::optional<std::vector<std::string>> {
            return std::vector<std::string>{"ann", "bob", "eve"};
        });
    for (int i = 0; i < 1000; ++i) {
        handle_client_frame(hub, db, of("ann"), R"({"type":"typing","payload":{"channel_id":"c1"}})");
    }
    EXPECT_EQ(of("bob").frames.size(), 1u) << "a flood from one typist is one delivery per listener";
    handle_client_frame(hub, db, of("ann"), R"({"type":"typing","payload":{"channel_id":"c2"}})");
    handle_client_frame(hub, db, of("eve"), R"({"type":"typing","payload":{"channel_id":"c1"}})");
    EXPECT_EQ(of("bob").frames.size(), 3u) << "other scopes and other typists are not held back";
}

// close_user spares the connection whose session id is passed and closes ann's other socket.
// close_session targets one session id. close_all reaches every connection, so ann's first socket
// gets its only close there.
TEST_F(HubTest, ClosesBySessionByUserAndAll) {
    auto second = std::make_shared<FakeConnection>("ann", "session-ann-2");
    hub.attach(second);
    hub.close_user("ann", std::string("session-ann"), close_code::session_ended, "Password changed");
    EXPECT_TRUE(of("ann").closes.empty()) << "the session that made the change stays";
    ASSERT_EQ(second->closes.size(), 1u);
    EXPECT_EQ(second->closes[0].first, close_code::session_ended);

    hub.close_session("session-bob", close_code::normal, "Signed out");
    ASSERT_EQ(of("bob").closes.size(), 1u);

    hub.close_all(close_code::going_away, "bye");
    EXPECT_EQ(of("eve").closes.size(), 1u);
    EXPECT_EQ(of("ann").closes.size(), 1u);
}

}  // namespace
}  // namespace tesmora
