// What the gateway does with frames that clients send: `{type, payload}` text frames.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "core/constants.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

// The direct-call signalling frames, relayed from one user to another.
constexpr std::array<std::string_view, 11> call_frame_types = {
    "call-invite", "webrtc-offer", "webrtc-answer", "ice-candidate",      "call-accept",      "call-reject",
    "call-busy",   "call-cancel",  "call-hangup",   "screen-share-start", "screen-share-stop"};

// Parses one frame and runs the handler registered for its type. Malformed frames and unknown
// types are dropped: a client cannot break its own socket by sending garbage.
void handle_client_frame(Hub& hub, Database& db, const GatewayConnection& from, std::string_view text);

// Relays frames of `type` to the payload's `to_user` (all of that user's sockets), with
// `from_user` set to the sender's id whatever the client wrote, when `policy` allows it.
void register_relay(Hub& hub, const std::string& type, RelayPolicy policy);

// The default relay policy: the two users are related (share a server or a conversation).
bool related_users_only(const Hub& hub, Database& db, const std::string& from, const std::string& to,
                        const boost::json::object& payload);

// "typing" frames, fanned out through the hub's typing scopes with `user_id` filled in (repeats
// of one user in one scope within `typing_window` are dropped: clients announce at most once per
// 2.5 s, so anything faster is a client multiplying deliveries), and the direct-call signalling
// frames, relayed between related users.
void register_core_frames(Hub& hub, std::chrono::milliseconds typing_window);

}  // namespace tesmora
