/*
 * Reads and rewrites session descriptions as plain text. read_media_sections walks the lines once,
 * opening a MediaSection at each m= line and filling it from the a= lines that follow. The
 * rewriters, apart from rewrite_setup_role, go through rewrite_sections: it splits the text into a
 * session part and one line list per media section, lets a lambda edit each section, then joins
 * everything back. rewrite_setup_role instead copies the text line by line and keeps each line's
 * own ending.
 */
#include "sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tesmora::media::sdp {
namespace {

// Goes through unsigned char so bytes above 127 never reach toupper as negative values; rtpmap
// keys and payload_type lookups both pass through here, so "opus" and "OPUS" meet.
std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Accepts only a number that fills the whole view: "96" gives 96, while "96x" or "" give nullopt,
// because from_chars then fails or stops before the end.
std::optional<int> to_int(std::string_view s) {
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Calls `fn(line)` for every line without its terminator; accepts CRLF and bare LF.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Returns the next space-separated token and moves `rest` to just after it, not past the spaces
// that follow. For example, rest "  audio 9 UDP" gives "audio" and leaves " 9 UDP". When only
// spaces remain, both the token and rest come back empty.
std::string_view word(std::string_view& rest) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return w;
}

// substr clamps, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_direction(std::string_view attr) {
    return attr == "sendrecv" || attr == "sendonly" || attr == "recvonly" || attr == "inactive";
}

}  // namespace

std::vector<MediaSection> read_media_sections(std::string_view text) {
    std::vector<MediaSection> sections;
    bool direction_named = false;  // by the current section
    for_each_line(text, [&](std::string_view line) {
        if (starts_with(line, "m=")) {
            direction_named = false;
            std::string_view rest = line.substr(2);
            MediaSection section;
            section.kind = std::string(word(rest));
            section.direction = "sendrecv";
            // "m=audio 0 UDP/TLS/RTP/SAVPF 111" yields kind "audio"; the second word "0" is the
            // port, which marks the section rejected.
            section.rejected = word(rest) == "0";  // unless a=bundle-only follows
            sections.push_back(std::move(section));
            return;
        }
        // Attributes before the first m= line belong to the session and are ignored here.
        if (sections.empty() || !starts_with(line, "a=")) return;
        MediaSection& s = sections.back();
        std::string_view attr = line.substr(2);
        if (is_direction(attr)) {
            // A repeated direction is malformed; the first one counts, where the rewriters put theirs.
            if (!direction_named) s.direction = std::string(attr);
            direction_named = true;
        } else if (starts_with(attr, "mid:")) {
            s.mid = std::string(attr.substr(4));
        } else if (starts_with(attr, "setup:")) {
            s.setup = std::string(attr.substr(6));
        } else if (attr == "bundle-only") {
            s.rejected = false;
        } else if (starts_with(attr, "msid:")) {
            std::string_view rest = attr.substr(5);
            s.stream_id = std::string(word(rest));
            s.track_id = std::string(word(rest));
        } else if (starts_with(attr, "ssrc:")) {
            std::string_view rest = attr.substr(5);
            std::string_view number = word(rest);
            unsigned long ssrc = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ssrc);
            // unsigned long may be wider than 32 bits, hence the range check. Repeats are skipped:
            // "a=ssrc:1234 cname:x" followed by "a=ssrc:1234 msid:s t" gives ssrcs {1234}.
            if (ec == std::errc{} && end == number.data() + number.size() && ssrc <= 0xffffffffUL &&
                std::find(s.ssrcs.begin(), s.ssrcs.end(), static_cast<unsigned>(ssrc)) == s.ssrcs.end()) {
                s.ssrcs.push_back(static_cast<unsigned>(ssrc));
            }
            // Older form of the stream, still written by some engines: a=ssrc:<ssrc> msid:<stream> <track>.
            std::string_view first = word(rest);
            // Only fills an empty stream id, while an a=msid line always overwrites both ids.
            if (s.stream_id.empty() && starts_with(first, "msid:")) {
                s.stream_id = std::string(first.substr(5));
                s.track_id = std::string(word(rest));
            }
        } else if (starts_with(attr, "rtpmap:")) {
            std::string_view rest = attr.substr(7);
            auto pt = to_int(word(rest));
            std::string_view encoding = word(rest);
            // "opus/48000/2" becomes "opus". try_emplace keeps the first payload type per
            // encoding, so after "96 VP8/90000" and then "98 VP8/90000", VP8 maps to 96.
            encoding = encoding.substr(0, encoding.find('/'));
            if (pt && !encoding.empty()) s.payload_types.try_emplace(upper(encoding), *pt);
        } else if (starts_with(attr, "extmap:")) {
            std::string_view rest = attr.substr(7);
            std::string_view id = word(rest);
            id = id.substr(0, id.find('/'));  // "3/sendrecv" carries a direction after the id
            // "a=extmap:3/sendrecv <uri>" gives id 3 when the uri is the transport-wide one.
            if (word(rest) == twcc_extension_uri) s.twcc_extension_id = to_int(id);
        }
    });
    return sections;
}

std::optional<int> payload_type(const MediaSection& section, std::string_view codec) {
    auto it = section.payload_types.find(upper(codec));
    if (it == section.payload_types.end()) return std::nullopt;
    return it->second;
}

// Looks at session-level and media-level lines alike; the first match wins.
std::string read_setup_role(std::string_view text) {
    std::string role;
    for_each_line(text, [&](std::string_view line) {
        if (role.empty() && starts_with(line, "a=setup:")) role = std::string(line.substr(8));
    });
    return role;
}

std::string rewrite_setup_role(std::string_view text, std::string_view role) {
    std::string out;
    out.reserve(text.size() + 16);
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The ending is cut from the input itself, so LF and CRLF lines keep theirs. A last line
        // without a terminator stays without one, apart from a lone trailing '\r', which is kept.
        std::string_view ending = nl == std::string_view::npos ? std::string_view{} : text.substr(nl, 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            ending = nl == std::string_view::npos ? text.substr(line.size(), 1) : text.substr(line.size(), 2);
        }
        if (starts_with(line, "a=setup:")) {
            out.append("a=setup:").append(role);
        } else {
            out.append(line);
        }
        out.append(ending);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// If we offered and the answer says "active", we are "passive". Any other answer value, "passive"
// or empty included, makes us "active".
std::string local_dtls_role(bool local_was_offerer, std::string_view answer_setup) {
    if (!local_was_offerer) return std::string(answer_setup);
    return answer_setup == "active" ? "passive" : "active";
}

// A rejected section never counts as sending, whatever its direction line says.
bool remote_sends(const MediaSection& remote_section) {
    return !remote_section.rejected &&
           (remote_section.direction == "sendrecv" || remote_section.direction == "sendonly");
}

namespace {

// Rewrites the text section by section: `fn(index, lines)` gets each media section's lines
// (without endings) and edits them in place; the session part is kept as it is.
template <typename Fn>
std::string rewrite_sections(std::string_view text, Fn fn) {
    // One ending serves the whole output: CRLF as soon as the input contains one anywhere, else
    // LF.
    const std::string ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<std::string> session;
    std::vector<std::vector<std::string>> sections;
    for_each_line(text, [&](std::string_view line) {
        if (starts_with(line, "m=")) sections.emplace_back();
        (sections.empty() ? session : sections.back()).emplace_back(line);
    });
    std::string out;
    for (const auto& line : session) {
        // Empty lines are dropped, so blank lines vanish and the output always ends with an
        // ending.
        if (!line.empty()) out.append(line).append(ending);
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // A section list only ever starts at an m= line, so the callbacks may rely on
        // lines.front() being it.
        fn(i, sections[i]);
        for (const auto& line : sections[i]) {
            if (!line.empty()) out.append(line).append(ending);
        }
    }
    return out;
}

// The section's direction becomes `direction`, in place of its first direction line; any further
// one goes, so no reader can find another direction than the one set here.
void set_direction(std::vector<std::string>& lines, const std::string& direction) {
    auto is_direction_line = [](const std::string& line) {
        return starts_with(line, "a=") && is_direction(std::string_view(line).substr(2));
    };
    auto first = std::find_if(lines.begin(), lines.end(), is_direction_line);
    // A section without any direction line gets one appended at its end.
    if (first == lines.end()) {
        lines.push_back("a=" + direction);
        return;
    }
    *first = "a=" + direction;
    lines.erase(std::remove_if(std::next(first), lines.end(), is_direction_line), lines.end());
}

bool carries_ssrc(const std::vector<std::string>& lines, const std::vector<unsigned>& ssrcs) {
    for (const auto& line : lines) {
        if (!starts_with(line, "a=ssrc:")) continue;
        std::string_view digits = std::string_view(line).substr(7);
        digits = digits.substr(0, digits.find(' '));
        for (unsigned ssrc : ssrcs) {
            // The comparison is textual against the decimal form, so "a=ssrc:0123" does not match
            // 123.
            if (digits == std::to_string(ssrc)) return true;
        }
    }
    return false;
}

}  // namespace

std::string true_directions(std::string_view local_sdp, const std::vector<unsigned>& sending_ssrcs,
                            const std::vector<MediaSection>* remote_offer) {
    return rewrite_sections(local_sdp, [&](std::size_t index, std::vector<std::string>& lines) {
        std::string_view m = lines.front();
        m.remove_prefix(2);
        const std::string_view kind = word(m);
        // Sections other than audio and video (such as "application") are left untouched.
        if (kind != "audio" && kind != "video") return;
        const bool bundle_only = std::find(lines.begin(), lines.end(), "a=bundle-only") != lines.end();
        if (word(m) == "0" && !bundle_only) return;  // rejected section
        const bool we_send = carries_ssrc(lines, sending_ssrcs);
        bool we_receive = true;
        // Remote sections are matched by position. Without an offer we are offering, so we assume
        // we receive; a section beyond the offer's count receives nothing. For example, no sending
        // ssrc while the remote sends gives "recvonly".
        if (remote_offer) we_receive = index < remote_offer->size() && remote_sends((*remote_offer)[index]);
        set_direction(lines, we_send ? (we_receive ? "sendrecv" : "sendonly") : (we_receive ? "recvonly" : "inactive"));
    });
}

// Only lines whose second token starts with "msid:" are rebuilt: "a=ssrc:5 msid:s old" with tracks
// {5: "t1"} becomes "a=ssrc:5 msid:s t1". Anything after the old track token is dropped.
std::string name_msid_tracks(std::string_view sdp, const std::map<unsigned, std::string>& tracks) {
    return rewrite_sections(sdp, [&](std::size_t, std::vector<std::string>& lines) {
        for (auto& line : lines) {
            if (!starts_with(line, "a=ssrc:")) continue;
            std::string_view rest = std::string_view(line).substr(7);
            const std::string number(word(rest));
            const std::string_view msid = word(rest);
            if (!starts_with(msid, "msid:")) continue;
            for (const auto& [ssrc, track] : tracks) {
                if (number == std::to_string(ssrc)) line = "a=ssrc:" + number + " " + std::string(msid) + " " + track;
            }
        }
    });
}

// Non-media sections keep their direction, and the session part is copied unchanged except for
// dropped empty lines.
std::string engine_directions(std::string_view remote_sdp) {
    return rewrite_sections(remote_sdp, [](std::size_t, std::vector<std::string>& lines) {
        std::string_view m = std::string_view(lines.front()).substr(2);
        const std::string_view kind = word(m);
        if (kind == "audio" || kind == "video") set_direction(lines, "sendrecv");
    });
}

}  // namespace tesmora::media::sdp
