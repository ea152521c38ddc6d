// Account calls: details, e-mail verification and change, password change and reset, profiles,
// emblems, avatars and the Beta badge.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace tesmora::test {
namespace {

// The path and query of a development link ("http://127.0.0.1:P/verify-email?token=...").
std::string path_of(const std::string& link) {
    auto start = link.find('/', link.find("//") + 2);
    return link.substr(start);
}

// The first registered user becomes site owner, starts unverified and without TOTP, and has null
// avatar and emblem with the free tier.
TEST(Account, DetailsAndOwnRecord) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto details = server.get("/api/v1/users/me/account", alice.token).json().as_object();
    EXPECT_EQ(str(details.at("username")), "alice");
    EXPECT_EQ(str(details.at("email")), alice.email);
    EXPECT_EQ(details.at("is_site_owner"), true);
    EXPECT_EQ(details.at("email_verified"), false);
    EXPECT_EQ(details.at("totp_enabled"), false);
    auto me = server.get("/api/v1/users/me", alice.token).json().as_object();
    EXPECT_EQ(me.at("patron_tier"), "free");
    EXPECT_TRUE(me.at("avatar_url").is_null());
    EXPECT_TRUE(me.at("badge_emblem").is_null());
}

// The test registers by hand rather than through register_user because it needs the
// dev_verification_link from the answer.
TEST(Account, VerificationLinksWorkOnceAndOnlyTheNewestCounts) {
    TestServer server;
    auto registered = server.post("/api/v1/auth/register",
                                  {{"username", "alice"}, {"email", "alice@example.test"}, {"password", "secret1"}});
    std::string first_link = registered.text("dev_verification_link");
    std::string token = registered.text("token");
    // rfind with position 0 is a starts-with test, so the link must begin with the configured
    // origin followed by the verification path.
    EXPECT_EQ(first_link.rfind(server.app().config().link_origin() + "/verify-email?token=", 0), 0u);

    // Resending needs no body, only the access token of the new account.
    auto resent = server.post("/api/v1/auth/resend-verification", nullptr, token);
    ASSERT_EQ(resent.status, 200u);
    std::string second_link = resent.text("dev_verification_link");
    // Issuing a second link makes the first one invalid, so the earlier link is refused with 400.
    EXPECT_EQ(server.get(path_of(first_link)).status, 400u) << "replaced by the newer link";
    auto page = server.get(path_of(second_link));
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.headers["content-type"].find("text/html"), std::string::npos);
    // Opening the page in a browser-style GET is what marks the address verified.
    EXPECT_EQ(server.get("/api/v1/users/me/account", token).json().at("email_verified"), true);
    EXPECT_EQ(server.get(path_of(second_link)).status, 400u) << "used";
    // Once verified, resending reports the verified state instead of issuing another link.
    EXPECT_EQ(server.post("/api/v1/auth/resend-verification", nullptr, token).json().at("email_verified"), true);

    // Links never reach the general log; the outbox holds them for the operator, owner-only.
    auto outbox = server.data_dir() / "outbox.txt";
    ASSERT_TRUE(std::filesystem::exists(outbox));
    // Masking with perms::all keeps only the permission bits, and those must be exactly owner read
    // and write, that is 0600.
    EXPECT_EQ(std::filesystem::status(outbox).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The checks run in order: wrong password 403, an address already used by bob compared without
// case 409, malformed address 400, then a mixed-case address stored lowercased.
TEST(Account, EmailChangeNeedsThePasswordAndVerificationAgain) {
    TestServer server;
    auto alice = server.register_user("alice");
    server.register_user("bob");
    auto change = [&](const std::string& email, const std::string& password) {
        return server.patch("/api/v1/users/me/email", {{"email", email}, {"current_password", password}}, alice.token);
    };
    EXPECT_EQ(change("new@example.test", "wrong").status, 403u);
    EXPECT_EQ(change("BOB@example.test", alice.password).status, 409u);
    EXPECT_EQ(change("nonsense", alice.password).status, 400u);
    auto changed = change("New@Example.test", alice.password);
    ASSERT_EQ(changed.status, 200u);
    EXPECT_EQ(str(changed.json().at("email")), "new@example.test");
    EXPECT_EQ(changed.json().at("email_verification_required"), true);
    EXPECT_FALSE(changed.text("dev_verification_link").empty());
    // Sign-in works with the new address at once, before it is verified, and the old address is no
    // longer accepted.
    EXPECT_EQ(server.post("/api/v1/auth/login", {{"email", "new@example.test"}, {"password", alice.password}}).status,
              200u);
    EXPECT_EQ(server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", alice.password}}).status, 401u);
}

// Alice holds three sessions here: the one from registration plus the two sign-ins in `others`.
TEST(Account, PasswordChangeEndsEveryOtherSession) {
    TestServer server;
    auto alice = server.register_user("alice");
    std::vector<std::string> others;
    for (int i = 0; i < 2; ++i) {
        others.push_back(
            server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", alice.password}}).text("token"));
    }
    auto own_socket = server.connect(alice.token);
    // Receiving presence_updated shows that alice's own socket is fully connected.
    ASSERT_TRUE(own_socket->next_of("presence_updated"));
    auto other_socket = server.connect(others[0]);
    while (server.app().services().hub.connection_count() < 2) std::this_thread::sleep_for(5ms);

    auto wrong =
        server.put("/api/v1/users/me/password", {{"current_password", "x"}, {"new_password", "newpass1"}}, alice.token);
    EXPECT_EQ(wrong.status, 403u);
    EXPECT_EQ(server
                  .put("/api/v1/users/me/password", {{"current_password", alice.password}, {"new_password", "short"}},
                       alice.token)
                  .status,
              400u);
    auto changed = server.put("/api/v1/users/me/password",
                              {{"current_password", alice.password}, {"new_password", "newpass1"}}, alice.token);
    ASSERT_EQ(changed.status, 200u);
    // The two sign-ins count as the other sessions; the caller's own session is not included.
    EXPECT_EQ(changed.json().at("other_sessions_ended"), 2);

    // The other session's socket is closed with application code 4003 and a non-empty reason.
    EXPECT_EQ(other_socket->wait_close(), 4003);
    EXPECT_FALSE(other_socket->close_reason().empty());
    // quiet_for waits 200 ms and passes only if nothing arrives, and no close counts here.
    EXPECT_TRUE(own_socket->quiet_for(200ms)) << "the caller's own socket stays open";
    for (const auto& token : others) EXPECT_EQ(server.get("/api/v1/users/me", token).status, 401u);
    EXPECT_EQ(server.get("/api/v1/users/me", alice.token).status, 200u);
    EXPECT_EQ(server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", "newpass1"}}).status, 200u);
}

// The known and unknown addresses get the same status and message; only the known one produces a
// dev_reset_link.
TEST(Account, ForgotPasswordAnswersAlikeAndTheResetPageSetsANewPassword) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto unknown = server.post("/api/v1/auth/forgot-password", {{"email", "nobody@example.test"}});
    auto known = server.post("/api/v1/auth/forgot-password", {{"email", alice.email}});
    EXPECT_EQ(unknown.status, 200u);
    EXPECT_EQ(known.status, 200u);
    EXPECT_EQ(unknown.text("message"), known.text("message"));
    EXPECT_TRUE(unknown.text("dev_reset_link").empty());
    std::string link = known.text("dev_reset_link");
    ASSERT_FALSE(link.empty());
    // The token is everything after "token=", skipping its 6 characters.
    std::string token = link.substr(link.find("token=") + 6);

    auto page = server.get(path_of(link));
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"/reset-password\">"), std::string::npos);

    // The reset page posts an HTML form, so the test sends form-encoded bytes over raw HTTP
    // instead of JSON.
    auto submit = [&](const std::string& form) {
        return server.raw(
            "POST /reset-password HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    // Mismatched fields are refused without using up the token, since the next submission with the
    // same token succeeds.
    EXPECT_EQ(submit("token=" + token + "&password=brandnew1&confirm=different").status, 400u);
    // In form encoding '+' stands for a space, so the stored password becomes "brand new 1", the
    // one used to sign in below.
    auto done = submit("token=" + token + "&password=brand+new+1&confirm=brand+new+1");
    EXPECT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(submit("token=" + token + "&password=again123&confirm=again123").status, 400u) << "single use";

    // A completed reset ends every session, including the one that registered.
    EXPECT_EQ(server.get("/api/v1/users/me", alice.token).status, 401u) << "every session ended";
    EXPECT_EQ(server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", "brand new 1"}}).status, 200u);
    // The JSON reset route shares the same single-use token and refuses it too.
    EXPECT_EQ(server.post("/api/v1/auth/reset-password", {{"token", token}, {"new_password", "whatever1"}}).status,
              400u);
}

// "wolf" is open to anyone and "fehu_rune" only to the site owner; an unknown name, a non-string
// or a number is refused, and null clears the emblem.
TEST(Account, BadgeEmblemsFollowTheCatalogue) {
    TestServer server;
    auto owner = server.register_user("owner");
    auto bob = server.register_user("bob");
    auto set = [&](const std::string& token, const boost::json::value& emblem) {
        return server.patch("/api/v1/users/me/badge-emblem", {{"badge_emblem", emblem}}, token);
    };
    EXPECT_EQ(str(set(bob.token, "wolf").json().at("badge_emblem")), "wolf");
    EXPECT_EQ(set(bob.token, "fehu_rune").status, 403u);
    EXPECT_EQ(set(bob.token, "diamond").status, 400u);
    EXPECT_EQ(set(bob.token, 5).status, 400u);
    EXPECT_EQ(set(owner.token, "fehu_rune").status, 200u);
    EXPECT_TRUE(set(bob.token, nullptr).json().at("badge_emblem").is_null());
    EXPECT_TRUE(server.get("/api/v1/users/me", bob.token).json().at("badge_emblem").is_null());
}

// Only an existing upload of an image type is accepted. Outside links, missing uploads and text
// uploads are refused, and null clears the avatar.
TEST(Account, AvatarsMustBeImagesStoredHere) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto set = [&](const boost::json::value& url) {
        return server.patch("/api/v1/users/me/avatar", {{"avatar_url", url}}, alice.token);
    };
    EXPECT_EQ(set("https://tracker.example/pixel.png").status, 400u);
    EXPECT_EQ(set("/uploads/does-not-exist").status, 400u);
    auto text = server.upload("/api/v1/upload", {{"file", "notes.txt", "hello", "text/plain"}}, alice.token);
    EXPECT_EQ(set(boost::json::string(text.text("url"))).status, 400u);
    auto image = server.upload("/api/v1/upload", {{"file", "me.png", "\x89PNG...", "image/png"}}, alice.token);
    auto ok = set(boost::json::string(image.text("url")));
    ASSERT_EQ(ok.status, 200u);
    EXPECT_EQ(str(ok.json().at("avatar_url")), image.text("url"));
    EXPECT_EQ(str(server.get("/api/v1/users/me", alice.token).json().at("avatar_url")), image.text("url"));
    EXPECT_TRUE(set(nullptr).json().at("avatar_url").is_null());
}

// The directory and profiles omit email and password_hash. A profile still loads with an arbitrary
// server_id query, showing a null nickname and offline status.
TEST(Account, DirectoryAndProfilesShowNoPrivateFields) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto bob = server.register_user("bob");
    auto users = server.get("/api/v1/users", bob.token).json().as_array();
    ASSERT_EQ(users.size(), 2u);
    for (const auto& user : users) {
        EXPECT_FALSE(user.as_object().contains("email"));
        EXPECT_FALSE(user.as_object().contains("password_hash"));
    }
    auto profile = server.get("/api/v1/users/" + alice.id + "?server_id=anything", bob.token).json().as_object();
    EXPECT_EQ(str(profile.at("username")), "alice");
    EXPECT_EQ(profile.at("is_site_owner"), true);
    EXPECT_EQ(profile.at("status"), "offline");
    EXPECT_TRUE(profile.at("nickname").is_null());
    EXPECT_FALSE(profile.contains("email"));
    EXPECT_EQ(server.get("/api/v1/users/unknown", bob.token).status, 404u);
    // An empty token is treated as no authentication and gets 401.
    EXPECT_EQ(server.get("/api/v1/users", "").status, 401u);
}

// Bob cannot grant himself the badge. The owner can grant it and take it back, and gets 404 for an
// unknown user id.
TEST(Account, OnlyTheSiteOwnerGrantsTheBetaBadge) {
    TestServer server;
    auto owner = server.register_user("owner");
    auto bob = server.register_user("bob");
    auto grant = [&](const std::string& token, const std::string& user, bool value) {
        return server.patch("/api/v1/admin/beta-badge", {{"user_id", user}, {"has_beta_badge", value}}, token);
    };
    EXPECT_EQ(grant(bob.token, bob.id, true).status, 403u);
    auto granted = grant(owner.token, bob.id, true);
    ASSERT_EQ(granted.status, 200u);
    EXPECT_EQ(granted.json().at("has_beta_badge"), true);
    EXPECT_EQ(server.get("/api/v1/users/" + bob.id, owner.token).json().at("has_beta_badge"), true);
    EXPECT_EQ(grant(owner.token, "nobody", true).status, 404u);
    EXPECT_EQ(grant(owner.token, bob.id, false).json().at("has_beta_badge"), false);
}

}  // namespace
}  // namespace tesmora::test
