#include "routes/routes.hpp"

namespace tesmora {

void register_backup_routes(Router&) {}

}  // namespace tesmora
