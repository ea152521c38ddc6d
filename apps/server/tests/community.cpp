/*
 * Helpers that drive a TestServer through its HTTP API to build what the community suites need: a
 * verified user, a server, an invite, a membership, channels, roles and registered devices, plus
 * builders for per-device encrypted send bodies. Each creating call goes through expect_created,
 * which throws with the response body on any status other than 200 or 201, so a test stops at the
 * setup step that broke. join_server runs verify_email before redeeming the invite. open_socket
 * and frames_within handle the timing of the gateway socket.
 */
#include "community.hpp"

#include <stdexcept>
#include <thread>

#include "core/util.hpp"

namespace tesmora::test {

namespace {
// Accepts 200 as well as 201, so an endpoint that answers 200 still counts as success. It returns
// the response's string field `key`, which is "id" unless the caller names another, as
// create_invite does with "code".
std::string expect_created(const HttpResult& result, const std::string& what, const std::string& key = "id") {
    if (result.status != 201 && result.status != 200) throw std::runtime_error(what + " failed: " + result.body);
    return result.text(key);
}
}  // namespace

// Relies on the hub's connection count rising once the server registers the new socket, so the
// count is read before connecting.
std::unique_ptr<WsClient> open_socket(TestServer& server, const TestUser& user) {
    auto& hub = server.app().services().hub;
    auto before = hub.connection_count();
    auto socket = server.connect(user.token);
    // Polls up to 1000 times at 2 ms, roughly two seconds. If the count never rises the socket is
    // returned anyway, and the test then fails where it misses an event.
    for (int i = 0; i < 1000 && hub.connection_count() <= before; ++i) std::this_thread::sleep_for(2ms);
    return socket;
}

std::vector<std::string> frames_within(WsClient& socket, std::chrono::milliseconds period) {
    std::vector<std::string> types;
    auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
        // The remaining time is recomputed each round, so the whole wait never exceeds period
        // however many frames arrive. For example, with 200 ms and a frame after 150 ms, the next
        // wait is about 50 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto frame = socket.next(left);
        // An empty result means the wait ran out with nothing received, so the loop ends before
        // the deadline.
        if (!frame) break;
        if (frame->at("type") != "presence_updated") types.push_back(str(frame->at("type")));
    }
    return types;
}

void verify_email(TestServer& server, const TestUser& user) {
    auto db = server.app().services().db.acquire();
    // Sets the flag directly on a connection acquired from the app's db service, without going
    // through any verification request.
    SQLite::Statement update(*db, "UPDATE users SET email_verified = 1 WHERE id = ?");
    update.bind(1, user.id);
    update.exec();
}

std::string create_server(TestServer& server, const TestUser& owner, const std::string& name) {
    return expect_created(server.post("/api/v1/servers", {{"name", name}}, owner.token), "creating a server");
}

std::string create_invite(TestServer& server, const TestUser& by, const std::string& server_id) {
    // Both limits are sent as explicit JSON nulls rather than left out. The invite string is read
    // from "code", not "id".
    return expect_created(server.post("/api/v1/servers/" + server_id + "/invites",
                                      {{"expires_in_hours", nullptr}, {"max_uses", nullptr}}, by.token),
                          "creating an invite", "code");
}

void join_server(TestServer& server, const TestUser& owner, const TestUser& user, const std::string& server_id) {
    // Verification runs before the invite is created and redeemed. The POST with an empty object
    // to the invite path is what performs the join.
    verify_email(server, user);
    auto code = create_invite(server, owner, server_id);
    expect_created(server.post("/api/v1/invites/" + code, boost::json::object{}, user.token), "joining");
}

std::string create_channel(TestServer& server, const TestUser& by, const std::string& server_id,
                           const std::string& name, const std::string& type) {
    return expect_created(
        server.post("/api/v1/servers/" + server_id + "/channels", {{"name", name}, {"channel_type", type}}, by.token),
        "creating a channel");
}

void set_role(TestServer& server, const TestUser& by, const std::string& server_id, const TestUser& target,
              const std::string& role) {
    auto result =
        server.patch("/api/v1/servers/" + server_id + "/members/" + target.id + "/role", {{"role", role}}, by.token);
    // Unlike the creating helpers, this one accepts only 200.
    if (result.status != 200) throw std::runtime_error("setting a role failed: " + result.body);
}

Device register_device(TestServer& server, const TestUser& user) {
    // The public key is 32 random bytes in base64. The key is returned with the server's id so
    // tests can compare it with the sender_public_key in fetched messages.
    std::string key = base64_encode(random_bytes(32));
    auto result = server.post("/api/v1/users/me/devices", {{"public_key", key}, {"device_label", "test"}}, user.token);
    return {expect_created(result, "registering a device"), key};
}

boost::json::object entry_for(const std::string& device_id, const std::string& text) {
    // The ciphertext is plain base64 of the text joined with the device id, so each device's entry
    // differs, e.g. "hi for d1". The nonce is 24 'n' bytes, and every ratchet and attachment field
    // is null.
    return {{"device_id", device_id},
            {"ciphertext", base64_encode(text + " for " + device_id)},
            {"nonce", base64_encode(std::string(24, 'n'))},
            {"ratchet_header_json", nullptr},
            {"attachment_key_ciphertext", nullptr},
            {"attachment_key_nonce", nullptr},
            {"attachment_key_ratchet_header_json", nullptr}};
}

boost::json::object encrypted_body(const std::string& sender_device, const std::vector<std::string>& devices,
                                   const std::string& text) {
    boost::json::array entries;
    for (const auto& device : devices) entries.push_back(entry_for(device, text));
    // Attachment fields are null and the mention list is empty. Entries follow the order of
    // devices, duplicates included, which lets tests build bodies with repeated devices.
    return {{"attachment_url", nullptr},         {"attachment_filename", nullptr},
            {"attachment_size", nullptr},        {"attachment_mime_type", nullptr},
            {"attachment_nonce", nullptr},       {"encrypted_for", entries},
            {"sender_device_id", sender_device}, {"mentioned_user_ids", boost::json::array{}}};
}

std::vector<std::string> ids_of(const boost::json::value& array, const std::string& key) {
    std::vector<std::string> ids;
    // A non-array value, such as an error object, yields an empty list instead of throwing. Each
    // element must still hold `key`.
    if (!array.is_array()) return ids;
    for (const auto& item : array.get_array()) ids.push_back(str(item.at(key)));
    return ids;
}

}  // namespace tesmora::test
