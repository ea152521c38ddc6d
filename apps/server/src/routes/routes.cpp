/*
 * Wires every feature area's routes into one router by calling each area's register function in
 * turn, passing the gateway hub only to the areas that take it.
 */
#include "routes/routes.hpp"

namespace tesmora {

// Of these calls, only the server, channel, message, conversation and voice registrations receive
// the hub.
void install_features(Router& router, Hub& hub) {
    register_auth_routes(router);
    register_email_link_routes(router);
    register_two_factor_routes(router);
    register_account_routes(router);
    register_device_routes(router);
    register_prekey_routes(router);
    register_backup_routes(router);
    register_upload_routes(router);
    register_server_routes(router, hub);
    register_invite_routes(router);
    register_channel_routes(router, hub);
    register_overwrite_routes(router);
    register_member_routes(router);
    register_moderation_routes(router);
    register_role_routes(router);
    register_emoji_routes(router);
    register_usage_routes(router);
    register_audit_log_routes(router);
    register_message_routes(router, hub);
    register_conversation_routes(router, hub);
    register_voice_routes(router, hub);
    register_call_routes(router);
}

}  // namespace tesmora
