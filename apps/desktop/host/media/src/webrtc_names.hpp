#pragma once
// Translations between the engine's numbers and formats and the names the page's WebRTC API uses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmora::media::names {

// Engine enumerations (their numeric values) to browser state strings.
std::string ice_connection_state(int value);
std::string connection_state(int value);
std::string ice_gathering_state(int value);

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

// The page's connection settings the engine takes: its ICE servers, and whether only relayed
// candidates may be used (iceTransportPolicy "relay").
struct IceConfig {
    std::vector<IceServer> servers;
    bool relay_only = false;
};

// Browser ICE server entries as the engine wants them: "stun://host:port" and
// "turn://user:pass@host:port?transport=udp" (user and password percent-encoded). Entries with
// unknown schemes or a TURN entry without credentials are left out.
struct EngineIceServers {
    std::optional<std::string> stun;
    std::vector<std::string> turn;
};
EngineIceServers engine_ice_servers(const std::vector<IceServer>& servers);

}  // namespace tesmora::media::names
