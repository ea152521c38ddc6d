/*
 * Builds the application/x-rtp caps that describe the two codecs on the engine's pads, and reads
 * which transceiver section a pad belongs to. rtp_caps sets only the stream's identity.
 * rtp_caps_with_feedback starts from the same caps and adds feedback flags and the transport-wide
 * sequence-number extension. Both return caps that the caller must unref.
 */
#include "rtp_format.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "sdp.hpp"

namespace tesmora::media {

GstCaps* rtp_caps(const RtpFormat& format) {
    const bool audio = format.kind == "audio";
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, format.kind.c_str(),
                                        "encoding-name", G_TYPE_STRING, audio ? "OPUS" : "VP8", "payload", G_TYPE_INT,
                                        format.payload_type, "clock-rate", G_TYPE_INT, audio ? 48000 : 90000, nullptr);
    // An ssrc of 0 means not fixed, so the field is left out and caps of any ssrc match.
    if (format.ssrc) gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, format.ssrc, nullptr);
    return caps;
}

GstCaps* rtp_caps_with_feedback(const RtpFormat& format) {
    GstCaps* caps = rtp_caps(format);
    if (format.kind == "audio") {
        // Opus is declared with two channels, as its SDP encoding parameters require.
        gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, "2", "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                            nullptr);
    } else {
        // Browsers expect feedback support on video: keyframe requests and retransmission asks.
        gst_caps_set_simple(caps, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
                            "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                            nullptr);
    }
    if (format.twcc_id > 0) {
        // For example, twcc_id 3 gives a field named "extmap-3" that carries the extension URI; an
        // id of 0 adds no field.
        const std::string field = "extmap-" + std::to_string(format.twcc_id);
        gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, std::string(sdp::twcc_extension_uri).c_str(), nullptr);
    }
    return caps;
}

std::string transceiver_mid(GstPad* pad) {
    // A pad with no transceiver property gives an empty mid instead of making g_object_get
    // complain about an unknown property.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver")) return {};
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // g_object_get hands out a reference to the transceiver and a copy of the mid string; both are
    // released below.
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver) return {};
    gchar* mid = nullptr;
    g_object_get(transceiver, "mid", &mid, nullptr);
    std::string out = mid ? mid : "";
    g_free(mid);
    gst_object_unref(transceiver);
    return out;
}

}  // namespace tesmora::media
