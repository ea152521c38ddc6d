// The WebSocket gateway over real sockets: authentication, presence, relays, limits, shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace tesmora::test {
namespace {

TEST(Gateway, RefusesBadTokensWith4001) {
    // Tokens live one second here, so the expiry case below waits seconds instead of the default
    // lifetime.
    TestServer server([](Config& config) { config.access_token_ttl = std::chrono::seconds(1); });
    auto alice = server.register_user("alice");
    // One appended character invalidates the token; the close carries 4001 and a non-empty reason.
    auto forged = server.connect(alice.token + "x");
    EXPECT_EQ(forged->wait_close(), 4001);
    EXPECT_FALSE(forged->close_reason().empty());
    // Connecting with no token at all also closes with 4001.
    auto missing = std::make_unique<WsClient>(server.port(), "/api/v1/ws");
    EXPECT_EQ(missing->wait_close(), 4001);

    // 2.1 s is past twice the one-second lifetime, leaving slack for timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(server.connect(alice.token)->wait_close(), 4001) << "expired";
}

TEST(Gateway, EverySocketHearsAHeartbeatAtOnceAndThenEveryInterval) {
    // A one-second interval keeps the test short; interval_ms must report it as 1000.
    TestServer server([](Config& config) { config.gateway_heartbeat = std::chrono::seconds(1); });
    auto alice = server.register_user("alice");
    auto socket = server.open_socket(alice.token);
    auto first = socket->next_of("heartbeat", 2000ms);
    ASSERT_TRUE(first) << "sent as the socket opens";
    EXPECT_EQ(first->at("payload").at("interval_ms").as_int64(), 1000);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket->next_of("heartbeat", 3000ms));
    // At least 500 ms must separate the first and second beats, which leaves slack below the full
    // second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "one interval apart, not a burst";
    // A socket that closes takes its timer with it; the server keeps beating for the others.
    auto second = server.open_socket(alice.token);
    // Closing the first socket must not stop the second one's timer, which still delivers two
    // beats.
    socket->close();
    ASSERT_TRUE(second->next_of("heartbeat", 2000ms));
    ASSERT_TRUE(second->next_of("heartbeat", 3000ms));
}

TEST(Gateway, PresenceFollowsTheFirstAndLastSocket) {
    TestServer server;
    server.relate_all_users();
    auto alice = server.register_user("alice");
    auto bob = server.register_user("bob");
    auto watcher = server.connect(bob.token);
    // Bob's own online event arrives first and is consumed here, so the next one read is alice's.
    ASSERT_TRUE(watcher->next_of("presence_updated")) << "bob's own";

    auto first = server.connect(alice.token);
    auto online = watcher->next_of("presence_updated");
    ASSERT_TRUE(online);
    EXPECT_EQ(str(online->at("payload").at("user_id")), alice.id);
    EXPECT_EQ(str(online->at("payload").at("status")), "online");
    EXPECT_EQ(server.get("/api/v1/users/" + alice.id, bob.token).json().at("status"), "online");

    auto second = server.connect(alice.token);
    first->close();
    // With two sockets open, closing one publishes no presence change. Closing the last one
    // publishes offline.
    EXPECT_TRUE(watcher->quiet_for(200ms, "presence_updated")) << "one socket is still open";
    second->close();
    auto offline = watcher->next_of("presence_updated");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->at("payload").at("status"), "offline");
}

TEST(Gateway, RelaysCallFramesWithTheServersSenderId) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto bob = server.register_user("bob");
    auto alice_socket = server.connect(alice.token);
    auto bob_socket = server.connect(bob.token);
    // Bob's second connection checks that an invite is delivered to every socket of the callee.
    auto bob_second_window = server.connect(bob.token);

    alice_socket->send("call-invite", {{"to_user", bob.id}, {"with_video", false}});
    // No conversation exists yet, so the invite is dropped.
    EXPECT_TRUE(bob_socket->quiet_for(200ms, "call-invite")) << "strangers cannot ring each other";

    // Calls ring between conversation partners.
    server.post("/api/v1/conversations", {{"participant_id", bob.id}}, alice.token);
    // from_user is forged as bob's id. Both of bob's sockets must see alice's id instead, and
    // alice's own socket gets no echo.
    alice_socket->send("call-invite",
                       {{"to_user", bob.id}, {"from_user", bob.id}, {"from_username", "alice"}, {"with_video", true}});
    for (auto* socket : {bob_socket.get(), bob_second_window.get()}) {
        auto invite = socket->next_of("call-invite");
        ASSERT_TRUE(invite);
        EXPECT_EQ(str(invite->at("payload").at("from_user")), alice.id);
        EXPECT_EQ(invite->at("payload").at("with_video"), true);
    }
    EXPECT_TRUE(alice_socket->quiet_for(100ms, "call-invite"));
}

TEST(Gateway, AnAnswerOnOneOfTheCalleesSocketsStopsTheRingOnTheOthers) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto bob = server.register_user("bob");
    server.post("/api/v1/conversations", {{"participant_id", bob.id}}, alice.token);
    auto alice_socket = server.connect(alice.token);
    // Each answer type runs against fresh sockets for bob: the answering one, another window on
    // the same token, and a socket from a second login.
    for (const std::string answer : {"call-accept", "call-reject", "call-busy"}) {
        auto answering = server.connect(bob.token);
        auto other_window = server.connect(bob.token);
        auto second_session = server.post("/api/v1/auth/login", {{"email", bob.email}, {"password", bob.password}});
        ASSERT_EQ(second_session.status, 200u) << answer;
        auto other_device = server.connect(second_session.text("token"));
        alice_socket->send("call-invite", {{"to_user", bob.id}, {"with_video", false}});
        // Waiting for the invite on the last socket ensures the ring has reached bob before he
        // answers.
        ASSERT_TRUE(other_device->next_of("call-invite")) << answer;
        answering->send(answer, {{"to_user", alice.id}});
        ASSERT_TRUE(alice_socket->next_of(answer)) << answer;
        // For call-busy, the other window receives no call-answered-elsewhere.
        if (answer == "call-busy") {
            // A window that is busy with another call says so by itself; the others keep ringing.
            EXPECT_TRUE(other_window->quiet_for(200ms, "call-answered-elsewhere"));
            continue;
        }
        // For accept and reject, every other socket of bob's, from either login, is told the call
        // was answered elsewhere, with alice as from_user. The answering socket and alice get
        // nothing.
        for (auto* socket : {other_window.get(), other_device.get()}) {
            auto elsewhere = socket->next_of("call-answered-elsewhere");
            ASSERT_TRUE(elsewhere) << answer;
            EXPECT_EQ(str(elsewhere->at("payload").at("from_user")), alice.id);
        }
        EXPECT_TRUE(answering->quiet_for(200ms, "call-answered-elsewhere")) << answer;
        EXPECT_TRUE(alice_socket->quiet_for(100ms, "call-answered-elsewhere")) << answer;
    }
}

TEST(Gateway, GarbageFramesLeaveTheSocketOpenButHugeOnesCloseIt) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto socket = server.connect(alice.token);
    ASSERT_TRUE(socket->next_of("presence_updated"));
    // Malformed JSON and an unknown type are both ignored; wait_close returning 0 after 300 ms
    // means no close happened.
    socket->send_raw("not json at all");
    socket->send_raw(R"({"type":"unknown","payload":{}})");
    EXPECT_EQ(socket->wait_close(300ms), 0) << "still open";

    // The server closes with 1009; the client may see the TCP reset first.
    socket->send_raw(std::string(70 * 1024, 'x'));
    EXPECT_NE(socket->wait_close(), 0);
}

TEST(Gateway, ASlowConsumerIsDisconnected) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto socket = server.connect(alice.token);
    ASSERT_TRUE(socket->next_of("presence_updated"));
    // Each frame carries 16 KiB of filler and is sent 4096 times while the client reads nothing.
    boost::json::object payload{{"filler", std::string(16 * 1024, 'z')}};
    // The client is not reading meanwhile; the queue passes its bound long before 64 MiB.
    for (int i = 0; i < 4096; ++i) server.app().services().hub.send_to_users({alice.id}, "filler", payload);
    EXPECT_NE(socket->wait_close(10s), 0);
    // After the close, the hub may take a moment to drop alice's presence, so it is polled every
    // 20 ms for up to 3 s.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.app().services().hub.is_online(alice.id) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(server.app().services().hub.is_online(alice.id));
}

TEST(Gateway, ShutdownClosesSocketsWith1001) {
    auto server = std::make_unique<TestServer>();
    auto alice = server->register_user("alice");
    auto socket = server->connect(alice.token);
    ASSERT_TRUE(socket->next_of("presence_updated"));
    // Destroying the TestServer on another thread lets this thread watch the socket close with
    // 1001 meanwhile. The join then waits for the teardown to finish.
    std::thread stopper([&] { server.reset(); });
    EXPECT_EQ(socket->wait_close(), 1001);
    stopper.join();
}

}  // namespace
}  // namespace tesmora::test
