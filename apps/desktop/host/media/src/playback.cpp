#include "playback.hpp"

#include <gst/app/gstappsrc.h>

#include "capture.hpp"
#include "constants.hpp"
#include "gst_util.hpp"

namespace tesmora::media {

Playback::~Playback() { stop(); }

void Playback::ensure_started() {
    if (pipeline_) return;
    ensure_gstreamer();
    pipeline_ = gst_pipeline_new("tesmora-playback");
    mixer_ = make_element("audiomixer");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(mixer_), "ignore-inactive-pads")) {
        g_object_set(mixer_, "ignore-inactive-pads", TRUE, nullptr);
    }
    // A silent live input keeps the mixer's clock running while no remote track is attached.
    GstElement* silence = make_element("audiotestsrc");
    // Its buffers are as long as a remote track's (10 ms): the mixer's latency is the largest an
    // input reports, and every remote voice is delayed by it.
    g_object_set(silence, "is-live", TRUE, "wave", 4 /* silence */, "samplesperbuffer", limits::audio_rate / 100,
                 nullptr);
    GstElement* silence_caps = make_element("capsfilter");
    GstCaps* caps = gst_caps_from_string(std::string(limits::audio_caps).c_str());
    g_object_set(silence_caps, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* convert = make_element("audioconvert");
    GstElement* resample = make_element("audioresample");
    GstElement* probe = make_element("webrtcechoprobe", playback_probe_name);
    GstElement* sink = fake_devices_mode().empty() ? make_element("autoaudiosink") : make_element("fakesink");
    g_object_set(sink, "sync", TRUE, nullptr);
    add_and_link(GST_BIN(pipeline_), {silence, silence_caps, mixer_, convert, resample, probe, sink});
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

void Playback::attach(const std::string& key, std::shared_ptr<TrackSource> track, bool muted) {
    detach(key);
    ensure_started();
    Input input;
    input.track = std::move(track);
    input.appsrc = make_element("appsrc");
    // A live appsrc reports by default that it can hold nothing (maximum latency 0), below the
    // silent source's minimum: the mixer then has no valid latency, never times out an input and
    // waits for every one of them, so a single quiet track would stop all playback. The samples are
    // stamped on arrival (no added latency) and queued here, so any wait is bearable.
    g_object_set(input.appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "min-latency",
                 gint64{0}, "max-latency", gint64{-1}, nullptr);
    GstCaps* caps = gst_caps_from_string(std::string(limits::audio_caps).c_str());
    g_object_set(input.appsrc, "caps", caps, nullptr);
    gst_caps_unref(caps);
    input.convert = make_element("audioconvert");
    input.volume = make_element("volume");
    g_object_set(input.volume, "mute", muted, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), input.appsrc, input.convert, input.volume, nullptr);
    gst_element_link_many(input.appsrc, input.convert, input.volume, nullptr);
    input.mixer_pad = gst_element_request_pad_simple(mixer_, "sink_%u");
    GstPad* out = gst_element_get_static_pad(input.volume, "src");
    gst_pad_link(out, input.mixer_pad);
    gst_object_unref(out);
    sync_states({input.appsrc, input.convert, input.volume});
    GstElement* appsrc = input.appsrc;
    input.subscription = input.track->subscribe(
        [appsrc](GstSample* sample) { push_bounded(appsrc, sample, limits::live_audio_buffers); });
    inputs_.emplace(key, std::move(input));
}

void Playback::set_muted(const std::string& key, bool muted) {
    if (auto it = inputs_.find(key); it != inputs_.end()) g_object_set(it->second.volume, "mute", muted, nullptr);
}

// The input's streaming thread may be waiting inside the mixer (its pad holds a full queue while
// the mixer waits for another input), and stopping the source waits for that thread. Releasing
// the mixer pad first flushes it, which wakes the thread; what the input still sends is dropped
// rather than pushed into the unlinked branch.
void Playback::remove_input(Input& input) {
    input.track->unsubscribe(input.subscription);
    GstPad* out = gst_element_get_static_pad(input.volume, "src");
    gst_pad_add_probe(
        out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(out);
    gst_element_release_request_pad(mixer_, input.mixer_pad);
    gst_object_unref(input.mixer_pad);
    for (GstElement* e : {input.appsrc, input.convert, input.volume}) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline_), e);
    }
}

void Playback::detach(const std::string& key) {
    auto it = inputs_.find(key);
    if (it == inputs_.end()) return;
    remove_input(it->second);
    inputs_.erase(it);
}

void Playback::detach_track(const std::string& track_id) {
    for (auto it = inputs_.begin(); it != inputs_.end();) {
        if (it->second.track->id() == track_id) {
            remove_input(it->second);
            it = inputs_.erase(it);
        } else {
            ++it;
        }
    }
}

void Playback::stop() {
    for (auto& [key, input] : inputs_) input.track->unsubscribe(input.subscription);
    for (auto& [key, input] : inputs_) gst_object_unref(input.mixer_pad);
    inputs_.clear();
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    pipeline_ = nullptr;
    mixer_ = nullptr;
}

}  // namespace tesmora::media
