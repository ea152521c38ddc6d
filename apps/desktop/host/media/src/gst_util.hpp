#pragma once
// Small ownership and threading helpers over GLib/GStreamer.
#include <gst/gst.h>

#include <functional>
#include <memory>

namespace tesmora::media {

struct GstObjectUnref {
    void operator()(gpointer p) const {
        if (p) gst_object_unref(p);
    }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

// Runs `fn` on the main context (the thread that runs the window's event loop); GStreamer
// callbacks arrive on streaming threads and must not touch service state directly.
void run_on_main(std::function<void()> fn);

// Creates an element or throws std::runtime_error naming the missing factory.
GstElement* make_element(const char* factory, const char* name = nullptr);

// Adds the elements to `bin` and links them in order; throws when a link fails.
void add_and_link(GstBin* bin, std::initializer_list<GstElement*> chain);

// Brings every element to the state of its parent.
void sync_states(std::initializer_list<GstElement*> elements);

// Hands a sample to a live appsrc unless it already holds `limit` buffers: a track feeding a branch
// that is not consuming yet (a sender before negotiation) must not build up a backlog that then
// stays as delay for the whole call. (The appsrc's own leaky mode corrupts memory in 1.22.0.)
// The buffer enters the receiving pipeline stamped with that pipeline's own running time: the
// timestamps it carries count from another pipeline's start, and elements that wait for the clock
// (the engine paces every sender) would otherwise hold it for as long as the two starts lie apart.
void push_bounded(GstElement* appsrc, GstSample* sample, guint64 limit);

// Initialises GStreamer once per process.
void ensure_gstreamer();

}  // namespace tesmora::media
