#pragma once
// Screen capture through the desktop portal's ScreenCast interface (session bus): the portal shows
// its own picker, then hands over a PipeWire connection and the node of the chosen screen or window.
// This is the way to capture where the session has a portal (Wayland, and desktops on X11 that
// run one); elsewhere the X11 screen is captured directly.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>

#include "capture.hpp"

namespace tesmora::media {

// An open screencast session. Dropping it closes the session (the portal stops the stream) and
// the PipeWire connection.
class PortalSession {
public:
    PortalSession(GDBusConnection* bus, std::string handle);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    const std::string& handle() const { return handle_; }
    int pipewire_fd() const { return fd_; }
    guint32 node() const { return node_; }

    // `on_closed` runs on the main thread when the portal (or the user through it) ends the session.
    void set_on_closed(std::function<void()> on_closed) { on_closed_ = std::move(on_closed); }

private:
    friend class ScreencastRequest;
    GDBusConnection* bus_;
    std::string handle_;
    int fd_ = -1;
    guint32 node_ = 0;
    guint closed_subscription_ = 0;
    bool closed_ = false;
    std::function<void()> on_closed_;
};

// The session bus, or nullptr when the process has none (the caller owns the reference).
GDBusConnection* session_bus();

struct ScreencastOutcome {
    std::unique_ptr<PortalSession> session;  // set on success
    std::optional<CaptureError> error;       // set on failure
    bool no_portal = false;                  // the bus has no ScreenCast portal: capture otherwise
};
using ScreencastDone = std::function<void(ScreencastOutcome)>;

// Asks the portal for a screen or window (CreateSession, SelectSources, Start, OpenPipeWireRemote).
// `done` runs once on the main thread: with the session, with NotAllowedError when the user
// cancelled the picker, NotReadableError when the portal failed, or `no_portal`. `cancelled` is
// asked after every step; once it holds, the session is closed and `done` is not called.
void request_screencast(GDBusConnection* bus, ScreencastDone done, std::function<bool()> cancelled);

// The capture source for a portal session's stream.
GstElement* pipewire_source(const PortalSession& session);

}  // namespace tesmora::media
