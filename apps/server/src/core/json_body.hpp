// Reading a request body as JSON, before any field of it is looked at.
#pragma once

#include <boost/json/object.hpp>

#include <string_view>

namespace tesmora {

// The body as a JSON object; a missing, malformed or non-object body is a 400.
boost::json::object parse_json_body(std::string_view text);

}  // namespace tesmora
