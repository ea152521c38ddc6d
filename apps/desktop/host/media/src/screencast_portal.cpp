/*
 * Runs the desktop portal's ScreenCast handshake over D-Bus and wraps the resulting portal session
 * for use by a PipeWire source. A ScreencastRequest first probes the interface's version property.
 * It then calls CreateSession, SelectSources and Start in turn; each answers through a Request
 * object's Response signal, which is routed to the step stored in next_. Last comes
 * OpenPipeWireRemote, which returns a file descriptor. The request keeps itself alive by boxing a
 * shared_ptr to itself into each pending callback's user data, and it reports one outcome to
 * done_: a session holding the node id and fd, an error, or the no-portal flag.
 */
#include "screencast_portal.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "gst_util.hpp"

namespace tesmora::media {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* screencast_interface = "org.freedesktop.portal.ScreenCast";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";

// Response codes of a portal request.
constexpr guint32 response_success = 0;
constexpr guint32 response_cancelled = 1;

// Source types offered in the picker: monitors (1) and windows (2).
constexpr guint32 monitor_and_window_sources = 3;

// Each call gives a new token ("tesmora1", "tesmora2" and so on), used to name request and session
// objects.
std::string next_token() {
    static unsigned counter = 0;
    return "tesmora" + std::to_string(++counter);
}

// Builds an a{sv} dictionary from the given entries. The builder consumes the floating values, and
// the result is floating too, so passing it straight into g_variant_new hands over ownership.
GVariant* options_with(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

// Errors that mean "no ScreenCast portal on this bus" rather than "the portal failed".
bool means_no_portal(const GError* error) {
    // These errors mean the service, object, interface or method is missing, the arguments are not
    // accepted, or the bus could not start the service. Any other error, such as a timeout, counts
    // as the portal failing.
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED);
}

}  // namespace

// The session takes its own reference to the bus and watches the session object's Closed signal,
// which the portal sends when it ends the session itself.
PortalSession::PortalSession(GDBusConnection* bus, std::string handle)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), handle_(std::move(handle)) {
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, portal_name, session_interface, "Closed", handle_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            auto* self = static_cast<PortalSession*>(data);
            // closed_ ignores a repeated Closed signal and tells the destructor not to send Close
            // for a session the portal has already ended.
            if (self->closed_) return;
            self->closed_ = true;
            // The callback may drop this session: keep it in a local first.
            auto on_closed = self->on_closed_;
            if (on_closed) on_closed();
        },
        this, nullptr);
}

PortalSession::~PortalSession() {
    // Unsubscribing first means the Closed callback, whose data is this, is not run after
    // destruction.
    g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
    if (!closed_) {
        // With a callback the pending call keeps the connection, so the message goes out even when
        // this was the connection's last user.
        g_dbus_connection_call(
            bus_, portal_name, handle_.c_str(), session_interface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr,
            [](GObject* bus, GAsyncResult* result, gpointer) {
                // The reply and any error are discarded, because nothing waits on Close.
                if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr)) {
                    g_variant_unref(reply);
                }
            },
            nullptr);
    }
    // Only a descriptor actually received from OpenPipeWireRemote is closed.
    if (fd_ >= 0) close(fd_);
    g_object_unref(bus_);
}

// One screencast handshake. It keeps itself alive through the callbacks it has pending.
class ScreencastRequest : public std::enable_shared_from_this<ScreencastRequest> {
public:
    ScreencastRequest(GDBusConnection* bus, ScreencastDone done, std::function<bool()> cancelled)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), done_(std::move(done)), cancelled_(std::move(cancelled)) {}
    ~ScreencastRequest() {
        unsubscribe();
        g_object_unref(bus_);
    }

    // Asks first whether the bus has the interface at all: a bus without a portal answers at once.
    void begin() {
        g_dbus_connection_call(bus_, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", screencast_interface, "version"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &ScreencastRequest::on_probed, keep());
    }

private:
    using Next = void (ScreencastRequest::*)(GVariant* results);

    // keep boxes a new shared_ptr to this on the heap as callback data. Each box is freed either
    // by take or by a signal subscription's destroy notify, and the request dies when its last box
    // goes.
    gpointer keep() { return new std::shared_ptr<ScreencastRequest>(shared_from_this()); }
    static std::shared_ptr<ScreencastRequest> take(gpointer data) {
        auto* boxed = static_cast<std::shared_ptr<ScreencastRequest>*>(data);
        auto self = *boxed;
        delete boxed;
        return self;
    }

    static void on_probed(GObject*, GAsyncResult* result, gpointer data) {
        auto self = take(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(self->bus_, result, &error);
        if (!reply) {
            const bool absent = means_no_portal(error);
            g_error_free(error);
            // A missing portal reports no_portal with no error, which tells the caller to capture
            // directly.
            if (absent) return self->finish({nullptr, std::nullopt, true});
            return self->fail("NotReadableError", "The screen capture service did not answer");
        }
        g_variant_unref(reply);
        // A cancelled request stops here before any session is created, and done_ is never called.
        if (self->cancelled_()) return;
        self->create_session();
    }

    void create_session() {
        // The same token names both the request object and the session.
        const std::string token = next_token();
        call_request(
            "CreateSession", token,
            g_variant_new("(@a{sv})", options_with({{"handle_token", g_variant_new_string(token.c_str())},
                                                    {"session_handle_token", g_variant_new_string(token.c_str())}})),
            &ScreencastRequest::on_session_created);
    }

    void on_session_created(GVariant* results) {
        const gchar* handle = nullptr;
        if (!g_variant_lookup(results, "session_handle", "&s", &handle)) {
            return fail("NotReadableError", "The screen capture service opened no session");
        }
        // Once session_ holds the session, any later failure closes it when finish resets
        // session_.
        session_ = std::make_unique<PortalSession>(bus_, handle);
        const std::string token = next_token();
        call_request("SelectSources", token,
                     g_variant_new("(o@a{sv})", handle,
                                   options_with({{"handle_token", g_variant_new_string(token.c_str())},
                                                 {"types", g_variant_new_uint32(monitor_and_window_sources)},
                                                 {"multiple", g_variant_new_boolean(FALSE)}})),
                     &ScreencastRequest::on_sources_selected);
    }

    void on_sources_selected(GVariant*) {
        // The portal's own picker opens now; the answer may take as long as the user does.
        const std::string token = next_token();
        call_request("Start", token,
                     g_variant_new("(os@a{sv})", session_->handle().c_str(), "",
                                   options_with({{"handle_token", g_variant_new_string(token.c_str())}})),
                     &ScreencastRequest::on_started);
    }

    void on_started(GVariant* results) {
        GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
        const bool any = streams && g_variant_n_children(streams) > 0;
        if (any) {
            GVariant* options = nullptr;
            // Only the first stream is used: its PipeWire node id goes into the session, and its
            // options are not read.
            g_variant_get_child(streams, 0, "(u@a{sv})", &session_->node_, &options);
            g_variant_unref(options);
        }
        if (streams) g_variant_unref(streams);
        if (!any) return fail("NotReadableError", "The screen capture service chose no screen");
        // The fd arrives out of band in a Unix fd list, and the reply holds only its index (type
        // h).
        g_dbus_connection_call_with_unix_fd_list(
            bus_, portal_name, portal_path, screencast_interface, "OpenPipeWireRemote",
            g_variant_new("(o@a{sv})", session_->handle().c_str(), options_with({})), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, &ScreencastRequest::on_remote_opened, keep());
    }

    static void on_remote_opened(GObject*, GAsyncResult* result, gpointer data) {
        auto self = take(data);
        GError* error = nullptr;
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(self->bus_, &fds, result, &error);
        int fd = -1;
        if (reply) {
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            g_variant_unref(reply);
            // A failed lookup returns -1 and sets error, which then leads to the "no stream"
            // failure below.
            if (fds) fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate we own
        }
        if (fds) g_object_unref(fds);
        if (error) g_error_free(error);
        // A cancelled request closes the descriptor it received and ends without calling done_;
        // session_ is released along with the request.
        if (self->cancelled_()) {
            if (fd >= 0) close(fd);
            return;
        }
        if (fd < 0) return self->fail("NotReadableError", "The screen capture service gave no stream");
        self->session_->fd_ = fd;
        // Moving session_ out hands the open session to the caller, so finish's reset has nothing
        // left to close.
        self->finish({std::move(self->session_), std::nullopt, false});
    }

    // Calls a portal method that answers through a Request object's Response signal. The signal is
    // subscribed on the path the token predicts before the call, so an early answer is not missed.
    void call_request(const char* method, const std::string& token, GVariant* parameters, Next next) {
        next_ = next;
        // The predicted request path is the caller's unique name without ':' and with dots turned
        // into underscores, followed by the token. For example, ":1.42" with "tesmora3" gives
        // /org/freedesktop/portal/desktop/request/1_42/tesmora3.
        std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the leading ':'
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        subscribe("/org/freedesktop/portal/desktop/request/" + sender + "/" + token);
        g_dbus_connection_call(bus_, portal_name, portal_path, screencast_interface, method, parameters,
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               &ScreencastRequest::on_request_made, keep());
    }

    static void on_request_made(GObject*, GAsyncResult* result, gpointer data) {
        auto self = take(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(self->bus_, result, &error);
        if (!reply) {
            g_error_free(error);
            return self->fail("NotReadableError", "The screen capture service refused the request");
        }
        const gchar* path = nullptr;
        // The path is borrowed from the reply (&o), so it is used before the reply is unreffed.
        g_variant_get(reply, "(&o)", &path);
        // Older portals choose the request path themselves.
        if (self->request_path_ != path) self->subscribe(path);
        g_variant_unref(reply);
    }

    void subscribe(const std::string& path) {
        // Only one Response subscription is held at a time; replacing it frees the previous box
        // through its destroy notify.
        unsubscribe();
        request_path_ = path;
        // The subscription's box keeps the request alive until it is unsubscribed, which covers
        // the wait while the user is at the picker.
        response_subscription_ = g_dbus_connection_signal_subscribe(
            bus_, portal_name, request_interface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &ScreencastRequest::on_response, keep(),
            [](gpointer data) { delete static_cast<std::shared_ptr<ScreencastRequest>*>(data); });
    }

    void unsubscribe() {
        if (response_subscription_) g_dbus_connection_signal_unsubscribe(bus_, response_subscription_);
        response_subscription_ = 0;
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
        // Copies the shared_ptr, because unsubscribing below frees the box this data points to.
        auto self = *static_cast<std::shared_ptr<ScreencastRequest>*>(data);
        guint32 code = 0;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        // Unsubscribing before the next step lets that step subscribe again for its own request
        // path.
        self->unsubscribe();
        if (self->cancelled_()) {
            g_variant_unref(results);
            return;
        }
        if (code == response_success) {
            (self.get()->*self->next_)(results);
        } else if (code == response_cancelled) {
            // Code 1 is the user dismissing the dialog, reported as a permission refusal; any
            // other non-zero code is a capture failure.
            self->fail("NotAllowedError", "Permission denied");
        } else {
            self->fail("NotReadableError", "The screen could not be captured");
        }
        g_variant_unref(results);
    }

    void fail(const char* name, const char* message) { finish({nullptr, CaptureError(name, message), false}); }

    void finish(ScreencastOutcome outcome) {
        unsubscribe();
        session_.reset();  // a session not handed over is closed
        // Moving done_ out before calling it means the callback runs at most once, even if finish
        // is reached again.
        if (auto done = std::move(done_)) done(std::move(outcome));
    }

    GDBusConnection* bus_;
    ScreencastDone done_;
    std::function<bool()> cancelled_;
    std::unique_ptr<PortalSession> session_;
    Next next_ = nullptr;
    std::string request_path_;
    guint response_subscription_ = 0;
};

GDBusConnection* session_bus() {
    // Without an address or the per-user bus socket GLib would try to launch a bus of its own.
    const gchar* runtime = g_get_user_runtime_dir();
    gchar* socket = g_build_filename(runtime, "bus", nullptr);
    // A bus counts as present when its address is in the environment or a socket named bus exists
    // in the user runtime directory.
    const bool has_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS") || g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    if (!has_bus) return nullptr;
    // Errors are dropped, so a failed connection also returns null; the caller owns the returned
    // reference.
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

void request_screencast(GDBusConnection* bus, ScreencastDone done, std::function<bool()> cancelled) {
    // The shared_ptr made here is the only owner until begin boxes a copy for the probe call; from
    // then on the pending callbacks keep the request alive.
    std::make_shared<ScreencastRequest>(bus, std::move(done), std::move(cancelled))->begin();
}

GstElement* pipewire_source(const PortalSession& session) {
    GstElement* src = make_element("pipewiresrc");
    // The element connects through a duplicate of the fd; the session keeps and closes the original.
    // Frames are copied out of the stream's few shared buffers, since consumers may hold them a while.
    g_object_set(src, "fd", session.pipewire_fd(), "path", std::to_string(session.node()).c_str(), "always-copy", TRUE,
                 "do-timestamp", TRUE, nullptr);
    return src;
}

}  // namespace tesmora::media
