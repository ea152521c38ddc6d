#pragma once
// The offer/answer exchange of one connection as the page sees it, apart from the engine: which
// calls each state allows, the descriptions on either side, a local offer held back until its
// answer arrives (the engine cannot roll a local offer back), the DTLS role the first exchange
// fixed, and candidates that arrive before any remote description.
//
// The texts differ on the two sides of the engine: the engine keeps every section send-receive and
// names its own tracks, while the page and the far side see true directions and the tracks' ids.
// This unit keeps the pairs and turns one into the other.
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_error.hpp"

namespace tesmora::media {

enum class SignalingState { stable, have_local_offer, have_remote_offer, have_local_pranswer, closed };
enum class SdpType { offer, pranswer, answer, rollback };

std::string_view signaling_state_name(SignalingState state);
std::optional<SdpType> sdp_type_from_name(std::string_view name);
std::string_view sdp_type_name(SdpType type);

// What we send: the ssrc of every sender with a negotiated section and a track, with its track id.
struct SendingTracks {
    std::map<unsigned, std::string> tracks;
    std::vector<unsigned> ssrcs() const;
};

class Signalling {
public:
    SignalingState state() const { return state_; }

    // Why a call cannot run in the current state; nothing when it may.
    std::optional<MediaError> refuse_answer() const;
    std::optional<MediaError> refuse_local(SdpType type) const;
    std::optional<MediaError> refuse_remote(SdpType type) const;

    // The page's text of an offer or answer the engine made (`engine`).
    std::string offer_made(std::string engine, const SendingTracks& sending);
    std::string answer_made(std::string engine, const SendingTracks& sending);

    // The engine's text of a description the page passes back (itself when we did not make it).
    std::string engine_text(const std::string& page) const;

    // A local offer or rollback: kept here; the engine sees the offer together with its answer.
    void hold_local(SdpType type, const std::string& page);
    // The engine's text of the held offer, which a remote answer now completes; nothing is held after.
    std::string release_held_offer();
    // The held offer reached the engine.
    void held_offer_applied();

    // A description the engine applied.
    void local_applied(SdpType type, const std::string& page);
    void remote_applied(SdpType type, const std::string& sdp);

    bool has_remote_description() const { return has_remote_description_; }
    const std::string& local_sdp() const { return local_.sdp; }
    const std::string& remote_sdp() const { return remote_.sdp; }
    const std::optional<std::string>& dtls_role() const { return dtls_role_; }

    // Candidates wait for the first remote description; returns whether this one was kept.
    bool queue_candidate(const boost::json::object& candidate);
    std::vector<boost::json::object> take_queued_candidates();

    // The section index of a mid in the remote description (0 when absent), and the mid of a local
    // section index (empty when absent).
    unsigned remote_mline(std::string_view mid) const;
    std::string local_mid(unsigned mline) const;

    // {"localDescription", "remoteDescription"} as the page's objects, or null.
    boost::json::value local_description() const;
    boost::json::value remote_description() const;

    void close();

private:
    struct Description {
        std::optional<SdpType> type;
        std::string sdp;
    };
    static boost::json::value to_json(const Description& d);

    SignalingState state_ = SignalingState::stable;
    Description local_, remote_;
    Description applied_local_;                       // what a local rollback returns to
    std::optional<std::string> held_offer_;           // engine text of a local offer awaiting its answer
    std::map<std::string, std::string> engine_text_;  // page text of our last offer/answer -> engine text
    std::optional<std::string> dtls_role_;            // fixed by the first completed exchange
    bool has_remote_description_ = false;
    std::vector<boost::json::object> queued_candidates_;
};

}  // namespace tesmora::media
