// Costs that must not grow with the data: the queries of a message page.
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
            auto sent = server.post("/api/v1/channels/" + channel + "/messages", {{"content", "message"}}, author.token);
            ASSERT_EQ(sent.status, 201u) << sent.body;
            std::string id = sent.text("id");
            for (const auto* reactor : {&alice, &bob}) {
                server.post("/api/v1/messages/" + id + "/reactions", {{"emoji", "👍"}}, reactor->token);
            }
            if (i % 3 == 0) server.post("/api/v1/messages/" + id + "/hide", boost::json::object{}, alice.token);
            if (i % 4 == 0) server.post("/api/v1/messages/" + id + "/pin", {{"reveal_plaintext", nullptr}}, alice.token);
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

}  // namespace
}  // namespace tesmora::test
