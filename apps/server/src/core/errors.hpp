// The one error convention of the API: a status and a human-readable `error` text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace tesmora {

// Thrown by handlers (and the helpers they call) to answer with `{ "error": message }`.
class ApiError : public std::runtime_error {
public:
    ApiError(unsigned status, const std::string& message) : std::runtime_error(message), status_(status) {}
    unsigned status() const { return status_; }

private:
    unsigned status_;
};

inline ApiError bad_request(const std::string& message) { return ApiError(400, message); }
inline ApiError unauthorized(const std::string& message) { return ApiError(401, message); }
inline ApiError forbidden(const std::string& message) { return ApiError(403, message); }
inline ApiError not_found(const std::string& message) { return ApiError(404, message); }
inline ApiError conflict(const std::string& message) { return ApiError(409, message); }

Response error_response(unsigned status, std::string_view message);

}  // namespace tesmora
