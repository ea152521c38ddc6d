/*
 * Sends desktop notifications asynchronously. notify allocates a PendingNotification, fetches the
 * session bus and calls Notify on the freedesktop notification service. Whether the bus lookup
 * fails or the call completes, finish runs once for the record: it passes the outcome to done and
 * deletes the record. add_commands answers permission queries as granted without asking and maps
 * both notify and show to the same handler.
 */
#include "notifications.hpp"

#include "app_config.hpp"

#include <gio/gio.h>

namespace tesmora {
namespace {

// The timeout for the D-Bus call itself, not the display time; the notification's expiry below is
// -1, the server's default.
constexpr int notify_timeout_ms = 5000;

struct PendingNotification {
    std::string title;
    std::string body;
    NotificationService::Done done;
};

// Calls done with the error text or nullopt, then frees the GError and the record, so the record
// never outlives its single callback.
void finish(PendingNotification* pending, GError* error) {
    if (error != nullptr) {
        g_warning("desktop notification failed: %s", error->message);
        pending->done(std::string(error->message));
        g_error_free(error);
    } else {
        pending->done(std::nullopt);
    }
    delete pending;
}

void on_notified(GObject* connection, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    // The "(u)" reply is the server's notification id, which is not used, so it is released right
    // away.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    finish(static_cast<PendingNotification*>(data), error);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingNotification*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        finish(pending, error);
        return;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The desktop-entry hint lets the notification server link the notification to the app's
    // desktop file.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(config::application_id));
    // Arguments in order: app name, replaces id 0 (a new notification), icon name, summary, body,
    // no actions, the hints, and expiry -1.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(config::product_name).c_str(), 0U, config::application_id,
                      pending->title.c_str(), pending->body.c_str(), nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, notify_timeout_ms, nullptr, on_notified, pending);
    // The pending call holds its own reference to the connection.
    g_object_unref(bus);
}

}  // namespace

// Title and body are copied into the record, since the caller's strings may be gone by the time
// the bus answers.
void NotificationService::notify(const std::string& title, const std::string& body, Done done) const {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new PendingNotification{title, body, std::move(done)});
}

void NotificationService::add_commands(CommandBridge& bridge) const {
    bridge.handle("plugin:notification|is_permission_granted",
                  [](const CommandRequest&, const Responder& respond) { respond.resolve(true); });
    bridge.handle("plugin:notification|request_permission",
                  [](const CommandRequest&, const Responder& respond) { respond.resolve("granted"); });
    auto show = [this](const CommandRequest& request, const Responder& respond) {
        // The body is optional: if it is missing or not a string, the notification gets an empty
        // body.
        const boost::json::value* body = request.args.if_contains("body");
        notify(string_argument(request.args, "title"),
               body != nullptr && body->is_string() ? std::string(body->get_string()) : std::string(),
               [respond](std::optional<std::string> error) {
                   if (error) {
                       respond.reject("could not show the desktop notification: " + *error);
                   } else {
                       respond.resolve(nullptr);
                   }
               });
    };
    bridge.handle("plugin:notification|notify", show);
    bridge.handle("plugin:notification|show", show);
}

}  // namespace tesmora
