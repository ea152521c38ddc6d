// Two native peers in one process, on loopback, with test sources standing in for devices.
#include <gtest/gtest.h>

#include <dirent.h>

#include <numeric>

#include "media_harness.hpp"

using namespace tesmora::media::testing;
using namespace std::chrono_literals;

namespace {

json::array track_ids(const json::value& capture) {
    json::array ids;
    for (const auto& t : capture.at("tracks").as_array()) ids.push_back(t.at("id"));
    return ids;
}

std::string track_of_kind(const json::value& capture, const char* kind) {
    for (const auto& t : capture.at("tracks").as_array()) {
        if (t.at("kind") == kind) return std::string(t.at("id").as_string());
    }
    return {};
}

void add_tracks(Harness& h, const std::string& pc, const json::value& capture) {
    for (const auto& id : track_ids(capture)) {
        h.call("pc_add_track", {{"pc", pc}, {"track", id}, {"streams", json::array{capture.at("stream")}}});
    }
}

// Two connections wired to each other, `a` sending `a_media` and `b` sending `b_media`; not yet negotiated.
std::pair<std::string, std::string> linked_pair(Harness& h, const json::value& a_media, const json::value& b_media) {
    const auto a = str(h.call("pc_create", {}), "pc");
    const auto b = str(h.call("pc_create", {}), "pc");
    h.link(a, b);
    add_tracks(h, a, a_media);
    add_tracks(h, b, b_media);
    return {a, b};
}

std::vector<std::string> remote_tracks(const Harness& h, const std::string& pc, const char* kind) {
    std::vector<std::string> out;
    for (const auto& e : h.events("pc", "track", pc)) {
        if (e.at("track").at("kind") == kind) out.emplace_back(e.at("track").at("id").as_string());
    }
    return out;
}

// The newest analyser frame's mean, as the voice engine computes it.
double analyser_mean(const Harness& h, const std::string& analyser) {
    auto frames = h.events("analyser", "");
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->at("analyser") != analyser.c_str()) continue;
        gsize size = 0;
        guchar* bytes = g_base64_decode(std::string(it->at("data").as_string()).c_str(), &size);
        const double mean = size ? std::accumulate(bytes, bytes + size, 0.0) / static_cast<double>(size) : 0;
        g_free(bytes);
        return mean;
    }
    return -1;
}

bool frames_for(const Harness& h, const std::string& element) {
    for (const auto& e : h.events("size", "")) {
        if (e.at("element") == element.c_str() && e.at("width").to_number<int>() > 0) return true;
    }
    return false;
}

int entries_of(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

int open_descriptors() { return entries_of("/proc/self/fd"); }
int running_threads() { return entries_of("/proc/self/task"); }

}  // namespace

TEST(MediaLoopback, AudioVideoAndAScreenTrackAddedAndRemoved) {
    Harness h;
    const auto a_media = h.call("get_user_media", {{"audio", true}, {"video", true}});
    const auto b_media =
        h.call("get_user_media", {{"audio", json::object{{"echoCancellation", true}}}, {"video", true}});
    const auto a = str(h.call("pc_create", {{"iceServers", json::array{}}}), "pc");
    const auto b = str(h.call("pc_create", {}), "pc");
    h.link(a, b);
    add_tracks(h, a, a_media);
    add_tracks(h, b, b_media);  // added before the offer arrives: linked with the offer's payload types
    ASSERT_TRUE(h.pump_until([&] { return !h.events("pc", "negotiationneeded", a).empty(); }, 2s));

    h.negotiate(a, b);
    ASSERT_TRUE(h.pump_until(
        [&] {
            return h.last_state(a, "connectionstatechange") == "connected" &&
                   h.last_state(b, "connectionstatechange") == "connected";
        },
        15s));
    ASSERT_TRUE(h.pump_until(
        [&] {
            return remote_tracks(h, a, "audio").size() == 1 && remote_tracks(h, a, "video").size() == 1 &&
                   remote_tracks(h, b, "audio").size() == 1 && remote_tracks(h, b, "video").size() == 1;
        },
        5s));
    const auto track_event = h.events("pc", "track", b).front();
    EXPECT_EQ(track_event.at("streams").as_array().front(), a_media.at("stream"));

    // Media flows both ways: the tone is heard through an analyser, frames reach a video element.
    const auto analyser =
        str(h.call("analyser_start", {{"track", remote_tracks(h, b, "audio")[0]}, {"fftSize", 512}}), "analyser");
    h.call("element_attach", {{"element", "v-a"},
                              {"tracks", json::array{json::value(remote_tracks(h, a, "video")[0]),
                                                     json::value(remote_tracks(h, a, "audio")[0])}}});
    EXPECT_TRUE(h.pump_until([&] { return analyser_mean(h, analyser) > 12; }, 10s)) << analyser_mean(h, analyser);
    EXPECT_TRUE(h.pump_until([&] { return frames_for(h, "v-a"); }, 10s));

    // A disabled track sends silence: the far analyser falls quiet.
    h.call("track_set_enabled", {{"track", track_of_kind(a_media, "audio")}, {"enabled", false}});
    EXPECT_TRUE(h.pump_until([&] { return analyser_mean(h, analyser) < 1; }, 10s)) << analyser_mean(h, analyser);
    h.call("track_set_enabled", {{"track", track_of_kind(a_media, "audio")}, {"enabled", true}});

    // The answerer adds a screen track and renegotiates: the first DTLS roles must hold.
    const auto screen = h.call("get_display_media", {{"video", true}});
    const auto screen_sender = str(h.call("pc_add_track", {{"pc", b},
                                                           {"track", screen.at("tracks").at(0).at("id")},
                                                           {"streams", json::array{screen.at("stream")}}}),
                                   "sender");
    h.negotiate(b, a);
    ASSERT_TRUE(h.pump_until([&] { return remote_tracks(h, a, "video").size() == 2; }, 5s));
    h.call("element_attach",
           {{"element", "screen-a"}, {"tracks", json::array{json::value(remote_tracks(h, a, "video")[1])}}});
    EXPECT_TRUE(h.pump_until([&] { return frames_for(h, "screen-a"); }, 10s));
    EXPECT_EQ(h.last_state(a, "connectionstatechange"), "connected");

    // Removing it and renegotiating from the other side mutes the far track.
    h.call("pc_remove_track", {{"pc", b}, {"sender", screen_sender}});
    h.negotiate(b, a);
    EXPECT_TRUE(h.pump_until([&] { return !h.events("track", "mute").empty(); }, 5s));

    // Closing releases the connection and ends its remote tracks.
    h.call("pc_close", {{"pc", a}});
    EXPECT_EQ(h.events("track", "ended").size(), 3u);
    EXPECT_TRUE(h.try_call("pc_create_offer", {{"pc", a}}).error);
    h.call("release_all");
    const auto counts = h.service().counts();
    EXPECT_EQ(counts.connections + counts.local_tracks + counts.remote_tracks + counts.playback_inputs +
                  counts.analysers + counts.displays,
              0u);
}

TEST(MediaLoopback, OfferCollisionIsSettledByRollback) {
    Harness h;
    const auto a_media = h.call("get_user_media", {{"audio", true}, {"video", true}});
    const auto b_media = h.call("get_user_media", {{"audio", true}});
    const auto [a, b] = linked_pair(h, a_media, b_media);
    h.negotiate(a, b);
    // Structured bindings are captured by copy: clang 14 (the sanitizer builds) cannot capture them by reference.
    ASSERT_TRUE(h.pump_until([&, b = b] { return h.last_state(b, "connectionstatechange") == "connected"; }, 15s));
    const auto analyser =
        str(h.call("analyser_start", {{"track", remote_tracks(h, b, "audio")[0]}, {"fftSize", 512}}), "analyser");

    // Offer collision: the polite side rolls its own offer back and answers the other one.
    auto a_offer = h.call("pc_create_offer", {{"pc", a}}).as_object();
    h.call("pc_set_local_description", {{"pc", a}, {"type", "offer"}, {"sdp", a_offer.at("sdp")}});
    auto b_offer = h.call("pc_create_offer", {{"pc", b}}).as_object();
    auto b_state = h.call("pc_set_local_description", {{"pc", b}, {"type", "offer"}, {"sdp", b_offer.at("sdp")}});
    EXPECT_EQ(b_state.at("signalingState"), "have-local-offer");
    EXPECT_TRUE(
        h.try_call("pc_set_remote_description", {{"pc", a}, {"type", "offer"}, {"sdp", b_offer.at("sdp")}}).error);
    b_state = h.call("pc_set_local_description", {{"pc", b}, {"type", "rollback"}});
    EXPECT_EQ(b_state.at("signalingState"), "stable");
    h.call("pc_set_remote_description", {{"pc", b}, {"type", "offer"}, {"sdp", a_offer.at("sdp")}});
    auto answer = h.call("pc_create_answer", {{"pc", b}}).as_object();
    h.call("pc_set_local_description", {{"pc", b}, {"type", "answer"}, {"sdp", answer.at("sdp")}});
    EXPECT_EQ(h.call("pc_set_remote_description", {{"pc", a}, {"type", "answer"}, {"sdp", answer.at("sdp")}})
                  .at("signalingState"),
              "stable");
    h.clear_events();
    EXPECT_TRUE(h.pump_until([&] { return analyser_mean(h, analyser) > 12; }, 5s));
    EXPECT_EQ(h.last_state(a, "connectionstatechange"), "");  // no change: still connected
    h.call("release_all");
}

TEST(MediaLoopback, CandidatesBeforeTheRemoteDescriptionAreQueued) {
    Harness h;
    const auto media = h.call("get_user_media", {{"audio", true}});
    const auto a = str(h.call("pc_create", {}), "pc");
    const auto b = str(h.call("pc_create", {}), "pc");
    add_tracks(h, a, media);
    auto offer = h.call("pc_create_offer", {{"pc", a}}).as_object();
    h.call("pc_set_local_description", {{"pc", a}, {"type", "offer"}, {"sdp", offer.at("sdp")}});
    h.call("pc_set_remote_description", {{"pc", b}, {"type", "offer"}, {"sdp", offer.at("sdp")}});
    auto answer = h.call("pc_create_answer", {{"pc", b}}).as_object();
    h.call("pc_set_local_description", {{"pc", b}, {"type", "answer"}, {"sdp", answer.at("sdp")}});
    // Every candidate of the answerer reaches the offerer before the answer does.
    ASSERT_TRUE(h.pump_until([&] { return h.last_state(b, "icegatheringstatechange") == "complete"; }, 10s));
    EXPECT_TRUE(h.events("pc", "icecandidate", b).back().at("candidate").is_null());  // end of candidates
    for (const auto& e : h.events("pc", "icecandidate", b)) {
        h.call("pc_add_ice_candidate", {{"pc", a}, {"candidate", e.at("candidate")}});
    }
    h.link(a, b);  // the offerer's own candidates travel as they come
    h.call("pc_set_remote_description", {{"pc", a}, {"type", "answer"}, {"sdp", answer.at("sdp")}});
    EXPECT_TRUE(h.pump_until([&] { return h.last_state(a, "connectionstatechange") == "connected"; }, 15s));
}

TEST(MediaLoopback, RepeatedCallsLeakNothing) {
    Harness h;
    auto one_call = [&] {
        const auto a_media = h.call("get_user_media", {{"audio", true}});
        const auto b_media = h.call("get_user_media", {{"audio", true}});
        const auto [a, b] = linked_pair(h, a_media, b_media);
        h.negotiate(a, b);
        EXPECT_TRUE(h.pump_until(
            [&, a = a, b = b] {
                return remote_tracks(h, a, "audio").size() == 1 && remote_tracks(h, b, "audio").size() == 1;
            },
            15s));
        h.call("analyser_start", {{"track", remote_tracks(h, a, "audio")[0]}, {"fftSize", 512}});
        h.call("element_attach",
               {{"element", "audio-b"}, {"tracks", json::array{json::value(remote_tracks(h, b, "audio")[0])}}});
        h.call("pc_close", {{"pc", a}});
        h.call("pc_close", {{"pc", b}});
        for (const auto& media : {a_media, b_media}) {
            for (const auto& id : track_ids(media)) h.call("track_stop", {{"track", id}});
        }
        h.pump_until([] { return false; }, 200ms);  // let the engine threads wind down
        h.clear_events();
        const auto c = h.service().counts();
        EXPECT_EQ(c.connections + c.local_tracks + c.remote_tracks + c.playback_inputs + c.analysers + c.displays, 0u);
    };
    one_call();  // the first call creates process-wide state (certificate, plugin registry, playback)
    const int descriptors = open_descriptors();
    const int threads = running_threads();
    // Long enough that one leaked socket, pipeline or thread per call stands out from pool noise.
    for (int i = 0; i < 20; ++i) one_call();
    EXPECT_LE(open_descriptors(), descriptors + 2);
    EXPECT_LE(running_threads(), threads + 4);
}

TEST(MediaLoopback, MediaElementsComeAndGoWhileAudioFlows) {
    Harness h;
    const auto media = h.call("get_user_media", {{"audio", true}});
    const auto track = track_of_kind(media, "audio");
    for (int i = 0; i < 60; ++i) {
        const std::string element = "audio-" + std::to_string(i % 2);
        h.call("element_attach",
               {{"element", element}, {"tracks", json::array{json::value(track)}}, {"muted", i % 3 == 0}});
        h.pump_until([] { return false; }, std::chrono::milliseconds(5 * (i % 7)));
        h.call("element_set_muted", {{"element", element}, {"muted", false}});
        h.call("element_detach", {{"element", element}});
    }
    EXPECT_EQ(h.service().counts().playback_inputs, 0u);
}

TEST(MediaLoopback, OneMicrophoneInTwoConnectionsFallsSilentInBoth) {
    Harness h;
    const auto mic = h.call("get_user_media", {{"audio", true}});
    const auto far1 = h.call("get_user_media", {{"audio", true}});
    const auto far2 = h.call("get_user_media", {{"audio", true}});
    std::vector<std::string> analysers;
    for (const auto& far : {far1, far2}) {
        const auto [a, b] = linked_pair(h, mic, far);
        h.negotiate(b, a);
        ASSERT_TRUE(h.pump_until([&, b = b] { return remote_tracks(h, b, "audio").size() == 1; }, 15s));
        analysers.push_back(
            str(h.call("analyser_start", {{"track", remote_tracks(h, b, "audio")[0]}, {"fftSize", 512}}), "analyser"));
    }
    for (const auto& analyser : analysers) {
        EXPECT_TRUE(h.pump_until([&] { return analyser_mean(h, analyser) > 12; }, 10s)) << analyser;
    }
    h.call("track_set_enabled", {{"track", track_of_kind(mic, "audio")}, {"enabled", false}});
    for (const auto& analyser : analysers) {
        EXPECT_TRUE(h.pump_until([&] { return analyser_mean(h, analyser) < 1; }, 10s)) << analyser_mean(h, analyser);
    }
}

// Screen shares started and stopped during a call, each step renegotiated by the side the case
// names. Offers from the side that did not change anything, re-shares after a stop and two shares
// at once must keep the call up, show each new share on the far side and mute each stopped one.
namespace {

enum class Share { start, stop };

struct ShareStep {
    char actor;  // 'a' (the first offerer) or 'b'
    Share share;
    char offerer;
};

struct ShareFlow {
    const char* name;
    std::vector<ShareStep> steps;
};

void PrintTo(const ShareFlow& flow, std::ostream* out) { *out << flow.name; }

class ScreenShareRenegotiation : public ::testing::TestWithParam<ShareFlow> {};

// The far side's track of a stream, from its newest track event.
std::string remote_track_of_stream(const Harness& h, const std::string& pc, const json::value& stream) {
    const auto events = h.events("pc", "track", pc);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const auto& streams = it->at("streams").as_array();
        if (!streams.empty() && streams.front() == stream) return std::string(it->at("track").at("id").as_string());
    }
    return {};
}

// Two connections 'a' and 'b', each sending a microphone and a camera, 'a' offering; empty when
// they do not connect.
std::map<char, std::string> connected_call(Harness& h) {
    const json::object av{{"audio", true}, {"video", true}};
    const auto [a, b] = linked_pair(h, h.call("get_user_media", av), h.call("get_user_media", av));
    std::map<char, std::string> pc{{'a', a}, {'b', b}};
    h.negotiate(a, b);
    const bool up = h.pump_until(
        [&] {
            return h.last_state(pc['a'], "connectionstatechange") == "connected" &&
                   h.last_state(pc['b'], "connectionstatechange") == "connected";
        },
        15s);
    return up ? pc : std::map<char, std::string>{};
}

bool muted(const Harness& h, const std::string& track) {
    for (const auto& e : h.events("track", "mute")) {
        if (e.at("track") == track.c_str()) return true;
    }
    return false;
}

}  // namespace

TEST_P(ScreenShareRenegotiation, KeepsTheCallAndShowsEveryShare) {
    Harness h;
    auto pc = connected_call(h);
    ASSERT_FALSE(pc.empty());

    struct Running {
        json::value stream;
        std::string track, sender, far_track;
    };
    std::map<char, Running> shares;
    int step_number = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++step_number));
        const char far = step.actor == 'a' ? 'b' : 'a';
        if (step.share == Share::start) {
            const auto screen = h.call("get_display_media", {{"video", true}});
            Running running{screen.at("stream"), str(screen.at("tracks").at(0), "id"), {}, {}};
            running.sender = str(
                h.call("pc_add_track",
                       {{"pc", pc[step.actor]}, {"track", running.track}, {"streams", json::array{running.stream}}}),
                "sender");
            shares[step.actor] = running;
        } else {
            h.call("pc_remove_track", {{"pc", pc[step.actor]}, {"sender", shares.at(step.actor).sender}});
            h.call("track_stop", {{"track", shares.at(step.actor).track}});
        }
        h.negotiate(pc[step.offerer], pc[step.offerer == 'a' ? 'b' : 'a']);

        if (step.share == Share::start) {
            auto& running = shares[step.actor];
            ASSERT_TRUE(h.pump_until([&] { return !remote_track_of_stream(h, pc[far], running.stream).empty(); }, 5s));
            running.far_track = remote_track_of_stream(h, pc[far], running.stream);
            const std::string element = "screen-" + std::to_string(step_number);
            h.call("element_attach", {{"element", element}, {"tracks", json::array{json::value(running.far_track)}}});
            EXPECT_TRUE(h.pump_until([&] { return frames_for(h, element); }, 10s));
            h.call("element_detach", {{"element", element}});
        } else {
            const auto far_track = shares.at(step.actor).far_track;
            EXPECT_TRUE(h.pump_until([&] { return muted(h, far_track); }, 5s));
            shares.erase(step.actor);
        }
        EXPECT_EQ(h.last_state(pc['a'], "connectionstatechange"), "connected");
        EXPECT_EQ(h.last_state(pc['b'], "connectionstatechange"), "connected");
    }
    h.call("release_all");
}

INSTANTIATE_TEST_SUITE_P(
    MediaLoopback, ScreenShareRenegotiation,
    ::testing::Values(
        // The side that changes its tracks offers, as the call engine does; the other side offers next.
        ShareFlow{"AnswererShares",
                  {{'b', Share::start, 'b'},
                   {'b', Share::stop, 'b'},
                   {'a', Share::start, 'a'},
                   {'a', Share::stop, 'a'},
                   {'b', Share::start, 'b'},
                   {'a', Share::start, 'a'},
                   {'b', Share::stop, 'b'},
                   {'a', Share::stop, 'a'}}},
        ShareFlow{"OffererShares",
                  {{'a', Share::start, 'a'},
                   {'a', Share::stop, 'a'},
                   {'b', Share::start, 'b'},
                   {'b', Share::stop, 'b'},
                   {'a', Share::start, 'a'},
                   {'a', Share::stop, 'a'}}},
        // A stop carried by the far side's offer: the changed side's answer says it no longer sends.
        ShareFlow{"FarSideOffersTheStop",
                  {{'b', Share::start, 'b'},
                   {'b', Share::stop, 'a'},
                   {'b', Share::start, 'b'},
                   {'b', Share::stop, 'a'},
                   {'a', Share::start, 'a'},
                   {'a', Share::stop, 'b'}}}),
    [](const ::testing::TestParamInfo<ShareFlow>& info) { return std::string(info.param.name); });

// Both sides start sharing at once: the impolite side ignores the far offer, the polite side rolls
// its own back and answers, its waiting share taking the far share's section as browsers do. Both
// shares reach the far side from that one exchange, and each stops on its own later.
TEST(MediaLoopback, SimultaneousSharesSettleByRollback) {
    Harness h;
    auto pc = connected_call(h);
    ASSERT_FALSE(pc.empty());

    std::map<char, json::value> streams, offers;
    std::map<char, std::string> senders;
    for (char side : {'a', 'b'}) {
        const auto screen = h.call("get_display_media", {{"video", true}});
        streams[side] = screen.at("stream");
        senders[side] = str(h.call("pc_add_track", {{"pc", pc[side]},
                                                    {"track", screen.at("tracks").at(0).at("id")},
                                                    {"streams", json::array{streams[side]}}}),
                            "sender");
        offers[side] = h.call("pc_create_offer", {{"pc", pc[side]}}).at("sdp");
        h.call("pc_set_local_description", {{"pc", pc[side]}, {"type", "offer"}, {"sdp", offers[side]}});
    }
    // 'a' (impolite) ignores the offer of 'b'; 'b' rolls back and answers.
    h.call("pc_set_local_description", {{"pc", pc['b']}, {"type", "rollback"}});
    h.call("pc_set_remote_description", {{"pc", pc['b']}, {"type", "offer"}, {"sdp", offers['a']}});
    const auto answer = h.call("pc_create_answer", {{"pc", pc['b']}}).at("sdp");
    h.call("pc_set_local_description", {{"pc", pc['b']}, {"type", "answer"}, {"sdp", answer}});
    h.call("pc_set_remote_description", {{"pc", pc['a']}, {"type", "answer"}, {"sdp", answer}});

    std::map<char, std::string> far_tracks;
    for (const auto& [side, far] : {std::pair{'a', 'b'}, std::pair{'b', 'a'}}) {
        ASSERT_TRUE(h.pump_until(
            [&, side = side, far = far] { return !remote_track_of_stream(h, pc[far], streams[side]).empty(); }, 5s))
            << side;
        far_tracks[side] = remote_track_of_stream(h, pc[far], streams[side]);
        const std::string element = std::string("screen-of-") + side;
        h.call("element_attach", {{"element", element}, {"tracks", json::array{json::value(far_tracks[side])}}});
        EXPECT_TRUE(h.pump_until([&] { return frames_for(h, element); }, 10s)) << side;
    }
    for (const auto& [side, far] : {std::pair{'b', 'a'}, std::pair{'a', 'b'}}) {
        h.call("pc_remove_track", {{"pc", pc[side]}, {"sender", senders[side]}});
        h.negotiate(pc[side], pc[far]);
        EXPECT_TRUE(h.pump_until([&, side = side] { return muted(h, far_tracks[side]); }, 5s)) << side;
    }
    EXPECT_EQ(h.last_state(pc['a'], "connectionstatechange"), "connected");
    EXPECT_EQ(h.last_state(pc['b'], "connectionstatechange"), "connected");
    h.call("release_all");
}
