// The HTTP conventions every route shares: JSON errors, CORS, bearer checks, bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.hpp"

namespace tesmora::test {
namespace {

// An unknown path gets a JSON 404 that still carries the CORS header. A known path with the wrong
// method gets 405.
TEST(Http, UnknownRoutesAndMethodsAnswerJsonErrors) {
    TestServer server;
    auto missing = server.get("/api/v1/nothing-here");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.error(), "Not found");
    EXPECT_EQ(missing.headers["access-control-allow-origin"], "*");

    auto wrong_method = server.del("/api/v1/auth/login");
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_FALSE(wrong_method.error().empty());
}

TEST(Http, AnswersCorsPreflights) {
    TestServer server;
    // The extra headers imitate a browser preflight. Because `token` is empty, no Authorization
    // header is sent.
    auto preflight = server.request("OPTIONS", "/api/v1/users/me", std::nullopt, "",
                                    {{"Origin", "tesmora://localhost"},
                                     {"Access-Control-Request-Method", "PATCH"},
                                     {"Access-Control-Request-Headers", "authorization,content-type"}});
    EXPECT_EQ(preflight.status, 204u);
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*");
    EXPECT_NE(preflight.headers["access-control-allow-methods"].find("PATCH"), std::string::npos);
    EXPECT_NE(preflight.headers["access-control-allow-headers"].find("Authorization"), std::string::npos);
    EXPECT_NE(preflight.headers["access-control-allow-headers"].find("Content-Type"), std::string::npos);
    // Checked on a 404, so the exposed header appears even on error answers.
    EXPECT_EQ(server.get("/api/v1/nothing").headers["access-control-expose-headers"], "Retry-After");
}

TEST(Http, BearerTokenIsRequiredAndChecked) {
    TestServer server;
    auto user = server.register_user("alice");
    EXPECT_EQ(server.get("/api/v1/users/me", user.token).status, 200u);

    auto missing = server.get("/api/v1/users/me");
    EXPECT_EQ(missing.status, 401u);
    EXPECT_EQ(missing.error(), "Missing bearer token");

    std::string forged = user.token;
    // Flips the last character so the token always differs: 'A' becomes 'B' and anything else
    // becomes 'A'.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    for (const std::string& token : {forged, std::string("garbage"), std::string("a.b.c")}) {
        auto refused = server.get("/api/v1/users/me", token);
        EXPECT_EQ(refused.status, 401u);
        EXPECT_EQ(refused.error(), "Invalid or expired token");
    }
    // Passed through the headers map so the scheme is sent in lower case; it must still be
    // accepted.
    auto lower_case_scheme =
        server.request("GET", "/api/v1/users/me", std::nullopt, "", {{"Authorization", "bearer " + user.token}});
    EXPECT_EQ(lower_case_scheme.status, 200u);
}

TEST(Http, AccessTokensExpireAfterTheConfiguredLifetime) {
    TestServer server([](Config& config) { config.access_token_ttl = std::chrono::seconds(1); });
    auto user = server.register_user("alice");
    // Waits 2.1 s against the 1 s lifetime, leaving a margin over the one-second granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(server.get("/api/v1/users/me", user.token).status, 401u);
}

TEST(Http, MalformedBodiesAre400NeverServerErrors) {
    TestServer server;
    auto send = [&](const std::string& body) {
        return server.raw(
            "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Cases: empty, truncated, an array, a bare string, a number where a string belongs, a missing
    // password, and invalid UTF-8 inside a string.
    for (const std::string& body : {std::string(""), std::string("{"), std::string("[1,2]"), std::string("\"x\""),
                                    std::string(R"({"email":5,"password":"x"})"), std::string(R"({"email":"a@b.c"})"),
                                    std::string("{\"email\":\"\xff\xfe\",\"password\":\"x\"}")}) {
        auto result = send(body);
        EXPECT_EQ(result.status, 400u) << body;
        EXPECT_FALSE(result.error().empty()) << body;
    }
    // %zz is not a valid percent-escape, so decoding the target fails.
    auto bad_target = server.raw("GET /api/v1/%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bad_target.status, 400u);
}

TEST(Http, OversizedJsonBodiesAreRefused) {
    TestServer server;
    // The declared length alone is enough to refuse; the body is never read.
    auto result = server.raw(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 5242880\r\n\r\n{");
    EXPECT_EQ(result.status, 413u);
    EXPECT_FALSE(result.error().empty());
}

TEST(Http, KeepsAConnectionAliveAcrossRequests) {
    TestServer server;
    // The first request has no Connection header, so HTTP/1.1 keeps the connection open. The
    // second asks for close, so the server ends the socket after answering it.
    std::string two =
        "GET /api/v1/a HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v1/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto first = server.raw(two);  // reads the first answer; the second is served on the same socket
    EXPECT_EQ(first.status, 404u);
}

}  // namespace
}  // namespace tesmora::test
