#include "gst_util.hpp"

#include <gst/app/gstappsrc.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace tesmora::media {

void run_on_main(std::function<void()> fn) {
    // Only the thread holding the default context runs `fn` at once. (g_main_context_invoke would also
    // run it on a streaming thread whenever the main thread happens to be between two iterations.)
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

GstElement* make_element(const char* factory, const char* name) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) throw std::runtime_error(std::string("missing media element ") + factory);
    return e;
}

void add_and_link(GstBin* bin, std::initializer_list<GstElement*> chain) {
    for (GstElement* e : chain) gst_bin_add(bin, e);
    GstElement* prev = nullptr;
    for (GstElement* e : chain) {
        if (prev && !gst_element_link(prev, e)) {
            throw std::runtime_error(std::string("cannot link ") + GST_ELEMENT_NAME(prev) + " to " +
                                     GST_ELEMENT_NAME(e));
        }
        prev = e;
    }
}

void sync_states(std::initializer_list<GstElement*> elements) {
    for (GstElement* e : elements) gst_element_sync_state_with_parent(e);
}

void push_bounded(GstElement* appsrc, GstSample* sample, guint64 limit) {
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc)) >= limit) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) return;
    // A shallow copy shares the media memory; with no timestamps, the live appsrc stamps it on arrival.
    GstBuffer* restamped = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(restamped) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(restamped) = GST_CLOCK_TIME_NONE;
    GstSample* local = gst_sample_new(restamped, gst_sample_get_caps(sample), nullptr, nullptr);
    gst_buffer_unref(restamped);
    gst_app_src_push_sample(GST_APP_SRC(appsrc), local);
    gst_sample_unref(local);
}

void ensure_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace tesmora::media
