#include "webrtc_names.hpp"

#include <gtest/gtest.h>

namespace names = tesmora::media::names;

TEST(WebRtcNames, TranslatesEngineStates) {
    EXPECT_EQ(names::ice_connection_state(1), "checking");
    EXPECT_EQ(names::ice_connection_state(5), "disconnected");
    EXPECT_EQ(names::connection_state(2), "connected");
    EXPECT_EQ(names::connection_state(4), "failed");
    EXPECT_EQ(names::ice_gathering_state(2), "complete");
    EXPECT_EQ(names::connection_state(99), "new");
}

TEST(WebRtcNames, ConvertsIceServers) {
    const auto out = names::engine_ice_servers({
        {{"stun:stun.example.org:3478", "stun:second.example.org"}, "", ""},
        {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "1700000000:user@x", "p/a:ss"},
        {{"turn:no-credentials.example.org"}, "", ""},
        {{"ftp:nonsense"}, "", ""},
    });
    ASSERT_TRUE(out.stun.has_value());
    EXPECT_EQ(*out.stun, "stun://stun.example.org:3478");  // the engine takes one STUN server
    ASSERT_EQ(out.turn.size(), 2u);
    EXPECT_EQ(out.turn[0], "turn://1700000000%3Auser%40x:p%2Fa%3Ass@turn.example.org:3478?transport=udp");
    EXPECT_EQ(out.turn[1], "turns://1700000000%3Auser%40x:p%2Fa%3Ass@turn.example.org:5349");
    EXPECT_FALSE(names::engine_ice_servers({}).stun.has_value());
}
