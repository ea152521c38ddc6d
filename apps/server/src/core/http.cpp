/*
 * Maps HTTP method names to the Method enum and back, and fills a Request from an origin-form
 * target using Boost.URL. parse_target records the raw target, the still-encoded path, decoded
 * segments and decoded query parameters, while the Response factories set status, content type and
 * body.
 */
#include "core/http.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace tesmora {

Method parse_method(std::string_view name) {
    // Matching is exact and case-sensitive: "get" gives Method::Unknown.
    static const std::pair<std::string_view, Method> table[] = {
        {"GET", Method::Get},     {"HEAD", Method::Head},     {"POST", Method::Post},       {"PUT", Method::Put},
        {"PATCH", Method::Patch}, {"DELETE", Method::Delete}, {"OPTIONS", Method::Options},
    };
    for (const auto& [text, method] : table) {
        if (text == name) return method;
    }
    return Method::Unknown;
}

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
        case Method::Unknown: break;
    }
    return "UNKNOWN";
}

std::string Request::header(std::string_view lower_case_name) const {
    auto it = headers.find(std::string(lower_case_name));
    return it == headers.end() ? std::string() : it->second;
}

bool parse_target(std::string_view target, Request& request) {
    // Only origin form ("/path?query") is accepted; on failure the function returns before any
    // field of request is assigned.
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return false;
    const auto& url = *parsed;
    request.target = std::string(target);
    request.path = std::string(url.encoded_path());
    request.segments.clear();
    for (auto segment : url.segments()) request.segments.push_back(std::string(segment));
    // "/a/b/" and "/a/b" name the same resource.
    if (!request.segments.empty() && request.segments.back().empty()) request.segments.pop_back();
    request.query.clear();
    for (auto param : url.params()) {
        // emplace keeps an existing key, so for "?x=1&x=2" x is "1"; both "?x" and "?x=" map x to
        // an empty string.
        request.query.emplace(std::string(param.key), param.has_value ? std::string(param.value) : std::string());
    }
    return true;
}

Response Response::json(const boost::json::value& value, unsigned status) {
    Response response;
    response.status = status;
    // content_type stays at its default "application/json".
    response.body = boost::json::serialize(value);
    return response;
}

Response Response::html(std::string page, unsigned status) {
    Response response;
    response.status = status;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(page);
    return response;
}

Response Response::ok() { return json(boost::json::object{{"success", true}}); }

}  // namespace tesmora
