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

}  // namespace tesmora
