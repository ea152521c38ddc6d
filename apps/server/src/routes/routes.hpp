// Registration of every feature area's routes and gateway hooks.
#pragma once

#include "core/router.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

// Called once at start-up; each feature area adds its routes (and gateway hooks) here.
void install_features(Router& router, Hub& hub);

void register_auth_routes(Router& router);
void register_email_link_routes(Router& router);
void register_two_factor_routes(Router& router);
void register_account_routes(Router& router);
void register_device_routes(Router& router);
void register_prekey_routes(Router& router);
void register_backup_routes(Router& router);
void register_upload_routes(Router& router);

// Servers and everything in them; the ones taking the hub also register audiences, relations,
// typing scopes, relays or presence listeners.
void register_server_routes(Router& router, Hub& hub);
void register_invite_routes(Router& router);
void register_channel_routes(Router& router, Hub& hub);
void register_overwrite_routes(Router& router);
void register_member_routes(Router& router);
void register_moderation_routes(Router& router);
void register_role_routes(Router& router);
void register_emoji_routes(Router& router);
void register_usage_routes(Router& router);
void register_audit_log_routes(Router& router);
void register_message_routes(Router& router, Hub& hub);
void register_conversation_routes(Router& router, Hub& hub);
void register_voice_routes(Router& router, Hub& hub);
void register_call_routes(Router& router);

}  // namespace tesmora
