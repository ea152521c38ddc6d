#include "routes/routes.hpp"

namespace tesmora {

void register_device_routes(Router&) {}

}  // namespace tesmora
