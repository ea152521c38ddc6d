/*
 * Paints each attached element's newest video frame over the web view. For each element, attach()
 * builds a small pipeline fed from the track at up to about 30 frames a second: appsrc,
 * videoconvert to Cairo's pixel format, and an appsink keeping one buffer. The appsink callback
 * stores the newest sample in the output's Frames and queues at most one main-thread on_frame.
 * on_frame reports size changes, recomputes the placement and invalidates; on_draw paints every
 * placed output in stacking order, clipped to its shown part. Layouts live apart from outputs, so
 * stopping a track keeps the element's layout.
 */
#include "display.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "constants.hpp"
#include "gst_util.hpp"

namespace tesmora::media {

// The newest converted frame of one output, handed from the streaming thread to the main thread.
struct Display::Frames {
    // Guards `latest`, written on the streaming thread and read on the main thread by on_frame and
    // on_draw.
    std::mutex mutex;
    // Owned reference, replaced by each new sample and released in the destructor.
    GstSample* latest = nullptr;
    // Cleared by the main-thread task before it reads the frame, so a sample arriving meanwhile
    // queues the next wake-up.
    std::atomic<bool> announced{false};  // a main-thread wake-up is already queued
    ~Frames() {
        if (latest) gst_sample_unref(latest);
    }
    // Returns a new reference for the caller to unref, so the sample survives a replacement on the
    // streaming thread.
    GstSample* take_ref() {
        std::lock_guard lock(mutex);
        return latest ? gst_sample_ref(latest) : nullptr;
    }
};

struct Display::Output {
    std::string element;
    std::shared_ptr<TrackSource> track;
    // The id from the track's subscribe, needed to unsubscribe in remove().
    int subscription = 0;
    GstElement* pipeline = nullptr;
    // Shared so the appsink context can hold it weakly: a callback arriving after the output is
    // gone finds it expired and drops the sample.
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();
    int width = 0, height = 0;  // of the newest frame, as last reported to the page
    // Empty until place() succeeds; afterwards both the area drawn and the area invalidated.
    std::optional<Placement> placement;
    // Copied from the layout when placed; on_draw paints lower values first.
    int stack = 0;
};

namespace {

GstVideoInfo video_info(GstSample* sample) {
    GstVideoInfo info;
    gst_video_info_init(&info);
    // Without caps the info keeps its initialised zero width, which on_draw checks before mapping.
    if (GstCaps* caps = gst_sample_get_caps(sample)) gst_video_info_from_caps(&info, caps);
    return info;
}

// The visible part minus the holes, where page content above the picture shows through.
void clip_to_shown_part(cairo_t* cr, const Placement& placement) {
    // For example, a visible box (0,0,640,360) with a hole (600,0,40,40) leaves all but the
    // top-right 40x40 corner drawable.
    const PixelBox& v = placement.visible;
    const cairo_rectangle_int_t visible{v.x, v.y, v.width, v.height};
    cairo_region_t* region = cairo_region_create_rectangle(&visible);
    for (const PixelBox& hole : placement.holes) {
        const cairo_rectangle_int_t cut{hole.x, hole.y, hole.width, hole.height};
        cairo_region_subtract_rectangle(region, &cut);
    }
    gdk_cairo_region(cr, region);
    cairo_clip(cr);
    cairo_region_destroy(region);
}

}  // namespace

Display::Display(VideoLayer layer, SizeSink sink) : layer_(std::move(layer)), sink_(std::move(sink)) {
    if (layer_.overlay) {
        // The overlay is reffed for the display's lifetime. Connecting after the default handler
        // makes the pictures draw over the web view.
        g_object_ref(layer_.overlay);
        draw_handler_ = g_signal_connect_after(layer_.overlay, "draw", G_CALLBACK(on_draw), this);
    }
}

Display::~Display() {
    *alive_ = false;
    // Wake-ups still queued on the main context hold only weak references, which expire with
    // alive_ and the outputs' Frames, so they skip on_frame after destruction.
    clear();
    if (layer_.overlay) {
        g_signal_handler_disconnect(layer_.overlay, draw_handler_);
        g_object_unref(layer_.overlay);
    }
}

void Display::clear() {
    // Unlike stop(), clearing also forgets every layout.
    for (auto& [element, output] : outputs_) remove(*output);
    outputs_.clear();
    layouts_.clear();
}

void Display::attach(const std::string& element, std::shared_ptr<TrackSource> track) {
    // Replaces any earlier output for this element while keeping its layout.
    stop(element);
    ensure_gstreamer();
    auto output = std::make_unique<Output>();
    output->element = element;
    output->track = std::move(track);
    output->pipeline = gst_pipeline_new(nullptr);
    GstElement* src = make_element("appsrc");
    // do-timestamp stamps each buffer with this pipeline's running time on arrival, matching
    // push_bounded, which strips the track's own timestamps.
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    GstElement* convert = make_element("videoconvert");
    GstElement* filter = make_element("capsfilter");
    // Cairo's 24-bit picture format in memory order.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                        G_BYTE_ORDER == G_LITTLE_ENDIAN ? "BGRx" : "xRGB", nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* sink = make_element("appsink");
    // One buffer with drop: only the newest converted frame waits, and older ones are discarded.
    g_object_set(sink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, nullptr);
    add_and_link(GST_BIN(output->pipeline), {src, convert, filter, sink});

    // Heap data for the appsink callback, freed by the destroy notify below. It holds only weak
    // references, so it keeps neither the display nor the frames alive.
    struct Context {
        std::weak_ptr<bool> alive;
        Display* display;
        std::string element;
        std::weak_ptr<Frames> frames;
    };
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        if (!sample) return GST_FLOW_EOS;
        auto* context = static_cast<Context*>(data);
        auto frames = context->frames.lock();
        if (!frames) {
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        {
            std::lock_guard lock(frames->mutex);
            if (frames->latest) gst_sample_unref(frames->latest);
            frames->latest = sample;
        }
        // One wake-up at a time: a busy main thread skips frames instead of queueing them.
        if (!frames->announced.exchange(true)) {
            // The task runs on the main thread. It clears announced first, then calls on_frame
            // only while the display still exists.
            run_on_main([alive = context->alive, display = context->display, element = context->element,
                         weak = context->frames] {
                auto frames = weak.lock();
                if (!frames) return;
                frames->announced = false;
                if (alive.lock()) display->on_frame(element);
            });
        }
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Context{alive_, this, element, output->frames},
                               [](gpointer data) { delete static_cast<Context*>(data); });
    gst_element_set_state(output->pipeline, GST_STATE_PLAYING);

    // The source's own rate, at most about 30 frames a second: a frame is taken when most of a
    // 30th of a second has passed, so a 30/s source keeps every frame despite arrival jitter.
    auto last = std::make_shared<std::atomic<gint64>>(0);
    constexpr gint64 min_spacing =
        std::chrono::duration_cast<std::chrono::microseconds>(limits::display_min_spacing).count();
    // Runs on the track's delivery thread, hence the atomic; push_bounded drops the frame while
    // the appsrc already holds two buffers.
    output->subscription = output->track->subscribe([src, last](GstSample* sample) {
        const gint64 now = g_get_monotonic_time();
        if (now - last->load() < min_spacing) return;
        last->store(now);
        push_bounded(src, sample, limits::live_video_buffers);
    });
    outputs_.emplace(element, std::move(output));
}

void Display::remove(Output& output) {
    // Unsubscribing first stops new frames entering a pipeline that is being shut down; the final
    // invalidate erases the picture's old area.
    output.track->unsubscribe(output.subscription);
    gst_element_set_state(output.pipeline, GST_STATE_NULL);
    gst_object_unref(output.pipeline);
    invalidate(output.placement);
}

void Display::stop(const std::string& element) {
    auto it = outputs_.find(element);
    // Unknown element: nothing to stop.
    if (it == outputs_.end()) return;
    remove(*it->second);
    outputs_.erase(it);
}

void Display::detach(const std::string& element) {
    stop(element);
    layouts_.erase(element);
}

void Display::detach_track(const std::string& track_id) {
    for (auto it = outputs_.begin(); it != outputs_.end();) {
        // Every element showing the track is removed, and their layouts stay.
        if (it->second->track->id() == track_id) {
            remove(*it->second);
            it = outputs_.erase(it);
        } else {
            ++it;
        }
    }
}

void Display::set_layout(const std::string& element, ElementLayout layout) {
    // Stored even with no output yet, so a later attach is placed by it on its first frame.
    layouts_[element] = std::move(layout);
    if (auto it = outputs_.find(element); it != outputs_.end()) place(*it->second);
}

void Display::on_frame(const std::string& element) {
    auto it = outputs_.find(element);
    // The element may have been stopped after the wake-up was queued.
    if (it == outputs_.end()) return;
    Output& output = *it->second;
    GstSample* sample = output.frames->take_ref();
    if (!sample) return;
    const GstVideoInfo info = video_info(sample);
    gst_sample_unref(sample);
    // Reported only on change: the first frame of a 640x480 track moves 0x0 to 640x480 and is
    // reported, while later frames of that size are not.
    if (info.width != output.width || info.height != output.height) {
        output.width = info.width;
        output.height = info.height;
        if (sink_) sink_(element, output.width, output.height);
    }
    // Zoom and view size can change without the page's boxes changing: placed again on every frame.
    place(output);
    invalidate(output.placement);
}

void Display::place(Output& output) {
    // Without an overlay, or before the page reports a layout, nothing is placed, so frames are
    // only measured.
    if (!layer_.overlay) return;
    const auto layout = layouts_.find(output.element);
    if (layout == layouts_.end()) return;
    // Without css_scale, one CSS pixel is one widget pixel.
    const double scale = layer_.css_scale ? layer_.css_scale() : 1.0;
    auto placement = place_video(layout->second, output.width, output.height, scale,
                                 gtk_widget_get_allocated_width(GTK_WIDGET(layer_.overlay)),
                                 gtk_widget_get_allocated_height(GTK_WIDGET(layer_.overlay)));
    // Unchanged placement and stack mean no redraw. Otherwise both the old and new areas are
    // queued, so the picture leaves no trail.
    if (placement == output.placement && layout->second.stack == output.stack) return;
    invalidate(output.placement);
    output.placement = placement;
    output.stack = layout->second.stack;
    invalidate(output.placement);
}

void Display::invalidate(const std::optional<Placement>& placement) {
    // Only the visible box is redrawn, and nothing when the output is unplaced or there is no
    // overlay.
    if (!layer_.overlay || !placement) return;
    const PixelBox& box = placement->visible;
    gtk_widget_queue_draw_area(GTK_WIDGET(layer_.overlay), box.x, box.y, box.width, box.height);
}

// Runs after the web view has drawn: the pictures go over the page, in the page's stacking order.
gboolean Display::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
    // Only placed outputs are drawn. stable_sort keeps element-name order among equal stacks, and
    // lower stacks paint first so higher ones end up on top.
    auto* display = static_cast<Display*>(self);
    std::vector<const Output*> shown;
    for (const auto& [element, output] : display->outputs_) {
        if (output->placement) shown.push_back(output.get());
    }
    std::stable_sort(shown.begin(), shown.end(), [](const Output* a, const Output* b) { return a->stack < b->stack; });
    for (const Output* output : shown) {
        GstSample* sample = output->frames->take_ref();
        if (!sample) continue;
        GstVideoFrame frame;
        GstVideoInfo info = video_info(sample);
        // Zero width means the sample had no usable caps, so it is skipped.
        if (GST_VIDEO_INFO_WIDTH(&info) > 0 &&
            gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            // The surface wraps the mapped plane without copying, so it is destroyed before the
            // frame is unmapped.
            cairo_surface_t* picture = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), CAIRO_FORMAT_RGB24,
                GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
            const Placement& p = *output->placement;
            cairo_save(cr);
            clip_to_shown_part(cr, p);
            cairo_translate(cr, p.picture.x, p.picture.y);
            // Maps the frame onto the picture box: a 640-wide frame in a 320-wide box scales by
            // 0.5. Bilinear filtering smooths the resize.
            cairo_scale(cr, p.picture.width / GST_VIDEO_FRAME_WIDTH(&frame),
                        p.picture.height / GST_VIDEO_FRAME_HEIGHT(&frame));
            cairo_set_source_surface(cr, picture, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            cairo_paint(cr);
            cairo_restore(cr);
            cairo_surface_destroy(picture);
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
    }
    // FALSE lets any later draw handlers run too.
    return FALSE;
}

}  // namespace tesmora::media
