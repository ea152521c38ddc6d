// Two-factor authentication: setup, enable, the second sign-in step, backup codes, disable.
#include <gtest/gtest.h>
#include <oath.h>

#include "auth/totp.hpp"
#include "core/util.hpp"
#include "harness.hpp"

namespace tesmora::test {
namespace {

// Exercises two-factor sign-in end to end. The fixture sets up and enables TOTP for one user and
// keeps the decoded secret, the authenticator address and the backup codes. The tests then drive
// the two-step login through password_step and code_step. Codes are computed locally with
// totp_code from the decoded secret, so a test can make the code for any time step. The tests
// cover one-time use of authenticator and backup codes, the five-failure lockout of a pending
// challenge, and the password checks on regenerate and disable.
std::string decode_base32(const std::string& text) {
    char* raw = nullptr;
    size_t length = 0;
    // liboath allocates the output buffer. It is copied into a std::string with an explicit
    // length, which keeps any zero bytes in the secret, and then freed.
    EXPECT_EQ(oath_base32_decode(text.data(), text.size(), &raw, &length), OATH_OK);
    std::string secret(raw, length);
    std::free(raw);
    return secret;
}

class TwoFactorTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = server.register_user("alice");
        // Setup takes no body and answers the base32 secret together with the otpauth address.
        auto setup = server.post("/api/v1/users/me/2fa/setup", nullptr, alice.token);
        ASSERT_EQ(setup.status, 200u) << setup.body;
        secret = decode_base32(setup.text("secret"));
        otpauth = setup.text("otpauth_url");
        // Enabling needs a valid code for the current time step, and a later test relies on that
        // step being spent by this call.
        auto enable =
            server.post("/api/v1/users/me/2fa/enable", {{"code", totp_code(secret, now_unix())}}, alice.token);
        ASSERT_EQ(enable.status, 200u) << enable.body;
        auto answer = enable.json();
        // The plain-text backup codes from the enable answer are kept so the tests can spend them
        // by index.
        for (const auto& code : answer.at("backup_codes").as_array()) backup_codes.push_back(str(code));
    }

    // Signs in with the password; returns the pending token of the two-factor challenge.
    std::string password_step() {
        // Each call starts a fresh challenge with its own pending token. The checks confirm that
        // no session token is issued before the second factor.
        auto login = server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", alice.password}});
        EXPECT_EQ(login.status, 200u);
        EXPECT_EQ(login.json().at("requires_2fa"), true);
        EXPECT_FALSE(login.json().as_object().contains("token")) << "no tokens before the second factor";
        return login.text("pending_token");
    }

    // Completes a challenge. On success the answer carries the user and a session token; on
    // failure it carries an error message.
    HttpResult code_step(const std::string& pending, const std::string& code) {
        return server.post("/api/v1/auth/2fa/login", {{"pending_token", pending}, {"code", code}});
    }

    TestServer server;
    TestUser alice;
    std::string secret;
    std::string otpauth;
    std::vector<std::string> backup_codes;
};

TEST_F(TwoFactorTest, SetupAnswersAnAuthenticatorAddress) {
    // rfind at position 0 checks that the address starts with this prefix; %3A is the URL-encoded
    // colon between the issuer and the account name.
    EXPECT_EQ(otpauth.rfind("otpauth://totp/Tesmora%3Aalice?secret=", 0), 0u) << otpauth;
    EXPECT_NE(otpauth.find("issuer=Tesmora"), std::string::npos);
    EXPECT_EQ(backup_codes.size(), 10u);
    EXPECT_EQ(server.get("/api/v1/users/me/account", alice.token).json().at("totp_enabled"), true);
    // A second setup while two-factor is already on is refused with 400.
    EXPECT_EQ(server.post("/api/v1/users/me/2fa/setup", nullptr, alice.token).status, 400u) << "already on";
}

TEST_F(TwoFactorTest, AnAuthenticatorCodeWorksOnce) {
    // The current step was spent enabling; the authenticator's next code is within the allowed drift.
    std::string code = totp_code(secret, now_unix() + 30);
    auto signed_in = code_step(password_step(), code);
    ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
    EXPECT_EQ(str(signed_in.json().at("user").at("id")), alice.id);
    EXPECT_EQ(server.get("/api/v1/users/me", signed_in.text("token")).status, 200u);

    // The same code, replayed on a new challenge, must fail with the same message a wrong code
    // gets.
    auto replayed = code_step(password_step(), code);
    EXPECT_EQ(replayed.status, 401u);
    EXPECT_EQ(replayed.error(), "That code is incorrect");
}

TEST_F(TwoFactorTest, BackupCodesWorkOnceAsTypedInAnyCase) {
    // The code is lowercased, its hyphen removed, then uppercased, so the text sent differs from
    // the issued one in case and separator. find assumes the issued code contains a hyphen;
    // without one, erase would throw std::out_of_range.
    std::string typed = ascii_lower(backup_codes[3]);
    typed.erase(typed.find('-'), 1);
    for (char& c : typed) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(code_step(password_step(), typed).status, 200u);
    // The issued form of the same code is refused, which shows the normalised entry spent it.
    EXPECT_EQ(code_step(password_step(), backup_codes[3]).status, 401u);
    // Other backup codes stay valid after one is used.
    EXPECT_EQ(code_step(password_step(), backup_codes[4]).status, 200u);
}

TEST_F(TwoFactorTest, TheChallengeEndsAfterFiveWrongCodes) {
    std::string pending = password_step();
    // Each wrong code gets the generic message while the challenge counts the attempts.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(code_step(pending, "000000").error(), "That code is incorrect");
    // The sixth attempt fails even with a valid backup code, and the answer says the challenge has
    // ended.
    auto locked = code_step(pending, backup_codes[0]);
    EXPECT_EQ(locked.status, 401u);
    EXPECT_EQ(locked.error(), "Too many incorrect codes. Log in again.");
    EXPECT_EQ(code_step(pending, backup_codes[0]).status, 401u) << "the challenge is gone";
    // A pending token the server never issued is refused in the same way.
    EXPECT_EQ(code_step("made-up", backup_codes[0]).status, 401u);
}

TEST_F(TwoFactorTest, RegenerateAndDisableNeedThePassword) {
    auto wrong =
        server.post("/api/v1/users/me/2fa/backup-codes/regenerate", {{"current_password", "nope"}}, alice.token);
    EXPECT_EQ(wrong.status, 403u);
    auto fresh = server.post("/api/v1/users/me/2fa/backup-codes/regenerate", {{"current_password", alice.password}},
                             alice.token);
    ASSERT_EQ(fresh.status, 200u);
    EXPECT_EQ(fresh.json().at("backup_codes").as_array().size(), 10u);
    // Regenerating replaces the whole set, so codes issued at enable no longer sign in.
    EXPECT_EQ(code_step(password_step(), backup_codes[0]).status, 401u) << "old codes stop working";
    EXPECT_EQ(code_step(password_step(), str(fresh.json().at("backup_codes").at(0))).status, 200u);

    EXPECT_EQ(server.post("/api/v1/users/me/2fa/disable", {{"current_password", "nope"}}, alice.token).status, 403u);
    EXPECT_EQ(server.post("/api/v1/users/me/2fa/disable", {{"current_password", alice.password}}, alice.token).status,
              200u);
    auto login = server.post("/api/v1/auth/login", {{"email", alice.email}, {"password", alice.password}});
    // With two-factor off, login answers a token directly and has no requires_2fa key at all.
    EXPECT_FALSE(login.json().as_object().contains("requires_2fa"));
    EXPECT_FALSE(login.text("token").empty());
}

TEST(TwoFactor, EnableRefusesAWrongCodeAndNeedsSetupFirst) {
    TestServer server;
    auto bob = server.register_user("bob");
    // Enable before setup is refused with a message that names the missing step.
    EXPECT_EQ(server.post("/api/v1/users/me/2fa/enable", {{"code", "123456"}}, bob.token).error(),
              "Start two-factor setup first");
    server.post("/api/v1/users/me/2fa/setup", nullptr, bob.token);
    // A code containing a non-digit gets 400 and the same message as a wrong code.
    auto wrong = server.post("/api/v1/users/me/2fa/enable", {{"code", "12345x"}}, bob.token);
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(wrong.error(), "That code is incorrect");
}

}  // namespace
}  // namespace tesmora::test
