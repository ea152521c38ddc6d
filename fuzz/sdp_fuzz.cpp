// Reading and rewriting session descriptions from the far side: nothing may crash or read out of
// bounds, and each rewrite must do what it says and no more.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sdp.hpp"

namespace sdp = tesmora::media::sdp;

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool has_setup_line(const std::string& text) {
    std::size_t at = 0;
    while (at <= text.size()) {
        if (text.compare(at, 8, "a=setup:") == 0) return true;
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        at = nl + 1;
    }
    return false;
}

// True when every carriage return ends a line: the rewrites write lines back with one kind of
// ending, so a stray CR before another one is not kept byte for byte.
bool no_stray_carriage_returns(const std::string& text) {
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        if (at + 1 >= text.size() || text[at + 1] != '\n') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string role = input.PickValueInArray({"active", "passive", "actpass"});
    std::vector<unsigned> sending;
    for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) sending.push_back(input.ConsumeIntegral<unsigned>());
    const bool answer = input.ConsumeBool();
    const std::string text = input.ConsumeRemainingBytesAsString();

    auto sections = sdp::read_media_sections(text);
    for (const auto& section : sections) {
        for (const auto& [codec, type] : section.payload_types) {
            if (sdp::payload_type(section, codec) != type) fail("a payload type read back differently");
        }
        (void)sdp::remote_sends(section);
    }

    const std::string rewritten = sdp::rewrite_setup_role(text, role);
    if (sdp::read_setup_role(rewritten) != (has_setup_line(text) ? role : "")) fail("setup role not rewritten");
    if (sdp::rewrite_setup_role(rewritten, role) != rewritten) fail("rewriting the setup role twice changed it");
    if (!has_setup_line(text) && rewritten != text) fail("a description without a=setup was changed");
    (void)sdp::local_dtls_role(answer, sdp::read_setup_role(text));

    const std::string directed = sdp::true_directions(text, sending, answer ? &sections : nullptr);
    const std::string engine = sdp::engine_directions(text);
    std::map<unsigned, std::string> tracks;
    for (unsigned ssrc : sending) tracks.emplace(ssrc, "track-" + std::to_string(ssrc));
    const std::string named = sdp::name_msid_tracks(text, tracks);

    // The rewrites keep every media section, in order and of the same kind.
    for (const std::string* out : {&directed, &engine, &named}) {
        auto again = sdp::read_media_sections(*out);
        if (again.size() != sections.size()) fail("a rewrite lost or added a media section");
        for (std::size_t i = 0; i < again.size() && no_stray_carriage_returns(text); ++i) {
            if (again[i].kind != sections[i].kind) fail("a rewrite changed a section's kind");
        }
    }
    for (const auto& section : sdp::read_media_sections(engine)) {
        if ((section.kind == "audio" || section.kind == "video") && section.direction != "sendrecv") {
            fail("the engine's copy has a section that is not send-receive");
        }
    }
    return 0;
}
