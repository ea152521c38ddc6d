// Custom emojis; storage use against the caps, the sweeping that keeps a server under them,
// and the options that set the caps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "community.hpp"

namespace tesmora::test {
namespace {

// Tests per-server storage caps. The fixture creates a site-owning first account, a community
// server owned by one user with one other member, a channel, and a device for each user. It then
// sends encrypted messages and reads the usage figures. Subclasses pass a Config change through
// the constructor to set one cap each, and the tests show which messages a sweep removes and how
// attachment eviction is announced. Custom emoji permissions and the parsing of cap and ICE
// options are covered too.
class UsageTest : public ::testing::Test {
protected:
    // The adjustment is handed to TestServer; subclasses set their cap through it from their
    // default constructors, since gtest builds fixtures with no arguments.
    explicit UsageTest(const std::function<void(Config&)>& adjust = {}) : server(adjust) {}

    void SetUp() override {
        server.register_user("root");  // the first account owns the site; keep it out of the way
        owner = server.register_user("owner");
        alice = server.register_user("alice");
        server_id = create_server(server, owner);
        join_server(server, owner, alice, server_id);
        channel = create_channel(server, owner, server_id);
        owner_device = register_device(server, owner);
        // Devices are needed because each message is encrypted to a list of recipient devices.
        alice_device = register_device(server, alice);
    }

    std::string send(const std::string& attachment_url = "") {
        // Addressed to both devices, so the member has a copy to read.
        auto body = encrypted_body(owner_device.id, {owner_device.id, alice_device.id});
        if (!attachment_url.empty()) body["attachment_url"] = attachment_url;
        auto result = server.post("/api/v1/channels/" + channel + "/messages", body, owner.token);
        // The status goes in last_status because the method returns only the new id; tests check
        // it after refused sends.
        last_status = result.status;
        return result.text("id");
    }
    std::vector<std::string> listed() {
        return ids_of(server.get("/api/v1/channels/" + channel + "/messages", owner.token).json());
    }
    // Listing with the member's device_id is what marks the channel's messages as read for that
    // member; the answer is ignored.
    void alice_reads() {
        server.get("/api/v1/channels/" + channel + "/messages?device_id=" + alice_device.id, alice.token);
    }
    boost::json::value usage() { return server.get("/api/v1/servers/" + server_id + "/usage", owner.token).json(); }

    TestServer server;
    TestUser owner, alice;
    std::string server_id, channel;
    Device owner_device, alice_device;
    unsigned last_status = 0;
};

TEST_F(UsageTest, EmojisNeedManageEmojisAndAnImage) {
    std::string path = "/api/v1/servers/" + server_id + "/emojis";
    auto png = [](const std::string& name) {
        // The name travels as a plain field (empty filename) next to an image file part.
        return std::vector<TestServer::Part>{{"name", "", name}, {"file", "e.png", "\x89PNG fake", "image/png"}};
    };
    // A plain member lacks the emoji permission.
    EXPECT_EQ(server.upload(path, png("wave"), alice.token).status, 403u);
    // A name with uppercase letters and punctuation is refused.
    EXPECT_EQ(server.upload(path, png("Wave!"), owner.token).status, 400u);
    EXPECT_EQ(
        server.upload(path, {{"name", "", "page"}, {"file", "x.html", "<script>", "text/html"}}, owner.token).status,
        400u);
    auto uploaded = server.upload(path, png("wave"), owner.token);
    ASSERT_EQ(uploaded.status, 201u) << uploaded.body;
    // A second emoji with the same name is a conflict.
    EXPECT_EQ(server.upload(path, png("wave"), owner.token).status, 409u);

    auto emojis = server.get(path, alice.token).json();
    ASSERT_EQ(ids_of(emojis, "name"), std::vector<std::string>{"wave"});
    std::string url = str(emojis.at(0).at("url"));
    EXPECT_EQ(server.get(url).status, 200u);
    EXPECT_EQ(server.del(path + "/" + uploaded.text("id"), alice.token).status, 403u);
    ASSERT_EQ(server.del(path + "/" + uploaded.text("id"), owner.token).status, 200u);
    EXPECT_EQ(server.get(url).status, 404u) << "the file goes with it";
    // Reading usage needs more than plain membership.
    EXPECT_EQ(server.get("/api/v1/servers/" + server_id + "/usage", alice.token).status, 403u);
}

class MessageCapTest : public UsageTest {
protected:
    MessageCapTest() : UsageTest([](Config& config) { config.usage.messages = 3; }) {}
};

TEST_F(MessageCapTest, SweepsTheOldestUnpinnedMessagesEveryoneHasRead) {
    auto first = send();
    send();
    send();
    auto fourth = send();
    // The member has read nothing, so the sweep may not remove any message, and the count goes
    // past the cap.
    EXPECT_EQ(listed().size(), 4u) << "alice has read nothing, so nothing may go";
    // Pinning protects the first message from the sweep; reveal_plaintext is sent as null.
    ASSERT_EQ(server.post("/api/v1/messages/" + first + "/pin", {{"reveal_plaintext", nullptr}}, owner.token).status,
              200u);
    alice_reads();
    // After the read, the fifth send makes 5 messages against a cap of 3. The two oldest unpinned
    // read ones, the second and third, are swept, leaving the first, fourth and fifth.
    auto fifth = send();
    EXPECT_EQ(listed(), (std::vector<std::string>{first, fourth, fifth})) << "the pin keeps the oldest";
    auto figures = usage();
    EXPECT_EQ(figures.at("message_count"), 3);
    EXPECT_EQ(figures.at("message_cap"), 3);
    EXPECT_EQ(figures.at("pinned_count"), 1);
    EXPECT_EQ(figures.at("unread_backlog_count"), 1) << "alice has not read the fifth";
}

class BacklogCapTest : public UsageTest {
protected:
    BacklogCapTest() : UsageTest([](Config& config) { config.usage.unread_backlog = 2; }) {}
};

TEST_F(BacklogCapTest, SweepsTheOldestUnreadPastTheBacklogCap) {
    send();
    auto second = send();
    auto third = send();
    // Nobody has read anything, so the three unread messages exceed the backlog cap of 2 and the
    // first is swept.
    EXPECT_EQ(listed(), (std::vector<std::string>{second, third}));
    EXPECT_EQ(usage().at("unread_backlog_count"), 2);
}

class AttachmentQuotaTest : public UsageTest {
protected:
    AttachmentQuotaTest() : UsageTest([](Config& config) { config.usage.attachment_bytes = 100; }) {}

    // The quota is not checked at upload time; it applies when a message refers to the file.
    std::string upload(std::size_t bytes) {
        auto result = server.upload("/api/v1/upload", {{"file", "blob", std::string(bytes, 'x')}}, owner.token);
        return result.text("url");
    }
};

TEST_F(AttachmentQuotaTest, EvictsTheOldestUnpinnedAttachmentForRoom) {
    auto first_file = upload(60);
    auto first = send(first_file);
    ASSERT_EQ(last_status, 201u);
    // The socket is opened before the second send so it receives the eviction event.
    auto socket = open_socket(server, alice);
    // 60 + 60 = 120 bytes exceeds the 100-byte quota, so the first attachment is evicted to make
    // room.
    send(upload(60));
    ASSERT_EQ(last_status, 201u);
    auto evicted = socket->next_of("message_updated");
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->at("payload").at("id"), first.c_str());
    EXPECT_EQ(evicted->at("payload").at("attachment_evicted"), true);
    auto messages = server.get("/api/v1/channels/" + channel + "/messages", owner.token).json();
    // The evicted message stays in the channel, with a null attachment_url and the evicted flag
    // set.
    EXPECT_EQ(messages.at(0).at("attachment_url"), nullptr);
    EXPECT_EQ(messages.at(0).at("attachment_evicted"), true);
    EXPECT_EQ(server.get(first_file).status, 404u) << "its file is gone";
    // Only the second 60-byte file counts now.
    EXPECT_EQ(usage().at("attachment_bytes_used"), 60);

    // A 101-byte file alone exceeds the 100-byte quota, so no eviction can make room and the send
    // is refused with 413.
    send(upload(101));
    EXPECT_EQ(last_status, 413u);
    send("https://elsewhere.example/file");
    EXPECT_EQ(last_status, 400u) << "attachments are files stored here";
}

TEST(CommandLine, ReadsUsageCapsAndIceServers) {
    // The process id in the file name keeps concurrent runs from sharing one secret file.
    auto secret = std::filesystem::temp_directory_path() / ("tesmora-turn-secret-" + std::to_string(::getpid()));
    std::ofstream(secret) << "s3cret\n";
    // Every variable lookup returns the same path, so HOME is set whichever name is asked for.
    auto env = [](const char*) -> std::optional<std::string> { return "/home/u"; };
    auto parsed =
        parse_command_line({"--message-cap", "10", "--pin-cap", "2", "--unread-backlog-cap", "5", "--attachment-quota",
                            "1000", "--retention-days", "7", "--stun-url", "stun:a.example:3478", "--turn-url",
                            "turns:b.example:5349", "--turn-secret-file", secret.string(), "--turn-ttl", "600"},
                           env);
    // Removed right after parsing, since the secret has already been read into the config.
    std::filesystem::remove(secret);
    ASSERT_TRUE(parsed.config) << parsed.error;
    const auto& config = *parsed.config;
    EXPECT_EQ(config.usage.messages, 10);
    EXPECT_EQ(config.usage.pins, 2);
    EXPECT_EQ(config.usage.unread_backlog, 5);
    EXPECT_EQ(config.usage.attachment_bytes, 1000u);
    // Retention is given in days and stored in seconds: 7 × 86400 = 604800.
    EXPECT_EQ(config.usage.retention.count(), 7 * 24 * 3600);
    EXPECT_EQ(config.ice.stun_urls, std::vector<std::string>{"stun:a.example:3478"});
    EXPECT_EQ(config.ice.turn_urls, std::vector<std::string>{"turns:b.example:5349"});
    // The file's trailing newline is not part of the stored secret.
    EXPECT_EQ(config.ice.turn_secret, "s3cret");
    EXPECT_EQ(config.ice.turn_credential_ttl.count(), 600);

    // Each case is refused: a zero message cap, a TURN URL with an http scheme, a STUN URL with a
    // turn scheme, an unreadable secret file, and zero retention days.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--message-cap", "0"},
                                                                  {"--turn-url", "http://x"},
                                                                  {"--stun-url", "turn:x"},
                                                                  {"--turn-secret-file", "/nonexistent/secret"},
                                                                  {"--retention-days", "0"}}) {
        auto refused = parse_command_line(args, env);
        EXPECT_FALSE(refused.config) << args.front();
        EXPECT_FALSE(refused.error.empty());
    }
}

}  // namespace
}  // namespace tesmora::test
