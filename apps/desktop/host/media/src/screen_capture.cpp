/*
 * Opens screen-capture tracks, either through the desktop portal's picker or directly when there
 * is no session bus or fake devices are on. It also tracks which captures are live, so the share
 * control is up only while at least one runs. Asynchronous portal answers are checked against
 * requests_valid_, a shared flag that reset replaces, so answers to requests made before a reset
 * are ignored. alive_ lets a portal session's close callback tell that this object is gone. Both a
 * portal-side close and the control's stop go through end_track_.
 */
#include "screen_capture.hpp"

#include "screencast_portal.hpp"

namespace tesmora::media {

// The control's stop action runs stop_all on this object.
ScreenCapture::ScreenCapture(EndTrack end_track) : end_track_(std::move(end_track)), control_([this] { stop_all(); }) {}

// Clearing both shared flags makes any pending portal answer or session-closed callback that runs
// after this object is gone do nothing.
ScreenCapture::~ScreenCapture() {
    *requests_valid_ = false;
    *alive_ = false;
}

void ScreenCapture::open(const std::string& id, std::function<void()> on_ended, Opened opened) {
    // Test sources never go through a picker, as browsers' fake devices do not.
    GDBusConnection* bus = fake_devices_mode().empty() ? session_bus() : nullptr;
    // No bus means no portal, so the capture opens directly and at once.
    if (!bus) return open_directly(id, std::move(on_ended), opened);
    // The callback keeps this flag. A later reset sets it false and swaps a new flag into the
    // member, so this request then counts as cancelled.
    auto valid = requests_valid_;
    request_screencast(
        bus,
        [this, valid, id, on_ended = std::move(on_ended), opened = std::move(opened)](ScreencastOutcome outcome) {
            if (!*valid) return;  // the session, if any, closes as the outcome goes
            // A bus that has no ScreenCast portal falls back to the same direct capture as having
            // no bus at all.
            if (outcome.no_portal) return open_directly(id, on_ended, opened);
            if (outcome.error) return opened(nullptr, outcome.error);
            std::shared_ptr<PortalSession> session = std::move(outcome.session);
            // When the portal closes the session, the track is ended only while this object exists
            // and the id is still live, so a capture that was already forgotten is not ended
            // again.
            session->set_on_closed([this, alive = alive_, id] {
                if (*alive && live_.contains(id)) end_track_(id);
            });
            try {
                auto track = LocalTrack::open_source(id, {CaptureKind::screen}, pipewire_source(*session), "Screen",
                                                     on_ended, session, true);
                started(id);
                opened(std::move(track), std::nullopt);
            } catch (const CaptureError& e) {
                opened(nullptr, e);
            } catch (const std::exception& e) {
                // Any other exception becomes the same NotReadableError that the portal path
                // reports.
                opened(nullptr, CaptureError("NotReadableError", e.what()));
            }
        },
        [valid] { return !*valid; });
    // Drops the reference from session_bus; the request took its own reference to the bus.
    g_object_unref(bus);
}

void ScreenCapture::open_directly(const std::string& id, std::function<void()> on_ended, const Opened& opened) {
    std::unique_ptr<LocalTrack> track;
    try {
        track = LocalTrack::open(id, {CaptureKind::screen}, std::move(on_ended));
    } catch (const CaptureError& e) {
        return opened(nullptr, e);
    } catch (const std::exception& e) {
        return opened(nullptr, CaptureError("NotReadableError", e.what()));
    }
    started(id);
    opened(std::move(track), std::nullopt);
}

void ScreenCapture::started(const std::string& id) {
    live_.insert(id);
    control_.set_sharing(true);
}

void ScreenCapture::forget(const std::string& id) {
    // Only an id that was live counts, and the control goes down only when the last such id is
    // forgotten; an unknown id changes nothing.
    if (live_.erase(id) && live_.empty()) control_.set_sharing(false);
}

void ScreenCapture::reset() {
    *requests_valid_ = false;
    // The old flag was set false just above, so every earlier request sees itself cancelled;
    // requests made from now on get a fresh true flag.
    requests_valid_ = std::make_shared<bool>(true);
    live_.clear();
    control_.set_sharing(false);
}

void ScreenCapture::stop_all() {
    // Loops over a copy, since end_track_ may call forget and erase from live_ during the loop.
    const auto ids = live_;
    for (const auto& id : ids) end_track_(id);
}

}  // namespace tesmora::media
