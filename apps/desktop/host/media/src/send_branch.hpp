#pragma once
// The sending half of one section: raw samples of a track are encoded, packetised and handed to
// a sink pad of the engine. The branch outlives the tracks it carries (a sender's track can be
// replaced or removed while its section stays).
#include <gst/gst.h>

#include <memory>
#include <string>

#include "rtp_format.hpp"
#include "track_source.hpp"

namespace tesmora::media {

class SendBranch {
public:
    // Builds the branch for tracks like `track` into `pipeline` and links it to a new sink pad of
    // `webrtc`, named with `stream_id` when not empty; throws MediaError.
    SendBranch(GstBin* pipeline, GstElement* webrtc, const TrackSource& track, const std::string& stream_id,
               int payload_type, int twcc_id);
    ~SendBranch();
    SendBranch(const SendBranch&) = delete;
    SendBranch& operator=(const SendBranch&) = delete;

    guint ssrc() const { return format_.ssrc; }
    // The section's mid, once a description with it is applied.
    std::string mid() const { return transceiver_mid(webrtc_pad_); }

    // Sends `track`'s samples from now on, instead of any earlier track's; nothing with nullptr.
    void feed(std::shared_ptr<TrackSource> track);

private:
    RtpFormat format_;
    GstElement* appsrc_ = nullptr;
    GstPad* webrtc_pad_ = nullptr;
    std::shared_ptr<TrackSource> track_;
    int subscription_ = 0;
};

}  // namespace tesmora::media
