#pragma once
// Plays remote audio: one output pipeline mixing every attached track, each through its own
// volume so a media element's `muted` applies to that element alone. The mixer output also feeds
// the echo canceller's far-end probe, which the microphone pipeline finds by name.
#include <gst/gst.h>

#include <map>
#include <memory>
#include <string>

#include "track_source.hpp"

namespace tesmora::media {

inline constexpr const char* playback_probe_name = "tesmora-playback-probe";

class Playback {
public:
    Playback() = default;
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Builds the output pipeline if it is not there yet (the echo canceller needs its probe).
    void ensure_started();
    void attach(const std::string& key, std::shared_ptr<TrackSource> track, bool muted);
    void set_muted(const std::string& key, bool muted);
    void detach(const std::string& key);
    void detach_track(const std::string& track_id);
    std::size_t input_count() const { return inputs_.size(); }
    // The output pipeline (null until started), for observing what is played.
    GstElement* pipeline() const { return pipeline_; }
    void stop();

private:
    struct Input {
        std::shared_ptr<TrackSource> track;
        int subscription = 0;
        GstElement* appsrc = nullptr;
        GstElement* volume = nullptr;
        GstElement* convert = nullptr;
        GstPad* mixer_pad = nullptr;
    };
    void remove_input(Input& input);

    GstElement* pipeline_ = nullptr;
    GstElement* mixer_ = nullptr;
    std::map<std::string, Input> inputs_;
};

}  // namespace tesmora::media
