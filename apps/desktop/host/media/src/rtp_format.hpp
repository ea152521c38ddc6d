#pragma once
// What the engine's pads carry: the RTP caps of our two codecs, and the section a pad belongs to.
#include <gst/gst.h>

#include <string>

namespace tesmora::media {

struct RtpFormat {
    std::string kind;  // "audio" (Opus) or "video" (VP8)
    int payload_type = 0;
    int twcc_id = 0;  // header-extension id of transport-wide sequence numbers; 0 when not offered
    guint ssrc = 0;   // 0 when not fixed
};

// The stream's own fields (media, codec, payload type, clock rate, ssrc). The caller owns the result.
GstCaps* rtp_caps(const RtpFormat& format);

// The same with what we support around it (feedback, header extensions): what an offer names.
GstCaps* rtp_caps_with_feedback(const RtpFormat& format);

// The mid of the transceiver behind one of the engine's pads; empty until negotiated.
std::string transceiver_mid(GstPad* pad);

}  // namespace tesmora::media
