// Costs that must not grow with the data: the queries of a message page and of a presence flush.
#include <gtest/gtest.h>

#include "community.hpp"
#include "harness.hpp"

namespace tesmora::test {
namespace {

class PageCostTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        server_id = create_server(server, alice);
        channel = create_channel(server, alice, server_id);
        join_server(server, alice, bob, server_id);
        device = register_device(server, alice).id;
    }

    // Messages from both authors, each with reactions, some hidden by alice and some pinned.
    void add_messages(int count) {
        for (int i = 0; i < count; ++i) {
            const auto& author = i % 2 == 0 ? alice : bob;
            auto sent =
                server.post("/api/v1/channels/" + channel + "/messages", {{"content", "message"}}, author.token);
            ASSERT_EQ(sent.status, 201u) << sent.body;
            std::string id = sent.text("id");
            for (const auto* reactor : {&alice, &bob}) {
                server.post("/api/v1/messages/" + id + "/reactions", {{"emoji", "👍"}}, reactor->token);
            }
            if (i % 3 == 0) server.post("/api/v1/messages/" + id + "/hide", boost::json::object{}, alice.token);
            if (i % 4 == 0)
                server.post("/api/v1/messages/" + id + "/pin", {{"reveal_plaintext", nullptr}}, alice.token);
        }
    }

    // Statements the server runs to answer GET `target` for alice.
    std::uint64_t statements_for(const std::string& target) {
        auto& pool = server.app().services().db;
        auto before = pool.statements_started();
        auto answer = server.get(target, alice.token);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return pool.statements_started() - before;
    }

    TestServer server;
    TestUser alice;
    TestUser bob;
    std::string server_id;
    std::string channel;
    std::string device;
};

TEST_F(PageCostTest, AMessagePageAndThePinnedListCostAFixedNumberOfQueries) {
    const std::string page = "/api/v1/channels/" + channel + "/messages?limit=50&device_id=" + device;
    const std::string pinned = "/api/v1/channels/" + channel + "/pinned";
    add_messages(2);
    auto small_page = statements_for(page);
    auto small_pinned = statements_for(pinned);
    auto small_pinned_for_device = statements_for(pinned + "?device_id=" + device);
    add_messages(30);
    EXPECT_EQ(statements_for(page), small_page) << "32 messages cost what 2 did";
    EXPECT_EQ(statements_for(pinned), small_pinned) << "9 pinned messages cost what 1 did";
    EXPECT_EQ(statements_for(pinned + "?device_id=" + device), small_pinned_for_device);
}

// Whose presence reaches whom is read from the servers and conversations a user is in, for a
// whole batch of changes at once.
TEST(PresenceCost, RelationsComeFromSharedServersAndConversationsInOneLookUpPerBatch) {
    TestServer server;
    std::map<std::string, TestUser> users;
    for (auto name : {"ann", "bob", "carol", "dan", "eve"}) users[name] = server.register_user(name);
    // ann and bob share one server, bob and dan another (twice over), ann and carol a conversation.
    join_server(server, users["ann"], users["bob"], create_server(server, users["ann"]));
    for (int i = 0; i < 2; ++i) join_server(server, users["bob"], users["dan"], create_server(server, users["bob"]));
    ASSERT_EQ(server.post("/api/v1/conversations", {{"participant_id", users["carol"].id}}, users["ann"].token).status,
              201u);

    auto& services = server.app().services();
    auto db = services.db.acquire();
    const std::map<std::string, std::vector<std::string>> related{
        {"ann", {"bob", "carol"}}, {"bob", {"ann", "dan"}}, {"carol", {"ann"}}, {"dan", {"bob"}}, {"eve", {}}};
    for (const auto& [name, expected] : related) {
        std::vector<std::string> ids;
        for (const auto& other : expected) ids.push_back(users[other].id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(services.hub.related_users(*db, users[name].id), ids) << name;
    }

    auto flush_cost = [&](const std::vector<std::string>& names) {
        std::vector<std::pair<std::string, bool>> changes;
        for (const auto& name : names) changes.emplace_back(users[name].id, true);
        auto before = services.db.statements_started();
        services.hub.announce_presences(*db, changes);
        return services.db.statements_started() - before;
    };
    auto one = flush_cost({"ann"});
    EXPECT_GT(one, 0u);
    EXPECT_EQ(flush_cost({"eve", "dan", "carol", "bob", "ann"}), one);
}

}  // namespace
}  // namespace tesmora::test
