#pragma once
// Local capture: microphone (with echo cancellation, noise suppression and gain control),
// camera and screen. Each track runs its own small pipeline ending in the track's fan-out, so one
// microphone can feed any number of peer connections.
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "track_source.hpp"

namespace tesmora::media {

// A capture failure carrying the error name browsers use ("NotAllowedError", "NotFoundError",
// "NotReadableError", "OverconstrainedError"), so callers' error texts work unchanged.
class CaptureError : public std::runtime_error {
public:
    CaptureError(std::string name, const std::string& message) : std::runtime_error(message), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

struct CaptureOptions {
    CaptureKind kind = CaptureKind::microphone;
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool auto_gain_control = true;
};

class LocalTrack {
public:
    // Opens the device and starts capturing; throws CaptureError. `on_ended` runs on the main
    // thread when the platform ends the capture (device gone, screen capture stopped).
    static std::unique_ptr<LocalTrack> open(std::string id, const CaptureOptions& options,
                                            std::function<void()> on_ended);
    // The same over a source element already chosen (a portal's screen stream). `holds` is kept
    // until the capture stops (the portal session behind the stream). With `background_states` the
    // pipeline starts and stops off the main thread (a stream that waits for the desktop to link it):
    // the track is returned at once, and a failed start ends it like a stream error.
    static std::unique_ptr<LocalTrack> open_source(std::string id, const CaptureOptions& options, GstElement* src,
                                                   std::string label, std::function<void()> on_ended,
                                                   std::shared_ptr<void> holds, bool background_states);
    ~LocalTrack();
    LocalTrack(const LocalTrack&) = delete;
    LocalTrack& operator=(const LocalTrack&) = delete;

    std::shared_ptr<TrackSource> source() const { return source_; }

    // Releases the device; idempotent.
    void stop();

private:
    LocalTrack(std::shared_ptr<TrackSource> source, GstElement* pipeline, std::function<void()> on_ended,
               std::shared_ptr<void> holds, bool background_states);
    static gboolean on_bus_message(GstBus* bus, GstMessage* message, gpointer self);

    std::shared_ptr<TrackSource> source_;
    GstElement* pipeline_;
    guint bus_watch_ = 0;
    std::function<void()> on_ended_;
    std::shared_ptr<void> holds_;
    bool background_states_;
};

// What the fake-device setting asks for: "" (real devices), "1", "deny" or "none".
std::string fake_devices_mode();

}  // namespace tesmora::media
