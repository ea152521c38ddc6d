// Fixtures for the server, channel, message and voice suites: verified users, a server with
// members, channels, registered devices and recipient entries.
#pragma once

#include <string>
#include <vector>

#include "harness.hpp"

namespace tesmora::test {

// A gateway socket that the server has already attached: events published after this returns
// reach it (the handshake answer can otherwise arrive before the server registers the socket).
std::unique_ptr<WsClient> open_socket(TestServer& server, const TestUser& user);

// The types of the frames that arrive within `period`, presence changes left out.
std::vector<std::string> frames_within(WsClient& socket, std::chrono::milliseconds period);

// Marks the user's e-mail address as verified (joining servers needs it).
void verify_email(TestServer& server, const TestUser& user);

// Creates a server owned by `owner`; its id.
std::string create_server(TestServer& server, const TestUser& owner, const std::string& name = "Guild");
// A fresh invite code of the server, made by `by`.
std::string create_invite(TestServer& server, const TestUser& by, const std::string& server_id);
// Verifies `user` and joins them to the server through a new invite made by `owner`.
void join_server(TestServer& server, const TestUser& owner, const TestUser& user, const std::string& server_id);
std::string create_channel(TestServer& server, const TestUser& by, const std::string& server_id,
                           const std::string& name = "general", const std::string& type = "text");
void set_role(TestServer& server, const TestUser& by, const std::string& server_id, const TestUser& target,
              const std::string& role);

struct Device {
    std::string id;
    std::string public_key;
};
Device register_device(TestServer& server, const TestUser& user);

// A well-formed recipient entry for the device, whose ciphertext spells out `text` (the server
// treats it as opaque bytes, so the tests can see which entry came back).
boost::json::object entry_for(const std::string& device_id, const std::string& text = "hi");
// A channel or conversation send body with one entry per device.
boost::json::object encrypted_body(const std::string& sender_device, const std::vector<std::string>& devices,
                                   const std::string& text = "hi");

// The ids in a JSON array of objects, by `key`.
std::vector<std::string> ids_of(const boost::json::value& array, const std::string& key = "id");

}  // namespace tesmora::test
