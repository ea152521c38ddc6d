#pragma once
// Screen capture as browsers offer it: the desktop portal's own picker where the session has the
// portal, else the X11 screen (test pictures with fake devices). While any screen capture runs the
// sharing control is up; its "Stop sharing" ends them all, as the platform's own end.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "capture.hpp"
#include "share_control.hpp"

namespace tesmora::media {

class ScreenCapture {
public:
    // Ends a capture on the platform's behalf: the track stops and the page hears "ended".
    using EndTrack = std::function<void(const std::string& id)>;
    using Opened = std::function<void(std::unique_ptr<LocalTrack>, std::optional<CaptureError>)>;

    explicit ScreenCapture(EndTrack end_track);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Opens a capture for track `id`; `on_ended` is the track's end when its stream ends. `opened`
    // runs once on the main thread, possibly much later (the user answers the portal's picker).
    void open(const std::string& id, std::function<void()> on_ended, Opened opened);

    // The capture `id` stopped (by the page or the platform); the last one removes the control.
    void forget(const std::string& id);

    // Forgets every capture and drops pending requests (the page went away): their answers are
    // thrown away and their portal sessions closed.
    void reset();

    ShareControl& control() { return control_; }

private:
    void open_directly(const std::string& id, std::function<void()> on_ended, const Opened& opened);
    void started(const std::string& id);
    void stop_all();

    EndTrack end_track_;
    ShareControl control_;
    std::set<std::string> live_;
    std::shared_ptr<bool> requests_valid_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tesmora::media
