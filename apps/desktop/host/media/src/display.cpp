#include "display.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "constants.hpp"
#include "gst_util.hpp"

namespace tesmora::media {

Display::Display(FrameSink sink) : sink_(std::move(sink)) {}

Display::~Display() {
  *alive_ = false;
  clear();
}

void Display::clear() {
  for (auto& [element, output] : outputs_) remove(output);
  outputs_.clear();
}

void Display::attach(const std::string& element, std::shared_ptr<TrackSource> track) {
  detach(element);
  ensure_gstreamer();
  Output output;
  output.track = std::move(track);
  output.pipeline = gst_pipeline_new(nullptr);
  GstElement* src = make_element("appsrc");
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
  GstElement* scale = make_element("videoscale");
  GstElement* filter = make_element("capsfilter");
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", GST_TYPE_INT_RANGE, 16, limits::display_max_width,
                                      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* convert = make_element("videoconvert");
  GstElement* jpeg = make_element("jpegenc");
  g_object_set(jpeg, "quality", 75, nullptr);
  GstElement* sink = make_element("appsink");
  g_object_set(sink, "sync", FALSE, "max-buffers", 2, "drop", TRUE, nullptr);
  add_and_link(GST_BIN(output.pipeline), {src, scale, filter, convert, jpeg, sink});

  struct Context {
    std::weak_ptr<bool> alive;
    Display* display;
    std::string element;
  };
  auto* context = new Context{alive_, this, element};
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    int width = 0, height = 0;
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &width);
      gst_structure_get_int(s, "height", &height);
    }
    GstMapInfo map;
    std::string encoded;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      gchar* text = g_base64_encode(map.data, map.size);
      encoded = text;
      g_free(text);
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
    auto* context = static_cast<Context*>(data);
    run_on_main([alive = context->alive, display = context->display, element = context->element,
                 encoded = std::move(encoded), width, height] {
      if (alive.lock() && display->outputs_.contains(element)) display->sink_(element, encoded, width, height);
    });
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, context, [](gpointer data) { delete static_cast<Context*>(data); });
  gst_element_set_state(output.pipeline, GST_STATE_PLAYING);

  output.last_push = std::make_shared<std::atomic<gint64>>(0);
  const gint64 interval = std::chrono::duration_cast<std::chrono::microseconds>(limits::display_interval).count();
  output.subscription = output.track->subscribe([src, last = output.last_push, interval](GstSample* sample) {
    const gint64 now = g_get_monotonic_time();
    if (now - last->load() < interval) return;
    last->store(now);
    push_bounded(src, sample, limits::live_video_buffers);
  });
  outputs_.emplace(element, std::move(output));
}

void Display::remove(Output& output) {
  output.track->unsubscribe(output.subscription);
  gst_element_set_state(output.pipeline, GST_STATE_NULL);
  gst_object_unref(output.pipeline);
}

void Display::detach(const std::string& element) {
  auto it = outputs_.find(element);
  if (it == outputs_.end()) return;
  remove(it->second);
  outputs_.erase(it);
}

void Display::detach_track(const std::string& track_id) {
  for (auto it = outputs_.begin(); it != outputs_.end();) {
    if (it->second.track->id() == track_id) {
      remove(it->second);
      it = outputs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tesmora::media
