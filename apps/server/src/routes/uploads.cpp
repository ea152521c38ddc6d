#include "routes/routes.hpp"

namespace tesmora {

void register_upload_routes(Router&) {}

}  // namespace tesmora
