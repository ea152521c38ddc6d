#pragma once
// The receiving half of one RTP stream: what arrives on one of the engine's source pads is decoded
// at once, and its samples go to a track once the stream's section is known (packets may come
// before the description naming their ssrc).
#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "track_source.hpp"

namespace tesmora::media {

class ReceiveBranch {
public:
    // Builds the decoder for `pad` into `pipeline` and links it. The branch must live until the
    // pipeline has stopped.
    ReceiveBranch(GstBin* pipeline, GstPad* pad);
    ReceiveBranch(const ReceiveBranch&) = delete;
    ReceiveBranch& operator=(const ReceiveBranch&) = delete;

    const std::string& kind() const { return kind_; }
    guint ssrc() const { return ssrc_; }
    // The mid of the engine's transceiver for the pad, as it was when the pad appeared.
    const std::string& transceiver_mid() const { return transceiver_mid_; }

    bool bound() const;
    // Decoded samples go to `track` from now on.
    void bind(std::shared_ptr<TrackSource> track);

    // Monotonic microseconds of the last packet that arrived; 0 before the first.
    gint64 last_packet() const { return last_packet_.load(std::memory_order_relaxed); }

private:
    static GstFlowReturn on_sample(GstElement* appsink, gpointer self);

    std::string kind_;
    guint ssrc_ = 0;
    std::string transceiver_mid_;
    mutable std::mutex mutex_;
    std::shared_ptr<TrackSource> target_;
    // Written on the streaming thread, read on the main loop.
    std::atomic<gint64> last_packet_ = 0;
};

}  // namespace tesmora::media
