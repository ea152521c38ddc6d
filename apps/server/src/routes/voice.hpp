// Voice channels: who is in which one, joining and leaving, mute state, rosters, and the relay
// of the mesh's signalling between participants of the same channel.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/router.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

// Takes the user out of their voice channel, if it belongs to `server_id`, and announces it
// once the request has succeeded.
void leave_voice_in_server(RequestContext& ctx, const std::string& user_id, const std::string& server_id);

void register_voice_routes(Router& router, Hub& hub);

}  // namespace tesmora
