/*
 * Maps the engine's integer states to the page's state names by table lookup, with "new" for
 * unknown values. Also turns the page's ICE server list into the engine's single STUN URL and its
 * TURN URLs with credentials.
 */
#include "webrtc_names.hpp"

#include <array>
#include <cctype>
#include <cstdio>

namespace tesmora::media::names {
namespace {

template <std::size_t N>
std::string pick(const std::array<const char*, N>& table, int value, const char* fallback) {
    // Negative or too-large values give the fallback.
    if (value < 0 || static_cast<std::size_t>(value) >= N) return fallback;
    return table[static_cast<std::size_t>(value)];
}

std::string percent_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Unreserved characters stay as they are, and everything else becomes %XX in upper case.
        // For example, "a@b:c" becomes "a%40b%3Ac".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            // Four bytes hold '%', two hex digits and the terminator.
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out.append(buf);
        }
    }
    return out;
}

}  // namespace

std::string ice_connection_state(int value) {
    // The value is used as an index, so the names must stay in the engine's order.
    static constexpr std::array<const char*, 7> table{"new",    "checking",     "connected", "completed",
                                                      "failed", "disconnected", "closed"};
    return pick(table, value, "new");
}

std::string connection_state(int value) {
    static constexpr std::array<const char*, 6> table{"new",          "connecting", "connected",
                                                      "disconnected", "failed",     "closed"};
    return pick(table, value, "new");
}

std::string ice_gathering_state(int value) {
    static constexpr std::array<const char*, 3> table{"new", "gathering", "complete"};
    return pick(table, value, "new");
}

EngineIceServers engine_ice_servers(const std::vector<IceServer>& servers) {
    EngineIceServers out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            const auto colon = url.find(':');
            // A URL with no scheme separator is skipped.
            if (colon == std::string::npos) continue;
            const std::string scheme = url.substr(0, colon);
            std::string rest = url.substr(colon + 1);
            if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
            if (scheme == "stun" || scheme == "stuns") {
                if (!out.stun) out.stun = "stun://" + rest.substr(0, rest.find('?'));
            } else if (scheme == "turn" || scheme == "turns") {
                // A TURN URL is used only with both a username and a credential. Each is
                // percent-encoded so a ':' or '@' inside cannot split the URL. The TURN scheme and
                // query are kept.
                if (server.username.empty() || server.credential.empty()) continue;
                out.turn.push_back(scheme + "://" + percent_encode(server.username) + ":" +
                                   percent_encode(server.credential) + "@" + rest);
            }
        }
    }
    return out;
}

}  // namespace tesmora::media::names
