/*
 * Validates and normalizes user-supplied text for community objects: names, role colors, icon
 * addresses, custom emoji names, reactions and invite codes. Most helpers trim their input and
 * either return the normalized value or throw bad_request naming the field. Optional variants
 * return nullopt when the value is absent or blank. invite_code_from_text instead returns an empty
 * string for input it cannot use.
 */
#include "routes/community_rules.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/util.hpp"

namespace tesmora {

namespace {

std::string quoted(const std::string& field) { return "'" + field + "'"; }

bool has_control_characters(std::string_view text) {
    // Rejects ASCII control bytes, including tab and newline, plus DEL. Bytes at 0x80 and above
    // pass, so multibyte UTF-8 stays allowed.
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string required_name(const std::string& text, std::size_t max, const std::string& field) {
    auto name = optional_name(text, max, field);
    if (!name) throw bad_request(quoted(field) + " must not be empty");
    return *name;
}

std::optional<std::string> optional_name(const std::optional<std::string>& text, std::size_t max,
                                         const std::string& field) {
    if (!text) return std::nullopt;
    std::string name = trim(*text);
    if (name.empty()) return std::nullopt;
    if (!valid_utf8(name) || has_control_characters(name))
        throw bad_request(quoted(field) + " contains invalid characters");
    // The limit is checked with utf8_length on the trimmed name, not with its byte size.
    if (utf8_length(name) > max) {
        throw bad_request(quoted(field) + " must be at most " + std::to_string(max) + " characters");
    }
    return name;
}

std::string role_color(const std::string& text) {
    std::string color = trim(text);
    // An empty or all-blank color is returned as the empty string rather than rejected. A valid
    // one is lowercased: "#A1B2C3" becomes "#a1b2c3".
    if (color.empty()) return color;
    bool valid = color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                 });
    if (!valid) throw bad_request("'color' must be \"#\" followed by six hexadecimal digits");
    return ascii_lower(color);
}

std::optional<std::string> icon_url(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string url = trim(*text);
    if (url.empty()) return std::nullopt;
    // rfind(prefix, 0) == 0 is a starts-with test. Only this server's /uploads/ paths and absolute
    // http(s) addresses pass, and a value with spaces, quotes, angle brackets or backslashes is
    // still refused.
    bool accepted = url.rfind("/uploads/", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    if (!accepted || url.size() > max_url_length || has_control_characters(url) ||
        url.find_first_of(" \"'<>\\") != std::string::npos) {
        throw bad_request("'icon_url' must be an http(s) address or an upload on this server");
    }
    return url;
}

std::string emoji_name(const std::string& text) {
    std::string name = trim(text);
    bool valid = !name.empty() && name.size() <= max_emoji_name_length &&
                 std::all_of(name.begin(), name.end(),
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    if (!valid) {
        throw bad_request("Emoji names are 1 to " + std::to_string(max_emoji_name_length) +
                          " lowercase letters, numbers and underscores");
    }
    return name;
}

std::string reaction_text(const std::string& text) {
    if (text.empty() || text.size() > max_reaction_bytes || !valid_utf8(text) || has_control_characters(text) ||
        trim(text) != text) {
        throw bad_request("'emoji' must be one emoji or a short emoji name");
    }
    return text;
}

std::string invite_code_from_text(std::string_view text) {
    std::string code = trim(text);
    // Accepts either a bare code or a pasted link. For "a/invite/AbC123/?x=1", cutting at '?'
    // gives "a/invite/AbC123/", dropping trailing slashes gives "a/invite/AbC123", and the last
    // segment is "AbC123".
    code = code.substr(0, code.find_first_of("?#"));
    while (!code.empty() && code.back() == '/') code.pop_back();
    if (auto slash = code.rfind('/'); slash != std::string::npos) code = code.substr(slash + 1);
    // A code must be 1 to max_invite_code_length ASCII letters and digits; anything else yields
    // the empty string.
    bool valid =
        !code.empty() && code.size() <= max_invite_code_length && std::all_of(code.begin(), code.end(), alphanumeric);
    return valid ? code : std::string();
}

}  // namespace tesmora
