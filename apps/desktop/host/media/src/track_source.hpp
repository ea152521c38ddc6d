#pragma once
// A media track as the service sees it: a stream of raw samples (fixed audio format, I420 video)
// fanned out to every consumer (senders of peer connections, playback, analysis, display). Local
// tracks are fed by a capture pipeline, remote tracks by a peer connection's decoder.
#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tesmora::media {

// What a local track captures; remote tracks have none.
enum class CaptureKind { microphone, camera, screen };

class TrackSource {
public:
    using Consumer = std::function<void(GstSample*)>;  // runs on a streaming thread

    TrackSource(std::string id, std::string kind, std::string label,
                std::optional<CaptureKind> capture_kind = std::nullopt);

    const std::string& id() const { return id_; }
    const std::string& kind() const { return kind_; }
    const std::string& label() const { return label_; }
    std::optional<CaptureKind> capture_kind() const { return capture_kind_; }

    // Hands a sample to every consumer; while disabled the consumers get silence or black frames
    // of the same format and timing instead.
    void deliver(GstSample* sample);

    int subscribe(Consumer consumer);
    void unsubscribe(int token);
    std::size_t consumer_count() const;

    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool enabled() const { return enabled_; }

private:
    std::string id_, kind_, label_;
    std::optional<CaptureKind> capture_kind_;
    std::atomic<bool> enabled_{true};
    mutable std::mutex mutex_;
    std::map<int, Consumer> consumers_;
    int next_token_ = 1;
};

// A sample of the same format and timing as `sample` whose content is silence (audio) or black
// (I420 video). The caller owns the result.
GstSample* blank_sample(GstSample* sample, bool video);

}  // namespace tesmora::media
