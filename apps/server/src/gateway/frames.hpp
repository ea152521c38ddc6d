// What the gateway does with frames that clients send: `{type, payload}` text frames.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/constants.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

// The direct-call signalling frames, relayed from one user to another.
constexpr std::array<std::string_view, 11> call_frame_types = {
    "call-invite", "webrtc-offer", "webrtc-answer", "ice-candidate",      "call-accept",      "call-reject",
    "call-busy",   "call-cancel",  "call-hangup",   "screen-share-start", "screen-share-stop"};

// The keep-alive frame each socket gets when it opens and every `interval` after: "heartbeat"
// with `interval_ms`, so a client knows how long a silence may last before the connection is dead.
std::string heartbeat_frame(std::chrono::milliseconds interval);

// Parses one frame and runs the handler registered for its type. Malformed frames and unknown
// types are dropped: a client cannot break its own socket by sending garbage.
void handle_client_frame(Hub& hub, Database& db, const GatewayConnection& from, std::string_view text);

// Runs after a frame was relayed from `from` to `to_user`.
using AfterRelay = std::function<void(Hub&, const GatewayConnection& from, const std::string& to_user)>;

// Relays frames of `type` to the payload's `to_user` (all of that user's sockets), with
// `from_user` set to the sender's id whatever the client wrote, when `policy` allows it.
void register_relay(Hub& hub, const std::string& type, RelayPolicy policy, AfterRelay after = nullptr);

// The default relay policy: the two users are related (share a server or a conversation).
bool related_users_only(const Hub& hub, Database& db, const std::string& from, const std::string& to,
                        const boost::json::object& payload);

// A call is rung on every socket of the callee. Once one of them accepts or declines, the
// callee's other sockets get "call-answered-elsewhere" {from_user: the caller}, so they stop ringing.
constexpr std::string_view answered_elsewhere_frame = "call-answered-elsewhere";

// The call frames, relayed when `policy` allows it, with the answer told to the callee's other sockets.
void register_call_relays(Hub& hub, const RelayPolicy& policy);

// "typing" frames, fanned out through the hub's typing scopes with `user_id` filled in (repeats
// of one user in one scope within `typing_window` are dropped: clients announce at most once per
// 2.5 s, so anything faster is a client multiplying deliveries), and the direct-call signalling
// frames, relayed between related users.
void register_core_frames(Hub& hub, std::chrono::milliseconds typing_window);

}  // namespace tesmora
