// Pure pieces: command line, router, token signing, body fields, migrations runner.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "auth/tokens.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/json_fields.hpp"
#include "core/router.hpp"
#include "core/util.hpp"
#include "db/database.hpp"

namespace tesmora {
namespace {

// Tests standalone pieces without a running server. These are command-line parsing against an
// injected environment, route matching and target decoding, access-token signing and verification,
// typed reads of JSON body fields, and the migrations runner on an in-memory database. env_of
// turns a map into the EnvLookup callback that parse_command_line and default_data_dir take. That
// lets tests choose HOME and XDG_DATA_HOME without touching the process environment. Field errors
// are seen through the status carried by the thrown ApiError.
EnvLookup env_of(std::map<std::string, std::string> values) {
    // The map is captured by value, so the lookup stays valid after env_of returns; a name not in
    // the map gives nullopt, as an unset variable would.
    return [values](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(CommandLine, DefaultsMatchTheLocalDevelopmentSetUp) {
    // With no arguments and only HOME set, the data directory falls under HOME's .local/share.
    auto parsed = parse_command_line({}, env_of({{"HOME", "/home/u"}}));
    ASSERT_TRUE(parsed.config);
    EXPECT_EQ(parsed.config->port, 3001);
    EXPECT_EQ(parsed.config->bind, "127.0.0.1");
    EXPECT_EQ(parsed.config->data_dir, "/home/u/.local/share/tesmora-server");
    EXPECT_EQ(parsed.config->access_token_ttl.count(), 900);
    // Only a lower bound is checked: the default upload limit is above 100 MiB.
    EXPECT_GT(parsed.config->upload_limit, 100ull * 1024 * 1024);
    EXPECT_FALSE(parsed.config->dev_links);
    EXPECT_EQ(parsed.config->password_cost, PasswordCost::Interactive);
    EXPECT_EQ(parsed.config->link_origin(), "http://127.0.0.1:3001");
}

TEST(CommandLine, ReadsEveryOption) {
    auto parsed = parse_command_line(
        {"--port", "4000", "--bind", "0.0.0.0", "--data-dir", "/srv/t", "--dev-links", "--access-token-ttl", "5",
         "--upload-limit", "1234", "--public-url", "https://chat.example.org/", "--heartbeat-seconds", "7"},
        env_of({{"XDG_DATA_HOME", "/x"}}));
    // The parse error is printed if parsing fails, so a failure names the refused option.
    ASSERT_TRUE(parsed.config) << parsed.error;
    EXPECT_EQ(parsed.config->port, 4000);
    EXPECT_EQ(parsed.config->data_dir, "/srv/t");
    EXPECT_TRUE(parsed.config->dev_links);
    EXPECT_EQ(parsed.config->access_token_ttl.count(), 5);
    EXPECT_EQ(parsed.config->upload_limit, 1234u);
    // The trailing slash of the public URL is dropped from the origin.
    EXPECT_EQ(parsed.config->link_origin(), "https://chat.example.org");
    EXPECT_EQ(parsed.config->gateway_heartbeat.count(), 7);
    // When XDG_DATA_HOME is set, the data directory goes directly under it.
    EXPECT_EQ(default_data_dir(env_of({{"XDG_DATA_HOME", "/x"}})), "/x/tesmora-server");
}

TEST(CommandLine, RefusesBadArguments) {
    // Each case must be refused on its own: a port of 70000, an option with no value, a zero token
    // lifetime, a negative upload limit, an unknown flag, an ftp public URL, and heartbeats of 0
    // or 301 seconds.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                                  {"--port"},
                                                                  {"--access-token-ttl", "0"},
                                                                  {"--upload-limit", "-1"},
                                                                  {"--frobnicate"},
                                                                  {"--public-url", "ftp://x"},
                                                                  {"--heartbeat-seconds", "0"},
                                                                  {"--heartbeat-seconds", "301"}}) {
        // An empty environment means neither HOME nor XDG_DATA_HOME is set.
        auto parsed = parse_command_line(args, env_of({}));
        EXPECT_FALSE(parsed.config) << args[0];
        EXPECT_FALSE(parsed.error.empty());
    }
}

TEST(Router, PrefersLiteralSegmentsAndDecodesCaptures) {
    Router router;
    auto named = [](std::string name) {
        // Each handler answers its own name, so the checks can tell which route matched.
        return [name](RequestContext&) { return Response::json(boost::json::string(name)); };
    };
    router.get("/api/v1/users/{id}", named("by-id"));
    // The literal route is registered after the {id} capture, yet it must still win for the
    // segment "me".
    router.get("/api/v1/users/me", named("me"));
    router.del("/api/v1/messages/{id}/reactions/{emoji}", named("reaction"));

    auto me = router.match(Method::Get, {"api", "v1", "users", "me"});
    ASSERT_TRUE(me.route);
    EXPECT_EQ(me.route->pattern, "/api/v1/users/me");

    // A segment with no literal match falls to the capture, whose decoded value is stored in
    // params under the capture's name.
    auto other = router.match(Method::Get, {"api", "v1", "users", "42"});
    ASSERT_TRUE(other.route);
    EXPECT_EQ(other.params.at("id"), "42");

    Request request;
    // parse_target splits the path into segments, percent-decodes each one, and puts the part
    // after ? into the query map.
    ASSERT_TRUE(parse_target("/api/v1/messages/m1/reactions/%F0%9F%91%8D?x=1", request));
    auto reaction = router.match(Method::Delete, request.segments);
    ASSERT_TRUE(reaction.route);
    // The capture holds the raw decoded bytes, not the percent-encoded text.
    EXPECT_EQ(reaction.params.at("emoji"), "\xF0\x9F\x91\x8D");
    EXPECT_EQ(request.query.at("x"), "1");

    auto wrong_method = router.match(Method::Post, {"api", "v1", "users", "me"});
    EXPECT_FALSE(wrong_method.route);
    // path_known separates a path registered under another method from a path that matches
    // nothing.
    EXPECT_TRUE(wrong_method.path_known);
    EXPECT_FALSE(router.match(Method::Get, {"api", "v1", "nothing"}).path_known);
    // Registering the same method and pattern twice throws std::logic_error.
    EXPECT_THROW(router.get("/api/v1/users/me", named("again")), std::logic_error);
}

TEST(Router, EncodedSlashStaysInsideOneSegment) {
    Request request;
    // %2F is decoded only after the path is split, so the whole URL stays in one segment: api, v1,
    // invites and the decoded URL make four.
    ASSERT_TRUE(parse_target("/api/v1/invites/https%3A%2F%2Fhost%2Finvite%2Fabc", request));
    ASSERT_EQ(request.segments.size(), 4u);
    EXPECT_EQ(request.segments[3], "https://host/invite/abc");
}

TEST(AccessTokens, RoundTripAndRefuseTampering) {
    std::string key = random_bytes(32);
    // The claims carry a user, a session and an expiry of 2000, which the payload check at the end
    // reads back.
    std::string token = sign_access_token({"user-1", "session-1", 2000}, key, 1000);
    auto claims = verify_access_token(token, key, 1500);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->user_id, "user-1");
    EXPECT_EQ(claims->session_id, "session-1");

    // Verification at exactly the expiry time already fails, so a token is accepted only before
    // exp.
    EXPECT_FALSE(verify_access_token(token, key, 2000)) << "expired";
    EXPECT_FALSE(verify_access_token(token, random_bytes(32), 1500)) << "other key";
    std::string tampered = token;
    // Flips the low bit of the second character after the first dot, inside the payload, so the
    // signature no longer matches.
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_FALSE(verify_access_token(tampered, key, 1500));
    // Tokens with too few parts, or with no text at all, are refused without throwing.
    EXPECT_FALSE(verify_access_token("a.b", key, 1500));
    EXPECT_FALSE(verify_access_token("", key, 1500));

    // The payload carries a numeric `exp` that clients read without the key.
    auto payload = base64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
    ASSERT_TRUE(payload);
    EXPECT_EQ(boost::json::parse(*payload).at("exp").as_int64(), 2000);
}

TEST(Fields, ValidateTypesAndBase64) {
    auto body =
        boost::json::parse(R"({"s":"x","n":5,"b":true,"k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","z":null})")
            .as_object();
    // Each required_ accessor throws ApiError when the key is missing or holds the wrong type.
    Fields fields(body);
    EXPECT_EQ(fields.required_string("s"), "x");
    EXPECT_EQ(fields.required_integer("n", 0, 10), 5);
    EXPECT_TRUE(fields.required_bool("b"));
    // A JSON null reads as absent for an optional field.
    EXPECT_EQ(fields.optional_string("z"), std::nullopt);
    // required_base64 checks that the text decodes to 32 bytes and returns the encoded text, which
    // is 44 characters for 32 bytes.
    EXPECT_EQ(fields.required_base64("k", 32).size(), 44u);
    // Runs the call and returns the thrown ApiError's status, or 0 when nothing is thrown.
    auto status_of = [](auto call) {
        try {
            call();
        } catch (const ApiError& error) {
            return error.status();
        }
        return 0u;
    };
    EXPECT_EQ(status_of([&] { fields.required_string("n"); }), 400u);
    EXPECT_EQ(status_of([&] { fields.required_string("missing"); }), 400u);
    // 5 is below the range 6 to 10, so it is refused.
    EXPECT_EQ(status_of([&] { fields.required_integer("n", 6, 10); }), 400u);
    // The 32-byte value fails a 16-byte requirement, and the text "x" is not base64 for 32 bytes.
    EXPECT_EQ(status_of([&] { fields.required_base64("k", 16); }), 400u);
    EXPECT_EQ(status_of([&] { fields.required_base64("s", 32); }), 400u);

    // Numbers written as doubles count only when whole and within 64 bits.
    auto doubles =
        boost::json::parse(R"({"whole":7.0,"half":0.5,"huge":1e300,"edge":9223372036854775808.0,"below":-1e19})")
            .as_object();
    Fields numbers(doubles);
    EXPECT_EQ(numbers.required_integer("whole", 0, 10), 7);
    // 0.5 has a fraction and 1e300 is far out of range. 9223372036854775808.0 is 2^63, one past
    // INT64_MAX, and -1e19 is below INT64_MIN, which is about -9.22e18.
    for (auto key : {"half", "huge", "edge", "below"}) {
        EXPECT_EQ(status_of([&] { numbers.required_integer(key, INT64_MIN, INT64_MAX); }), 400u) << key;
    }
}

TEST(Migrations, ApplyInOrderOnceAndRefuseANewerDatabase) {
    // An in-memory database, so each run starts from version 0.
    Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    std::vector<Migration> first = {{1, "one", "CREATE TABLE a (x INTEGER)"}};
    apply_migrations(db, first);
    apply_migrations(db, first);  // already applied: nothing happens
    std::vector<Migration> both = {first[0], {2, "two", "CREATE TABLE b (y INTEGER); INSERT INTO b VALUES (7)"}};
    apply_migrations(db, both);
    // user_version ends at the id of the last migration applied, which is 2.
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 2);
    EXPECT_EQ(db.execAndGet("SELECT y FROM b").getInt(), 7);
    // A list whose highest id is below the database's version means the database is newer, and the
    // runner throws std::runtime_error.
    EXPECT_THROW(apply_migrations(db, first), std::runtime_error);

    std::vector<Migration> broken = {first[0], both[1], {3, "bad", "CREATE TABLE c (z); THIS IS NOT SQL"}};
    // Migration 3's second statement is not SQL, so the step fails and its CREATE TABLE is rolled
    // back with it.
    EXPECT_THROW(apply_migrations(db, broken), SQLite::Exception);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 2) << "a failed step leaves no trace";
    EXPECT_FALSE(db.tableExists("c"));
}

}  // namespace
}  // namespace tesmora
