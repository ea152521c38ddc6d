#include "sdp.hpp"

#include <gtest/gtest.h>

#include "sdp_fixtures.hpp"

namespace sdp = tesmora::media::sdp;

namespace {

struct SectionExpectation {
    std::string kind, mid, direction;
    int opus_or_vp8;
    int twcc;
};

void expect_sections(const std::string& file, const std::vector<SectionExpectation>& expected) {
    const auto sections = sdp::read_media_sections(fixture(file));
    ASSERT_EQ(sections.size(), expected.size()) << file;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(file + " section " + std::to_string(i));
        EXPECT_EQ(sections[i].kind, expected[i].kind);
        EXPECT_EQ(sections[i].mid, expected[i].mid);
        EXPECT_EQ(sections[i].direction, expected[i].direction);
        EXPECT_EQ(sdp::payload_type(sections[i], expected[i].kind == "audio" ? "opus" : "vp8"),
                  expected[i].opus_or_vp8);
        EXPECT_EQ(sections[i].twcc_extension_id, expected[i].twcc);
        EXPECT_FALSE(sections[i].track_id.empty());
    }
}

}  // namespace

TEST(SdpPayloadTypes, ReadsRecordedBrowserOffers) {
    expect_sections("chromium-offer.sdp", {{"audio", "0", "sendrecv", 111, 3}, {"video", "1", "sendrecv", 96, 3}});
    expect_sections(
        "chromium-reoffer.sdp",
        {{"audio", "0", "sendrecv", 111, 3}, {"video", "1", "sendrecv", 96, 3}, {"video", "2", "sendrecv", 96, 3}});
}

TEST(SdpPayloadTypes, ReadsRecordedEngineOffer) {
    // The engine names sections by kind and numbers payload types from 96 in request order.
    const auto sections = sdp::read_media_sections(fixture("webrtcbin-offer.sdp"));
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].kind, "audio");
    EXPECT_EQ(sections[1].kind, "video");
    EXPECT_EQ(sdp::payload_type(sections[0], "OPUS"), 111);
    EXPECT_EQ(sdp::payload_type(sections[1], "VP8"), 96);
    EXPECT_EQ(sections[0].twcc_extension_id, 3);
    EXPECT_EQ(sections[0].setup, "actpass");
    // Streams come from the a=ssrc msid form; the bundled section with port 0 is not rejected.
    EXPECT_EQ(sections[1].stream_id, "s3");
    EXPECT_EQ(sections[1].track_id, "webrtctransceiver1");
    EXPECT_EQ(sections[0].ssrcs.size(), 1u);
    EXPECT_NE(sections[0].ssrcs, sections[1].ssrcs);
    EXPECT_FALSE(sections[1].rejected);
    EXPECT_TRUE(sdp::remote_sends(sections[1]));
}

TEST(SdpPayloadTypes, HandlesEdgeCasesOfTheText) {
    const std::string text =
        "v=0\n"
        "m=audio 0 UDP/TLS/RTP/SAVPF 8 111\n"  // rejected section, bare LF endings
        "a=mid:a\n"
        "a=rtpmap:8 PCMA/8000\n"
        "a=rtpmap:111 OPUS/48000/2\n"
        "a=rtpmap:112 opus/48000/2\n"  // a second payload type for the codec: the first wins
        "a=extmap:7/recvonly http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
        "a=inactive\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 100\n"
        "a=msid:- track-1\n"
        "a=rtpmap:bad VP8/90000";
    const auto sections = sdp::read_media_sections(text);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_TRUE(sections[0].rejected);
    EXPECT_EQ(sections[0].direction, "inactive");
    EXPECT_EQ(sdp::payload_type(sections[0], "opus"), 111);
    EXPECT_EQ(sections[0].twcc_extension_id, 7);
    EXPECT_FALSE(sdp::remote_sends(sections[0]));
    EXPECT_EQ(sections[1].stream_id, "-");
    EXPECT_EQ(sections[1].track_id, "track-1");
    EXPECT_FALSE(sdp::payload_type(sections[1], "VP8").has_value());
    EXPECT_TRUE(sdp::remote_sends(sections[1]));
    EXPECT_TRUE(sdp::read_media_sections("").empty());
    const auto ssrcs = sdp::read_media_sections(
        "m=video 9 X 96\na=ssrc:4294967295 cname:x\na=ssrc:4294967295 msid:s t\na=ssrc:12 cname:x\na=ssrc:99999999999 "
        "cname:x\n");
    EXPECT_EQ(ssrcs[0].ssrcs, (std::vector<unsigned>{4294967295u, 12u}));
}

TEST(SdpSetupRole, RewritesEveryLineAndKeepsTheRest) {
    const std::string answer = fixture("chromium-answer.sdp");
    EXPECT_EQ(sdp::read_setup_role(answer), "active");
    const std::string rewritten = sdp::rewrite_setup_role(answer, "passive");
    EXPECT_EQ(rewritten.size(), answer.size() + 2 * std::string("passive").size() - 2 * std::string("active").size());
    EXPECT_EQ(rewritten.find("a=setup:active"), std::string::npos);
    EXPECT_EQ(sdp::read_setup_role(rewritten), "passive");
    EXPECT_EQ(sdp::rewrite_setup_role(rewritten, "active"), answer);  // CRLF endings kept byte for byte
    EXPECT_EQ(sdp::rewrite_setup_role("a=setup:active", "passive"), "a=setup:passive");
    EXPECT_EQ(sdp::rewrite_setup_role("x\na=setup:actpass\n", "active"), "x\na=setup:active\n");
    EXPECT_EQ(sdp::read_setup_role("v=0\r\n"), "");
}

TEST(SdpSetupRole, KeepsTheRoleOfTheFirstNegotiation) {
    struct Case {
        bool offered;
        const char* answer_setup;
        const char* role;
    } cases[] = {{false, "active", "active"},
                 {false, "passive", "passive"},
                 {true, "active", "passive"},
                 {true, "passive", "active"}};
    for (const auto& c : cases) EXPECT_EQ(sdp::local_dtls_role(c.offered, c.answer_setup), c.role);
}

TEST(SdpDirections, EngineSeesEverySectionSendReceive) {
    const std::string text =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=recvonly\r\n"
        "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=bundle-only\r\na=mid:1\r\na=inactive\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\n";
    const auto engine = sdp::engine_directions(text);
    const auto sections = sdp::read_media_sections(engine);
    ASSERT_EQ(sections.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sections[static_cast<std::size_t>(i)].direction, "sendrecv") << i;
    EXPECT_EQ(engine.find("recvonly"), std::string::npos);
    EXPECT_EQ(engine.find("inactive"), std::string::npos);
    EXPECT_EQ(engine.substr(0, 13), "v=0\r\no=- 1 0 ");
    EXPECT_EQ(engine.find("\n\n"), std::string::npos);
}

TEST(SdpDirections, PageSeesWhatIsReallySent) {
    const std::string local =
        "v=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendrecv\r\na=ssrc:4000000000 msid:s t\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendrecv\r\na=ssrc:77 msid:s t2\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=sendrecv\r\n"
        "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=sendrecv\r\n";  // rejected: left alone
    const std::vector<unsigned> sending{4000000000u};                   // the camera (ssrc 77) was removed
    auto directions = [](const std::string& text) {
        std::vector<std::string> out;
        for (const auto& s : sdp::read_media_sections(text)) out.push_back(s.direction);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(directions(sdp::true_directions(local, sending, nullptr)),
              (V{"sendrecv", "recvonly", "recvonly", "sendrecv"}));
    const auto offer = sdp::read_media_sections(
        "m=audio 9 X 111\r\na=recvonly\r\nm=video 9 X 96\r\na=sendonly\r\nm=video 9 X 96\r\na=inactive\r\nm=video 0 X "
        "96\r\n");
    EXPECT_EQ(directions(sdp::true_directions(local, sending, &offer)),
              (V{"sendonly", "recvonly", "inactive", "sendrecv"}));
}

TEST(SdpMsid, NamesTheTracksOfOurSsrcs) {
    const std::string text = fixture("webrtcbin-offer.sdp");
    const auto sections = sdp::read_media_sections(text);
    const auto renamed = sdp::name_msid_tracks(text, {{sections[1].ssrcs[0], "camera-7f3a"}});
    const auto after = sdp::read_media_sections(renamed);
    EXPECT_EQ(after[1].track_id, "camera-7f3a");
    EXPECT_EQ(after[1].stream_id, "s3");
    EXPECT_EQ(after[0].track_id, "webrtctransceiver0");  // not ours to name: left alone
    EXPECT_EQ(renamed.size(),
              text.size() - std::string("webrtctransceiver1").size() + std::string("camera-7f3a").size());
}

TEST(SdpDirections, RewriterAndReaderAgreeOnARepeatedDirection) {
    // A section naming its direction twice: whatever the rewriters set must be what a reader
    // (and the engine) then finds, and no second direction may survive to contradict it.
    const std::string text =
        "v=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=recvonly\r\na=ssrc:5 msid:s t\r\na=inactive\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\na=sendonly\r\n";
    const auto read = sdp::read_media_sections(text);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].direction, "recvonly");  // the first one counts
    auto count = [](const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    const auto engine = sdp::engine_directions(text);
    for (const auto& section : sdp::read_media_sections(engine)) EXPECT_EQ(section.direction, "sendrecv");
    EXPECT_EQ(count(engine, "a=sendrecv"), 2u);
    EXPECT_EQ(count(engine, "a=inactive") + count(engine, "a=recvonly") + count(engine, "a=sendonly"), 0u);
    const auto page = sdp::true_directions(text, {5}, nullptr);
    const auto sections = sdp::read_media_sections(page);
    EXPECT_EQ(sections[0].direction, "sendrecv");
    EXPECT_EQ(sections[1].direction, "recvonly");
    EXPECT_EQ(count(page, "a=inactive") + count(page, "a=sendonly"), 0u);
}
