/*
 * Opens local capture tracks. device_source picks a source element: a test source under the
 * fake-device setting, ximagesrc for the screen, or else the first matching device. open_source
 * builds a pipeline from that element ending in an appsink, whose samples go to a shared
 * TrackSource, and LocalTrack owns the pipeline. A bus watch on the main context turns an error or
 * end-of-stream into stop() followed by one call of on_ended. stop() tears the pipeline down
 * inline, or for background_states tracks on a detached thread after releasing `holds`.
 */
#include "capture.hpp"

#include <gst/app/gstappsink.h>

#include <cstdlib>
#include <thread>

#include "constants.hpp"
#include "gst_util.hpp"

namespace tesmora::media {
namespace {

// Camera and screen both map to "video"; every other kind is "audio".
const char* kind_name(CaptureKind kind) { return kind == CaptureKind::microphone ? "audio" : "video"; }

// The first device of a class, or nullptr; "Audio/Source" or "Video/Source".
GstDevice* first_device(const char* device_class) {
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, device_class, nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    GstDevice* found = nullptr;
    for (GList* l = devices; l; l = l->next) {
        auto* device = GST_DEVICE(l->data);
        // Skip the monitor inputs of sound servers: they capture the speakers, not a microphone.
        gchar* klass = gst_device_get_device_class(device);
        GstStructure* props = gst_device_get_properties(device);
        // A device without properties, or without a "device.class" entry, counts as a real input.
        const gchar* dev_class = props ? gst_structure_get_string(props, "device.class") : nullptr;
        const bool monitor_input = dev_class && g_str_equal(dev_class, "monitor");
        if (props) gst_structure_free(props);
        g_free(klass);
        if (!monitor_input) {
            // Takes its own reference before the list is freed below, so the caller owns the
            // returned device and must unref it.
            found = GST_DEVICE(gst_object_ref(device));
            break;
        }
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return found;
}

GstElement* device_source(CaptureKind kind, std::string& label) {
    // Only "deny", "none" and "1" are recognised; any other value, such as "0", falls through to
    // the real devices below. The setting is checked before the kind, so "deny" refuses a screen
    // as well as a microphone.
    const std::string mode = fake_devices_mode();
    if (mode == "deny") throw CaptureError("NotAllowedError", "Permission denied");
    if (mode == "none") throw CaptureError("NotFoundError", "Requested device not found");
    if (mode == "1") {
        if (kind == CaptureKind::microphone) {
            label = "Test audio source";
            GstElement* src = make_element("audiotestsrc");
            // A square wave spreads over the spectrum like a voice, so speaking detection sees it.
            g_object_set(src, "is-live", TRUE, "wave", 1 /* square */, "freq", 440.0, "volume", 0.3, nullptr);
            return src;
        }
        label = kind == CaptureKind::camera ? "Test camera" : "Test screen";
        GstElement* src = make_element("videotestsrc");
        g_object_set(src, "is-live", TRUE, nullptr);
        gst_util_set_object_arg(G_OBJECT(src), "pattern", kind == CaptureKind::camera ? "ball" : "smpte");
        return src;
    }
    if (kind == CaptureKind::screen) {
        // ximagesrc captures the X display, so without DISPLAY set there is nothing to open.
        if (!g_getenv("DISPLAY")) throw CaptureError("NotFoundError", "No screen to capture");
        label = "Screen";
        GstElement* src = make_element("ximagesrc");
        g_object_set(src, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
        return src;
    }
    GstDevice* device = first_device(kind == CaptureKind::microphone ? "Audio/Source" : "Video/Source");
    if (!device) throw CaptureError("NotFoundError", "Requested device not found");
    // An unnamed device gets an empty label.
    gchar* name = gst_device_get_display_name(device);
    label = name ? name : "";
    g_free(name);
    // The device is unreffed right after; the element returned here goes to the caller, which adds
    // it to a pipeline.
    GstElement* src = gst_device_create_element(device, nullptr);
    gst_object_unref(device);
    if (!src) throw CaptureError("NotReadableError", "Could not start the device");
    return src;
}

GstElement* caps_filter(std::string_view caps_text) {
    GstElement* filter = make_element("capsfilter");
    GstCaps* caps = gst_caps_from_string(std::string(caps_text).c_str());
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return filter;
}

}  // namespace

// An unset variable and an empty one both read as "", meaning real devices.
std::string fake_devices_mode() {
    const char* value = std::getenv(limits::fake_devices_env);
    return value ? value : "";
}

std::unique_ptr<LocalTrack> LocalTrack::open(std::string id, const CaptureOptions& options,
                                             std::function<void()> on_ended) {
    // GStreamer must be initialised before device_source makes any factory or device call.
    ensure_gstreamer();
    std::string label;
    GstElement* src = device_source(options.kind, label);
    // No holds and foreground states: a device track starts synchronously and reports a failed
    // start by throwing.
    return open_source(std::move(id), options, src, std::move(label), std::move(on_ended), {}, false);
}

std::unique_ptr<LocalTrack> LocalTrack::open_source(std::string id, const CaptureOptions& options, GstElement* src,
                                                    std::string label, std::function<void()> on_ended,
                                                    std::shared_ptr<void> holds, bool background_states) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = make_element("appsink");
    // With sync off, samples go to the track as they arrive instead of waiting for the pipeline
    // clock; with at most 4 queued and drop on, a stalled consumer loses the oldest samples rather
    // than building a backlog.
    g_object_set(sink, "sync", FALSE, "max-buffers", 4, "drop", TRUE, nullptr);
    try {
        if (options.kind == CaptureKind::microphone) {
            GstElement* convert = make_element("audioconvert");
            GstElement* resample = make_element("audioresample");
            // Every microphone leaves as 48 kHz mono S16LE, and this filter comes before webrtcdsp
            // so the DSP works on that format.
            GstElement* format = caps_filter(limits::audio_caps);
            // Under any fake mode the DSP is left out, so test tones reach the track unaltered.
            if (fake_devices_mode().empty()) {
                // The echo canceller finds its far-end reference in the playback path's probe.
                GstElement* dsp = make_element("webrtcdsp");
                g_object_set(dsp, "echo-cancel", options.echo_cancellation, "noise-suppression",
                             options.noise_suppression, "gain-control", options.auto_gain_control, "probe",
                             "tesmora-playback-probe", nullptr);
                add_and_link(GST_BIN(pipeline), {src, convert, resample, format, dsp, sink});
            } else {
                add_and_link(GST_BIN(pipeline), {src, convert, resample, format, sink});
            }
        } else {
            GstElement* convert = make_element("videoconvert");
            GstElement* scale = make_element("videoscale");
            GstElement* rate = make_element("videorate");
            // add-borders keeps the aspect ratio: a 16:9 camera scaled into 640x480 gets bars
            // above and below instead of being stretched. videorate then drops or repeats frames
            // to reach 30/1 for the camera or 15/1 for the screen.
            g_object_set(scale, "add-borders", TRUE, nullptr);
            GstElement* format =
                caps_filter(options.kind == CaptureKind::camera ? limits::camera_caps : limits::screen_caps);
            add_and_link(GST_BIN(pipeline), {src, convert, scale, rate, format, sink});
        }
    } catch (const std::exception& e) {
        gst_object_unref(pipeline);
        // Any failure to create or link an element becomes NotReadableError; unreffing the
        // pipeline also drops the elements already added to it.
        throw CaptureError("NotReadableError", e.what());
    }

    auto source = std::make_shared<TrackSource>(std::move(id), kind_name(options.kind), std::move(label), options.kind);
    GstAppSinkCallbacks callbacks{};
    // Runs on the streaming thread. A null pull means the sink is at end-of-stream, which is
    // returned so no further samples are pulled.
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        if (!sample) return GST_FLOW_EOS;
        static_cast<TrackSource*>(data)->deliver(sample);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    // The callback data is the raw TrackSource pointer with no destroy notify; it stays valid
    // because LocalTrack keeps source_, and stop() keeps a copy until the pipeline reaches NULL.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, source.get(), nullptr);

    if (background_states) {
        // The state change runs on a GStreamer thread, so the track is returned before the stream
        // has linked. A failure is posted as an error on the pipeline's bus, where on_bus_message
        // ends the track as for any stream error.
        gst_element_call_async(
            pipeline,
            [](GstElement* element, gpointer) {
                if (gst_element_set_state(element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return;
                GError* error =
                    g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "The stream did not start");
                gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
                g_error_free(error);
            },
            nullptr, nullptr);
    } else if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // Synchronous start: the pipeline is brought down and released before the failure is
        // thrown to the caller.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        throw CaptureError("NotReadableError", "Could not start the device");
    }
    return std::unique_ptr<LocalTrack>(
        new LocalTrack(std::move(source), pipeline, std::move(on_ended), std::move(holds), background_states));
}

LocalTrack::LocalTrack(std::shared_ptr<TrackSource> source, GstElement* pipeline, std::function<void()> on_ended,
                       std::shared_ptr<void> holds, bool background_states)
    : source_(std::move(source)),
      pipeline_(pipeline),
      on_ended_(std::move(on_ended)),
      holds_(std::move(holds)),
      background_states_(background_states) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    // The watch is on the default main context, so on_bus_message runs on the main thread with
    // this track as data; the id is kept so stop() can remove it.
    bus_watch_ = gst_bus_add_watch(bus, &LocalTrack::on_bus_message, this);
    gst_object_unref(bus);
}

gboolean LocalTrack::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<LocalTrack*>(data);
    const auto type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
        // The device went away or the screen capture was ended by the platform.
        auto on_ended = std::move(self->on_ended_);
        // Zeroed so stop() does not remove the watch that is dispatching now; returning
        // G_SOURCE_REMOVE removes it instead.
        self->bus_watch_ = 0;
        self->stop();
        if (on_ended) on_ended();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void LocalTrack::stop() {
    // A null pipeline marks a stopped track, so calls from the owner, the destructor and the bus
    // handler act only once.
    if (!pipeline_) return;
    if (bus_watch_) g_source_remove(bus_watch_);
    bus_watch_ = 0;
    // An explicit stop never calls on_ended; only the bus handler does.
    on_ended_ = nullptr;
    if (background_states_) {
        // What the stream holds goes first (the element keeps a connection of its own): the stream then
        // ends, which also ends a start still waiting for it. Stopping waits for that start, so it runs
        // off the main thread; the samples' target lives until the pipeline is down.
        holds_.reset();
        // The lambda copies source_ so the appsink's callback target outlives any sample delivered
        // while the state change is still running.
        std::thread([pipeline = pipeline_, source = source_] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }).detach();
    } else {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        holds_.reset();  // after the pipeline: the stream's source is gone by now
    }
    pipeline_ = nullptr;
}

LocalTrack::~LocalTrack() { stop(); }

}  // namespace tesmora::media
