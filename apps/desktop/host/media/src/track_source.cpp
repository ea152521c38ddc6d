/*
 * A TrackSource fans each sample out to consumers registered by token under one mutex. deliver
 * substitutes a blank sample while the track is disabled. blank_sample builds a buffer of the same
 * size with the input's metadata, caps and segment. It fills the buffer with black for I420 video
 * and with zero bytes for anything else.
 */
#include "track_source.hpp"

#include <gst/video/video.h>

#include <cstring>

namespace tesmora::media {

TrackSource::TrackSource(std::string id, std::string kind, std::string label, std::optional<CaptureKind> capture_kind)
    : id_(std::move(id)), kind_(std::move(kind)), label_(std::move(label)), capture_kind_(capture_kind) {}

void TrackSource::deliver(GstSample* sample) {
    // If no blank can be built (the sample has no buffer or caps), the original sample goes out
    // even while disabled.
    GstSample* blank = enabled_ ? nullptr : blank_sample(sample, kind_ == "video");
    GstSample* out = blank ? blank : sample;
    {
        // Consumers run under the lock. A consumer that calls subscribe or unsubscribe on the same
        // source would block on this non-recursive mutex.
        std::lock_guard lock(mutex_);
        for (auto& [token, consumer] : consumers_) consumer(out);
    }
    // Consumers do not own the blank; it is released after all of them return, so any consumer
    // that keeps it must take its own reference.
    if (blank) gst_sample_unref(blank);
}

int TrackSource::subscribe(Consumer consumer) {
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and only grow, so an unsubscribed token is never handed out again.
    consumers_.emplace(next_token_, std::move(consumer));
    return next_token_++;
}

void TrackSource::unsubscribe(int token) {
    std::lock_guard lock(mutex_);
    consumers_.erase(token);
}

std::size_t TrackSource::consumer_count() const {
    std::lock_guard lock(mutex_);
    return consumers_.size();
}

GstSample* blank_sample(GstSample* sample, bool video) {
    GstBuffer* in = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!in || !caps) return nullptr;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, gst_buffer_get_size(in), nullptr);
    // Copying the metadata keeps the timestamps and duration, so the blank keeps the input's
    // timing.
    gst_buffer_copy_into(out, in, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    GstVideoInfo info;
    if (video && gst_video_info_from_caps(&info, caps) && GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420) {
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &info, out, GST_MAP_WRITE)) {
            for (guint plane = 0; plane < 3; ++plane) {
                auto* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
                const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
                const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
                // Y = 16 with U and V at 128 is black in limited-range YUV. The fill covers stride
                // × rows, including any row padding.
                std::memset(data, plane == 0 ? 16 : 128,
                            static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows));
            }
            gst_video_frame_unmap(&frame);
        }
    } else {
        gst_buffer_memset(out, 0, 0, gst_buffer_get_size(out));
    }
    // The sample takes its own reference to the buffer, so the local one is dropped.
    GstSample* result = gst_sample_new(out, caps, gst_sample_get_segment(sample), nullptr);
    gst_buffer_unref(out);
    return result;
}

}  // namespace tesmora::media
