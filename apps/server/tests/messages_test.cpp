// Channel messages: the device-set rule, each device's own entry, slowmode, moderation of
// messages, pins, reactions and who hears about what.
#include <gtest/gtest.h>

#include <thread>

#include "community.hpp"
#include "core/util.hpp"

namespace tesmora::test {
namespace {

// Fixture for every message test: a server with owner, alice and bob as members, bob made
// moderator, one text channel, and registered devices for each member. The outsider registers a
// device but never joins, so any test can check that nothing reaches a non-member.
class MessagesTest : public ::testing::Test {
protected:
    // The hook lets a subclass change the Config before the TestServer is built; OldMessagesTest
    // uses it to shorten retention, and the default is an empty function.
    explicit MessagesTest(const std::function<void(Config&)>& adjust = {}) : server(adjust) {}

    void SetUp() override {
        server.register_user("root");  // the first account owns the site; keep it out of the way
        owner = server.register_user("owner");
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        outsider = server.register_user("outsider");
        server_id = create_server(server, owner);
        join_server(server, owner, alice, server_id);
        join_server(server, owner, bob, server_id);
        // Bob's moderator role is what lets him lock, hide, pin and delete others' messages and
        // skip slowmode in the tests below.
        set_role(server, owner, server_id, bob, "moderator");
        channel = create_channel(server, owner, server_id);
        owner_device = register_device(server, owner);
        // Alice gets two devices so tests can check that both of her entries, and only hers, reach
        // her.
        alice_phone = register_device(server, alice);
        alice_laptop = register_device(server, alice);
        bob_device = register_device(server, bob);
        // The outsider's device is left out of all_devices, so it is never part of a device set
        // that a test sends to.
        register_device(server, outsider);
    }

    // The full device set of the channel's members, in a fixed order: pop_back in
    // EntriesMustMatchTheDeviceSetExactly drops bob_device, which the "missing" case then expects
    // the error to name.
    std::vector<std::string> all_devices() const {
        return {owner_device.id, alice_phone.id, alice_laptop.id, bob_device.id};
    }
    std::string messages(const std::string& query = "") { return "/api/v1/channels/" + channel + "/messages" + query; }
    // Sends an encrypted message from the given device with one entry for every member device,
    // which is the set the server insists on.
    HttpResult send_as(const TestUser& user, const Device& device, const std::string& text = "hi") {
        return server.post(messages(), encrypted_body(device.id, all_devices(), text), user.token);
    }
    // A failed send is recorded with ADD_FAILURE rather than stopping the test, so later checks
    // still run and report the consequences.
    std::string sent_id(const TestUser& user, const Device& device, const std::string& text = "hi") {
        auto result = send_as(user, device, text);
        if (result.status != 201) ADD_FAILURE() << result.body;
        return result.text("id");
    }

    TestServer server;
    TestUser owner, alice, bob, outsider;
    std::string server_id, channel;
    Device owner_device, alice_phone, alice_laptop, bob_device;
};

// Sorting both sides makes the comparison independent of the order in which the endpoint returns
// devices.
TEST_F(MessagesTest, MemberDevicesListEveryViewersDevices) {
    auto devices = server.get("/api/v1/channels/" + channel + "/member-devices", alice.token).json();
    auto ids = ids_of(devices, "device_id");
    std::sort(ids.begin(), ids.end());
    auto expected = all_devices();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << "the caller's own devices included, the outsider's not";
    // Besides the ids, each listed device must carry its own public key; alice's phone is
    // spot-checked.
    for (const auto& device : devices.as_array()) {
        if (device.at("device_id") == alice_phone.id.c_str()) {
            EXPECT_EQ(device.at("public_key"), alice_phone.public_key.c_str());
        }
    }
}

TEST_F(MessagesTest, EntriesMustMatchTheDeviceSetExactly) {
    // The body lambda always sends from alice's phone, so only the device list differs between the
    // three cases.
    auto body = [&](std::vector<std::string> devices) { return encrypted_body(alice_phone.id, devices); };
    auto missing = all_devices();
    missing.pop_back();
    auto extra = all_devices();
    extra.push_back("not-a-device");
    auto twice = all_devices();
    twice.push_back(owner_device.id);
    struct Case {
        const char* name;
        boost::json::object body;
        std::string names;
    };
    // Each case must be refused with the common device-set message and must also name the
    // offending id, e.g. bob_device.id for the missing case and the owner's device for the
    // duplicate.
    for (const auto& c : std::vector<Case>{{"missing", body(missing), bob_device.id},
                                           {"extra", body(extra), "not-a-device"},
                                           {"duplicate", body(twice), owner_device.id}}) {
        auto result = server.post(messages(), c.body, alice.token);
        EXPECT_EQ(result.status, 400u) << c.name;
        EXPECT_NE(result.error().find("must contain exactly every currently-registered device"), std::string::npos)
            << c.name << ": " << result.error();
        EXPECT_NE(result.error().find(c.names), std::string::npos) << c.name << ": " << result.error();
    }
    // The entry list is complete, but the sending device is bob's while alice's token is used.
    auto foreign_sender = encrypted_body(bob_device.id, all_devices());
    EXPECT_EQ(server.post(messages(), foreign_sender, alice.token).status, 400u)
        << "the sender's device must be theirs";
    auto bad_nonce = body(all_devices());
    // Only the first entry's nonce is replaced, so one malformed entry must be enough to refuse
    // the whole message.
    bad_nonce["encrypted_for"].as_array()[0].as_object()["nonce"] = "c2hvcnQ=";
    EXPECT_EQ(server.post(messages(), bad_nonce, alice.token).status, 400u);
    // None of the refused posts may leave a stored message behind.
    EXPECT_TRUE(server.get(messages(), alice.token).json().as_array().empty()) << "nothing stored";
}

TEST_F(MessagesTest, EachDeviceGetsOnlyItsOwnEntry) {
    auto sent = send_as(alice, alice_phone, "hello");
    ASSERT_EQ(sent.status, 201u) << sent.body;
    // The sender's response holds only the sending device's entry, extended with
    // sender_public_key, not every recipient's entry.
    EXPECT_EQ(sent.json().at("recipients"), (boost::json::array{[&] {
                  auto entry = entry_for(alice_phone.id, "hello");
                  entry["sender_public_key"] = alice_phone.public_key;
                  return entry;
              }()}))
        << "the sender's answer carries the sending device's entry";
    EXPECT_EQ(sent.json().at("is_encrypted"), true);
    // An encrypted message carries no plaintext content in the response.
    EXPECT_EQ(sent.json().at("content"), nullptr);

    // The device_id query picks which device's entry the listing includes; bob asks for his own.
    auto listed = server.get(messages("?limit=50&device_id=" + bob_device.id), bob.token).json();
    ASSERT_EQ(listed.as_array().size(), 1u);
    const auto& recipients = listed.at(0).at("recipients").as_array();
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients.at(0).at("device_id"), bob_device.id.c_str());
    // The expected ciphertext is the base64 of the per-device text the helpers build, "hello for "
    // followed by the device id.
    EXPECT_EQ(recipients.at(0).at("ciphertext"), base64_encode("hello for " + bob_device.id).c_str());
    EXPECT_EQ(recipients.at(0).at("sender_public_key"), alice_phone.public_key.c_str());
    // Without device_id the message is still listed, but with no entries at all.
    EXPECT_TRUE(server.get(messages(), bob.token).json().at(0).at("recipients").as_array().empty());
    // Naming a device that is not the caller's is a 400, not an empty list.
    EXPECT_EQ(server.get(messages("?device_id=" + alice_phone.id), bob.token).status, 400u)
        << "nobody reads another user's entries";
}

TEST_F(MessagesTest, ListingPagesOldestFirst) {
    std::vector<std::string> ids;
    // Five messages, ids[0] to ids[4], sent in that order.
    for (int i = 0; i < 5; ++i) ids.push_back(sent_id(owner, owner_device, std::to_string(i)));
    // With limit=2 the newest two come back, still oldest first: ids[3], ids[4]. Paging before
    // ids[3] then yields ids[1], ids[2], the cursor itself excluded.
    EXPECT_EQ(ids_of(server.get(messages("?limit=2"), alice.token).json()), (std::vector<std::string>{ids[3], ids[4]}));
    EXPECT_EQ(ids_of(server.get(messages("?limit=2&before=" + ids[3]), alice.token).json()),
              (std::vector<std::string>{ids[1], ids[2]}));
    // A limit of 101 is over the accepted page size, and a cursor that is not a message id is
    // malformed; both are client errors.
    EXPECT_EQ(server.get(messages("?limit=101"), alice.token).status, 400u);
    EXPECT_EQ(server.get(messages("?before=nope"), alice.token).status, 400u);

    auto channels = server.get("/api/v1/servers/" + server_id + "/channels", alice.token).json();
    // Alice has fetched nothing yet, so the owner's five messages leave the channel unread for
    // her.
    EXPECT_EQ(channels.at(0).at("has_unread"), true);
    // The response is ignored; the call matters only because fetching with a device marks the
    // channel read.
    server.get(messages("?limit=50&device_id=" + alice_phone.id), alice.token);
    channels = server.get("/api/v1/servers/" + server_id + "/channels", alice.token).json();
    EXPECT_EQ(channels.at(0).at("has_unread"), false) << "fetching with a device reads them";
}

TEST_F(MessagesTest, NewMessageReachesViewersWithTheirOwnEntriesAndNobodyElse) {
    auto alice_socket = open_socket(server, alice);
    auto outsider_socket = open_socket(server, outsider);
    sent_id(bob, bob_device, "secret");
    // Bob sends, and alice's event must carry only the entries for her own two devices.
    auto event = alice_socket->next_of("new_message");
    ASSERT_TRUE(event);
    auto ids = ids_of(event->at("payload").at("recipients"), "device_id");
    std::sort(ids.begin(), ids.end());
    auto expected = std::vector<std::string>{alice_phone.id, alice_laptop.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(event->at("payload").at("channel_id"), channel.c_str());
    EXPECT_EQ(event->at("payload").at("username"), "bob");
    // Silence over 300ms is how the test shows the outsider got no frame.
    EXPECT_TRUE(frames_within(*outsider_socket, 300ms).empty()) << "a non-member receives nothing";

    // Bob connects first: a typing frame sent earlier could still be in flight and reach him twice.
    auto bob_socket = open_socket(server, bob);
    // Alice's typing frame is relayed to bob with her user_id added beside the channel id.
    alice_socket->send("typing", {{"channel_id", channel}});
    auto typing = bob_socket->next_of("typing");
    ASSERT_TRUE(typing);
    EXPECT_EQ(typing->at("payload"), (boost::json::object{{"channel_id", channel}, {"user_id", alice.id}}));
    // The outsider's typing frame is dropped; quiet_for watches only typing frames for 200ms.
    outsider_socket->send("typing", {{"channel_id", channel}});
    EXPECT_TRUE(bob_socket->quiet_for(200ms, "typing")) << "outsiders cannot type into the channel";
}

TEST_F(MessagesTest, SlowmodeHoldsBackMembersButNotModerators) {
    // Alice is a plain member and may not set slowmode.
    auto result = server.patch("/api/v1/channels/" + channel + "/slowmode", {{"seconds", 30}}, alice.token);
    EXPECT_EQ(result.status, 403u);
    // 21601 seconds is out of range and refused before anything changes.
    result = server.patch("/api/v1/channels/" + channel + "/slowmode", {{"seconds", 21601}}, owner.token);
    EXPECT_EQ(result.status, 400u);
    result = server.patch("/api/v1/channels/" + channel + "/slowmode", {{"seconds", 30}}, owner.token);
    ASSERT_EQ(result.status, 200u);
    EXPECT_EQ(result.json().at("slowmode_seconds"), 30);

    ASSERT_EQ(send_as(alice, alice_phone).status, 201u);
    // The first send passed, so this second one inside the 30-second window gets 429.
    auto refused = send_as(alice, alice_phone);
    EXPECT_EQ(refused.status, 429u);
    ASSERT_TRUE(refused.headers.count("retry-after"));
    // Retry-After must be a whole number of seconds, positive and no more than the 30-second
    // slowmode.
    int wait = std::stoi(refused.headers.at("retry-after"));
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 30);
    // Bob, a moderator, sends twice back to back with no wait and both succeed.
    EXPECT_EQ(send_as(bob, bob_device).status, 201u);
    EXPECT_EQ(send_as(bob, bob_device).status, 201u) << "manage_messages is exempt";
}

TEST_F(MessagesTest, DeletionRulesLocksAndTheAuditTrail) {
    auto mine = sent_id(alice, alice_phone);
    auto theirs = sent_id(owner, owner_device);
    // Members may delete only their own messages, and locking needs moderator rights.
    EXPECT_EQ(server.del("/api/v1/messages/" + theirs, alice.token).status, 403u);
    EXPECT_EQ(server.post("/api/v1/messages/" + mine + "/lock", boost::json::object{}, alice.token).status, 403u);
    ASSERT_EQ(server.post("/api/v1/messages/" + mine + "/lock", boost::json::object{}, bob.token).status, 200u);
    // Once locked, neither the author nor the server owner may delete it; deletion works again
    // only after bob unlocks it.
    EXPECT_EQ(server.del("/api/v1/messages/" + mine, alice.token).status, 403u) << "locked for its author";
    EXPECT_EQ(server.del("/api/v1/messages/" + mine, owner.token).status, 403u) << "and for the owner";
    ASSERT_EQ(server.del("/api/v1/messages/" + mine + "/lock", bob.token).status, 200u);

    // The socket opens before the delete so the owner receives the message_deleted broadcast.
    auto owner_socket = open_socket(server, owner);
    ASSERT_EQ(server.del("/api/v1/messages/" + mine, bob.token).status, 200u);
    auto deleted = owner_socket->next_of("message_deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->at("payload").at("message_id"), mine.c_str());
    // A moderator deleting someone else's message writes an audit entry naming the author and the
    // channel, here "general".
    auto log = server.get("/api/v1/servers/" + server_id + "/audit-log?limit=1", owner.token).json();
    EXPECT_EQ(log.at(0).at("action"), "message_deleted");
    EXPECT_EQ(log.at(0).at("target_username"), "alice");
    EXPECT_EQ(log.at(0).at("target_channel_name"), "general");
    // The owner deleting their own message must leave the newest audit entry unchanged, compared
    // by id.
    EXPECT_EQ(server.del("/api/v1/messages/" + theirs, owner.token).status, 200u);
    EXPECT_EQ(server.get("/api/v1/servers/" + server_id + "/audit-log?limit=1", owner.token).json().at(0).at("id"),
              log.at(0).at("id"))
        << "deleting one's own message is not moderation";
}

TEST_F(MessagesTest, EditsHidesReactionsAndPins) {
    // Sending content instead of per-device entries stores a plaintext message.
    auto plain = server.post(messages(), {{"content", "plain words"}}, alice.token);
    ASSERT_EQ(plain.status, 201u) << plain.body;
    std::string plain_id = plain.text("id");
    EXPECT_EQ(plain.json().at("is_encrypted"), false);
    auto encrypted = sent_id(alice, alice_phone);
    // Only plaintext messages can be edited, and only by their author; bob's moderator role does
    // not help.
    EXPECT_EQ(server.patch("/api/v1/messages/" + encrypted, {{"content", "x"}}, alice.token).status, 400u);
    EXPECT_EQ(server.patch("/api/v1/messages/" + plain_id, {{"content", "x"}}, bob.token).status, 403u);
    ASSERT_EQ(server.patch("/api/v1/messages/" + plain_id, {{"content", "better words"}}, alice.token).status, 200u);

    // Hiding is per viewer: bob, who hid it, sees is_hidden true, while alice still sees it with
    // her edited text. at(0) is the plain message because listings are oldest first.
    ASSERT_EQ(server.post("/api/v1/messages/" + plain_id + "/hide", boost::json::object{}, bob.token).status, 200u);
    auto as_bob = server.get(messages(), bob.token).json();
    auto as_alice = server.get(messages(), alice.token).json();
    EXPECT_EQ(as_bob.at(0).at("is_hidden"), true);
    EXPECT_EQ(as_alice.at(0).at("is_hidden"), false);
    EXPECT_EQ(as_alice.at(0).at("content"), "better words");
    EXPECT_EQ(as_alice.at(0).at("is_edited"), true);

    // Reactions are grouped by emoji with a count and the reacting user ids in the order they
    // reacted; each add returns the whole list, as the third call shows.
    auto react = server.post("/api/v1/messages/" + plain_id + "/reactions", {{"emoji", "👍"}}, bob.token);
    ASSERT_EQ(react.status, 200u) << react.body;
    server.post("/api/v1/messages/" + plain_id + "/reactions", {{"emoji", "👍"}}, alice.token);
    auto reactions = server.post("/api/v1/messages/" + plain_id + "/reactions", {{"emoji", "🎉"}}, alice.token)
                         .json()
                         .at("reactions");
    EXPECT_EQ(reactions, (boost::json::array{{{"emoji", "👍"}, {"count", 2}, {"user_ids", {bob.id, alice.id}}},
                                             {{"emoji", "🎉"}, {"count", 1}, {"user_ids", {alice.id}}}}));
    // The emoji goes into the path percent-encoded; removing bob's reaction leaves alice alone
    // under it.
    auto removed = server.del("/api/v1/messages/" + plain_id + "/reactions/" + percent_encode("👍"), bob.token);
    EXPECT_EQ(removed.json().at("reactions").at(0).at("user_ids"), (boost::json::array{alice.id}));

    // The owner's socket opens before pinning so it catches the message_updated event.
    auto socket = open_socket(server, owner);
    // Alice, though the author, may not pin; bob can, with reveal_plaintext null so no readable
    // copy is stored yet.
    EXPECT_EQ(
        server.post("/api/v1/messages/" + encrypted + "/pin", {{"reveal_plaintext", nullptr}}, alice.token).status,
        403u);
    ASSERT_EQ(server.post("/api/v1/messages/" + encrypted + "/pin", {{"reveal_plaintext", nullptr}}, bob.token).status,
              200u);
    auto update = socket->next_of("message_updated");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->at("payload").at("is_pinned"), true);
    // A readable copy can be set only on a pinned message, so the unpinned plain message gets 400.
    EXPECT_EQ(
        server.put("/api/v1/messages/" + plain_id + "/pin-visibility", {{"plaintext_content", "x"}}, bob.token).status,
        400u)
        << "only pinned messages";
    // Bob supplies readable text for the pinned encrypted message, which the pinned listing then
    // exposes.
    ASSERT_EQ(
        server.put("/api/v1/messages/" + encrypted + "/pin-visibility", {{"plaintext_content", "readable"}}, bob.token)
            .status,
        200u);
    auto pinned = server.get("/api/v1/channels/" + channel + "/pinned", alice.token).json();
    ASSERT_EQ(ids_of(pinned), std::vector<std::string>{encrypted});
    EXPECT_EQ(pinned.at(0).at("pin_plaintext_content"), "readable");
    // The pinned listing carries the caller's own entries, two for alice's devices.
    EXPECT_EQ(pinned.at(0).at("recipients").as_array().size(), 2u) << "entries of the caller's devices";

    // A message still inside retention is unpinned at once, with no confirmation asked and nothing
    // deleted.
    auto unpinned = server.del("/api/v1/messages/" + encrypted + "/pin", bob.token).json();
    EXPECT_EQ(unpinned.at("requires_confirmation"), false);
    EXPECT_EQ(unpinned.at("deleted"), false);
    auto after = server.get(messages(), alice.token).json();
    // at(1) is the encrypted message, the second one sent.
    EXPECT_EQ(after.at(1).at("is_pinned"), false);
    EXPECT_EQ(after.at(1).at("pin_plaintext_content"), nullptr) << "unpinning withdraws the readable copy";
}

TEST_F(MessagesTest, ChannelChangesAreAnnouncedToViewers) {
    auto alice_socket = open_socket(server, alice);
    auto outsider_socket = open_socket(server, outsider);
    // Alice lacks the right to create channels.
    EXPECT_EQ(server.post("/api/v1/servers/" + server_id + "/channels", {{"name", "x"}}, alice.token).status, 403u);
    // A voice channel is created, renamed and deleted, and each step must reach alice as its own
    // event.
    auto voice = create_channel(server, owner, server_id, "Lounge", "voice");
    auto created = alice_socket->next_of("channel_created");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->at("payload").at("channel_type"), "voice");
    ASSERT_EQ(server.patch("/api/v1/channels/" + voice, {{"name", "Hall"}}, owner.token).status, 200u);
    auto updated = alice_socket->next_of("channel_updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->at("payload").at("name"), "Hall");
    // Voice channels accept no text messages.
    EXPECT_EQ(server.post("/api/v1/channels/" + voice + "/messages", {{"content", "x"}}, owner.token).status, 400u);
    ASSERT_EQ(server.del("/api/v1/channels/" + voice, owner.token).status, 200u);
    auto deleted = alice_socket->next_of("channel_deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->at("payload").at("id"), voice.c_str());
    // The outsider, not a member, receives none of these channel events.
    EXPECT_TRUE(frames_within(*outsider_socket, 200ms).empty());
}

// Same fixture, but messages fall out of retention after one second.
class OldMessagesTest : public MessagesTest {
protected:
    OldMessagesTest() : MessagesTest([](Config& config) { config.usage.retention = std::chrono::seconds(1); }) {}
};

TEST_F(OldMessagesTest, UnpinningAMessagePastRetentionAsksThenDeletes) {
    auto kept = sent_id(alice, alice_phone);
    // Pinning "kept" before the wait is what protects it from the sweep.
    ASSERT_EQ(server.post("/api/v1/messages/" + kept + "/pin", {{"reveal_plaintext", nullptr}}, bob.token).status,
              200u);
    auto swept = sent_id(alice, alice_phone);
    // Sleeping past the one-second retention makes both earlier messages too old.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    sent_id(owner, owner_device);  // sending sweeps what retention no longer allows
    auto listed = ids_of(server.get(messages(), alice.token).json());
    EXPECT_EQ(std::count(listed.begin(), listed.end(), swept), 0) << "unpinned and too old";
    ASSERT_EQ(std::count(listed.begin(), listed.end(), kept), 1) << "the pin keeps it";

    // Unpinning a message already past retention would expose it to the sweep, so the first call
    // only asks: it returns a warning, deletes nothing and leaves the pin in place.
    auto asked = server.del("/api/v1/messages/" + kept + "/pin", bob.token).json();
    EXPECT_EQ(asked.at("requires_confirmation"), true);
    EXPECT_FALSE(str(asked.at("warning")).empty());
    EXPECT_EQ(asked.at("deleted"), false);
    EXPECT_EQ(server.get("/api/v1/channels/" + channel + "/pinned", bob.token).json().as_array().size(), 1u);

    // With confirm=true the unpin goes through and the message is deleted, leaving nothing pinned.
    auto confirmed = server.del("/api/v1/messages/" + kept + "/pin?confirm=true", bob.token).json();
    EXPECT_EQ(confirmed.at("deleted"), true);
    EXPECT_TRUE(server.get("/api/v1/channels/" + channel + "/pinned", bob.token).json().as_array().empty());
}

}  // namespace
}  // namespace tesmora::test
