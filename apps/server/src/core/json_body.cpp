/*
 * Parses a request body with Boost.JSON and returns its top-level object, refusing an empty body,
 * a parse failure and a non-object value, each with its own 400 message.
 */
#include "core/json_body.hpp"

#include <boost/json/parse.hpp>

#include "core/errors.hpp"

namespace tesmora {

boost::json::object parse_json_body(std::string_view text) {
    if (text.empty()) throw bad_request("A JSON request body is required");
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec) throw bad_request("The request body is not valid JSON");
    if (!value.is_object()) throw bad_request("The request body must be a JSON object");
    return std::move(value.get_object());
}

}  // namespace tesmora
