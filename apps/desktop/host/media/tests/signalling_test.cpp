#include "signalling.hpp"

#include <gtest/gtest.h>

#include "sdp.hpp"
#include "sdp_fixtures.hpp"

using namespace tesmora::media;
namespace sdp = tesmora::media::sdp;

namespace {

std::string state(const Signalling& s) { return std::string(signaling_state_name(s.state())); }

// The engine's offer names its own tracks; ours are sent under these ids.
SendingTracks engine_offer_tracks(const std::string& engine) {
    SendingTracks sending;
    const auto sections = sdp::read_media_sections(engine);
    sending.tracks[sections[0].ssrcs[0]] = "microphone-1";
    return sending;  // the camera section carries nothing
}

}  // namespace

TEST(Signalling, NamesTypesAndStatesAsPagesDo) {
    for (const char* name : {"offer", "pranswer", "answer", "rollback"}) {
        EXPECT_EQ(sdp_type_name(*sdp_type_from_name(name)), name);
    }
    EXPECT_FALSE(sdp_type_from_name("bogus").has_value());
    EXPECT_FALSE(sdp_type_from_name("").has_value());
    EXPECT_EQ(signaling_state_name(SignalingState::have_remote_offer), "have-remote-offer");
}

TEST(Signalling, OffererHoldsItsOfferUntilTheAnswerAndKeepsTheFirstRole) {
    Signalling s;
    const std::string engine = fixture("webrtcbin-offer.sdp");
    const std::string page = s.offer_made(engine, engine_offer_tracks(engine));
    // The page sees our track ids and what is really sent; the engine gets its own text back.
    const auto sections = sdp::read_media_sections(page);
    EXPECT_EQ(sections[0].track_id, "microphone-1");
    EXPECT_EQ(sections[0].direction, "sendrecv");
    EXPECT_EQ(sections[1].direction, "recvonly");
    EXPECT_EQ(s.engine_text(page), engine);
    EXPECT_EQ(s.engine_text("other text"), "other text");

    EXPECT_FALSE(s.refuse_local(SdpType::offer));
    s.hold_local(SdpType::offer, page);
    EXPECT_EQ(state(s), "have-local-offer");
    EXPECT_EQ(s.local_description().as_object().at("sdp").as_string(), page);
    EXPECT_EQ(s.remote_description(), nullptr);

    // The far side's answer completes it: the held engine text goes to the engine first.
    EXPECT_FALSE(s.refuse_remote(SdpType::answer));
    EXPECT_EQ(s.release_held_offer(), engine);
    s.held_offer_applied();
    const std::string answer = fixture("chromium-answer.sdp");  // a=setup:active
    s.remote_applied(SdpType::answer, answer);
    EXPECT_EQ(state(s), "stable");
    EXPECT_EQ(s.dtls_role(), "passive");
    EXPECT_EQ(s.remote_mline("1"), 1u);
    EXPECT_EQ(s.local_mid(1), "video1");

    // A re-offer states the role this connection holds in every section.
    const std::string reoffer = s.offer_made(engine, engine_offer_tracks(engine));
    EXPECT_EQ(sdp::read_setup_role(reoffer), "passive");
    EXPECT_EQ(reoffer.find("a=setup:actpass"), std::string::npos);
    EXPECT_EQ(sdp::read_setup_role(s.engine_text(reoffer)), "passive");
    // A later answer does not move the role again.
    s.hold_local(SdpType::offer, reoffer);
    s.release_held_offer();
    s.held_offer_applied();
    s.remote_applied(SdpType::answer, sdp::rewrite_setup_role(answer, "passive"));
    EXPECT_EQ(s.dtls_role(), "passive");
}

TEST(Signalling, RollbackReturnsToTheLastAppliedDescription) {
    Signalling s;
    const std::string engine = fixture("webrtcbin-offer.sdp");
    const std::string page = s.offer_made(engine, {});
    s.hold_local(SdpType::offer, page);
    EXPECT_FALSE(s.refuse_local(SdpType::rollback));
    s.hold_local(SdpType::rollback, "");
    EXPECT_EQ(state(s), "stable");
    EXPECT_EQ(s.local_description(), nullptr);
    EXPECT_TRUE(s.refuse_remote(SdpType::answer));  // nothing held any more
    EXPECT_FALSE(s.refuse_remote(SdpType::offer));
}

TEST(Signalling, AnswererQueuesCandidatesAndAnswersWhatWasOffered) {
    Signalling s;
    const boost::json::object early{{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}};
    EXPECT_TRUE(s.queue_candidate(early));
    EXPECT_TRUE(s.refuse_answer());

    const std::string offer = fixture("chromium-offer.sdp");
    s.remote_applied(SdpType::offer, offer);
    EXPECT_EQ(state(s), "have-remote-offer");
    EXPECT_TRUE(s.has_remote_description());
    EXPECT_FALSE(s.refuse_answer());
    EXPECT_EQ(s.take_queued_candidates(), std::vector<boost::json::object>{early});
    EXPECT_TRUE(s.take_queued_candidates().empty());
    EXPECT_FALSE(s.queue_candidate(early));  // a remote description exists: added at once

    // The engine's answer to it: sections answer what the far side sends; nothing of ours is sent.
    const std::string engine_answer = sdp::rewrite_setup_role(fixture("chromium-answer.sdp"), "active");
    const std::string page = s.answer_made(engine_answer, {});
    for (const auto& section : sdp::read_media_sections(page)) EXPECT_EQ(section.direction, "recvonly") << section.mid;
    EXPECT_EQ(s.engine_text(page), engine_answer);
    s.local_applied(SdpType::answer, page);
    EXPECT_EQ(state(s), "stable");
    EXPECT_EQ(s.dtls_role(), "active");
    EXPECT_EQ(s.local_description().as_object().at("type"), "answer");

    // A far rollback of a later offer leaves no remote description but keeps the candidates flowing.
    s.remote_applied(SdpType::offer, offer);
    s.remote_applied(SdpType::rollback, "");
    EXPECT_EQ(state(s), "stable");
    EXPECT_EQ(s.remote_description(), nullptr);
    EXPECT_FALSE(s.queue_candidate(early));
}

TEST(Signalling, RefusesCallsTheStateDoesNotAllow) {
    struct Case {
        const char* name;
        std::function<void(Signalling&)> reach;
        bool local;
        SdpType type;
        const char* error;  // nullptr: allowed
    };
    auto local_offer = [](Signalling& s) { s.hold_local(SdpType::offer, "v=0\r\n"); };
    auto remote_offer = [](Signalling& s) { s.remote_applied(SdpType::offer, "v=0\r\n"); };
    auto closed = [](Signalling& s) { s.close(); };
    auto nothing = [](Signalling&) {};
    const Case cases[] = {
        {"rollback with nothing to roll back", nothing, true, SdpType::rollback, "InvalidStateError"},
        {"local offer in stable", nothing, true, SdpType::offer, nullptr},
        {"local offer again", local_offer, true, SdpType::offer, nullptr},
        {"local offer over a remote one", remote_offer, true, SdpType::offer, "InvalidStateError"},
        {"local rollback of a held offer", local_offer, true, SdpType::rollback, nullptr},
        {"local description when closed", closed, true, SdpType::answer, "InvalidStateError"},
        {"remote offer over a held one", local_offer, false, SdpType::offer, "InvalidStateError"},
        {"remote answer without an offer", nothing, false, SdpType::answer, "InvalidStateError"},
        {"remote answer to a held offer", local_offer, false, SdpType::answer, nullptr},
        {"remote provisional answer", local_offer, false, SdpType::pranswer, "NotSupportedError"},
        {"remote rollback in stable", nothing, false, SdpType::rollback, "InvalidStateError"},
        {"remote rollback of a remote offer", remote_offer, false, SdpType::rollback, nullptr},
        {"remote description when closed", closed, false, SdpType::offer, "InvalidStateError"},
    };
    for (const auto& c : cases) {
        Signalling s;
        c.reach(s);
        const auto refusal = c.local ? s.refuse_local(c.type) : s.refuse_remote(c.type);
        if (c.error) {
            ASSERT_TRUE(refusal.has_value()) << c.name;
            EXPECT_EQ(refusal->name(), c.error) << c.name;
        } else {
            EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal->what();
        }
    }
}
