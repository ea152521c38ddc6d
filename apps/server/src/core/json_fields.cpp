/*
 * Implements the typed getters of Fields over a borrowed JSON object, which must outlive the
 * Fields. Each getter looks the key up once, treats absent and null alike as missing, and throws a
 * 400 naming the key. optional_string and required_base64 go through required_string and share its
 * UTF-8 check.
 */
#include "core/json_fields.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/util.hpp"

namespace tesmora {

namespace {
std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

// A whole number that a 64-bit integer holds (2^63 itself does not; converting it would be undefined).
bool whole_int64(double number) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // -2^63 passes because it is exactly INT64_MIN; NaN fails every comparison and infinities fail
    // the range test, so neither reaches the cast.
    return number >= -limit && number < limit && number == std::trunc(number);
}
}  // namespace

const boost::json::value* Fields::find(std::string_view key) const { return object_.if_contains(key); }

bool Fields::has(std::string_view key) const { return find(key) != nullptr; }

bool Fields::is_null(std::string_view key) const {
    const auto* value = find(key);
    return value == nullptr || value->is_null();
}

std::string Fields::required_string(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) throw bad_request(quoted(key) + " is required");
    if (!value->is_string()) throw bad_request(quoted(key) + " must be a string");
    std::string text(value->get_string());
    if (!valid_utf8(text)) throw bad_request(quoted(key) + " must be valid UTF-8 text");
    return text;
}

std::optional<std::string> Fields::optional_string(std::string_view key) const {
    if (is_null(key)) return std::nullopt;
    return required_string(key);
}

bool Fields::required_bool(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) throw bad_request(quoted(key) + " is required");
    if (!value->is_bool()) throw bad_request(quoted(key) + " must be true or false");
    return value->get_bool();
}

std::int64_t Fields::required_integer(std::string_view key, std::int64_t min, std::int64_t max) const {
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) throw bad_request(quoted(key) + " is required");
    std::int64_t number = 0;
    // Boost.JSON keeps a number as int64, uint64 or double according to its text; each form is
    // accepted when it is whole and fits int64, so 5 and 5.0 both give 5, while 5.5 or 1e19 is
    // refused.
    if (value->is_int64()) {
        number = value->get_int64();
    } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        number = static_cast<std::int64_t>(value->get_uint64());
    } else if (value->is_double() && whole_int64(value->get_double())) {
        number = static_cast<std::int64_t>(value->get_double());
    } else {
        throw bad_request(quoted(key) + " must be an integer");
    }
    // The range is inclusive at both ends and is checked after conversion, so it binds every
    // accepted form alike.
    if (number < min || number > max) {
        throw bad_request(quoted(key) + " must be between " + std::to_string(min) + " and " + std::to_string(max));
    }
    return number;
}

const boost::json::array& Fields::required_array(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) throw bad_request(quoted(key) + " is required");
    if (!value->is_array()) throw bad_request(quoted(key) + " must be an array");
    return value->get_array();
}

const boost::json::object& Fields::required_object(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) throw bad_request(quoted(key) + " is required");
    if (!value->is_object()) throw bad_request(quoted(key) + " must be an object");
    return value->get_object();
}

std::string Fields::required_base64(std::string_view key, std::size_t bytes, bool exact) const {
    std::string text = required_string(key);
    auto decoded = base64_decode(text);
    if (!decoded) throw bad_request(quoted(key) + " must be standard base64");
    // With exact, the decoded length must equal bytes; otherwise zero decoded bytes are refused,
    // and with bytes 32 anything from 1 to 32 passes.
    if (exact ? decoded->size() != bytes : (decoded->empty() || decoded->size() > bytes)) {
        throw bad_request(quoted(key) + (exact ? " must encode " + std::to_string(bytes) + " bytes"
                                               : " must encode 1 to " + std::to_string(bytes) + " bytes"));
    }
    // The encoded text, not the decoded bytes, is returned.
    return text;
}

}  // namespace tesmora
