// JSON request bodies as the routes read them: parsing, then every typed accessor on every member.
// Nothing may crash or overflow, refusals are 400s, and what an accessor returns honours its terms.
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/errors.hpp"
#include "core/json_body.hpp"
#include "core/json_fields.hpp"
#include "core/util.hpp"

namespace {

using namespace tesmora;

// The key is printed with an explicit length because a string_view need not end in a null byte.
void fail(const char* what, std::string_view key) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(key.size()), key.data());
    std::abort();
}

// Runs one accessor; a refusal must be a 400.
template <class Read>
void refused_or(std::string_view key, Read read) {
    // Only an ApiError is caught; any other exception leaves the fuzz entry point and ends the run
    // as a crash.
    try {
        read();
    } catch (const ApiError& error) {
        if (error.status() != 400) fail("a refusal that is not a 400", key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::json::object body;
    try {
        body = parse_json_body(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ApiError& error) {
        if (error.status() != 400) fail("a refused body that is not a 400", "");
        return 0;
    }
    Fields fields(body);
    // Every accessor is tried on every member whatever its JSON type, so most calls are refusals;
    // each accepted result is then checked against the terms it was asked for.
    for (const auto& member : body) {
        std::string_view key = member.key();
        (void)fields.has(key);
        (void)fields.is_null(key);
        refused_or(key, [&] {
            if (!valid_utf8(fields.required_string(key))) fail("a string that is not UTF-8", key);
        });
        refused_or(key, [&] { (void)fields.optional_string(key); });
        refused_or(key, [&] { (void)fields.required_bool(key); });
        // A value of 7 must be refused under the range -5 to 5 rather than returned, and the check
        // inside enforces that.
        for (auto range : {std::pair<std::int64_t, std::int64_t>{0, INT32_MAX}, {INT64_MIN, INT64_MAX}, {-5, 5}}) {
            refused_or(key, [&] {
                auto number = fields.required_integer(key, range.first, range.second);
                if (number < range.first || number > range.second) fail("an integer outside its range", key);
            });
        }
        refused_or(key, [&] { (void)fields.required_array(key); });
        refused_or(key, [&] { (void)fields.required_object(key); });
        // With exact set, the decoded bytes must number exactly 32; without it, any count from 1
        // to 32 is allowed, so 16 bytes pass only when exact is false.
        for (bool exact : {true, false}) {
            refused_or(key, [&] {
                auto decoded = base64_decode(fields.required_base64(key, 32, exact));
                if (!decoded || (exact ? decoded->size() != 32 : decoded->empty() || decoded->size() > 32)) {
                    fail("base64 accepted against its terms", key);
                }
            });
        }
    }
    return 0;
}
