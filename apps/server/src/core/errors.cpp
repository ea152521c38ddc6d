#include "core/errors.hpp"

namespace tesmora {

Response error_response(unsigned status, std::string_view message) {
    return Response::json(boost::json::object{{"error", message}}, status);
}

}  // namespace tesmora
