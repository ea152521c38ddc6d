// The one error convention of the API: a status and a human-readable `error` text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace tesmora {

// Thrown by handlers (and the helpers they call) to answer with `{ "error": message }`.
class ApiError : public std::runtime_error {
public:
    ApiError(unsigned status, const std::string& message, std::int64_t retry_after_seconds = 0)
        : std::runtime_error(message), status_(status), retry_after_(retry_after_seconds) {}
    unsigned status() const { return status_; }
    // Seconds for the "Retry-After" header; 0 for none.
    std::int64_t retry_after() const { return retry_after_; }

private:
    unsigned status_;
    std::int64_t retry_after_;
};

inline ApiError bad_request(const std::string& message) { return ApiError(400, message); }
inline ApiError unauthorized(const std::string& message) { return ApiError(401, message); }
inline ApiError forbidden(const std::string& message) { return ApiError(403, message); }
inline ApiError not_found(const std::string& message) { return ApiError(404, message); }
inline ApiError conflict(const std::string& message) { return ApiError(409, message); }
inline ApiError too_many_requests(const std::string& message, std::int64_t retry_after_seconds) {
    return ApiError(429, message, retry_after_seconds);
}
inline ApiError too_large(const std::string& message) { return ApiError(413, message); }

Response error_response(unsigned status, std::string_view message);
Response error_response(const ApiError& error);

}  // namespace tesmora
