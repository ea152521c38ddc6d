#include "gst_util.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

namespace {

using namespace tesmora::media;

// A live appsrc feeding an appsink, as every hand-over between two pipelines is built.
struct HandOver {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = make_element("appsrc");
    GstElement* sink = make_element("appsink");

    HandOver() {
        g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
        g_object_set(sink, "sync", FALSE, nullptr);
        add_and_link(GST_BIN(pipeline), {src, sink});
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~HandOver() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};

GstSample* sample_at(GstClockTime pts) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 960, nullptr);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved");
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

TEST(HandOverTest, BuffersAreStampedWithTheReceivingPipelinesClock) {
    ensure_gstreamer();
    HandOver hand_over;
    // A capture that started an hour before this pipeline: its stamps mean nothing here, and an
    // element pacing by them would hold every buffer for that long.
    GstSample* early = sample_at(3600 * GST_SECOND);
    push_bounded(hand_over.src, early, 4);
    GstSample* out = gst_app_sink_try_pull_sample(GST_APP_SINK(hand_over.sink), 5 * GST_SECOND);
    ASSERT_NE(out, nullptr);
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(out));
    EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
    EXPECT_LT(pts, 60 * GST_SECOND);
    EXPECT_EQ(GST_BUFFER_DURATION(gst_sample_get_buffer(out)), 10 * GST_MSECOND);
    // The producer's sample is left as it was: other consumers of the same track read it too.
    EXPECT_EQ(GST_BUFFER_PTS(gst_sample_get_buffer(early)), 3600 * GST_SECOND);
    gst_sample_unref(out);
    gst_sample_unref(early);
}

TEST(HandOverTest, ABranchThatDoesNotConsumeHoldsAtMostTheLimit) {
    ensure_gstreamer();
    GstElement* src = make_element("appsrc");  // never started: nothing leaves it
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
    for (int i = 0; i < 20; ++i) {
        GstSample* sample = sample_at(static_cast<GstClockTime>(i) * 10 * GST_MSECOND);
        push_bounded(src, sample, 3);
        gst_sample_unref(sample);
    }
    guint64 level = 0;
    g_object_get(src, "current-level-buffers", &level, nullptr);
    EXPECT_EQ(level, 3u);
    gst_object_unref(src);
}

}  // namespace
