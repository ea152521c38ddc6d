#include "routes/routes.hpp"

namespace tesmora {

void install_features(Router& router, Hub&) {
    register_auth_routes(router);
    register_email_link_routes(router);
    register_two_factor_routes(router);
    register_account_routes(router);
    register_device_routes(router);
    register_prekey_routes(router);
    register_backup_routes(router);
    register_upload_routes(router);
}

}  // namespace tesmora
