// Registration, sign-in, refresh rotation and sign-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.hpp"

namespace tesmora::test {
namespace {

// The address is sent with surrounding spaces and capitals, and it is stored trimmed and
// lowercased.
TEST(Auth, FirstAccountOwnsTheSiteAndStartsUnverified) {
    TestServer server;
    auto result = server.post("/api/v1/auth/register",
                              {{"username", "alice"}, {"email", " Alice@Example.TEST "}, {"password", "secret1"}});
    ASSERT_EQ(result.status, 201u) << result.body;
    auto answer = result.json().as_object();
    EXPECT_FALSE(answer.at("token").as_string().empty());
    EXPECT_FALSE(answer.at("refresh_token").as_string().empty());
    auto user = answer.at("user").as_object();
    EXPECT_EQ(user.at("username"), "alice");
    EXPECT_EQ(user.at("email"), "alice@example.test");
    EXPECT_EQ(user.at("is_site_owner"), true);
    EXPECT_EQ(user.at("email_verified"), false);
    // The answer includes a dev_verification_link for the new, unverified address.
    EXPECT_TRUE(answer.contains("dev_verification_link"));

    // Only the first account becomes site owner; a later one does not.
    auto bob = server.register_user("bob");
    EXPECT_EQ(server.get("/api/v1/users/me", bob.token).json().at("is_site_owner"), false);
}

// Each case is refused with an error message: a duplicate username or email compared without case
// gives 409, and a short or spaced name, a bad address, a 5-character password or a missing
// password gives 400.
TEST(Auth, RegistrationRefusals) {
    TestServer server;
    server.register_user("alice");
    struct Case {
        boost::json::object body;
        unsigned status;
    };
    std::vector<Case> cases = {
        {{{"username", "ALICE"}, {"email", "other@example.test"}, {"password", "secret1"}}, 409},
        {{{"username", "other"}, {"email", "ALICE@example.test"}, {"password", "secret1"}}, 409},
        {{{"username", "a"}, {"email", "a@example.test"}, {"password", "secret1"}}, 400},
        {{{"username", "bad name"}, {"email", "a@example.test"}, {"password", "secret1"}}, 400},
        {{{"username", "carol"}, {"email", "not-an-email"}, {"password", "secret1"}}, 400},
        {{{"username", "carol"}, {"email", "c@example.test"}, {"password", "12345"}}, 400},
        {{{"username", "carol"}, {"email", "c@example.test"}}, 400},
    };
    for (const auto& c : cases) {
        auto result = server.post("/api/v1/auth/register", c.body);
        EXPECT_EQ(result.status, c.status) << boost::json::serialize(c.body);
        EXPECT_FALSE(result.error().empty());
    }
}

TEST(Auth, LoginChecksTheCredentials) {
    TestServer server;
    auto alice = server.register_user("alice");
    // The address is matched without case, so upper-case input finds alice.
    auto ok = server.post("/api/v1/auth/login", {{"email", "ALICE@example.test"}, {"password", alice.password}});
    ASSERT_EQ(ok.status, 200u);
    EXPECT_EQ(str(ok.json().at("user").at("id")), alice.id);
    // requires_2fa is absent rather than false when TOTP is off.
    EXPECT_FALSE(ok.json().as_object().contains("requires_2fa"));

    // A wrong password and an unknown address get the same 401 and the same message, so neither
    // tells which part was wrong.
    for (auto body : {boost::json::object{{"email", alice.email}, {"password", "wrong"}},
                      boost::json::object{{"email", "nobody@example.test"}, {"password", alice.password}}}) {
        auto refused = server.post("/api/v1/auth/login", body);
        EXPECT_EQ(refused.status, 401u);
        EXPECT_EQ(refused.error(), "Invalid email or password");
    }
}

TEST(Auth, RefreshRotatesAndRefusesAUsedToken) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto first = server.post("/api/v1/auth/refresh", {{"refresh_token", alice.refresh_token}});
    ASSERT_EQ(first.status, 200u);
    std::string rotated = first.text("refresh_token");
    EXPECT_NE(rotated, alice.refresh_token);
    EXPECT_EQ(server.get("/api/v1/users/me", first.text("token")).status, 200u);

    // The original token was spent by the rotation above, so using it again gets 401.
    auto reused = server.post("/api/v1/auth/refresh", {{"refresh_token", alice.refresh_token}});
    EXPECT_EQ(reused.status, 401u);
    EXPECT_FALSE(reused.error().empty());
    // A reused token does not end the session: another window may simply have rotated it first.
    EXPECT_EQ(server.post("/api/v1/auth/refresh", {{"refresh_token", rotated}}).status, 200u);
}

// Eight threads present the same refresh token at once, and exactly one rotation may succeed.
TEST(Auth, ConcurrentRefreshesOfOneTokenHaveOneWinner) {
    TestServer server;
    auto alice = server.register_user("alice");
    std::vector<std::thread> threads;
    std::atomic<int> winners{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (server.post("/api/v1/auth/refresh", {{"refresh_token", alice.refresh_token}}).status == 200) ++winners;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(Auth, LogoutRevokesTheSessionAndItsAccessTokens) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto other = server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", alice.password}});
    auto socket = server.connect(alice.token);
    ASSERT_TRUE(socket->next_of("presence_updated"));

    // Sign-out takes the refresh token, and it revokes that session's access token and socket as
    // well.
    EXPECT_EQ(server.post("/api/v1/auth/logout", {{"refresh_token", alice.refresh_token}}).status, 200u);
    EXPECT_EQ(server.post("/api/v1/auth/refresh", {{"refresh_token", alice.refresh_token}}).status, 401u);
    EXPECT_EQ(server.get("/api/v1/users/me", alice.token).status, 401u);
    EXPECT_EQ(socket->wait_close(), 1000) << "a normal close: the client signed itself out";
    EXPECT_EQ(server.get("/api/v1/users/me", other.text("token")).status, 200u) << "other sessions stay";
    // Signing out with an unknown token still answers 200.
    EXPECT_EQ(server.post("/api/v1/auth/logout", {{"refresh_token", "unknown"}}).status, 200u);
}

}  // namespace
}  // namespace tesmora::test
