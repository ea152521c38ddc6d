#pragma once
// Session-description reading and rewriting, as pure text functions. The peer connection needs a
// few facts from offers before handing them to the engine (payload types, header-extension ids,
// track ids) and must pin the DTLS role it took in the first negotiation.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmora::media::sdp {

inline constexpr std::string_view twcc_extension_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct MediaSection {
    std::string kind;       // "audio", "video", "application"
    std::string mid;        // empty when the section carries no a=mid
    std::string direction;  // "sendrecv" (the default), "sendonly", "recvonly", "inactive"
    std::string setup;      // a=setup value, empty when absent
    std::string stream_id;  // a=msid stream id ("-" when the sender gave none), else from a=ssrc msid
    std::string track_id;   // a=msid track id
    bool rejected = false;  // port 0 without a=bundle-only
    // Upper-cased encoding name -> the first payload type that carries it, in m= line order.
    std::map<std::string, int> payload_types;
    std::optional<int> twcc_extension_id;
    std::vector<unsigned> ssrcs;  // every a=ssrc of the section, in order, without repeats
};

std::vector<MediaSection> read_media_sections(std::string_view sdp);

// The payload type a section gives a codec (case-insensitive name such as "opus" or "VP8").
std::optional<int> payload_type(const MediaSection& section, std::string_view codec);

// The first a=setup value of the description, empty when there is none.
std::string read_setup_role(std::string_view sdp);

// Every a=setup line of the description set to `role`; the rest of the text is kept byte for byte.
std::string rewrite_setup_role(std::string_view sdp, std::string_view role);

// The DTLS role this side holds after a completed offer/answer exchange: the answerer holds the
// role its answer named; the offerer holds the opposite one.
std::string local_dtls_role(bool local_was_offerer, std::string_view answer_setup);

// Whether the remote side sends media on this section, seen from the remote description.
bool remote_sends(const MediaSection& remote_section);

// The engine cannot change a section's direction once negotiated (nor intersect "inactive"),
// so inside it every section stays send-receive and nothing flows where no track is attached.
// The page and the far side see the true directions, computed here: a section of ours sends
// when it carries one of `sending_ssrcs`; in an answer the far side's offer decides whether we
// receive.
std::string true_directions(std::string_view local_sdp, const std::vector<unsigned>& sending_ssrcs,
                            const std::vector<MediaSection>* remote_offer);

// Every "a=ssrc:<ssrc> msid:<stream> <track>" line of an ssrc in `tracks` names that track: the
// engine writes its own transceiver names there, the same in every process, and a page talking to
// two of us would see two tracks with one id.
std::string name_msid_tracks(std::string_view sdp, const std::map<unsigned, std::string>& tracks);

// A far description as the engine takes it: every audio and video section send-receive.
std::string engine_directions(std::string_view remote_sdp);

}  // namespace tesmora::media::sdp
