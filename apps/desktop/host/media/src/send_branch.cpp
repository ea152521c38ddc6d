#include "send_branch.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/rtp/gstrtphdrext.h>
#include <gst/webrtc/webrtc.h>

#include "constants.hpp"
#include "gst_util.hpp"
#include "media_error.hpp"
#include "sdp.hpp"

namespace tesmora::media {
namespace {

// The encoder chain from the raw track format to RTP packets; returns the payloader.
GstElement* add_encoder(GstBin* bin, GstElement* src, GstElement* queue, const TrackSource& track) {
    if (track.kind() == "audio") {
        GstElement* convert = make_element("audioconvert");
        GstElement* resample = make_element("audioresample");
        GstElement* enc = make_element("opusenc");
        g_object_set(enc, "bitrate", limits::opus_bitrate, nullptr);
        gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
        gst_util_set_object_arg(G_OBJECT(enc), "frame-size", "20");
        GstElement* pay = make_element("rtpopuspay");
        add_and_link(bin, {src, convert, resample, queue, enc, pay});
        sync_states({src, convert, resample, queue, enc});
        return pay;
    }
    GstElement* convert = make_element("videoconvert");
    GstElement* enc = make_element("vp8enc");
    const bool screen = track.capture_kind() == CaptureKind::screen;
    // One encoder thread: the encoder's helper threads wait for each other by spinning, which on a
    // busy machine costs many times the encoding itself (a camera at 640x480 took a quarter of a
    // core with two threads, a few percent with one).
    g_object_set(enc, "deadline", static_cast<gint64>(1), "target-bitrate",
                 screen ? limits::screen_bitrate : limits::camera_bitrate, "cpu-used", 8, "keyframe-max-dist", 60,
                 "lag-in-frames", 0, "threads", 1, "error-resilient", 1, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "end-usage", "cbr");
    GstElement* pay = make_element("rtpvp8pay");
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    add_and_link(bin, {src, convert, queue, enc, pay});
    sync_states({src, convert, queue, enc});
    return pay;
}

}  // namespace

SendBranch::SendBranch(GstBin* bin, GstElement* webrtc, const TrackSource& track, const std::string& stream_id,
                       int payload_type, int twcc_id) {
    // A fixed ssrc from the start lets the engine write the a=ssrc msid lines into its offer, which
    // is how the far side learns the stream of each track.
    format_ = {track.kind(), payload_type, twcc_id, static_cast<guint>(g_random_int_range(1, G_MAXINT32))};
    GstElement* src = make_element("appsrc");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    GstElement* queue = make_element("queue");
    g_object_set(queue, "max-size-buffers", 4u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    GstElement* pay = add_encoder(bin, src, queue, track);
    g_object_set(pay, "pt", static_cast<guint>(payload_type), "mtu", static_cast<guint>(limits::rtp_mtu), "ssrc",
                 format_.ssrc, nullptr);
    if (twcc_id > 0) {
        // Transport-wide sequence numbers let browsers estimate bandwidth and send video at a decent rate.
        GstRTPHeaderExtension* ext =
            gst_rtp_header_extension_create_from_uri(std::string(sdp::twcc_extension_uri).c_str());
        if (ext) {
            gst_rtp_header_extension_set_id(ext, static_cast<guint>(twcc_id));
            g_signal_emit_by_name(pay, "add-extension", ext);
            gst_object_unref(ext);
        }
    }
    gst_element_sync_state_with_parent(pay);

    // The engine builds its offer from the caps it sees upstream: fix them right after the
    // payloader, and name the full set (feedback, extensions) as the transceiver's preferences.
    GstElement* filter = make_element("capsfilter");
    GstCaps* stream_caps = rtp_caps(format_);
    g_object_set(filter, "caps", stream_caps, nullptr);
    gst_caps_unref(stream_caps);
    gst_bin_add(bin, filter);
    if (!gst_element_link(pay, filter)) throw MediaError("OperationError", "Could not link a sender");
    gst_element_sync_state_with_parent(filter);

    GstCaps* caps = rtp_caps_with_feedback(format_);
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc, templ, nullptr, caps);
    if (!sink) {
        gst_caps_unref(caps);
        throw MediaError("OperationError", "Could not add a sender");
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        g_object_set(transceiver, "codec-preferences", caps, nullptr);
        gst_object_unref(transceiver);
    }
    gst_caps_unref(caps);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid") && !stream_id.empty()) {
        g_object_set(sink, "msid", stream_id.c_str(), nullptr);
    }
    GstPad* src_pad = gst_element_get_static_pad(filter, "src");
    const bool linked = gst_pad_link(src_pad, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src_pad);
    if (!linked) {
        gst_object_unref(sink);
        throw MediaError("OperationError", "Could not link a sender");
    }
    appsrc_ = src;
    webrtc_pad_ = sink;
}

SendBranch::~SendBranch() {
    feed(nullptr);
    if (webrtc_pad_) gst_object_unref(webrtc_pad_);
}

void SendBranch::feed(std::shared_ptr<TrackSource> track) {
    if (track_) track_->unsubscribe(subscription_);
    track_ = std::move(track);
    if (!track_) return;
    GstElement* appsrc = appsrc_;
    const guint64 limit = track_->kind() == "audio" ? limits::live_audio_buffers : limits::live_video_buffers;
    subscription_ = track_->subscribe([appsrc, limit](GstSample* sample) { push_bounded(appsrc, sample, limit); });
}

}  // namespace tesmora::media
