// Transport-neutral request and response types: route handlers never see the socket library.
#pragma once

#include <boost/json/value.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmora {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Unknown };

Method parse_method(std::string_view name);
std::string_view method_name(Method method);

struct Request {
    Method method = Method::Get;
    std::string target;                          // as received, query included
    std::string path;                            // percent-encoded path, no query
    std::vector<std::string> segments;           // decoded path segments
    std::map<std::string, std::string> query;    // decoded; the first of repeated keys wins
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string remote_address;

    // Empty when absent.
    std::string header(std::string_view lower_case_name) const;
};

// Splits `target` into path, decoded segments and query. False for a malformed target.
bool parse_target(std::string_view target, Request& request);

struct Response {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::filesystem::path> file;  // body streamed from this file when set

    static Response json(const boost::json::value& value, unsigned status = 200);
    static Response html(std::string page, unsigned status = 200);
    // The conventional answer of calls that return nothing in particular.
    static Response ok();
};

}  // namespace tesmora
