// The signed-in user's own account and profile, the user directory and profiles of others.
#include "core/app.hpp"
#include "core/errors.hpp"
#include "routes/routes.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

Response own_record(RequestContext& ctx) {
    return Response::json(own_user_record(require_user(ctx.db(), ctx.user_id()), ctx.services().hub));
}

}  // namespace

void register_account_routes(Router& router) { router.get("/api/v1/users/me", own_record); }

}  // namespace tesmora
