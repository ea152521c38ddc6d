/*
 * Turns an ApiError into the JSON `{ "error": message }` response, adding Retry-After only when
 * the error carries a positive number of seconds.
 */
#include "core/errors.hpp"

namespace tesmora {

Response error_response(unsigned status, std::string_view message) {
    return Response::json(boost::json::object{{"error", message}}, status);
}

Response error_response(const ApiError& error) {
    Response response = error_response(error.status(), error.what());
    if (error.retry_after() > 0) response.headers.emplace_back("Retry-After", std::to_string(error.retry_after()));
    return response;
}

}  // namespace tesmora
