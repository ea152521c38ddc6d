/*
 * Implements the page-facing offer/answer state of one connection. Callers ask refuse_answer,
 * refuse_local or refuse_remote first and act only on an empty result. offer_made and answer_made
 * turn engine text into page text and remember the pair so that engine_text can map the page's
 * text back. A local offer goes to hold_local, and release_held_offer hands its engine text over
 * when the remote answer arrives. local_applied and remote_applied then move the state, and the
 * first answer fixes the DTLS role. Candidates queue until the first remote description.
 */
#include "signalling.hpp"

#include "sdp.hpp"

namespace json = boost::json;

namespace tesmora::media {

// Out-of-range enum values fall through the switch and read as "stable".
std::string_view signaling_state_name(SignalingState state) {
    switch (state) {
        case SignalingState::stable: return "stable";
        case SignalingState::have_local_offer: return "have-local-offer";
        case SignalingState::have_remote_offer: return "have-remote-offer";
        case SignalingState::have_local_pranswer: return "have-local-pranswer";
        case SignalingState::closed: return "closed";
    }
    return "stable";
}

// The inverse of sdp_type_name, found by comparing against each of the four names; the match is
// exact, so "Offer" or an empty name gives nullopt.
std::optional<SdpType> sdp_type_from_name(std::string_view name) {
    for (SdpType type : {SdpType::offer, SdpType::pranswer, SdpType::answer, SdpType::rollback}) {
        if (sdp_type_name(type) == name) return type;
    }
    return std::nullopt;
}

std::string_view sdp_type_name(SdpType type) {
    switch (type) {
        case SdpType::offer: return "offer";
        case SdpType::pranswer: return "pranswer";
        case SdpType::answer: return "answer";
        case SdpType::rollback: return "rollback";
    }
    return "";
}

// Ascending ssrc order, because tracks is a std::map.
std::vector<unsigned> SendingTracks::ssrcs() const {
    std::vector<unsigned> out;
    for (const auto& [ssrc, track] : tracks) out.push_back(ssrc);
    return out;
}

std::optional<MediaError> Signalling::refuse_answer() const {
    if (state_ != SignalingState::have_remote_offer)
        return MediaError("InvalidStateError", "No remote offer to answer");
    return std::nullopt;
}

// Closed refuses every type. A rollback is allowed only from have-local-offer, and an offer only
// from stable or have-local-offer, where it replaces the offer already held. Answers and
// provisional answers pass here in any open state.
std::optional<MediaError> Signalling::refuse_local(SdpType type) const {
    if (state_ == SignalingState::closed) return MediaError("InvalidStateError", "Cannot set this local description");
    if (type == SdpType::rollback && state_ != SignalingState::have_local_offer) {
        return MediaError("InvalidStateError", "Nothing to roll back");
    }
    if (type == SdpType::offer && state_ != SignalingState::stable && state_ != SignalingState::have_local_offer) {
        return MediaError("InvalidStateError",
                          "Cannot set a local offer in state " + std::string(signaling_state_name(state_)));
    }
    return std::nullopt;
}

// Offers and answers are judged by whether a local offer is held, not by state_. A remote answer
// is accepted only to complete an offer kept by hold_local, and a remote offer is refused while
// one is held. Provisional answers are refused in every state.
std::optional<MediaError> Signalling::refuse_remote(SdpType type) const {
    if (state_ == SignalingState::closed) return MediaError("InvalidStateError", "Cannot set this remote description");
    switch (type) {
        case SdpType::rollback:
            if (state_ != SignalingState::have_remote_offer)
                return MediaError("InvalidStateError", "Nothing to roll back");
            break;
        case SdpType::pranswer: return MediaError("NotSupportedError", "Provisional answers are not supported");
        case SdpType::offer:
            if (held_offer_)
                return MediaError("InvalidStateError", "Cannot set a remote offer in state have-local-offer");
            break;
        case SdpType::answer:
            if (!held_offer_) return MediaError("InvalidStateError", "No local offer to answer");
            break;
    }
    return std::nullopt;
}

// In a re-offer the engine can name, for a section that first came in a far offer, a DTLS role
// other than the one this connection holds; the far side's answer then clashes with it. Every
// section shares the one bundled transport: each states the role we hold. (The engine also always
// answers as the DTLS client, while a renegotiation must keep the first role.)
std::string Signalling::offer_made(std::string engine, const SendingTracks& sending) {
    // The fixed role is written into the engine text before the page text is derived from it, so
    // both texts carry the same role.
    if (dtls_role_) engine = sdp::rewrite_setup_role(engine, *dtls_role_);
    // No remote offer exists for a fresh offer, so true_directions gets none.
    std::string page = sdp::name_msid_tracks(sdp::true_directions(engine, sending.ssrcs(), nullptr), sending.tracks);
    // The map is replaced rather than added to, so only the last offer or answer made can be
    // mapped back to engine text.
    engine_text_ = {{page, std::move(engine)}};
    return page;
}

std::string Signalling::answer_made(std::string engine, const SendingTracks& sending) {
    if (dtls_role_) engine = sdp::rewrite_setup_role(engine, *dtls_role_);
    // The sections of the remote offer are passed to true_directions.
    const auto offer = sdp::read_media_sections(remote_.sdp);
    std::string page = sdp::name_msid_tracks(sdp::true_directions(engine, sending.ssrcs(), &offer), sending.tracks);
    engine_text_ = {{page, std::move(engine)}};
    return page;
}

// The lookup needs the exact page text. A page that edited the text, or one we never made, gets
// its own text back as the engine's.
std::string Signalling::engine_text(const std::string& page) const {
    const auto it = engine_text_.find(page);
    return it == engine_text_.end() ? page : it->second;
}

// Callers pass only offer or rollback, and any other type takes the rollback branch. held_offer_
// keeps the engine text while local_ keeps the page text. A rollback returns local_ to the last
// description the engine applied.
void Signalling::hold_local(SdpType type, const std::string& page) {
    if (type == SdpType::offer) {
        held_offer_ = engine_text(page);
        local_ = {type, page};
        state_ = SignalingState::have_local_offer;
    } else {  // rollback
        held_offer_.reset();
        local_ = applied_local_;
        state_ = SignalingState::stable;
    }
}

// Returns an empty string when nothing is held.
std::string Signalling::release_held_offer() {
    std::string offer = held_offer_.value_or(std::string());
    held_offer_.reset();
    return offer;
}

// From here a local rollback returns to this offer.
void Signalling::held_offer_applied() { applied_local_ = local_; }

void Signalling::local_applied(SdpType type, const std::string& page) {
    local_ = {type, page};
    applied_local_ = local_;
    // Only the first completed exchange sets the role. The flag is false here and true in
    // remote_applied, because here the local side wrote the answer.
    if (type == SdpType::answer && !dtls_role_) dtls_role_ = sdp::local_dtls_role(false, sdp::read_setup_role(page));
    state_ = type == SdpType::pranswer ? SignalingState::have_local_pranswer : SignalingState::stable;
}

// A remote rollback clears remote_ but leaves has_remote_description_ and the DTLS role set, so
// candidates are not queued again afterwards.
void Signalling::remote_applied(SdpType type, const std::string& sdp) {
    if (type == SdpType::rollback) {
        remote_ = {};
        state_ = SignalingState::stable;
        return;
    }
    remote_ = {type, sdp};
    if (type == SdpType::answer && !dtls_role_) dtls_role_ = sdp::local_dtls_role(true, sdp::read_setup_role(sdp));
    has_remote_description_ = true;
    // A remote offer leaves have-remote-offer for refuse_answer, and an answer returns to stable.
    state_ = type == SdpType::offer ? SignalingState::have_remote_offer : SignalingState::stable;
}

bool Signalling::queue_candidate(const json::object& candidate) {
    // False once any remote description was applied, telling the caller to pass the candidate on
    // directly.
    if (has_remote_description_) return false;
    queued_candidates_.push_back(candidate);
    return true;
}

std::vector<json::object> Signalling::take_queued_candidates() {
    auto out = std::move(queued_candidates_);
    // The clear leaves the member in a known empty state after the move.
    queued_candidates_.clear();
    return out;
}

// The scan keeps the last matching index. A missing mid also yields 0, the same as the first
// section. Example: mids "0","1","2" give 2 for "2" and 0 for "x".
unsigned Signalling::remote_mline(std::string_view mid) const {
    const auto sections = sdp::read_media_sections(remote_.sdp);
    unsigned mline = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].mid == mid) mline = static_cast<unsigned>(i);
    }
    return mline;
}

std::string Signalling::local_mid(unsigned mline) const {
    const auto sections = sdp::read_media_sections(local_.sdp);
    // An index past the last section gives an empty mid.
    return mline < sections.size() ? sections[mline].mid : std::string();
}

json::value Signalling::to_json(const Description& d) {
    // Without a type (never set, or after a remote rollback) the page sees JSON null.
    if (!d.type) return nullptr;
    return json::object{{"type", sdp_type_name(*d.type)}, {"sdp", d.sdp}};
}

json::value Signalling::local_description() const { return to_json(local_); }
json::value Signalling::remote_description() const { return to_json(remote_); }

// Descriptions and the DTLS role are kept. With state_ closed, every refuse_ call then reports an
// error.
void Signalling::close() {
    state_ = SignalingState::closed;
    held_offer_.reset();
    queued_candidates_.clear();
}

}  // namespace tesmora::media
