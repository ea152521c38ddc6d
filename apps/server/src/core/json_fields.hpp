// Typed, validated access to the members of a JSON request body. Every refusal is a 400 ApiError
// naming the field, so handlers state what they need and nothing else.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

class Fields {
public:
    explicit Fields(const boost::json::object& object) : object_(object) {}

    bool has(std::string_view key) const;      // present, even when null
    bool is_null(std::string_view key) const;  // absent or null

    std::string required_string(std::string_view key) const;
    // Absent or null gives nullopt; any other non-string is refused.
    std::optional<std::string> optional_string(std::string_view key) const;
    bool required_bool(std::string_view key) const;
    std::int64_t required_integer(std::string_view key, std::int64_t min, std::int64_t max) const;
    const boost::json::array& required_array(std::string_view key) const;
    const boost::json::object& required_object(std::string_view key) const;
    // Standard base64 that decodes to exactly `bytes` bytes (or 1..max_bytes when exact is false).
    std::string required_base64(std::string_view key, std::size_t bytes, bool exact = true) const;

private:
    const boost::json::value* find(std::string_view key) const;
    const boost::json::object& object_;
};

}  // namespace tesmora
