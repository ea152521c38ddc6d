#include "routes/routes.hpp"

namespace tesmora {

void register_prekey_routes(Router&) {}

}  // namespace tesmora
