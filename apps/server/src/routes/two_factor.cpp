#include "routes/routes.hpp"

namespace tesmora {

void register_two_factor_routes(Router&) {}

}  // namespace tesmora
