/*
 * Builds a decode chain inside the engine's pipeline for one incoming RTP pad and forwards each
 * decoded sample to whatever track is bound. The constructor reads the media kind and ssrc from
 * the pad's caps and builds an Opus or VP8 chain that ends in an appsink. It registers on_sample
 * as the appsink's callback, with this object as user data, and adds a buffer probe on the pad
 * that stamps last_packet_. on_sample runs on the streaming thread while bind and bound run
 * elsewhere, so target_ is only touched under mutex_. Samples that arrive before bind are decoded
 * and then dropped.
 */
#include "receive_branch.hpp"

#include <gst/app/gstappsink.h>

#include <vector>

#include "constants.hpp"
#include "gst_util.hpp"
#include "rtp_format.hpp"

namespace tesmora::media {

ReceiveBranch::ReceiveBranch(GstBin* bin, GstPad* pad) : transceiver_mid_(media::transceiver_mid(pad)) {
    GstCaps* pad_caps = gst_pad_get_current_caps(pad);
    // Current caps may not be set yet when the pad appears, so the query supplies the caps the pad
    // could carry; either result is unreffed below.
    if (!pad_caps) pad_caps = gst_pad_query_caps(pad, nullptr);
    if (pad_caps && !gst_caps_is_empty(pad_caps)) {
        const GstStructure* s = gst_caps_get_structure(pad_caps, 0);
        if (const gchar* media = gst_structure_get_string(s, "media")) kind_ = media;
        // ssrc_ stays 0 when the caps have no ssrc field. kind_ stays empty when they have no
        // media field, and the branch then takes the video chain.
        gst_structure_get_uint(s, "ssrc", &ssrc_);
    }
    if (pad_caps) gst_caps_unref(pad_caps);
    const bool audio = kind_ == "audio";
    GstElement* queue = make_element("queue");
    GstElement* sink = make_element("appsink");
    // Not synchronised to the clock, and it keeps at most 4 buffers, dropping the oldest, so a
    // slow consumer loses samples rather than stalling the decoder.
    g_object_set(sink, "sync", FALSE, "max-buffers", 4, "drop", TRUE, nullptr);
    GstCaps* caps = gst_caps_from_string(std::string(audio ? limits::audio_caps : "video/x-raw,format=I420").c_str());
    GstElement* filter = make_element("capsfilter");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    std::vector<GstElement*> chain;
    if (audio) {
        chain = {queue,
                 make_element("rtpopusdepay"),
                 make_element("opusdec"),
                 make_element("audioconvert"),
                 make_element("audioresample"),
                 filter,
                 sink};
    } else {
        chain = {queue, make_element("rtpvp8depay"), make_element("vp8dec"), make_element("videoconvert"), filter,
                 sink};
    }
    for (GstElement* e : chain) gst_bin_add(bin, e);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) { return on_sample(GST_ELEMENT(appsink), self); };
    // this is passed as user data with no destroy notify, which is why the branch must outlive the
    // running pipeline.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    // Brings the new elements up to the running pipeline's state before any data is linked in.
    for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
    // Every packet that reaches a decoder proves the transport alive.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            static_cast<std::atomic<gint64>*>(data)->store(g_get_monotonic_time(), std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
        },
        &last_packet_, nullptr);
    GstPad* sink_pad = gst_element_get_static_pad(queue, "sink");
    // The pad is linked last, once the chain is running and the probe is in place, so the first
    // packet finds a ready queue and already counts as a packet.
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
}

GstFlowReturn ReceiveBranch::on_sample(GstElement* appsink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
    // A null sample means the appsink is flushing or at end of stream; returning EOS tells
    // upstream to stop pushing.
    if (!sample) return GST_FLOW_EOS;
    auto* self = static_cast<ReceiveBranch*>(data);
    {
        std::lock_guard lock(self->mutex_);
        // Delivering under the lock keeps bind from swapping the target mid-delivery. The sample
        // is unreffed right after, so a target that keeps it must hold its own reference.
        if (self->target_) self->target_->deliver(sample);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

bool ReceiveBranch::bound() const {
    std::lock_guard lock(mutex_);
    return target_ != nullptr;
}

void ReceiveBranch::bind(std::shared_ptr<TrackSource> track) {
    std::lock_guard lock(mutex_);
    target_ = std::move(track);
}

}  // namespace tesmora::media
